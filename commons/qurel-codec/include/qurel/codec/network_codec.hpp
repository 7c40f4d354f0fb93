// Encoders and decoders of the network messages (Push, Request, Response, ResponseFinal,
// Interest, Declare, Oam) with their declaration and data bodies. The byte layouts are in
// doc/wire-network-messages.md.
//
// Writing appends one whole message:
//  - into a BBuf (a transmission batch): fails with DidntWrite when it does not fit, and then
//    leaves the batch as it was;
//  - into a VecWriter: fails only when a value cannot be represented (for example a negative
//    timeout), leaving the vector as it was;
//  - into a QBufWriter: payload slices are appended by reference; fails only when a value
//    cannot be represented, and then the QBuf holds a partial message the caller discards.
// Payload slices of the shared-memory kind in a body whose shared-memory marker is set go out
// as references; each reference is counted in its chunk only once the whole message has been
// written, so a write that fails (and is retried elsewhere) counts nothing.
//
// Reading decodes one message from the reader's position, with the reliability of the channel
// it came on. From a single slice, payloads, attachments and schemas are sub-slices of it (no
// copy); from a multi-slice QBuf they are sub-slices where they lie inside one slice. On
// failure (DidntRead: truncated, malformed, a value wider than its field, invalid UTF-8, an
// unknown mandatory extension, or no network message at all) the reader is left where it was,
// which is how a frame reader finds the end of a frame.
// Thread safety: free functions; one reader or writer is used by one thread at a time.
#pragma once

#include <qurel/buffers/bbuf.hpp>
#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/message/network_message.hpp>
#include <qurel/protocol/reliability.hpp>

namespace qurel::codec {

buffers::WriteResult write_network_message(buffers::BBuf& w, const message::NetworkMessageRef& msg);
buffers::WriteResult write_network_message(buffers::VecWriter& w, const message::NetworkMessageRef& msg);
buffers::WriteResult write_network_message(buffers::QBufWriter& w, const message::NetworkMessageRef& msg);

buffers::ReadResult<message::NetworkMessage> read_network_message(buffers::QSliceReader& r,
                                                                   protocol::Reliability reliability);
buffers::ReadResult<message::NetworkMessage> read_network_message(buffers::QBufReader& r,
                                                                   protocol::Reliability reliability);

}  // namespace qurel::codec
