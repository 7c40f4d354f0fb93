// Fuzz target for the handshake cookie's plaintext reader (what the acceptor decodes once a
// cookie opened), with this oracle besides the sanitizers: a cookie read, written back and
// read again is the same cookie, and writing it again gives the same bytes.
#include "fuzz_check.hpp"

#include <qurel/buffers/qslice.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/transport/internal/unicast/establishment/cookie.hpp>

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel;
  using qurel::fuzz::check;
  auto cookie = transport::establishment::read_cookie(buffers::QSlice::copy_of({data, size}));
  if (!cookie) return 0;
  std::vector<std::uint8_t> bytes;
  buffers::VecWriter w(bytes);
  transport::establishment::write_cookie(w, *cookie);
  auto again = transport::establishment::read_cookie(buffers::QSlice::copy_of(bytes));
  check(again.has_value(), "a cookie written back does not read");
  check(*again == *cookie, "a cookie changed through a write and a read");
  std::vector<std::uint8_t> rewritten;
  buffers::VecWriter w2(rewritten);
  transport::establishment::write_cookie(w2, *again);
  check(rewritten == bytes, "the written form of a cookie is not stable");
  return 0;
}
