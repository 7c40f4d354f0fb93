// DefragBuffer: reassembles one fragmented network message of one channel. Fragment payloads
// are kept as the received slices (no copy) until the message is complete; it is then decoded
// straight from them, copying only a field that straddles two fragments.
// Thread safety: a plain value; the channel that owns it locks it.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/common/seq_num.hpp>

#include <cstdint>

namespace qurel::transport {

class DefragBuffer {
 public:
  // An empty buffer expecting number 0; `capacity` is the largest message in bytes.
  static QResult<DefragBuffer> create(protocol::Reliability reliability, protocol::Bits resolution,
                                      std::uint64_t capacity);

  bool is_empty() const { return buffer_.is_empty(); }
  // Drops the collected fragments; the expected number stays.
  void clear() {
    buffer_.clear();
    len_ = 0;
  }
  // After a fragment was refused, the rest of its message must not be reassembled on its
  // own: the channel skips fragments until the message's last one.
  bool is_discarding() const { return discarding_; }
  void set_discarding(bool discarding) { discarding_ = discarding; }
  // Sets the number the next fragment must carry.
  QResult<void> sync(std::uint32_t sn) { return sn_.set(sn); }

  // Appends one fragment's payload (an empty one is released). Errors, after which the buffer
  // is empty and the expected number unchanged: "Defragmentation SN error: expected SN {},
  // received {}"; "Defragmentation buffer full: {} bytes. Capacity: {}." (the length it
  // would have had).
  QResult<void> push(std::uint32_t sn, buffers::QSlice payload);

  // Decodes the collected bytes as one network message with this channel's reliability and
  // empties the buffer, whether they decode or not.
  buffers::ReadResult<message::NetworkMessage> defragment();

  std::uint64_t len() const { return len_; }
  std::uint64_t capacity() const { return capacity_; }
  const SeqNum& sn() const { return sn_; }
  protocol::Reliability reliability() const { return reliability_; }

 private:
  DefragBuffer(protocol::Reliability reliability, SeqNum sn, std::uint64_t capacity)
      : sn_(sn), capacity_(capacity), reliability_(reliability) {}

  buffers::QBuf buffer_;
  SeqNum sn_;
  std::uint64_t capacity_;
  std::uint64_t len_ = 0;
  protocol::Reliability reliability_;
  bool discarding_ = false;
};

}  // namespace qurel::transport
