// QExtUnknown and the extension header constants, as the codec names them. The type belongs
// to the message model (qurel/protocol/qext_unknown.hpp), whose data bodies keep unknown
// extensions; this header makes it available under qurel::codec.
#pragma once

#include <qurel/protocol/qext_unknown.hpp>

namespace qurel::codec {

using protocol::QExtUnknown;

using protocol::kExtEncodingMask;
using protocol::kExtIdMask;
using protocol::kExtMandatory;
using protocol::kExtMore;
using protocol::kExtQ64;
using protocol::kExtQBuf;
using protocol::kExtUnit;

}  // namespace qurel::codec
