#include <qurel/codec/locators.hpp>
#include <qurel/codec/node_id.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/net/protocol/linkstate.hpp>
#include <qurel/protocol/optional_debug.hpp>

#include <fmt/ranges.h>

namespace qurel::net_protocol {

namespace detail::linkstate {

using buffers::didnt_read;
using buffers::didnt_write;
using codec::Qurel080;

constexpr std::uint64_t kHasQid = 0x01;
constexpr std::uint64_t kHasWhatAmI = 0x02;
constexpr std::uint64_t kHasLocators = 0x04;
constexpr std::uint64_t kHasWeights = 0x08;
constexpr std::uint64_t kIsGateway = 0x10;

buffers::WriteResult write_state(buffers::QBufWriter& w, const LinkState& s) {
  if (s.link_weights && s.link_weights->size() != s.links.size()) return didnt_write();
  std::uint64_t options = 0;
  if (s.qid) options |= kHasQid;
  if (s.whatami) options |= kHasWhatAmI;
  if (s.locators) options |= kHasLocators;
  if (s.link_weights) options |= kHasWeights;
  if (s.is_gateway) options |= kIsGateway;
  if (!Qurel080::write_varint(w, options) || !Qurel080::write_varint(w, s.psid) || !Qurel080::write_varint(w, s.sn)) {
    return didnt_write();
  }
  if (s.qid && !codec::write_node_id(w, *s.qid)) return didnt_write();
  if (s.whatami && !w.write_u8(static_cast<std::uint8_t>(*s.whatami))) return didnt_write();
  if (s.locators && !codec::write_locators(w, std::span<const Locator>(*s.locators))) return didnt_write();
  if (!Qurel080::write_varint(w, s.links.size())) return didnt_write();
  for (std::uint64_t psid : s.links) {
    if (!Qurel080::write_varint(w, psid)) return didnt_write();
  }
  if (s.link_weights) {
    for (std::uint16_t weight : *s.link_weights) {
      if (!Qurel080::write_varint(w, weight)) return didnt_write();
    }
  }
  return {};
}

// Reads one entry; the caller rewinds on failure. Counts are not trusted for sizing: the
// vectors grow one item at a time and a count past the end fails when the bytes run out.
buffers::ReadResult<LinkState> read_state(buffers::QBufReader& r) {
  LinkState s;
  auto options = Qurel080::read_varint(r);
  if (!options) return didnt_read();
  auto psid = Qurel080::read_varint(r);
  if (!psid) return didnt_read();
  s.psid = *psid;
  auto sn = Qurel080::read_varint(r);
  if (!sn) return didnt_read();
  s.sn = *sn;
  if (*options & kHasQid) {
    auto qid = codec::read_node_id(r);
    if (!qid) return didnt_read();
    s.qid = *qid;
  }
  if (*options & kHasWhatAmI) {
    auto byte = r.read_u8();
    if (!byte) return didnt_read();
    s.whatami = ::qurel::protocol::whatami_from_u8(*byte);
    if (!s.whatami) return didnt_read();
  }
  if (*options & kHasLocators) {
    auto locators = codec::read_locators(r);
    if (!locators) return didnt_read();
    s.locators = std::move(*locators);
  }
  auto count = Qurel080::read_varint(r);
  if (!count) return didnt_read();
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto link = Qurel080::read_varint(r);
    if (!link) return didnt_read();
    s.links.push_back(*link);
  }
  if (*options & kHasWeights) {
    s.link_weights.emplace();
    for (std::uint64_t i = 0; i < *count; ++i) {
      auto weight = Qurel080::read_varint_low<std::uint16_t>(r);
      if (!weight) return didnt_read();
      s.link_weights->push_back(*weight);
    }
  }
  s.is_gateway = (*options & kIsGateway) != 0;
  return s;
}

}  // namespace detail::linkstate

buffers::WriteResult Qurel080Routing::write(buffers::QBufWriter& w, const LinkStateList& list) {
  if (!codec::Qurel080::write_varint(w, list.link_states.size())) return buffers::didnt_write();
  for (const LinkState& s : list.link_states) {
    if (!detail::linkstate::write_state(w, s)) return buffers::didnt_write();
  }
  return {};
}

buffers::ReadResult<LinkStateList> Qurel080Routing::read(buffers::QBufReader& r) {
  auto mark = r.mark();
  LinkStateList list;
  auto count = codec::Qurel080::read_varint(r);
  for (std::uint64_t i = 0; count && i < *count; ++i) {
    auto s = detail::linkstate::read_state(r);
    if (!s) break;
    list.link_states.push_back(std::move(*s));
  }
  if (!count || list.link_states.size() != *count) {
    r.rewind(mark);
    return buffers::didnt_read();
  }
  return list;
}

QResult<message::NetworkMessage> link_state_msg(const LinkStateList& list) {
  buffers::QBuf body;
  {
    buffers::QBufWriter w(body);
    if (!Qurel080Routing::write(w, list)) return std::unexpected(QError("Failed to encode Linkstate message"));
  }
  message::Oam oam{
      .id = message::kOamLinkStateId,
      .ext_qos =
          message::QoSType(::qurel::protocol::Priority::Control, ::qurel::protocol::CongestionControl::Block, false),
      .ext_tstamp = std::nullopt,
      .body = std::move(body),
  };
  return message::NetworkMessage(std::move(oam), ::qurel::protocol::Reliability::Reliable);
}

QResult<LinkStateList> link_state_list_of(const message::Oam& oam) {
  const auto* body = std::get_if<buffers::QBuf>(&oam.body);
  if (body != nullptr) {
    buffers::QBufReader r(*body);
    if (auto list = Qurel080Routing::read(r)) return std::move(*list);
  }
  return std::unexpected(QError("failed to decode link state"));
}

}  // namespace qurel::net_protocol

auto fmt::formatter<qurel::net_protocol::LinkState>::format(const qurel::net_protocol::LinkState& s,
                                                            fmt::format_context& ctx) const -> decltype(ctx.out()) {
  using qurel::protocol::optional_debug;
  std::string text = fmt::format(
      "LinkState {{ psid: {}, sn: {}, qid: {}, whatami: {}, locators: {}, links: {}, link_weights: {}, is_gateway: {} "
      "}}",
      s.psid, s.sn, optional_debug(s.qid), optional_debug(s.whatami), optional_debug(s.locators), s.links,
      optional_debug(s.link_weights), s.is_gateway);
  return fmt::formatter<std::string_view>::format(text, ctx);
}

auto fmt::formatter<qurel::net_protocol::LinkStateList>::format(const qurel::net_protocol::LinkStateList& l,
                                                                fmt::format_context& ctx) const -> decltype(ctx.out()) {
  return fmt::formatter<std::string_view>::format(
      fmt::format("LinkStateList {{ link_states: [{}] }}", fmt::join(l.link_states, ", ")), ctx);
}
