// The QoS handshake extension: whether a new transport uses the eight priority lanes, and the
// priority range and reliability its link may be pinned to. Each side starts from its own
// qos::State (the manager's QoS switch and the endpoint's "prio" and "rel" metadata); the
// opener offers it in InitSyn, the acceptor keeps what both accept and answers it in InitAck,
// the opener checks the answer. The acceptor keeps the result in the cookie as its state number.
// State number: 0 off; 1 on with nothing more; bit 1 (0x2) a range follows, first priority in
// bits 3-10 and last in bits 11-18; bit 2 (0x4) a reliability follows in bit 19.
// Thread safety: values; QoSFsm holds nothing.
#pragma once

#include <qurel/message/transport_message.hpp>
#include <qurel/protocol/endpoint.hpp>
#include <qurel/protocol/priority_range.hpp>
#include <qurel/protocol/reliability.hpp>
#include <qurel/result/result.hpp>

#include <cstdint>
#include <optional>

namespace qurel::transport::establishment::ext::qos {

class State {
 public:
  static State off() { return State(false, std::nullopt, std::nullopt); }
  static State on(std::optional<protocol::PriorityRange> range = std::nullopt,
                  std::optional<protocol::Reliability> reliability = std::nullopt) {
    return State(true, range, reliability);
  }

  // Off when `is_qos` is false, else on with the endpoint's "prio" and "rel" metadata.
  // Errors: a "prio" or "rel" value that does not parse (their parsers' texts); the
  // handshake does not start.
  static QResult<State> create(bool is_qos, const protocol::EndPoint& endpoint);

  // The state a state number stands for. Errors: "invalid QoS" (above 1 with neither bit 1
  // nor bit 2); a priority field above 7 (the priority's text); a range whose first priority
  // is above its last (the range's text).
  static QResult<State> try_from_u64(std::uint64_t number);
  // The state a message's pair of QoS extensions stands for: neither is off, ext_qos alone
  // is on with nothing more. Errors: "Extensions QoS and QoSOptimized cannot both be enabled
  // at once"; the errors of try_from_u64.
  static QResult<State> try_from_exts(const std::optional<message::ExtUnit>& ext_qos,
                                      const std::optional<message::ExtQ64>& ext_qos_link);

  std::uint64_t to_u64() const;

  bool is_qos() const { return is_on_; }
  // None when off or when the state has none.
  std::optional<protocol::PriorityRange> priorities() const { return range_; }
  std::optional<protocol::Reliability> reliability() const { return reliability_; }

  friend bool operator==(const State&, const State&) = default;

 private:
  State(bool is_on, std::optional<protocol::PriorityRange> range, std::optional<protocol::Reliability> reliability)
      : is_on_(is_on), range_(range), reliability_(reliability) {}

  bool is_on_;
  std::optional<protocol::PriorityRange> range_;
  std::optional<protocol::Reliability> reliability_;
};

// The opener keeps the same state.
using StateOpen = State;

// The QoS extensions of one Init message.
struct QoSExts {
  std::optional<message::ExtUnit> ext_qos{};
  std::optional<message::ExtQ64> ext_qos_link{};
  friend bool operator==(const QoSExts&, const QoSExts&) = default;
};

// The extension's steps. The Open messages carry nothing for it.
class QoSFsm {
 public:
  // Opener. recv_init_ack errors: those of try_from_exts; "The PriorityRange received in
  // InitAck is not a superset of my PriorityRange"; "The Reliability received in InitAck
  // doesn't match my Reliability". On error the state is unchanged.
  QoSExts send_init_syn(const StateOpen& state) const;
  QResult<void> recv_init_ack(StateOpen& state, const QoSExts& received) const;

  // Acceptor. recv_init_syn errors: those of try_from_exts; "The PriorityRange received in
  // InitSyn is not a subset of my PriorityRange"; "The Reliability received in InitSyn
  // doesn't match my Reliability". On error the state is unchanged.
  QResult<void> recv_init_syn(State& state, const QoSExts& received) const;
  QoSExts send_init_ack(const State& state) const;
};

}  // namespace qurel::transport::establishment::ext::qos
