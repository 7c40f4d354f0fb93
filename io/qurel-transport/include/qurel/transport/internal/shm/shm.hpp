// Rewriting network messages for shared memory. Only the payloads that carry a shared-memory
// marker are touched: a Push's Put, a Request's query body, a Response's Reply Put or Err.
//  Out (on the thread that schedules the message, before it is queued): a payload slice that
//  lies in a shared-memory buffer of a protocol the partner supports becomes a reference;
//  with a provider, a slice of at least its threshold in ordinary memory is first copied into
//  a new buffer of the node's own provider and becomes a reference (once the provider is
//  ready; until then, or if the allocation fails, it goes as bytes). The marker is set when
//  any slice was made a reference. Looks at each slice once and allocates nothing when no
//  slice changes.
//  In (on the thread that read the message): the marker is cleared and every reference is
//  mapped back into a buffer. The first failure is returned (later slices stay references):
//  the caller logs "Error receiving SHM buffer: {}" at debug level and drops the message,
//  which releases the buffers already mapped.
// Thread safety: a message is rewritten by one thread, before it is shared.
#pragma once

#include <qurel/result/result.hpp>

namespace qurel::buffers {
class QBuf;
class QSlice;
}  // namespace qurel::buffers

namespace qurel::message {
class NetworkMessageMut;
}

namespace qurel::shm {
class ShmReader;
}

namespace qurel::transport {

class LazyShmProvider;
class PartnerShmConfig;
class TransportShmConfig;
class MulticastTransportShmConfig;

namespace shm {

// Unicast form: `provider` may be null (no transport optimisation).
void map_qmsg_to_partner(message::NetworkMessageMut msg, const TransportShmConfig& partner, LazyShmProvider* provider);
// Multicast form: a group takes no references, so nothing is copied into shared memory and
// payloads go as bytes.
void map_qmsg_to_partner(message::NetworkMessageMut msg, const MulticastTransportShmConfig& partner);
// One payload and its body's marker.
void map_to_partner(buffers::QBuf& payload, bool& ext_shm, const PartnerShmConfig& partner, LazyShmProvider* provider);

// Errors: a reference that does not decode ("DidntRead": truncated, data_len 0, trailing
// bytes) or that the reader refuses (see ShmReader::read_shmbuf).
QResult<void> map_qmsg_to_shmbuf(message::NetworkMessageMut msg, const qurel::shm::ShmReader& reader);
// Whether any payload of `msg` carries the shared-memory marker (its bytes are references).
bool has_shm_marker(message::NetworkMessageMut msg);
// One reference slice, replaced by a raw slice over the whole mapped buffer.
QResult<void> map_qslice_to_shmbuf(buffers::QSlice& slice, const qurel::shm::ShmReader& reader);

}  // namespace shm
}  // namespace qurel::transport
