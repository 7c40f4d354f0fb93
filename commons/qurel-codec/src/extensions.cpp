#include <qurel/codec/extensions.hpp>
#include <qurel/log/log.hpp>

namespace qurel::codec::detail {

void log_skipped_extension(std::uint8_t header, std::string_view message) {
  QLOG(debug, "qurel::codec", "Skipping unknown extension {:#04x} of {}", header, message);
}

}  // namespace qurel::codec::detail
