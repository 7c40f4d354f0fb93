// The region-name handshake extension (QBuf, id 8 in the Init messages): each side announces
// its optional region name as UTF-8 bytes and learns the peer's, which goes into the
// transport's configuration and into the bound decision. The acceptor carries the peer's name
// across the cookie as a varint length and the bytes, length 0 for none.
// Thread safety: values; RegionNameFsm is immutable.
#pragma once

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/region_name.hpp>
#include <qurel/result/result.hpp>

#include <optional>

namespace qurel::transport::establishment::ext {

namespace region_name {

// The peer's name, learnt from InitAck (opener) or InitSyn (acceptor); none at first.
struct StateOpen {
  std::optional<protocol::RegionName> other{};
  std::optional<protocol::RegionName> other_region_name() const { return other; }
};
struct StateAccept {
  std::optional<protocol::RegionName> other{};
};

// The name a received ext_region_name carries, none without one. Errors: bytes that are not
// UTF-8 ("region name is not valid UTF-8"); a name RegionName refuses (empty, longer than 32
// bytes; its texts). The handshake step fails.
QResult<std::optional<protocol::RegionName>> ext_to_name(const std::optional<message::ExtQBuf>& ext);

// The cookie form of the acceptor's state. Reading errors: "failed to read region name
// string" (truncated, not UTF-8); the RegionName errors; the reader is then left where it was.
void write_cookie_field(buffers::VecWriter& w, const StateAccept& state);
QResult<StateAccept> read_cookie_field(buffers::QSliceReader& r);

}  // namespace region_name

class RegionNameFsm {
 public:
  explicit RegionNameFsm(std::optional<protocol::RegionName> own) : own_(std::move(own)) {}

  // Opener. recv_init_ack errors: those of ext_to_name; the state is then unchanged.
  std::optional<message::ExtQBuf> send_init_syn() const { return own_ext(); }
  QResult<void> recv_init_ack(region_name::StateOpen& state, const std::optional<message::ExtQBuf>& received) const;
  // Nothing goes into OpenSyn; the peer's name, for the bound decision.
  std::optional<protocol::RegionName> send_open_syn(const region_name::StateOpen& state) const { return state.other; }

  // Acceptor. recv_init_syn errors: those of ext_to_name.
  QResult<void> recv_init_syn(region_name::StateAccept& state, const std::optional<message::ExtQBuf>& received) const;
  std::optional<message::ExtQBuf> send_init_ack() const { return own_ext(); }
  // Nothing goes into OpenAck; the peer's name, for the bound decision.
  std::optional<protocol::RegionName> send_open_ack(const region_name::StateAccept& state) const {
    return state.other;
  }

 private:
  std::optional<message::ExtQBuf> own_ext() const;

  const std::optional<protocol::RegionName> own_;
};

}  // namespace qurel::transport::establishment::ext
