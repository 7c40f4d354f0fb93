#include <qurel/config/sections/low_pass.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/log/log.hpp>
#include <qurel/net/routing/internal/interceptor/access_control/policy.hpp>
#include <qurel/net/routing/internal/interceptor/chain.hpp>
#include <qurel/net/routing/internal/interceptor/low_pass.hpp>
#include <qurel/transport/transport_auth_id.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "interceptor/transport_match.hpp"

namespace qurel::net::routing::interceptor {

namespace detail::low_pass {

constexpr const char* kTarget = "qurel::net::routing::interceptor::low_pass";
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

using config::InterceptorFlow;
using config::InterceptorLink;
using config::LowPassFilterMessage;

// The class of transports a rule applies to.
struct LowPassSubject {
  SubjectProperty<std::string> interface;
  SubjectProperty<InterceptorLink> link;
  auto key() const { return std::pair(interface.exactly, link.exactly); }
};

std::size_t index_of(LowPassFilterMessage m) { return static_cast<std::size_t>(m); }
std::size_t index_of(InterceptorFlow f) { return f == InterceptorFlow::Ingress ? 0 : 1; }

// Per flow (ingress, egress), per kind (put, delete, query, reply): the limits by key.
using Flows = std::array<std::array<KeBoxTree<std::uint64_t>, 4>, 2>;

struct LowPassFilter {
  std::map<std::pair<std::optional<std::string>, std::optional<InterceptorLink>>, std::size_t> subjects;
  std::map<std::size_t, Flows> flows;
  bool ingress = false;
  bool egress = false;

  std::optional<std::size_t> find(const LowPassSubject& subject) const {
    auto it = subjects.find(subject.key());
    if (it == subjects.end()) return std::nullopt;
    return it->second;
  }

  explicit LowPassFilter(std::span<const config::LowPassFilterConf> rules) {
    for (const config::LowPassFilterConf& rule : rules) {
      const std::vector<InterceptorFlow> rule_flows =
          rule.flows ? std::vector<InterceptorFlow>(rule.flows->begin(), rule.flows->end())
                     : std::vector<InterceptorFlow>{InterceptorFlow::Ingress, InterceptorFlow::Egress};
      std::vector<SubjectProperty<std::string>> interfaces;
      if (rule.interfaces) {
        for (const std::string& name : *rule.interfaces) interfaces.push_back(SubjectProperty<std::string>::of(name));
      } else {
        interfaces.push_back(SubjectProperty<std::string>::wildcard());
      }
      std::vector<SubjectProperty<InterceptorLink>> links;
      if (rule.link_protocols) {
        for (InterceptorLink link : *rule.link_protocols) links.push_back(SubjectProperty<InterceptorLink>::of(link));
      } else {
        links.push_back(SubjectProperty<InterceptorLink>::wildcard());
      }
      std::vector<std::size_t> ids;
      for (const auto& interface : interfaces) {
        for (const auto& link : links) {
          const auto [it, added] = subjects.emplace(LowPassSubject{interface, link}.key(), subjects.size() + 1);
          ids.push_back(it->second);
        }
      }
      for (LowPassFilterMessage kind : rule.messages) {
        for (const OwnedKeyExpr& key : rule.key_exprs) {
          for (InterceptorFlow flow : rule_flows) {
            for (std::size_t id : ids) {
              flows[id][index_of(flow)][index_of(kind)].insert(keyexpr::from_str_unchecked(key.as_str()),
                                                               rule.size_limit);
            }
            (flow == InterceptorFlow::Ingress ? ingress : egress) = true;
          }
        }
      }
    }
  }
};

// The four limits of a key expression: put, delete, query, reply.
struct Cache {
  std::array<std::uint64_t, 4> limits{};
};

// A sum of buffer lengths, saturated (too large for a machine word stays too large).
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kNoLimit - b ? kNoLimit : a + b; }

std::uint64_t attachment(const std::optional<buffers::QBuf>& a) { return a ? a->len() : 0; }

// The kind and size of a PushBody: a put is its payload and attachment, a delete its attachment.
std::pair<LowPassFilterMessage, std::uint64_t> measure_body(const message::PushBody& body,
                                                            LowPassFilterMessage put_kind,
                                                            LowPassFilterMessage del_kind) {
  if (const auto* put = std::get_if<message::Put>(&body)) {
    return {put_kind, add(put->payload.len(), attachment(put->ext_attachment))};
  }
  return {del_kind, attachment(std::get<message::Del>(body).ext_attachment)};
}

// The kind and size of a measured message; none: it passes unmeasured.
std::optional<std::pair<LowPassFilterMessage, std::uint64_t>> measure(const message::NetworkMessageMut& msg) {
  const message::NetworkBodyMut& body = msg.body();
  if (const auto* push = std::get_if<message::Push*>(&body)) {
    return measure_body((*push)->payload, LowPassFilterMessage::Put, LowPassFilterMessage::Delete);
  }
  if (const auto* request = std::get_if<message::Request*>(&body)) {
    const message::Query& q = (*request)->payload;
    return std::pair(LowPassFilterMessage::Query,
                     add(q.ext_body ? q.ext_body->payload.len() : 0, attachment(q.ext_attachment)));
  }
  if (const auto* response = std::get_if<message::Response*>(&body)) {
    if (const auto* reply = std::get_if<message::Reply>(&(*response)->payload)) {
      return measure_body(reply->payload, LowPassFilterMessage::Reply, LowPassFilterMessage::Reply);
    }
    return std::pair(LowPassFilterMessage::Reply,
                     std::uint64_t{std::get<message::Err>((*response)->payload).payload.len()});
  }
  return std::nullopt;
}

class LowPassInterceptor final : public InterceptorTrait {
 public:
  LowPassInterceptor(std::shared_ptr<const LowPassFilter> filter,
                     std::shared_ptr<const std::vector<std::size_t>> subjects, InterceptorFlow flow)
      : filter_(std::move(filter)), subjects_(std::move(subjects)), flow_(flow) {}

  std::uint64_t get_max_allowed_message_size(LowPassFilterMessage kind, qurel::keyexpr key_expr) const {
    std::uint64_t limit = kNoLimit;
    for (std::size_t id : *subjects_) {
      const auto& tree = filter_->flows.at(id)[index_of(flow_)][index_of(kind)];
      tree.visit_including(key_expr, [&](const auto& node) {
        if (node.weight()) limit = std::min(limit, *node.weight());
      });
    }
    return limit;
  }

  std::optional<std::any> compute_keyexpr_cache(qurel::keyexpr key_expr) const override {
    Cache cache;
    for (auto kind : {LowPassFilterMessage::Put, LowPassFilterMessage::Delete, LowPassFilterMessage::Query,
                      LowPassFilterMessage::Reply}) {
      cache.limits[index_of(kind)] = get_max_allowed_message_size(kind, key_expr);
    }
    return std::any(cache);
  }

  bool intercept(message::NetworkMessageMut& msg, InterceptorContext& ctx) const override {
    const auto measured = measure(msg);
    if (!measured) return true;
    const auto [kind, size] = *measured;
    std::uint64_t limit = 0;
    const std::any* value = ctx.get_cache(msg);
    if (const Cache* cache = value != nullptr ? std::any_cast<Cache>(value) : nullptr) {
      limit = cache->limits[index_of(kind)];
    } else if (std::optional<OwnedKeyExpr> key = ctx.full_keyexpr(msg)) {
      limit = get_max_allowed_message_size(kind, keyexpr::from_str_unchecked(key->as_str()));
    }
    return size <= limit;
  }

 private:
  const std::shared_ptr<const LowPassFilter> filter_;
  const std::shared_ptr<const std::vector<std::size_t>> subjects_;
  const InterceptorFlow flow_;
};

class LowPassInterceptorFactory final : public InterceptorFactoryTrait {
 public:
  explicit LowPassInterceptorFactory(std::span<const config::LowPassFilterConf> rules)
      : filter_(std::make_shared<const LowPassFilter>(rules)) {}

  std::pair<Interceptor, Interceptor> new_transport_unicast(const transport::TransportUnicast& transport) override {
    QLOG(debug, kTarget, "New low-pass filter transport unicast {}", transport);
    QResult<std::vector<links::Link>> links = transport.get_links();
    if (!links) {
      QLOG(error, kTarget, "Unable to get links from transport {}: {}", transport, links.error());
      return {};
    }
    QResult<transport::TransportAuthId> auth = transport.get_auth_ids();
    if (!auth) {
      QLOG(error, kTarget, "Unable to get auth_ids for transport {}: {}", transport, auth.error());
      return {};
    }
    std::vector<SubjectProperty<std::string>> interfaces;
    for (const links::Link& link : *links) {
      for (const std::string& name : link.interfaces) interfaces.push_back(SubjectProperty<std::string>::of(name));
    }
    interfaces.push_back(SubjectProperty<std::string>::wildcard());
    std::vector<SubjectProperty<InterceptorLink>> protocols;
    for (const links::LinkAuthId& id : auth->link_auth_ids()) {
      protocols.push_back(SubjectProperty<InterceptorLink>::of(interceptor_link_of(id.kind())));
    }
    protocols.push_back(SubjectProperty<InterceptorLink>::wildcard());
    auto subjects = std::make_shared<std::vector<std::size_t>>();
    for (const auto& interface : interfaces) {
      for (const auto& protocol : protocols) {
        if (auto id = filter_->find(LowPassSubject{interface, protocol})) subjects->push_back(*id);
      }
    }
    if (subjects->empty()) return {};
    std::pair<Interceptor, Interceptor> made;
    if (filter_->ingress)
      made.first = std::make_unique<LowPassInterceptor>(filter_, subjects, InterceptorFlow::Ingress);
    if (filter_->egress) made.second = std::make_unique<LowPassInterceptor>(filter_, subjects, InterceptorFlow::Egress);
    return made;
  }
  Interceptor new_transport_multicast(const transport::TransportMulticast&) override { return nullptr; }
  Interceptor new_peer_multicast(const transport::TransportMulticast&) override { return nullptr; }

 private:
  const std::shared_ptr<const LowPassFilter> filter_;
};

}  // namespace detail::low_pass

QResult<InterceptorFactories> low_pass_interceptor_factories(std::span<const config::LowPassFilterConf> rules) {
  InterceptorFactories factories;
  if (rules.empty()) return factories;
  std::set<std::string> seen;
  for (const config::LowPassFilterConf& rule : rules) {
    if (rule.id && !seen.insert(*rule.id).second) {
      const QError repeated = QERR("id '{:?}' is repeated", *rule.id);
      return std::unexpected(QERR("Invalid low-pass filter config: {}", repeated.message()));
    }
  }
  factories.push_back(std::make_shared<detail::low_pass::LowPassInterceptorFactory>(rules));
  return factories;
}

}  // namespace qurel::net::routing::interceptor
