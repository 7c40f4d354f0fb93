#include <qurel/codec/network_codec.hpp>

#include "network/network_codec_impl.hpp"

namespace qurel::codec {

namespace {

// Every kind but a Push: kept out of the Push's flattened body below.
[[gnu::noinline]] buffers::WriteResult write_other(buffers::BBuf& w, const message::NetworkMessageRef& msg) {
  return net::write_message(w, msg);
}

// A Push with extensions, in one body with everything it calls: no call, no second prologue,
// no result passed back through a frame. Kept out of the entry point, whose plain Push then
// needs few registers and so saves few.
[[gnu::noinline, gnu::flatten]] buffers::WriteResult write_push(buffers::BBuf& w, const message::Push& push) {
  return write_committing([&](ShmRefCommits& commits) { return net::write_body(w, push, commits); });
}

}  // namespace

[[gnu::flatten]] buffers::WriteResult write_network_message(buffers::BBuf& w,
                                                           const message::NetworkMessageRef& msg) {
  if (const auto* push = std::get_if<const message::Push*>(&msg.body())) {
    const message::Put* put = net::plain_push_put(**push);
    if (put != nullptr && net::try_write_plain_push(w, **push, *put)) return {};
    return write_push(w, **push);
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
