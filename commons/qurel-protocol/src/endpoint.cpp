#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/locator.hpp>

#include <optional>

namespace qurel::protocol {
namespace {

constexpr char kProtoSeparator = '/';
constexpr char kMetadataSeparator = '?';
constexpr char kConfigSeparator = '#';
constexpr std::string_view kRedacted = "***";
constexpr std::string_view kSecretKeyMarker = "private_key";

QError shape_error() { return QError("Endpoints must be of the form <protocol>/<address>[?<metadata>][#<config>]"); }
QError locator_shape_error() { return QError("Locators must be of the form <protocol>/<address>[?<metadata>]"); }

}  // namespace

std::optional<EndPoint> EndPoint::split(std::string text) {
  const std::string_view view = text;
  const auto proto_end = view.find(kProtoSeparator);
  if (proto_end == std::string_view::npos || proto_end == 0 ||
      view.substr(0, proto_end).find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  auto addr_end = view.find_first_of("?#", proto_end + 1);
  if (addr_end == std::string_view::npos) {
    addr_end = view.size();
  }
  if (addr_end == proto_end + 1) {
    return std::nullopt;
  }
  auto meta_end = view.find(kConfigSeparator, addr_end);
  if (meta_end == std::string_view::npos) {
    meta_end = view.size();
  }
  return EndPoint(std::move(text), proto_end, addr_end, meta_end);
}

QResult<void> EndPoint::check_size(std::size_t size) {
  if (size > kMaxSize) {
    return std::unexpected(QERR("Endpoint too big: {} bytes. Max: {} bytes. ", size, kMaxSize));
  }
  return {};
}

QResult<EndPoint> EndPoint::try_from(std::string text) {
  auto endpoint = split(std::move(text));
  if (!endpoint) {
    return std::unexpected(shape_error());
  }
  QTRY(check_size(endpoint->protocol().size() + endpoint->address().size() + endpoint->raw_metadata().size()));
  return std::move(*endpoint);
}

QResult<EndPoint> EndPoint::from_str(std::string_view text) { return try_from(std::string(text)); }

QResult<EndPoint> EndPoint::create(std::string_view protocol, std::string_view address, std::string_view metadata,
                                   std::string_view config) {
  QTRY(check_size(protocol.size() + address.size() + metadata.size()));
  std::string text;
  text.reserve(protocol.size() + address.size() + metadata.size() + config.size() + 3);
  text.append(protocol).append(1, kProtoSeparator).append(address);
  if (!metadata.empty()) {
    text.append(1, kMetadataSeparator).append(metadata);
  }
  if (!config.empty()) {
    text.append(1, kConfigSeparator).append(config);
  }
  auto endpoint = split(std::move(text));
  // A separator inside a part moves the boundaries ("tcp", "a?b" would read back as address
  // "a" with metadata "b"): refuse rather than hand back other parts than those given.
  if (!endpoint || endpoint->protocol() != protocol || endpoint->address() != address ||
      endpoint->raw_metadata() != metadata || endpoint->raw_config() != config) {
    return std::unexpected(shape_error());
  }
  return std::move(*endpoint);
}

std::string_view EndPoint::raw_metadata() const {
  return addr_end_ < meta_end_ ? std::string_view(text_).substr(addr_end_ + 1, meta_end_ - addr_end_ - 1)
                               : std::string_view();
}

std::string_view EndPoint::raw_config() const {
  return meta_end_ < text_.size() ? std::string_view(text_).substr(meta_end_ + 1) : std::string_view();
}

Parameters EndPoint::metadata() const { return Parameters::from(raw_metadata()); }

Parameters EndPoint::config() const { return Parameters::from(raw_config()); }

Locator EndPoint::to_locator() const {
  return Locator(EndPoint(text_.substr(0, meta_end_), proto_end_, addr_end_, meta_end_));
}

std::string EndPoint::to_redacted_string() const {
  if (meta_end_ >= text_.size()) {
    return text_;
  }
  std::string out = text_.substr(0, meta_end_ + 1);
  std::string_view rest = std::string_view(text_).substr(meta_end_ + 1);
  bool first = true;
  while (true) {
    const auto end = rest.find(';');
    const std::string_view entry = rest.substr(0, end);
    if (!first) {
      out.push_back(';');
    }
    first = false;
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos && entry.substr(0, eq).find(kSecretKeyMarker) != std::string_view::npos) {
      out.append(entry.substr(0, eq + 1)).append(kRedacted);
    } else {
      out.append(entry);
    }
    if (end == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(end + 1);
  }
  return out;
}

QResult<void> MetadataMut::insert(std::string_view key, std::string_view value) {
  const std::string metadata = parameters::insert_sorted(endpoint_.metadata().as_str(), key, value);
  endpoint_ = QTRY(EndPoint::create(endpoint_.protocol(), endpoint_.address(), metadata, endpoint_.raw_config()));
  return {};
}

QResult<Locator> Locator::try_from(std::string text) {
  auto endpoint = EndPoint::split(std::move(text));
  if (!endpoint || !endpoint->raw_config().empty() || endpoint->meta_end_ != endpoint->text_.size()) {
    return std::unexpected(locator_shape_error());
  }
  QTRY(EndPoint::check_size(endpoint->protocol().size() + endpoint->address().size() +
                            endpoint->raw_metadata().size()));
  return Locator(std::move(*endpoint));
}

QResult<Locator> Locator::from_str(std::string_view text) { return try_from(std::string(text)); }

QResult<Locator> Locator::create(std::string_view protocol, std::string_view address, std::string_view metadata) {
  EndPoint endpoint = QTRY(EndPoint::create(protocol, address, metadata, ""));
  return Locator(std::move(endpoint));
}

}  // namespace qurel::protocol
