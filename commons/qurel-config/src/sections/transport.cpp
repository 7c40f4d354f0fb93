#include <qurel/config/record.hpp>
#include <qurel/config/sections/transport.hpp>

namespace qurel::config {

bool is_source_share(const std::uint64_t& percent) { return percent >= 1 && percent <= 100; }

template <class Traits>
const RecordDesc<SwitchConf<Traits>>& SwitchConf<Traits>::record_desc() {
  static const RecordDesc<SwitchConf>& d =
      never_destroyed(RecordDesc<SwitchConf>(Traits::kName, Defaults::yes)
                          .template field<&SwitchConf::enabled, codec::Bool>("enabled"));
  return d;
}

template struct SwitchConf<detail::QoSUnicastTraits>;
template struct SwitchConf<detail::CompressionUnicastTraits>;
template struct SwitchConf<detail::QoSMulticastTraits>;
template struct SwitchConf<detail::CompressionMulticastTraits>;

const RecordDesc<TransportUnicastConf>& TransportUnicastConf::record_desc() {
  using R = TransportUnicastConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TransportUnicastConf", Defaults::yes)
                          .field<&R::open_timeout, codec::U64>("open_timeout")
                          .field<&R::accept_timeout, codec::U64>("accept_timeout")
                          .field<&R::accept_pending, codec::U64>("accept_pending")
                          .field<&R::max_sessions, codec::U64>("max_sessions")
                          .field<&R::max_links, codec::U64>("max_links")
                          .field<&R::lowlatency, codec::Bool>("lowlatency")
                          .field<&R::qos, codec::Record<QoSUnicastConf>>("qos")
                          .field<&R::compression, codec::Record<CompressionUnicastConf>>("compression")
                          .checked_field<&R::accept_source_share, codec::U64, &is_source_share>("accept_source_share",
                                                                                                {.deep_check = true}));
  return d;
}

const RecordDesc<TransportMulticastConf>& TransportMulticastConf::record_desc() {
  using R = TransportMulticastConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TransportMulticastConf", Defaults::yes)
                          .field<&R::join_interval, codec::Optional<codec::U64>>("join_interval")
                          .field<&R::max_sessions, codec::Optional<codec::U64>>("max_sessions")
                          .field<&R::qos, codec::Record<QoSMulticastConf>>("qos")
                          .field<&R::compression, codec::Record<CompressionMulticastConf>>("compression"));
  return d;
}

const RecordDesc<LargeMessageTransportOpt>& LargeMessageTransportOpt::record_desc() {
  using R = LargeMessageTransportOpt;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("LargeMessageTransportOpt", Defaults::yes)
                          .field<&R::enabled, codec::Bool>("enabled")
                          .field<&R::pool_size, codec::NonZeroU64>("pool_size")
                          .field<&R::message_size_threshold, codec::U64>("message_size_threshold"));
  return d;
}

const RecordDesc<ShmConf>& ShmConf::record_desc() {
  using R = ShmConf;
  static const RecordDesc<R>& d = never_destroyed(
      RecordDesc<R>("ShmConf", Defaults::yes)
          .field<&R::enabled, codec::Bool>("enabled")
          .field<&R::mode, codec::Enum<ShmInitMode>>("mode")
          .field<&R::transport_optimization, codec::Record<LargeMessageTransportOpt>>("transport_optimization"));
  return d;
}

const RecordDesc<TransportConf>& TransportConf::record_desc() {
  using R = TransportConf;
  static const RecordDesc<R>& d =
      never_destroyed(RecordDesc<R>("TransportConf", Defaults::yes)
                          .field<&R::unicast, codec::Record<TransportUnicastConf>>("unicast")
                          .field<&R::multicast, codec::Record<TransportMulticastConf>>("multicast")
                          .field<&R::link, codec::Record<TransportLinkConf>>("link")
                          .field<&R::shared_memory, codec::Record<ShmConf>>("shared_memory")
                          .field<&R::auth, codec::Record<AuthConf>>("auth"));
  return d;
}

}  // namespace qurel::config
