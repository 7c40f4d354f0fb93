// QExtUnknown and the extension header constants, as the codec names them. The type belongs
// to the message model (qurel/message/qext_unknown.hpp), whose data bodies keep unknown
// extensions; this header makes it available under qurel::codec.
#pragma once

#include <qurel/message/qext_unknown.hpp>

namespace qurel::codec {

using message::QExtUnknown;

using message::kExtEncodingMask;
using message::kExtIdMask;
using message::kExtMandatory;
using message::kExtMore;
using message::kExtQ64;
using message::kExtQBuf;
using message::kExtUnit;

}  // namespace qurel::codec
