#include <qurel/codec/extensions.hpp>
#include <qurel/codec/locators.hpp>
#include <qurel/codec/message_header.hpp>
#include <qurel/codec/node_id.hpp>
#include <qurel/codec/scouting_codec.hpp>
#include <qurel/codec/transport_ids.hpp>

namespace qurel::codec {

namespace {

using namespace qurel::protocol;
using namespace qurel::message;

WriteResult write_scout(buffers::VecWriter& w, const Scout& m) {
  auto roles = static_cast<std::uint8_t>(m.what.role_bits());
  if (m.qid) roles = static_cast<std::uint8_t>(roles | scoutflag::kScoutI | node_id_len_nibble(*m.qid));
  if (!w.write_u8(scoutid::kScout) || !w.write_u8(m.version) || !w.write_u8(roles)) return didnt_write();
  if (m.qid) return write_node_id_bytes(w, *m.qid);
  return {};
}

WriteResult write_hello(buffers::VecWriter& w, const HelloProto& m) {
  const bool l = !m.locators.empty();
  const auto header = static_cast<std::uint8_t>(scoutid::kHello | (l ? scoutflag::kHelloL : 0));
  const auto role = static_cast<std::uint8_t>(whatami_to_wire_code(m.whatami) | node_id_len_nibble(m.qid));
  if (!w.write_u8(header) || !w.write_u8(m.version) || !w.write_u8(role)) return didnt_write();
  if (!write_node_id_bytes(w, m.qid)) return didnt_write();
  if (l) return write_locators(w, std::span<const Locator>(m.locators));
  return {};
}

ReadResult<void> skip_exts(buffers::QSliceReader& r, std::uint8_t header, std::string_view message) {
  if (!has_flag(header, scoutflag::kX)) return {};
  return read_extension_chain(r, message, [](QExtUnknown&&) -> ReadResult<bool> { return false; });
}

ReadResult<ScoutingMessage> read_body(buffers::QSliceReader& r) {
  auto header = r.read_u8();
  if (!header) return didnt_read();
  auto version = r.read_u8();
  if (!version) return didnt_read();
  auto byte = r.read_u8();
  if (!byte) return didnt_read();
  switch (message_id(*header)) {
    case scoutid::kScout: {
      Scout m{*version, WhatAmIMatcher::from_role_bits(*byte), std::nullopt};
      if (has_flag(*byte, scoutflag::kScoutI)) {
        auto qid = read_node_id_bytes(r, node_id_len_from_nibble(*byte));
        if (!qid) return didnt_read();
        m.qid = *qid;
      }
      if (!skip_exts(r, *header, "Scout")) return didnt_read();
      return ScoutingMessage{std::move(m)};
    }
    case scoutid::kHello: {
      auto whatami = whatami_from_wire_code(*byte & kRoleCodeMask);
      if (!whatami) return didnt_read();
      auto qid = read_node_id_bytes(r, node_id_len_from_nibble(*byte));
      if (!qid) return didnt_read();
      HelloProto m{*version, *whatami, *qid, {}};
      if (has_flag(*header, scoutflag::kHelloL)) {
        auto locators = read_locators(r);
        if (!locators) return didnt_read();
        m.locators = std::move(*locators);
      }
      if (!skip_exts(r, *header, "Hello")) return didnt_read();
      return ScoutingMessage{std::move(m)};
    }
    default:
      return didnt_read();
  }
}

}  // namespace

WriteResult write_scouting_message(buffers::VecWriter& w, const ScoutingMessage& msg) {
  const auto mark = w.mark();
  const WriteResult result =
      std::holds_alternative<Scout>(msg.body) ? write_scout(w, std::get<Scout>(msg.body))
                                              : write_hello(w, std::get<HelloProto>(msg.body));
  if (!result) w.rewind(mark);
  return result;
}

ReadResult<ScoutingMessage> read_scouting_message(buffers::QSliceReader& r) {
  const auto mark = r.mark();
  auto m = read_body(r);
  if (!m) r.rewind(mark);
  return m;
}

}  // namespace qurel::codec
