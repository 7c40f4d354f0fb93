// DefragBuffer: reassembles one fragmented network message of one channel. Each fragment's
// payload is copied once into one buffer, so that the received batches go back to their pool
// at once and the message decodes from contiguous bytes, its payload shared, not copied. The
// message's length is not on the wire: the buffer is made when the first fragment arrives, as
// large as the channel's last message and a quarter more (room for a few fragments like the
// first one before there was a last message), and grows by doubling, never past the capacity:
// a run of messages of about one size reassembles without growing, so without copying again.
// Thread safety: a plain value; the channel that owns it locks it.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_buffer.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/protocol/resolution.hpp>
#include <qurel/result/result.hpp>
#include <qurel/transport/internal/common/seq_num.hpp>

#include <cstdint>
#include <memory>

namespace qurel::transport {

class DefragBuffer {
 public:
  // An empty buffer expecting number 0; `capacity` is the largest message in bytes.
  static QResult<DefragBuffer> create(protocol::Reliability reliability, protocol::Bits resolution,
                                      std::uint64_t capacity);

  bool is_empty() const { return len_ == 0; }
  // Drops the collected fragments; the expected number stays.
  void clear() {
    buffer_.reset();
    len_ = 0;
  }
  // After a fragment was refused, the rest of its message must not be reassembled on its
  // own: the channel skips fragments until the message's last one.
  bool is_discarding() const { return discarding_; }
  void set_discarding(bool discarding) { discarding_ = discarding; }
  // Sets the number the next fragment must carry.
  QResult<void> sync(std::uint32_t sn) { return sn_.set(sn); }

  // Copies one fragment's payload in (an empty one adds nothing). Errors, after which the buffer
  // is empty and the expected number unchanged: "Defragmentation SN error: expected SN {},
  // received {}"; "Defragmentation buffer full: {} bytes. Capacity: {}." (the length it
  // would have had).
  QResult<void> push(std::uint32_t sn, buffers::QSlice payload);

  // Decodes the collected bytes as one network message with this channel's reliability and
  // empties the buffer, whether they decode or not.
  buffers::ReadResult<message::NetworkMessage> defragment();

  std::uint64_t len() const { return len_; }
  // The bytes the buffer has room for now (0 while empty): how the reassembly grows.
  std::uint64_t reserved() const;
  std::uint64_t capacity() const { return capacity_; }
  const SeqNum& sn() const { return sn_; }
  protocol::Reliability reliability() const { return reliability_; }

 private:
  DefragBuffer(protocol::Reliability reliability, SeqNum sn, std::uint64_t capacity)
      : sn_(sn), capacity_(capacity), reliability_(reliability) {}

  // The reassembled bytes so far; none while empty.
  std::shared_ptr<buffers::VecBuffer> buffer_;
  SeqNum sn_;
  std::uint64_t capacity_;
  std::uint64_t len_ = 0;
  // The length of the last message reassembled (0 before the first).
  std::uint64_t last_len_ = 0;
  protocol::Reliability reliability_;
  bool discarding_ = false;
};

}  // namespace qurel::transport
