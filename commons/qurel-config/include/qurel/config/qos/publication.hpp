// Publisher QoS rules (qos/publication): an ordered list of rules, each naming key
// expressions and the QoS values (congestion control, priority, express, reliability,
// allowed destination) that publishers on them take; any value may be left unset. The
// rule and its values skip unknown keys. publisher_qos_tree() turns a list into the
// key-expression tree that publishers look their values up in.
// Thread safety: plain values.
#pragma once

#include <qurel/config/keyexpr_codec.hpp>
#include <qurel/config/qos/names.hpp>
#include <qurel/config/record_fwd.hpp>
#include <qurel/keyexpr/ke_box_tree.hpp>
#include <qurel/keyexpr/owned_keyexpr.hpp>

#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qurel::config {

struct PublisherQoSConfig {
  std::optional<qos::CongestionControlConf> congestion_control = {};
  std::optional<qos::PriorityConf> priority = {};
  std::optional<bool> express = {};
  std::optional<qos::ReliabilityConf> reliability = {};
  std::optional<qos::PublisherLocalityConf> allowed_destination = {};

  bool operator==(const PublisherQoSConfig&) const = default;
  static const RecordDesc<PublisherQoSConfig>& record_desc();
};

struct PublisherQoSConf {
  std::vector<OwnedKeyExpr> key_exprs = {};  // may be empty
  PublisherQoSConfig config = {};

  bool operator==(const PublisherQoSConf&) const = default;
  static const RecordDesc<PublisherQoSConf>& record_desc();
};

// The rules in the order written; that order decides which values win (see
// publisher_qos_tree). Its text form is the bare array.
struct PublisherQoSConfList {
  std::vector<PublisherQoSConf> rules = {};

  static std::expected<PublisherQoSConfList, ReadError> read(const J5Value& v);
  bool operator==(const PublisherQoSConfList&) const = default;
};

namespace codec {

struct PublisherQoSList {
  using value_type = PublisherQoSConfList;
  static std::expected<PublisherQoSConfList, ReadError> read(const J5Value& v, Position) {
    return PublisherQoSConfList::read(v);
  }
  static void write(std::string& out, const PublisherQoSConfList& l);
  static nlohmann::json to_json(const PublisherQoSConfList& l);
  // PublisherQoSConfList([PublisherQoSConf { key_exprs: [a/b], config: ... }])
  static void debug(std::string& out, const PublisherQoSConfList& l);
};

}  // namespace codec

// A tree whose nodes carry the values of the rules: each key expression of each rule, in
// list order, gets that rule's whole values, so a later rule replaces an earlier one's
// values at the same key expression. Values are never merged key by key.
KeBoxTree<PublisherQoSConfig> publisher_qos_tree(const PublisherQoSConfList& list);

}  // namespace qurel::config
