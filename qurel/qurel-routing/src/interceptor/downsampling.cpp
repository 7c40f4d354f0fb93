#include <qurel/config/sections/downsampling.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/face.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/internal/interceptor/downsampling.hpp>
#include <qurel/sync/mutex.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "interceptor/transport_match.hpp"

namespace qurel::net::routing::interceptor {

namespace detail::downsampling {

constexpr const char* kTarget = "qurel::net::routing::interceptor::downsampling";

using Clock = std::chrono::steady_clock;

struct Filters {
  bool del = false;
  bool put = false;
  bool query = false;
  bool reply = false;
};

Filters filters_of(const config::DownsamplingItemConf& item) {
  Filters f;
  for (config::DownsamplingMessage m : item.messages) {
    switch (m) {
      case config::DownsamplingMessage::Delete:
        f.del = true;
        break;
      case config::DownsamplingMessage::Put:
        f.put = true;
        break;
      case config::DownsamplingMessage::Push:
        f.del = f.put = true;
        break;
      case config::DownsamplingMessage::Query:
        f.query = true;
        break;
      case config::DownsamplingMessage::Reply:
        f.reply = true;
        break;
    }
  }
  return f;
}

// The period of `freq` in whole nanoseconds, truncated and saturated: 0 (no limit) for a
// negative, NaN or infinite frequency. Frequency 0 is handled by the caller (never passes).
std::uint64_t threshold_ns(double freq) {
  const double ns = 1.0 / freq * 1e9;
  if (!(ns > 0) || std::isinf(freq)) return 0;
  if (ns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(ns);
}

// One rule's timer. `never`: frequency 0, nothing passes.
struct Timestate {
  std::uint64_t threshold_ns = 0;
  bool never = false;
  // Empty: the next message passes.
  std::optional<Clock::time_point> last_passed;

  // At least one threshold since the last message passed (a clock that reads earlier counts
  // as no time).
  bool passes_at(Clock::time_point now) const {
    if (never) return false;
    if (!last_passed) return true;
    const std::int64_t elapsed =
        std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - *last_passed).count(), 0);
    return static_cast<std::uint64_t>(elapsed) >= threshold_ns;
  }
};

// The cache value of a key expression: the index of its rule, if any.
struct Cache {
  std::optional<std::size_t> rule;
};

constexpr const char* kStatesPoisoned = "a downsampler's timers are updated without failing";

std::atomic<bool> drop_noticed{false};

std::string face_text(InterceptorContext& ctx) {
  const std::optional<Face> face = ctx.face();
  return face ? fmt::format("{}", *face) : std::string();
}

class DownsamplingInterceptor final : public InterceptorTrait {
 public:
  DownsamplingInterceptor(const Filters& filters, std::span<const config::DownsamplingRuleConf> rules,
                          const DownsamplingClock& clock)
      : filters_(filters), clock_(clock) {
    auto states = states_.lock(kStatesPoisoned);
    for (std::size_t i = 0; i < rules.size(); ++i) {
      Timestate state;
      if (rules[i].freq == 0) {
        state.never = true;
      } else {
        state.threshold_ns = threshold_ns(rules[i].freq);
      }
      rule_tree_.insert(keyexpr::from_str_unchecked(rules[i].key_expr.as_str()), i);
      QLOG(debug, kTarget,
           "New downsampler rule enabled: key_expr={}, threshold={}, messages=[delete: {}, put: {}, query: {}, "
           "reply: {}]",
           rules[i].key_expr.as_str(), state.never ? std::string("never") : fmt::format("{}ns", state.threshold_ns),
           filters_.del, filters_.put, filters_.query, filters_.reply);
      states->push_back(state);
    }
  }

  // The rule of `key_expr`: the first weighted node intersecting it in the tree's walk.
  std::optional<std::size_t> compute_id(qurel::keyexpr key_expr) const {
    std::optional<std::size_t> found;
    rule_tree_.visit_intersecting(key_expr, [&](const auto& node) {
      found = *node.weight();
      return false;
    });
    return found;
  }

  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override {
    return std::any(Cache{compute_id(key_expr)});
  }

  bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const override {
    if (!limited(msg)) return true;
    std::optional<std::size_t> rule;
    const std::any* value = ctx.get_cache(msg);
    const Cache* cache = value != nullptr ? std::any_cast<Cache>(value) : nullptr;
    if (cache != nullptr) {
      rule = cache->rule;
    } else if (std::optional<OwnedKeyExpr> key = ctx.full_keyexpr(msg)) {
      rule = compute_id(keyexpr::from_str_unchecked(key->as_str()));
    }
    if (!rule) return true;
    const Clock::time_point now = clock_ ? clock_() : Clock::now();
    auto states = states_.lock(kStatesPoisoned);
    if (*rule >= states->size()) {
      QLOG(debug, kTarget, "unexpected cache ID {}", *rule);
      return true;
    }
    Timestate& state = (*states)[*rule];
    if (state.passes_at(now)) {
      state.last_passed = now;
      return true;
    }
    if (!drop_noticed.exchange(true)) {
      QLOG(info, kTarget,
           "Some message(s) have been dropped by the downsampling interceptor. Enable trace level tracing for more "
           "details.");
    }
    QLOG(trace, kTarget, "Message dropped by the downsampling interceptor: {}({}) from:{} to:{}", msg.as_ref(),
         ctx.full_expr(msg).value_or(std::string()), face_text(ctx), face_text(ctx));
    return false;
  }

 private:
  bool limited(const message::NetworkMessageMut& msg) const {
    const message::NetworkBodyMut& body = msg.body();
    if (const auto* push = std::get_if<message::Push*>(&body)) {
      return std::holds_alternative<message::Del>((*push)->payload) ? filters_.del : filters_.put;
    }
    if (std::holds_alternative<message::Request*>(body)) return filters_.query;
    if (std::holds_alternative<message::Response*>(body)) return filters_.reply;
    return false;
  }

  const Filters filters_;
  const DownsamplingClock clock_;
  // Built in the constructor, then only read.
  KeBoxTree<std::size_t> rule_tree_;
  // One timer per rule, by rule index.
  mutable sync::Mutex<std::vector<Timestate>> states_;
};

class DownsamplingInterceptorFactory final : public InterceptorFactoryTrait {
 public:
  DownsamplingInterceptorFactory(const config::DownsamplingItemConf& item, DownsamplingClock clock)
      : item_(item), filters_(filters_of(item)), clock_(std::move(clock)) {
    if (!item.flows) {
      ingress_ = egress_ = true;
    } else {
      for (config::InterceptorFlow flow : *item.flows)
        (flow == config::InterceptorFlow::Ingress ? ingress_ : egress_) = true;
    }
  }

  std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast& transport) override {
    if (item_.interfaces && !links_on_interfaces(transport, *item_.interfaces)) return {};
    if (item_.link_protocols && !links_of_protocols(transport, *item_.link_protocols, kTarget)) return {};
    QLOG(debug, kTarget, "New{}{} downsampler on transport unicast {}", ingress_ ? " ingress" : "",
         egress_ ? " egress" : "", transport);
    std::pair<Interceptor, Interceptor> made;
    if (ingress_) made.first = std::make_unique<DownsamplingInterceptor>(filters_, item_.rules, clock_);
    if (egress_) made.second = std::make_unique<DownsamplingInterceptor>(filters_, item_.rules, clock_);
    return made;
  }
  Interceptor new_transport_multicast(const transport::TransportMulticast&) override { return nullptr; }
  Interceptor new_peer_multicast(const transport::TransportMulticast&) override { return nullptr; }

 private:
  const config::DownsamplingItemConf item_;
  const Filters filters_;
  const DownsamplingClock clock_;
  bool ingress_ = false;
  bool egress_ = false;
};

}  // namespace detail::downsampling

QResult<InterceptorFactories> downsampling_interceptor_factories(std::span<const config::DownsamplingItemConf> items,
                                                                 DownsamplingClock clock) {
  std::set<std::string> seen;
  InterceptorFactories factories;
  for (const config::DownsamplingItemConf& item : items) {
    if (item.id && !seen.insert(*item.id).second) {
      return std::unexpected(QERR("Invalid Downsampling config: id '{:?}' is repeated", *item.id));
    }
    factories.push_back(std::make_shared<detail::downsampling::DownsamplingInterceptorFactory>(item, clock));
  }
  return factories;
}

}  // namespace qurel::net::routing::interceptor
