// The patch and region-name steps.
#include <qurel/transport/internal/unicast/establishment/ext/patch.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/region_name.hpp>

#include <qurel/codec/qurel080.hpp>
#include <qurel/protocol/utf8.hpp>

#include <string>

namespace qurel::transport::establishment::ext {

QResult<void> PatchFsm::recv_init_ack(PatchType& state, const std::optional<message::ExtQ64>& received) const {
  const std::uint64_t level = received ? received->value : 0;
  if (level > kCurrent) {
    return std::unexpected(QERR("Acceptor patch should be lesser or equal to {}, found {}", kCurrent, level));
  }
  state = static_cast<PatchType>(level);
  return {};
}

namespace region_name {

namespace {

QResult<protocol::RegionName> region_name_from_utf8(std::span<const std::uint8_t> bytes) {
  if (!protocol::is_valid_utf8(bytes)) return std::unexpected(QError("region name is not valid UTF-8"));
  return protocol::RegionName::try_from(std::string(bytes.begin(), bytes.end()));
}

}  // namespace

QResult<std::optional<protocol::RegionName>> ext_to_name(const std::optional<message::ExtQBuf>& ext) {
  if (!ext) return std::optional<protocol::RegionName>();
  const auto bytes = ext->value.contiguous();
  return QTRY(region_name_from_utf8(bytes.bytes()));
}

void write_cookie_field(buffers::VecWriter& w, const StateAccept& state) {
  const std::string_view text = state.other ? state.other->as_str() : std::string_view();
  (void)codec::Qurel080::write_str(w, text);  // a vector writer takes everything
}

QResult<StateAccept> read_cookie_field(buffers::QSliceReader& r) {
  const auto mark = r.mark();
  auto bytes = codec::Qurel080::read_bytes_slice(r);
  if (!bytes || !protocol::is_valid_utf8(bytes->bytes())) {
    r.rewind(mark);
    return std::unexpected(QError("failed to read region name string"));
  }
  if (bytes->empty()) return StateAccept{};
  auto name = region_name_from_utf8(bytes->bytes());
  if (!name) {
    r.rewind(mark);
    return std::unexpected(name.error());
  }
  return StateAccept{std::move(*name)};
}

}  // namespace region_name

std::optional<message::ExtQBuf> RegionNameFsm::own_ext() const {
  if (!own_) return std::nullopt;
  const std::string_view text = own_->as_str();
  return message::ExtQBuf{
      buffers::QBuf::copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))};
}

QResult<void> RegionNameFsm::recv_init_ack(region_name::StateOpen& state,
                                           const std::optional<message::ExtQBuf>& received) const {
  state.other = QTRY(region_name::ext_to_name(received));
  return {};
}

QResult<void> RegionNameFsm::recv_init_syn(region_name::StateAccept& state,
                                           const std::optional<message::ExtQBuf>& received) const {
  state.other = QTRY(region_name::ext_to_name(received));
  return {};
}

}  // namespace qurel::transport::establishment::ext
