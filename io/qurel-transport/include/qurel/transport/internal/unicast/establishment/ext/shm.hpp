// The shared-memory handshake extension (id 2): two nodes use shared memory for payloads only
// when each has mapped the other's auth segment, which they prove with challenges: each side
// names its auth segment, reads the other's challenge out of the other's segment and sends it
// back, and a side that gets its own challenge back knows the peer mapped its segment. When
// both directions succeed the transport uses shared memory, and each side knows the protocol
// ids the other listed. The extension runs only on managers with a shared-memory context.
// Whatever a peer gets wrong leaves shared memory off, with a log line, and the handshake goes
// on: no step fails.
// Bodies: InitSyn bytes(varint own segment id); InitAck bytes(varint challenge read from the
// opener's segment, varint own segment id); OpenSyn q64 the challenge read from the
// acceptor's segment; OpenAck q64 1, only when the acceptor validated the opener.
// Thread safety: ShmFsm only reads the manager's auth segment; states belong to one handshake.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/transport/internal/shm/auth_segment.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <cstdint>
#include <optional>

namespace qurel::transport::establishment::ext {

namespace shm {

// Whether shared memory is in use. The acceptor's crosses the cookie as one byte; the peer's
// segment stays with the state machine that received it.
struct StateOpen {
  bool is_shm = false;
};
struct StateAccept {
  bool is_shm = false;
};

// The InitAck body.
struct InitAck {
  std::uint64_t challenge = 0;
  std::uint32_t segment_id = 0;
  friend bool operator==(const InitAck&, const InitAck&) = default;
};
buffers::QBuf encode_init_ack(const InitAck& body);
// Fails without detail on truncated input or an id wider than 32 bits.
buffers::ReadResult<InitAck> decode_init_ack(const buffers::QBuf& body);

// The peer's shared-memory view for the transport configuration: its listed protocol ids when
// the side's state is in use and it holds the peer's segment, else none.
std::optional<TransportShmConfig> outcome(bool is_shm, std::optional<AuthSegment> peer_segment);

}  // namespace shm

class ShmFsm {
 public:
  // `own` is the manager's auth segment; it must outlive this object.
  explicit ShmFsm(const AuthUnicast& own) : own_(&own) {}

  // Opener.
  message::ExtQBuf send_init_syn() const;
  // The acceptor's segment, none when the acceptor does not take part, its answer does not
  // decode, its challenge is not ours, or its segment cannot be opened.
  std::optional<AuthSegment> recv_init_ack(const std::optional<message::ExtQBuf>& ext) const;
  std::optional<message::ExtQ64> send_open_syn(const std::optional<AuthSegment>& acceptor_segment) const;
  void recv_open_ack(shm::StateOpen& state, const std::optional<message::ExtQ64>& ext) const;

  // Acceptor. recv_init_syn gives the opener's segment, none when there is none to open.
  std::optional<AuthSegment> recv_init_syn(const std::optional<message::ExtQBuf>& ext) const;
  // Encoding into a growable buffer cannot fail, so neither can this step.
  std::optional<message::ExtQBuf> send_init_ack(const std::optional<AuthSegment>& opener_segment) const;
  void recv_open_syn(shm::StateAccept& state, const std::optional<message::ExtQ64>& ext) const;
  std::optional<message::ExtQ64> send_open_ack(const shm::StateAccept& state) const;

 private:
  const AuthUnicast* own_;
};

}  // namespace qurel::transport::establishment::ext
