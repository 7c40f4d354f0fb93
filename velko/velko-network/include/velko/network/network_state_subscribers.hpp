// The statistics operators publish about a robot's streams, read into the process-wide external
// signals (network_state_signals.hpp): ARQ reports (JSON), congestion-control arrival reports
// (binary TWCC) and end-to-end reports (JSON). Outside input read leniently: invalid JSON is
// dropped, a mistyped or missing member reads as 0 (or absent, or leaves the value as it was),
// and binary reports are length-checked before every read.
// Thread safety: parse_arq is a pure function; parse_twcc_jitter changes only the signals it is
// given, which its caller holds locked.
#pragma once

#include <velko/network/network_state.hpp>

#include <nlohmann/json_fwd.hpp>

namespace velko::network::network_state {

// The ARQ statistics of one report: the counters of its `confirmed` and `predicted` objects
// and its `loss_runs` object. A counter that is missing, negative, fractional or not a number
// reads as 0; a 16-bit run field keeps the low 16 bits; `mean_run` and `mean_good_run` take any
// number; `loss_runs` is present only when the member is an object, and `hist` only when it is
// an array, whose elements that are not arrays starting with two non-negative integers are
// skipped. A value that is not an object gives all zeros. Never fails.
ArqStats parse_arq(const nlohmann::json& report);

}  // namespace velko::network::network_state
