#include <qurel/links/stream_transfer.hpp>
#include <qurel/log/log.hpp>

namespace qurel::links {

QError stream_transfer_error(std::string_view direction, const StreamKind& kind, const LinkUnicastTrait& link,
                             const boost::system::error_code& ec) {
  QError error = QERR("{} error on {} link {}: {}", direction, kind.name, link.to_string(), ec.message());
  if (log::enabled(kind.log_target, log::Level::trace)) {
    log::write(*log::logger_for(kind.log_target), log::Level::trace, error.to_string());
  }
  return error;
}

}  // namespace qurel::links
