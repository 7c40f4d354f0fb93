// Encoders and decoders of the scouting messages (Scout, Hello); layouts in
// doc/wire-transport-messages.md. A read decodes one message from the front of the slice or
// fails with DidntRead, the position unchanged; callers treat that as an unexpected datagram.
// A write appends to a growable vector and fails only for a locator longer than 255 bytes,
// leaving the vector as it was.
#pragma once

#include <qurel/buffers/io_result.hpp>
#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/message/scouting_message.hpp>

namespace qurel::codec {

buffers::WriteResult write_scouting_message(buffers::VecWriter& w, const message::ScoutingMessage& msg);
buffers::ReadResult<message::ScoutingMessage> read_scouting_message(buffers::QSliceReader& r);

}  // namespace qurel::codec
