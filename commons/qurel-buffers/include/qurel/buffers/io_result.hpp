// Results of the byte readers and writers: a read gives a value or DidntRead, a write gives
// nothing or DidntWrite. Both errors are the codec's empty unit errors.
#pragma once

#include <qurel/result/codec_errors.hpp>

#include <expected>

namespace qurel::buffers {

template <class T>
using ReadResult = std::expected<T, DidntRead>;
using WriteResult = std::expected<void, DidntWrite>;

inline std::unexpected<DidntRead> didnt_read() { return std::unexpected(DidntRead{}); }
inline std::unexpected<DidntWrite> didnt_write() { return std::unexpected(DidntWrite{}); }

}  // namespace qurel::buffers
