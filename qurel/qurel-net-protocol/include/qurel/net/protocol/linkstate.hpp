// LinkStateList: what a router or peer tells a neighbour about the nodes it knows, and its
// wire form (Qurel080Routing), carried as the body of a network OAM message with id 1.
//  - LinkState: one node as the sender numbers it (psid = the sender's graph index), with its
//    sequence number, and optionally its id, role, locators, neighbour psids and their weights.
//  - Qurel080Routing::write appends a list to a QBuf writer; read decodes one list, failing
//    as a whole (nothing partial, the reader where it was) on any bad or missing byte.
//  - link_state_msg wraps an encoded list in its OAM message (Control, Block, not express,
//    Reliable, no timestamp); link_state_list_of decodes the body of a received one.
// The wire grammar is in doc/linkstate.md.
// Thread safety: plain values and pure functions.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/locator.hpp>
#include <qurel/protocol/qurel_id.hpp>
#include <qurel/protocol/whatami.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace qurel::net_protocol {

using ::qurel::protocol::Locator;
using ::qurel::protocol::QurelIdProto;
using ::qurel::protocol::WhatAmI;

struct LinkState {
  // The sender's number for the node: meaningful only with the link it arrived on.
  std::uint64_t psid = 0;
  // Larger is newer.
  std::uint64_t sn = 0;
  std::optional<QurelIdProto> qid;
  std::optional<WhatAmI> whatami;
  std::optional<std::vector<Locator>> locators;
  // Neighbours, as psids of the sender.
  std::vector<std::uint64_t> links;
  // One per entry of `links` when present; 0 means no weight set.
  std::optional<std::vector<std::uint16_t>> link_weights;
  bool is_gateway = false;

  friend bool operator==(const LinkState&, const LinkState&) = default;
};

struct LinkStateList {
  std::vector<LinkState> link_states;

  friend bool operator==(const LinkStateList&, const LinkStateList&) = default;
};

struct Qurel080Routing {
  // Errors: DidntWrite for a locator longer than 255 bytes or links and weights of
  // different counts; the writer then holds a partial list, which the caller drops.
  static buffers::WriteResult write(buffers::QBufWriter& w, const LinkStateList& list);
  // Errors: DidntRead for any field cut short or out of range (an id of length 0 or above
  // 16, or all zero; a role other than 1, 2 or 4; a locator of 256 bytes or more, not UTF-8
  // or not a locator). The reader is then where it was.
  static buffers::ReadResult<LinkStateList> read(buffers::QBufReader& r);
};

// The OAM message (id 1) carrying `list`. Errors: "Failed to encode Linkstate message" when
// the list cannot be written.
QResult<message::NetworkMessage> link_state_msg(const LinkStateList& list);

// The list in the byte-buffer body of a link-state OAM message. Errors: "failed to decode link
// state" for a body that is not one, or bytes that do not decode.
QResult<LinkStateList> link_state_list_of(const message::Oam& oam);

}  // namespace qurel::net_protocol

// Display forms for log lines.
template <>
struct fmt::formatter<qurel::net_protocol::LinkState> : fmt::formatter<std::string_view> {
  auto format(const qurel::net_protocol::LinkState& s, fmt::format_context& ctx) const -> decltype(ctx.out());
};
template <>
struct fmt::formatter<qurel::net_protocol::LinkStateList> : fmt::formatter<std::string_view> {
  auto format(const qurel::net_protocol::LinkStateList& l, fmt::format_context& ctx) const -> decltype(ctx.out());
};
