#include <qurel/codec/network_codec.hpp>

#include "network/network_codec_impl.hpp"

namespace qurel::codec {

buffers::WriteResult write_network_message(buffers::BBuf& w, const message::NetworkMessageRef& msg) {
  return net::write_message(w, msg);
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
