// Codecs of the sections' own value kinds: the holders of one name (access-control subjects,
// gateway filters), region names (the root's own and gateway filters) and secrets (TLS and
// authentication settings).
#pragma once

#include <qurel/config/codec.hpp>
#include <qurel/config/secret_string.hpp>
#include <qurel/config/sections/acl.hpp>
#include <qurel/protocol/region_name.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <string>

namespace qurel::config::codec {

// A name holder read from a plain string.
template <class N>
struct Name {
  using value_type = N;
  static std::expected<N, ReadError> read(const J5Value& v, Position ctx) {
    auto s = String::read(v, ctx);
    if (!s) return std::unexpected(std::move(s.error()));
    return N{std::move(*s)};
  }
  static void write(std::string& out, const N& v) { String::write(out, v.name); }
  static nlohmann::json to_json(const N& v) { return v.name; }
  static void debug(std::string& out, const N& v) {
    out += NameTraits<N>::kType;
    out += '(';
    String::debug(out, v.name);
    out += ')';
  }
};

// A region name: a string of 1 to 32 bytes. Errors: "invalid type: {}, expected a string";
// "region names should be non-empty"; "region names should be at most 32 bytes".
struct Region {
  using value_type = protocol::RegionName;
  static std::expected<protocol::RegionName, ReadError> read(const J5Value& v, Position ctx);
  static void write(std::string& out, const protocol::RegionName& r) { write_json_string(out, r.as_str()); }
  static nlohmann::json to_json(const protocol::RegionName& r) { return std::string(r.as_str()); }
  static void debug(std::string& out, const protocol::RegionName& r) { String::debug(out, std::string(r.as_str())); }
};

// A secret as a record field: read like a string, printed redacted. Its writers give the
// text, for the lookup of the key itself: a record marks the field never written so that
// no write of the whole record holds it.
struct Secret {
  using value_type = SecretString;
  static std::expected<SecretString, ReadError> read(const J5Value& v, Position) {
    if (v.kind != J5Kind::string) return std::unexpected(invalid_type(v, "a string"));
    return SecretString(v.text);
  }
  static void write(std::string& out, const SecretString& v) { write_json_string(out, v.expose_secret()); }
  static nlohmann::json to_json(const SecretString& v) { return std::string(v.expose_secret()); }
  static void debug(std::string& out, const SecretString&) { out += kRedactedSecret; }
};

}  // namespace qurel::config::codec
