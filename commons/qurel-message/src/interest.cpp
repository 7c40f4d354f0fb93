#include <qurel/message/interest.hpp>
#include <qurel/message/query_target.hpp>

#include <array>
#include <cstddef>
#include <utility>

namespace qurel::message {

std::string_view interest_mode_name(InterestMode m) {
  switch (m) {
    case InterestMode::Final: return "Final";
    case InterestMode::Current: return "Current";
    case InterestMode::Future: return "Future";
    case InterestMode::CurrentFuture: return "CurrentFuture";
  }
  return "Final";
}

namespace {
constexpr std::array<std::pair<char, std::uint8_t>, 5> kLetters = {{{'K', InterestOptions::kKeyExprs},
                                                                      {'S', InterestOptions::kSubscribers},
                                                                      {'Q', InterestOptions::kQueryables},
                                                                      {'T', InterestOptions::kTokens},
                                                                      {'A', InterestOptions::kAggregate}}};
}  // namespace

std::string InterestOptions::debug_string() const {
  std::string out;
  for (const auto& [letter, bit] : kLetters) {
    if (!out.empty()) out += ' ';
    out += letter;
    out += (byte_ & bit) != 0 ? ":Y" : ":N";
  }
  return out;
}

std::string InterestOptions::display_string() const {
  std::string out;
  for (const auto& [letter, bit] : kLetters) {
    if ((byte_ & bit) != 0) out += letter;
  }
  return out;
}

std::string_view query_target_name(QueryTarget t) {
  switch (t) {
    case QueryTarget::BestMatching: return "BestMatching";
    case QueryTarget::All: return "All";
    case QueryTarget::AllComplete: return "AllComplete";
  }
  return "BestMatching";
}

std::string_view consolidation_name(ConsolidationMode m) {
  switch (m) {
    case ConsolidationMode::Auto: return "Auto";
    case ConsolidationMode::None: return "None";
    case ConsolidationMode::Monotonic: return "Monotonic";
    case ConsolidationMode::Latest: return "Latest";
  }
  return "Auto";
}

}  // namespace qurel::message
