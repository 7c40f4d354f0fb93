// Encoders and decoders of the transport messages, the lazy frame reader and the
// low-latency message. The byte layouts are in doc/wire-transport-messages.md.
//
// Writing appends one whole message into a BBuf (a batch: DidntWrite when it does not fit)
// or a VecWriter (fails only when a value cannot be represented: a cookie over 65535 bytes,
// a negative lease, a patch level above 255). On failure the writer is left as it was.
// Reading decodes one message from the front of a slice, advancing it; cookies and fragment
// payloads are sub-slices of the input (no copy). On DidntRead (truncated, malformed, a value
// wider than its field, an unknown mandatory extension) the position is unchanged.
// Thread safety: free functions; a reader or writer is used by one thread at a time.
#pragma once

#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/message/transport_message.hpp>
#include <qurel/result/result.hpp>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qurel::codec {

buffers::WriteResult write_transport_message(buffers::BBuf& w, const message::TransportMessage& msg);
buffers::WriteResult write_transport_message(buffers::VecWriter& w, const message::TransportMessage& msg);
buffers::ReadResult<message::TransportMessage> read_transport_message(buffers::QSliceReader& r);

// The header of a Frame, whose network messages the caller appends next.
buffers::WriteResult write_frame_header(buffers::BBuf& w, const message::FrameHeader& header);
// The header of a Fragment; the caller then copies as many payload bytes as fit, since a
// fragment's payload runs to the end of its batch.
buffers::WriteResult write_fragment_header(buffers::BBuf& w, const message::FragmentHeader& header);

// Reads a Frame's network messages one at a time, straight from the batch. The frame ends
// where the next bytes are not a network message (a transport header, or bytes that do not
// decode): the position is left at their start for the next transport message. Dropping the
// reader skips the network messages not yet read. The reader must not outlive `r`.
class FrameReader {
 public:
  // The Frame header at r's position, or nothing (r unchanged) when there is none there.
  static std::optional<FrameReader> open(buffers::QSliceReader& r);
  // The rest of a Frame whose header was read before and whose reading stopped (pause()) at
  // r's position.
  static FrameReader resume(buffers::QSliceReader& r, const message::FrameHeader& header) { return {r, header}; }

  FrameReader(FrameReader&& other) noexcept;
  FrameReader& operator=(FrameReader&&) = delete;
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  ~FrameReader();

  const message::FrameHeader& header() const { return header_; }
  // The next network message (with the frame's reliability), or nothing at the frame's end.
  std::optional<message::NetworkMessage> next();
  // Stops here: the position stays at the next network message, which dropping the reader
  // then no longer skips (resume() goes on from it).
  void pause() { r_ = nullptr; }

 private:
  FrameReader(buffers::QSliceReader& r, const message::FrameHeader& header) : r_(&r), header_(header) {}

  buffers::QSliceReader* r_;
  message::FrameHeader header_;
  bool done_ = false;
};

// The low-latency message: a network message alone, a Close or a KeepAlive.
buffers::WriteResult write_low_latency(buffers::VecWriter& w, const message::TransportMessageLowLatencyRef& msg);
// Appends `msg` to `out`; error "Error serializing message {}" (its debug form).
QResult<void> serialize_low_latency(std::vector<std::uint8_t>& out, const message::TransportMessageLowLatencyRef& msg);
// Close, KeepAlive or any network message (which gets reliability Reliable); anything else
// is DidntRead.
buffers::ReadResult<message::TransportMessageLowLatency> read_low_latency(buffers::QSliceReader& r);

}  // namespace qurel::codec

template <>
struct fmt::formatter<qurel::codec::FrameReader> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const qurel::codec::FrameReader& f, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(qurel::message::to_string(f.header()), ctx);
  }
};
