#include <qurel/config/record.hpp>
#include <qurel/config/sections/transport_link.hpp>

#include <qurel/config/config_names.hpp>

#include <unistd.h>

#include <atomic>

namespace qurel::config {

namespace codec {

namespace {

// A sequence-number width: only the strings "8bit", "16bit", "32bit", "64bit"; printed
// by its value name (U32).
struct Bits {
  using value_type = protocol::Bits;
  static std::expected<protocol::Bits, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, protocol::Bits b);
  static nlohmann::json to_json(protocol::Bits b);
  static void debug(std::string& out, protocol::Bits b);
};

}  // namespace

std::expected<protocol::Bits, ReadError> Bits::read(const J5Value& v, Position) {
  if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, config_names::kBitsExpectation));
  auto b = protocol::bits_from_str(v.text);
  if (!b) return std::unexpected(unknown_variant(v.text, config_names::kBits, v.pos));
  return *b;
}

void Bits::write(std::string& out, protocol::Bits b) { write_json_string(out, protocol::bits_to_str(b)); }

nlohmann::json Bits::to_json(protocol::Bits b) { return std::string(protocol::bits_to_str(b)); }

void Bits::debug(std::string& out, protocol::Bits b) { out += protocol::bits_debug_name(b); }

}  // namespace codec

namespace {

long configured_processors() { return ::sysconf(_SC_NPROCESSORS_CONF); }

std::atomic<ProcessorCountSource> processor_count_source{&configured_processors};

bool resolution_supported(const protocol::Bits& b) { return b != protocol::Bits::U64; }

bool sizes_valid(const QueueSizeConf& s) { return s.is_valid(); }

}  // namespace

ProcessorCountSource set_processor_count_source(ProcessorCountSource source) {
  return processor_count_source.exchange(source == nullptr ? &configured_processors : source);
}

std::uint64_t default_tx_threads() {
  long n = processor_count_source.load()();
  if (n < 2) n = 1;
  return 1 + (static_cast<std::uint64_t>(n) - 1) / 4;
}

const RecordDesc<QueueAllocConf>& QueueAllocConf::record_desc() {
  static const RecordDesc<QueueAllocConf>& d =
      never_destroyed(RecordDesc<QueueAllocConf>("QueueAllocConf", Defaults::yes)
                          .field<&QueueAllocConf::mode, codec::Enum<QueueAllocMode>>("mode"));
  return d;
}

const RecordDesc<CongestionControlDropConf>& CongestionControlDropConf::record_desc() {
  using R = CongestionControlDropConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("CongestionControlDropConf", Defaults::yes)
                          .field<&R::wait_before_drop, codec::I64>("wait_before_drop")
                          .field<&R::max_wait_before_drop_fragments, codec::I64>("max_wait_before_drop_fragments"));
  return d;
}

const RecordDesc<CongestionControlBlockConf>& CongestionControlBlockConf::record_desc() {
  using R = CongestionControlBlockConf;
  static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>("CongestionControlBlockConf", Defaults::yes)
                                                      .field<&R::wait_before_close, codec::I64>("wait_before_close"));
  return d;
}

const RecordDesc<CongestionControlConf>& CongestionControlConf::record_desc() {
  using R = CongestionControlConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("CongestionControlConf", Defaults::yes)
                          .field<&R::drop, codec::Record<CongestionControlDropConf>>("drop")
                          .field<&R::block, codec::Record<CongestionControlBlockConf>>("block"));
  return d;
}

std::array<std::uint64_t, 8> QueueSizeConf::as_array() const {
  return {control, real_time, interactive_high, interactive_low, data_high, data, data_low, background};
}

bool QueueSizeConf::is_valid() const {
  for (std::uint64_t s : as_array()) {
    if (s < kMin || s > kMax) return false;
  }
  return true;
}

const RecordDesc<QueueSizeConf>& QueueSizeConf::record_desc() {
  using R = QueueSizeConf;
  static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>("QueueSizeConf", Defaults::yes)
                                                      .field<&R::control, codec::U64>("control")
                                                      .field<&R::real_time, codec::U64>("real_time")
                                                      .field<&R::interactive_high, codec::U64>("interactive_high")
                                                      .field<&R::interactive_low, codec::U64>("interactive_low")
                                                      .field<&R::data_high, codec::U64>("data_high")
                                                      .field<&R::data, codec::U64>("data")
                                                      .field<&R::data_low, codec::U64>("data_low")
                                                      .field<&R::background, codec::U64>("background"));
  return d;
}

const RecordDesc<BatchingConf>& BatchingConf::record_desc() {
  using R = BatchingConf;
  static const RecordDesc<R>& d = never_destroyed(RecordDesc<R>("BatchingConf", Defaults::yes)
                                                      .field<&R::enabled, codec::Bool>("enabled")
                                                      .field<&R::time_limit, codec::U64>("time_limit"));
  return d;
}

std::expected<QueueSizeConf, QueueSizeConf> QueueConf::set_size(QueueSizeConf value) {
  if (!value.is_valid()) return std::unexpected(value);
  return std::exchange(size, value);
}

const RecordDesc<QueueConf>& QueueConf::record_desc() {
  using R = QueueConf;
  // The size check guards every path-insertion road, not only a whole `size` value: the
  // transmission pipeline cannot be built with any other size.
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("QueueConf", Defaults::yes)
          .checked_field<&R::size, codec::Record<QueueSizeConf>, &sizes_valid>("size", {.deep_check = true})
          .field<&R::congestion_control, codec::Record<CongestionControlConf>>("congestion_control")
          .field<&R::batching, codec::Record<BatchingConf>>("batching")
          .field<&R::allocation, codec::Record<QueueAllocConf>>("allocation"));
  return d;
}

const RecordDesc<LinkTxConf>& LinkTxConf::record_desc() {
  using R = LinkTxConf;
  // "64bit" is refused on every path-insertion road, for the same reason as queue sizes.
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("LinkTxConf", Defaults::yes)
                          .checked_field<&R::sequence_number_resolution, codec::Bits, &resolution_supported>(
                              "sequence_number_resolution", {.deep_check = true})
                          .field<&R::lease, codec::U64>("lease")
                          .field<&R::keep_alive, codec::U64>("keep_alive")
                          .field<&R::batch_size, codec::U16>("batch_size")
                          .field<&R::queue, codec::Record<QueueConf>>("queue")
                          .field<&R::threads, codec::U64>("threads"));
  return d;
}

const RecordDesc<LinkRxConf>& LinkRxConf::record_desc() {
  using R = LinkRxConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("LinkRxConf", Defaults::yes)
                          .field<&R::buffer_size, codec::U64>("buffer_size")
                          .field<&R::best_effort_reorder_window, codec::U64>("best_effort_reorder_window")
                          .field<&R::max_message_size, codec::U64>("max_message_size"));
  return d;
}

const RecordDesc<TransportLinkConf>& TransportLinkConf::record_desc() {
  using R = TransportLinkConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TransportLinkConf", Defaults::yes)
                          .field<&R::protocols, codec::Optional<codec::List<codec::String>>>("protocols")
                          .field<&R::tx, codec::Record<LinkTxConf>>("tx")
                          .field<&R::rx, codec::Record<LinkRxConf>>("rx")
                          .field<&R::tls, codec::Record<TLSConf>>("tls")
                          .field<&R::tcp, codec::Record<TcpConf>>("tcp")
                          .field<&R::unixpipe, codec::Record<UnixPipeConf>>("unixpipe"));
  return d;
}

}  // namespace qurel::config
