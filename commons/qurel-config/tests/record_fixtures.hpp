// Small records exercising every part of the record mechanism.
#pragma once

#include <qurel/config/record.hpp>
#include <qurel/log/log.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fixture {

using namespace qurel::config;

enum class Mode { init, lazy };

}  // namespace fixture

template <>
struct qurel::config::EnumNames<fixture::Mode> {
  static constexpr std::array<EnumEntry<fixture::Mode>, 2> entries{{
      {fixture::Mode::init, "init", "Init"},
      {fixture::Mode::lazy, "lazy", "Lazy"},
  }};
};

namespace fixture {

// With a default; one key of every plain kind.
struct Limits {
  std::uint16_t small = 7;
  std::uint32_t count = 10;
  std::int64_t offset = -1;
  double ratio = 0.5;
  bool enabled = true;
  std::string name = "x";
  Mode mode = Mode::init;
  std::optional<std::uint32_t> opt = {};
  std::vector<std::string> tags = {};

  bool operator==(const Limits&) const = default;
  static const RecordDesc<Limits>& record_desc() {
    static const RecordDesc<Limits> d = RecordDesc<Limits>("Limits", Defaults::yes)
                                            .field<&Limits::small, codec::U16>("small")
                                            .field<&Limits::count, codec::U32>("count")
                                            .field<&Limits::offset, codec::I64>("offset")
                                            .field<&Limits::ratio, codec::F64>("ratio")
                                            .field<&Limits::enabled, codec::Bool>("enabled")
                                            .field<&Limits::name, codec::String>("name")
                                            .field<&Limits::mode, codec::Enum<Mode>>("mode")
                                            .field<&Limits::opt, codec::Optional<codec::U32>>("opt")
                                            .field<&Limits::tags, codec::List<codec::String>>("tags");
    return d;
  }
};

struct TcpConf {
  std::optional<std::uint32_t> so_sndbuf = {};
  std::optional<std::uint32_t> so_rcvbuf = {};

  bool operator==(const TcpConf&) const = default;
  static const RecordDesc<TcpConf>& record_desc() {
    static const RecordDesc<TcpConf> d = RecordDesc<TcpConf>("TcpConf", Defaults::yes)
                                             .field<&TcpConf::so_sndbuf, codec::Optional<codec::U32>>("so_sndbuf")
                                             .field<&TcpConf::so_rcvbuf, codec::Optional<codec::U32>>("so_rcvbuf");
    return d;
  }
};

// Without a default: required keys, optional keys, and keys with a default of their own.
struct Rule {
  std::string id = {};
  std::optional<bool> flag = {};
  NonEmptyVector<std::uint64_t> sizes = {};
  std::optional<NonEmptyVector<std::string>> aliases = {};
  std::uint64_t pool = 1;

  bool operator==(const Rule&) const = default;
  static const RecordDesc<Rule>& record_desc() {
    static const RecordDesc<Rule> d =
        RecordDesc<Rule>("Rule", Defaults::no)
            .field<&Rule::id, codec::String>("id", {.required = true})
            .field<&Rule::flag, codec::Optional<codec::Bool>>("flag")
            .field<&Rule::sizes, codec::NonEmptyList<codec::U64>>("sizes", {.required = true})
            .field<&Rule::aliases, codec::Optional<codec::NonEmptyList<codec::String>>>("aliases")
            .field<&Rule::pool, codec::NonZeroU64>("pool");
    return d;
  }
};

struct Single {
  std::string only = {};

  bool operator==(const Single&) const = default;
  static const RecordDesc<Single>& record_desc() {
    static const RecordDesc<Single> d =
        RecordDesc<Single>("Single", Defaults::no).field<&Single::only, codec::String>("only", {.required = true});
    return d;
  }
};

// Without a default, skipping unknown keys.
struct Lenient {
  std::optional<std::uint64_t> a = {};
  std::optional<std::uint64_t> b = {};
  std::optional<double> c = {};

  bool operator==(const Lenient&) const = default;
  static const RecordDesc<Lenient>& record_desc() {
    static const RecordDesc<Lenient> d = RecordDesc<Lenient>("Lenient", Defaults::no, UnknownKeys::skip)
                                             .field<&Lenient::a, codec::Optional<codec::U64>>("a")
                                             .field<&Lenient::b, codec::Optional<codec::U64>>("b")
                                             .field<&Lenient::c, codec::Optional<codec::F64>>("c");
    return d;
  }
};

struct Sizes {
  std::uint64_t control = 1;
  std::uint64_t data = 4;

  bool operator==(const Sizes&) const = default;
  static const RecordDesc<Sizes>& record_desc() {
    static const RecordDesc<Sizes> d = RecordDesc<Sizes>("Sizes", Defaults::yes)
                                           .field<&Sizes::control, codec::U64>("control")
                                           .field<&Sizes::data, codec::U64>("data");
    return d;
  }
};

inline bool sizes_in_range(const Sizes& s) {
  return s.control >= 1 && s.control <= 16 && s.data >= 1 && s.data <= 16;
}

// A deep check: guards "size" on every path-insertion road.
struct Queue {
  Sizes size = {};
  bool batching = true;

  bool operator==(const Queue&) const = default;
  static const RecordDesc<Queue>& record_desc() {
    static const RecordDesc<Queue> d = RecordDesc<Queue>("Queue", Defaults::yes)
                                           .checked_field<&Queue::size, codec::Record<Sizes>, &sizes_in_range>(
                                               "size", {.deep_check = true})
                                           .field<&Queue::batching, codec::Bool>("batching");
    return d;
  }
};

struct UsrPwd {
  std::optional<std::string> user = {};
  std::optional<std::string> password = {};

  bool operator==(const UsrPwd&) const = default;
  static const RecordDesc<UsrPwd>& record_desc() {
    static const RecordDesc<UsrPwd> d = RecordDesc<UsrPwd>("UsrPwd", Defaults::yes)
                                            .field<&UsrPwd::user, codec::Optional<codec::String>>("user")
                                            .field<&UsrPwd::password, codec::Optional<codec::String>>("password");
    return d;
  }
};

inline bool both_or_neither(const UsrPwd& u) { return u.user.has_value() == u.password.has_value(); }

inline void warn_legacy(const J5Value&) {
  QLOG(warn, "qurel_config", "`legacy` is deprecated and has no effect");
}

// The root of the fixtures.
struct Conf {
  Limits limits = {};
  Queue queue = {};
  UsrPwd usrpwd = {};
  std::optional<TcpConf> tcp = {};
  std::vector<Rule> rules = {};
  nlohmann::json metadata = {};
  std::optional<bool> legacy = {};
  std::optional<std::uint32_t> extra = {};

  bool operator==(const Conf&) const = default;
  static const RecordDesc<Conf>& record_desc() {
    static const RecordDesc<Conf> d =
        RecordDesc<Conf>("Conf", Defaults::yes)
            .field<&Conf::limits, codec::Record<Limits>>("limits")
            .field<&Conf::queue, codec::Record<Queue>>("queue")
            .checked_field<&Conf::usrpwd, codec::Record<UsrPwd>, &both_or_neither>("usrpwd")
            .field<&Conf::tcp, codec::Optional<codec::Record<TcpConf>>>("tcp")
            .field<&Conf::rules, codec::List<codec::Record<Rule>>>("rules")
            .field<&Conf::metadata, codec::Json>("metadata")
            .field<&Conf::legacy, codec::Optional<codec::Bool>>("legacy",
                                                                 {.never_written = true, .read_hook = &warn_legacy})
            .field<&Conf::extra, codec::Optional<codec::U32>>("extra", {.skip_if_unset = true});
    return d;
  }
};

}  // namespace fixture
