// Fuzz target for the link-state list decoder: a failed read leaves the reader where it was;
// a list read, written back and read again is the same list.
#include "fuzz_check.hpp"

#include <qurel/buffers/qbuf.hpp>
#include <qurel/buffers/qbuf_reader.hpp>
#include <qurel/buffers/qbuf_writer.hpp>
#include <qurel/net/protocol/linkstate.hpp>

#include <cstdint>
#include <span>

namespace {

using qurel::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qurel::buffers;
  using qurel::net::protocol::Qurel080Routing;
  QBuf in = QBuf::copy_of(std::span(data, size));
  QBufReader r(in);
  auto list = Qurel080Routing::read(r);
  if (!list) {
    check(r.remaining() == size, "a failed read moved the reader");
    return 0;
  }
  QBuf out;
  {
    QBufWriter w(out);
    check(Qurel080Routing::write(w, *list).has_value(), "a decoded list cannot be written back");
  }
  QBufReader again_r(out);
  auto again = Qurel080Routing::read(again_r);
  check(again.has_value() && again_r.remaining() == 0, "a written list does not read back whole");
  check(*again == *list, "a list changed through a write and a read");
  return 0;
}
