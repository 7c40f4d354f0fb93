#include <velko/core/test_support/loopback_pair.hpp>

#include "open_node.hpp"

#include <qurel/api/key_expr.hpp>
#include <qurel/api/matching.hpp>
#include <qurel/api/publisher.hpp>
#include <qurel/config/config.hpp>

#include <fmt/format.h>

#include <stdexcept>

namespace velko::core::test_support {

namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;

// A peer's configuration with the pair's settings and `side`'s, then `own` (the listen or
// connect part).
qurel::config::Config peer_config(const LoopbackPairOptions& options, const Settings& side, const std::string& own) {
  std::string text = "{mode: 'peer', scouting: {multicast: {enabled: false}}, transport: {shared_memory: {enabled: false}}";
  if (options.queries_default_timeout) text += fmt::format(", queries_default_timeout: {}", options.queries_default_timeout->count());
  text += ", " + own + "}";
  auto config = qurel::config::Config::from_json5(text);
  if (!config) throw std::runtime_error("the pair's configuration: " + config.error().to_string());
  for (const Settings* settings : {&options.settings, &side}) {
    for (const auto& [path, value] : *settings) {
      if (auto inserted = config->insert_json5(path, value); !inserted) {
        throw std::runtime_error(fmt::format("the pair's setting {}: {}", path, inserted.error().to_string()));
      }
    }
  }
  return std::move(*config);
}

}  // namespace

LoopbackPair::LoopbackPair(LoopbackPairOptions options) {
  auto [first, locators] = open_listening(
      peer_config(options, options.first_settings, fmt::format("listen: {{endpoints: ['{}']}}", options.listen)),
      "the pair's first session");
  if (locators.empty()) throw std::runtime_error("the pair's first session listens nowhere");
  first_.emplace(std::move(first));
  locator_ = locators.front();
  const std::string connect = options.connect_to ? options.connect_to(locator_) : locator_;
  auto second = qurel::open(peer_config(
      options, options.second_settings, fmt::format("listen: {{endpoints: []}}, connect: {{endpoints: ['{}']}}", connect)));
  if (!second) throw std::runtime_error("the pair's second session: " + second.error().to_string());
  second_.emplace(std::move(*second));
}

bool LoopbackPair::wait_for_subscriber(const qurel::Session& session, std::string_view key,
                                       std::chrono::milliseconds patience) {
  auto publisher =
      session.declare_publisher(qurel::KeyExpr::try_from(key)).allowed_destination(qurel::Locality::Remote).wait();
  if (!publisher) return false;
  auto listener = publisher->matching_listener().wait();
  if (!listener) return false;
  // Statuses alternate from "matching"; the first one that comes is the match.
  auto status = listener->handler().recv_for(patience);
  return status && *status && (*status)->matching;
}

}  // namespace velko::core::test_support
