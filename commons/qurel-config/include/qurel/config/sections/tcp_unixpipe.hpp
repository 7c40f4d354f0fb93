// Options of single link kinds: the socket buffer sizes of TCP links (transport/link/tcp)
// and the file access mask of a Unix-pipe link (transport/link/unixpipe; no link of this
// system reads it: it is stored, written back and looked up).
// Thread safety: plain values.
#pragma once

#include <qurel/config/record_fwd.hpp>

#include <cstdint>
#include <optional>

namespace qurel::config {

struct TcpConf {
  // Bytes, set on every socket of a "tcp" endpoint; unset keeps the system's size.
  std::optional<std::uint32_t> so_sndbuf;
  std::optional<std::uint32_t> so_rcvbuf;

  bool operator==(const TcpConf&) const = default;
  static const RecordDesc<TcpConf>& record_desc();
};

struct UnixPipeConf {
  std::optional<std::uint32_t> file_access_mask;

  bool operator==(const UnixPipeConf&) const = default;
  static const RecordDesc<UnixPipeConf>& record_desc();
};

}  // namespace qurel::config
