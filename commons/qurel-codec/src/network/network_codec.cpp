#include <qurel/codec/network_codec.hpp>

#include "network/network_codec_impl.hpp"

namespace qurel::codec {

namespace {

// Every kind but a Push: kept out of the Push's flattened body below.
[[gnu::noinline]] buffers::WriteResult write_other(buffers::BBuf& w, const message::NetworkMessageRef& msg) {
  return net::write_message(w, msg);
}

}  // namespace

// A Push, the usual message, in one body with everything it calls: no call, no second
// prologue, no result passed back through a frame.
[[gnu::flatten]] buffers::WriteResult write_network_message(buffers::BBuf& w,
                                                           const message::NetworkMessageRef& msg) {
  if (const auto* push = std::get_if<const message::Push*>(&msg.body())) {
    return write_committing([&](ShmRefCommits& commits) { return net::write_body(w, **push, commits); });
  }
  return write_other(w, msg);
}
buffers::WriteResult write_network_message(buffers::VecWriter& w, const message::NetworkMessageRef& msg) {
  return net::write_message(w, msg);
}
buffers::WriteResult write_network_message(buffers::QBufWriter& w, const message::NetworkMessageRef& msg) {
  return net::write_message(w, msg);
}

buffers::ReadResult<message::NetworkMessage> read_network_message(buffers::QSliceReader& r,
                                                                   protocol::Reliability reliability) {
  return net::read_message(r, reliability);
}
buffers::ReadResult<message::NetworkMessage> read_network_message(buffers::QBufReader& r,
                                                                   protocol::Reliability reliability) {
  return net::read_message(r, reliability);
}

}  // namespace qurel::codec
