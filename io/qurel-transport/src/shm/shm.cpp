#include <qurel/buffers/qbuf.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/shm/shm_provider.hpp>
#include <qurel/shm/shm_reader.hpp>
#include <qurel/transport/internal/shm/lazy_shm_provider.hpp>
#include <qurel/transport/internal/shm/shm.hpp>
#include <qurel/transport/transport_shm_config.hpp>

#include <algorithm>
#include <variant>

namespace qurel::transport::shm {

namespace {

using buffers::QSliceKind;
using message::Err;
using message::Push;
using message::Put;
using message::Request;
using message::Response;

// Calls f(payload, marker) for the payload of `msg` that may carry shared memory, if any.
template <class F>
void for_shm_payload(message::NetworkMessageMut& msg, F&& f) {
  std::visit(
      [&](auto* body) {
        using Body = std::remove_pointer_t<decltype(body)>;
        if constexpr (std::is_same_v<Body, Push>) {
          if (auto* put = std::get_if<Put>(&body->payload)) {
            f(put->payload, put->ext_shm);
          }
        } else if constexpr (std::is_same_v<Body, Request>) {
          if (auto& query_body = body->payload.ext_body) {
            f(query_body->payload, query_body->ext_shm);
          }
        } else if constexpr (std::is_same_v<Body, Response>) {
          if (auto* reply = std::get_if<message::Reply>(&body->payload)) {
            if (auto* put = std::get_if<Put>(&reply->payload)) {
              f(put->payload, put->ext_shm);
            }
          } else if (auto* err = std::get_if<Err>(&body->payload)) {
            f(err->payload, err->ext_shm);
          }
        }
      },
      msg.body());
}

// The slice's bytes copied into a new buffer of the provider, if it is ready and has room.
std::optional<buffers::QSlice> copy_to_shm(const buffers::QSlice& slice, LazyShmProvider& lazy) {
  auto lookup = lazy.try_get_provider();
  auto* provider = std::get_if<std::shared_ptr<qurel::shm::ShmProvider>>(&lookup);
  if (provider == nullptr) {
    return std::nullopt;
  }
  auto buffer = (*provider)->alloc(slice.len()).wait();
  if (!buffer) {
    return std::nullopt;  // sent as bytes
  }
  std::copy(slice.bytes().begin(), slice.bytes().end(), buffer->as_mut().begin());
  return qurel::shm::qslice_from(std::move(*buffer).freeze());
}

}  // namespace

void map_to_partner(buffers::QBuf& payload, bool& ext_shm, const PartnerShmConfig& partner, LazyShmProvider* provider) {
  for (auto& slice : payload.slices_mut()) {
    const auto& buffer = slice.buffer();
    if (buffer != nullptr && buffer->shm_reference() != nullptr) {
      const auto* shm_buffer = buffer->as<qurel::shm::ShmBufInner>();
      if (shm_buffer != nullptr && partner.supports_protocol(shm_buffer->protocol())) {
        slice.set_kind(QSliceKind::ShmPtr);
        ext_shm = true;
      }
      continue;
    }
    if (provider == nullptr || slice.len() < provider->message_size_threshold()) {
      continue;
    }
    if (auto copied = copy_to_shm(slice, *provider)) {
      // Marked without asking the partner: the provider's buffers are POSIX, which it took.
      slice = std::move(*copied);
      slice.set_kind(QSliceKind::ShmPtr);
      ext_shm = true;
    }
  }
}

void map_qmsg_to_partner(message::NetworkMessageMut msg, const TransportShmConfig& partner,
                         LazyShmProvider* provider) {
  for_shm_payload(msg, [&](buffers::QBuf& payload, bool& ext_shm) { map_to_partner(payload, ext_shm, partner, provider); });
}

void map_qmsg_to_partner(message::NetworkMessageMut msg, const MulticastTransportShmConfig& partner) {
  for_shm_payload(msg, [&](buffers::QBuf& payload, bool& ext_shm) { map_to_partner(payload, ext_shm, partner, nullptr); });
}

QResult<void> map_qslice_to_shmbuf(buffers::QSlice& slice, const qurel::shm::ShmReader& reader) {
  const auto info = QTRY(qurel::shm::ShmBufInfo::from_wire(slice));
  auto buffer = QTRY(reader.read_shmbuf(info));
  slice = buffers::QSlice::from_buffer(std::move(buffer));
  return {};
}

QResult<void> map_qmsg_to_shmbuf(message::NetworkMessageMut msg, const qurel::shm::ShmReader& reader) {
  QResult<void> result;
  for_shm_payload(msg, [&](buffers::QBuf& payload, bool& ext_shm) {
    if (!ext_shm) {
      return;
    }
    ext_shm = false;
    for (auto& slice : payload.slices_mut()) {
      if (slice.kind() != QSliceKind::ShmPtr) {
        continue;
      }
      if (auto mapped = map_qslice_to_shmbuf(slice, reader); !mapped) {
        result = std::move(mapped);
        return;
      }
    }
  });
  return result;
}

bool has_shm_marker(message::NetworkMessageMut msg) {
  bool marked = false;
  for_shm_payload(msg, [&](buffers::QBuf&, bool& ext_shm) { marked = marked || ext_shm; });
  return marked;
}

}  // namespace qurel::transport::shm
