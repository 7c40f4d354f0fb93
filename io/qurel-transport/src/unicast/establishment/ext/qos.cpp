#include <qurel/transport/internal/unicast/establishment/ext/qos.hpp>

#include <qurel/protocol/parameters.hpp>

namespace qurel::transport::establishment::ext::qos {

namespace {

constexpr std::uint64_t kHasRange = 0x2;
constexpr std::uint64_t kHasReliability = 0x4;
constexpr unsigned kFirstShift = 3;
constexpr unsigned kLastShift = 11;
constexpr unsigned kReliabilityShift = 19;

// Which side's range and reliability a negotiation keeps, checked as `mine` against `theirs`.
enum class Direction { acceptor, opener };

QResult<State> negotiate(const State& mine, const State& theirs, Direction direction) {
  if (!mine.is_qos() || !theirs.is_qos()) {
    return State::off();
  }
  auto range = mine.priorities();
  if (!range) {
    range = theirs.priorities();
  } else if (const auto their_range = theirs.priorities()) {
    if (direction == Direction::acceptor) {
      // The opener asks for a range inside mine, and gets exactly what it asked for.
      if (!(range->start() <= their_range->start() && their_range->end() <= range->end())) {
        return std::unexpected(QError("The PriorityRange received in InitSyn is not a subset of my PriorityRange"));
      }
      range = their_range;
    } else if (!(their_range->start() <= range->start() && range->end() <= their_range->end())) {
      return std::unexpected(QError("The PriorityRange received in InitAck is not a superset of my PriorityRange"));
    }
  }
  auto reliability = mine.reliability();
  if (!reliability) {
    reliability = theirs.reliability();
  } else if (theirs.reliability() && theirs.reliability() != reliability) {
    return std::unexpected(QError(direction == Direction::acceptor
                                      ? "The Reliability received in InitSyn doesn't match my Reliability"
                                      : "The Reliability received in InitAck doesn't match my Reliability"));
  }
  return State::on(range, reliability);
}

QoSExts to_exts(const State& state) {
  if (!state.is_qos()) return {};
  if (!state.priorities() && !state.reliability()) return {message::ExtUnit{}, std::nullopt};
  return {std::nullopt, message::ExtQ64{state.to_u64()}};
}

}  // namespace

QResult<State> State::create(bool is_qos, const protocol::EndPoint& endpoint) {
  if (!is_qos) return off();
  const auto metadata = endpoint.metadata();
  std::optional<protocol::Reliability> reliability;
  if (const auto rel = metadata.get("rel")) {
    reliability = QTRY(protocol::reliability_from_str(*rel));
  }
  std::optional<protocol::PriorityRange> range;
  if (const auto prio = metadata.get("prio")) {
    range = QTRY(protocol::PriorityRange::from_str(*prio));
  }
  return on(range, reliability);
}

QResult<State> State::try_from_u64(std::uint64_t number) {
  if (number == 0) return off();
  if (number == 1) return on();
  if ((number & (kHasRange | kHasReliability)) == 0) return std::unexpected(QError("invalid QoS"));
  std::optional<protocol::PriorityRange> range;
  if ((number & kHasRange) != 0) {
    const auto first = QTRY(protocol::priority_try_from(static_cast<std::uint8_t>(number >> kFirstShift)));
    const auto last = QTRY(protocol::priority_try_from(static_cast<std::uint8_t>(number >> kLastShift)));
    range = QTRY(protocol::PriorityRange::make(first, last));
  }
  std::optional<protocol::Reliability> reliability;
  if ((number & kHasReliability) != 0) {
    reliability = ((number >> kReliabilityShift) & 1) != 0 ? protocol::Reliability::Reliable
                                                           : protocol::Reliability::BestEffort;
  }
  return on(range, reliability);
}

QResult<State> State::try_from_exts(const std::optional<message::ExtUnit>& ext_qos,
                                    const std::optional<message::ExtQ64>& ext_qos_link) {
  if (ext_qos && ext_qos_link) {
    return std::unexpected(QError("Extensions QoS and QoSOptimized cannot both be enabled at once"));
  }
  if (ext_qos) return on();
  if (ext_qos_link) return try_from_u64(ext_qos_link->value);
  return off();
}

std::uint64_t State::to_u64() const {
  if (!is_on_) return 0;
  if (!range_ && !reliability_) return 1;
  std::uint64_t number = 0;
  if (range_) {
    number |= kHasRange | (std::uint64_t{static_cast<std::uint8_t>(range_->start())} << kFirstShift) |
              (std::uint64_t{static_cast<std::uint8_t>(range_->end())} << kLastShift);
  }
  if (reliability_) {
    number |= kHasReliability |
              (std::uint64_t{*reliability_ == protocol::Reliability::Reliable ? 1u : 0u} << kReliabilityShift);
  }
  return number;
}

QoSExts QoSFsm::send_init_syn(const StateOpen& state) const { return to_exts(state); }

QResult<void> QoSFsm::recv_init_ack(StateOpen& state, const QoSExts& received) const {
  const auto theirs = QTRY(State::try_from_exts(received.ext_qos, received.ext_qos_link));
  state = QTRY(negotiate(state, theirs, Direction::opener));
  return {};
}

QResult<void> QoSFsm::recv_init_syn(State& state, const QoSExts& received) const {
  const auto theirs = QTRY(State::try_from_exts(received.ext_qos, received.ext_qos_link));
  state = QTRY(negotiate(state, theirs, Direction::acceptor));
  return {};
}

QoSExts QoSFsm::send_init_ack(const State& state) const { return to_exts(state); }

}  // namespace qurel::transport::establishment::ext::qos
