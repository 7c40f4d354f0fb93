#include <qurel/config/sections/auth.hpp>
#include <qurel/config/sections/tcp_unixpipe.hpp>
#include <qurel/config/sections/tls.hpp>

#include "section_helpers.hpp"

#include <gtest/gtest.h>

#include <string>

namespace link_auth_test {
namespace {

using namespace qurel::config;
using namespace section_test;

// Every way a whole record leaves this process: JSON text, the value tree, the print.
template <class Rec>
std::string all_renderings(const Rec& r) {
  return write_text(r) + "\n" + to_value(r).dump() + "\n" + debug_string(r);
}

TEST(SecretString, WipesAndEmptiesOnReleaseAndMove) {
  SecretString a("a long secret that is not stored inline");
  SecretString b(std::move(a));
  EXPECT_EQ(b.expose_secret(), "a long secret that is not stored inline");
  EXPECT_EQ(a.expose_secret(), "");  // NOLINT(bugprone-use-after-move): moved-from state is specified
  SecretString small("pw");
  SecretString c(std::move(small));
  EXPECT_EQ(c.expose_secret(), "pw");
  EXPECT_EQ(small.expose_secret(), "");  // NOLINT(bugprone-use-after-move)
  // A short text lives in the string's inline buffer, which a move copies rather than
  // steals: the source's buffer (still owned by it) must hold zeros, not "pw".
  const char* inline_buffer = small.expose_secret().data();  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(inline_buffer[1], '\0');
  c = b;
  EXPECT_EQ(c.expose_secret(), b.expose_secret());
  b.clear();
  EXPECT_EQ(b.expose_secret(), "");
  EXPECT_EQ(fmt::format("{}", c), "Secret([REDACTED qurel_config::SecretString])");
}

const char* kFullTls = R"({
  root_ca_certificate: "ca.pem", listen_private_key: "lk.pem", listen_certificate: "lc.pem", enable_mtls: true,
  connect_private_key: "ck.pem", connect_certificate: "cc.pem", verify_name_on_connect: false,
  close_link_on_expiration: true, so_sndbuf: 1, so_rcvbuf: 2,
  root_ca_certificate_base64: "SECRET-CA", listen_private_key_base64: "SECRET-LK",
  listen_certificate_base64: "SECRET-LC", connect_private_key_base64: "SECRET-CK",
  connect_certificate_base64: "SECRET-CC"})";

TEST(TLSConf, WholeWritesHoldTenKeysAndNoSecretWhileLeafLookupsGiveTheText) {
  TLSConf tls = read_ok<TLSConf>(kFullTls);
  EXPECT_EQ(write_text(tls),
            R"({"root_ca_certificate":"ca.pem","listen_private_key":"lk.pem","listen_certificate":"lc.pem",)"
            R"("enable_mtls":true,"connect_private_key":"ck.pem","connect_certificate":"cc.pem",)"
            R"("verify_name_on_connect":false,"close_link_on_expiration":true,"so_sndbuf":1,"so_rcvbuf":2})");
  EXPECT_EQ(to_value(tls).size(), 10u);
  EXPECT_EQ(all_renderings(tls).find("SECRET"), std::string::npos);
  EXPECT_NE(debug_string(tls).find("listen_private_key_base64: Some(Secret([REDACTED qurel_config::SecretString]))"),
            std::string::npos);
  EXPECT_EQ(lookup(tls, "connect_private_key_base64"), R"("SECRET-CK")");

  EXPECT_EQ(insert_outcome(tls, "listen_certificate_base64", "null"), "ok");
  EXPECT_EQ(lookup(tls, "listen_certificate_base64"), "null");
  EXPECT_NE(debug_string(tls).find("listen_certificate_base64: None"), std::string::npos);
  EXPECT_EQ(insert_outcome(tls, "so_sndbuf/x", "1"), R"(Str("unknown key"))");

  // Written out and read back, the inline keys are gone.
  const TLSConf reread = read_ok<TLSConf>(write_text(tls));
  EXPECT_FALSE(reread.root_ca_certificate_base64.has_value());
  EXPECT_EQ(reread.root_ca_certificate, tls.root_ca_certificate);
}

TEST(TLSConf, ReadsFormsAndRefusals) {
  const std::string unset = R"(ok: {"root_ca_certificate":null,"listen_private_key":null,"listen_certificate":null,)"
                            R"("enable_mtls":null,"connect_private_key":null,"connect_certificate":null,)"
                            R"("verify_name_on_connect":null,"close_link_on_expiration":null,"so_sndbuf":null,)"
                            R"("so_rcvbuf":null})";
  EXPECT_EQ(read_outcome<TLSConf>("{}"), unset);
  EXPECT_EQ(read_outcome<TLSConf>("[]"), unset);
  EXPECT_EQ(read_outcome<TLSConf>("{root_ca_certificate_base64: null, root_ca_certificate_base64: 'x'}"),
            "err: duplicate field `root_ca_certificate_base64`");
  EXPECT_EQ(read_outcome<TLSConf>("{root_ca_certificate_base64: 5}"),
            "err: invalid type: integer `5`, expected a string");
  EXPECT_EQ(read_outcome<TLSConf>("{ca: 'x'}"),
            "err: unknown field `ca`, expected one of `root_ca_certificate`, `listen_private_key`, "
            "`listen_certificate`, `enable_mtls`, `connect_private_key`, `connect_certificate`, "
            "`verify_name_on_connect`, `close_link_on_expiration`, `so_sndbuf`, `so_rcvbuf`, "
            "`root_ca_certificate_base64`, `listen_private_key_base64`, `listen_certificate_base64`, "
            "`connect_private_key_base64`, `connect_certificate_base64`");
  EXPECT_TRUE(read_record_text<TLSConf>("{root_ca_certificate: 'a', root_ca_certificate_base64: 'b'}").has_value());
}

TEST(TcpConf, NumberRulesForBufferSizes) {
  struct Case {
    const char* value;
    std::string expected;  // the stored value, or the refusal
  };
  const Case cases[] = {
      {"65536.9", "65536"},   {"1.5", "1"},       {"-1", "0"},
      {"NaN", "0"},           {"-NaN", "0"},      {"4294967296", "4294967295"},
      {"1e12", "4294967295"}, {"Infinity", "4294967295"}, {"0x10000", "65536"},
      {"0XfFfFfFfF", "4294967295"}, {"null", "null"},
      {"'65536'", "err: error parsing number"}, {"true", "err: error parsing number"},
      {"[1]", "err: error parsing number"},     {"1e400", "err: error parsing number: too large"},
      {"+Infinity", "err: error parsing number: too large"},
      {"0x100000000", "err: error parsing hex"}, {"-0x10", "err: error parsing number"},
  };
  for (const Case& c : cases) {
    TcpConf tcp;
    const std::string result = insert_outcome(tcp, "so_sndbuf", c.value);
    const std::string got = result == "ok" ? lookup(tcp, "so_sndbuf")
                                           : "err: " + insert_json5(tcp, "so_sndbuf", c.value).error().read_error().message;
    EXPECT_EQ(got, c.expected) << c.value;
    // The same rule holds when the record is read whole.
    auto whole = read_record_text<TcpConf>(std::string("{so_sndbuf: ") + c.value + "}");
    EXPECT_EQ(whole ? lookup(*whole, "so_sndbuf") : "err: " + whole.error().message, c.expected) << c.value;
  }
}

TEST(TcpConf, WritesPrintsAndPathAccess) {
  TcpConf tcp;
  EXPECT_EQ(insert_outcome(tcp, "so_rcvbuf", "65536"), "ok");
  EXPECT_EQ(lookup(tcp, "so_rcvbuf"), "65536");
  EXPECT_EQ(write_text(tcp), R"({"so_sndbuf":null,"so_rcvbuf":65536})");
  EXPECT_EQ(debug_string(tcp), "TcpConf { so_sndbuf: None, so_rcvbuf: Some(65536) }");
  EXPECT_EQ(read_outcome<TcpConf>("[65536]"), R"(ok: {"so_sndbuf":65536,"so_rcvbuf":null})");
  EXPECT_EQ(read_outcome<TcpConf>("{so_sndbuf: null, so_sndbuf: 1}"), "err: duplicate field `so_sndbuf`");
  EXPECT_EQ(read_outcome<TcpConf>("{sndbuf: 1}"), "err: unknown field `sndbuf`, expected `so_sndbuf` or `so_rcvbuf`");

  UnixPipeConf pipe;
  EXPECT_EQ(lookup(pipe, "file_access_mask"), "null");
  EXPECT_EQ(insert_outcome(pipe, "file_access_mask/x", "1"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(pipe, "", "1"), R"(Str("unknown key"))");
  EXPECT_EQ(write_text(pipe), R"({"file_access_mask":null})");
  EXPECT_EQ(read_outcome<UnixPipeConf>("{mask: 1}"), "err: unknown field `mask`, expected `file_access_mask`");
}

const char* kFullAuth = R"({
  usrpwd: {user: "u", password: "SECRET-PW", dictionary_file: "users.txt"},
  pubkey: {public_key_pem: "PUB", private_key_pem: "SECRET-PEM", public_key_file: "pub.pem",
           private_key_file: "priv.pem", key_size: 2048, known_keys_file: "known"}})";

TEST(AuthConf, SecretsNeverLeaveInWholeWritesOrPrints) {
  AuthConf auth = read_ok<AuthConf>(kFullAuth);
  EXPECT_EQ(write_text(auth),
            R"({"usrpwd":{"user":"u","dictionary_file":"users.txt"},)"
            R"("pubkey":{"public_key_pem":"PUB","public_key_file":"pub.pem","private_key_file":"priv.pem",)"
            R"("key_size":2048,"known_keys_file":"known"}})");
  EXPECT_EQ(all_renderings(auth).find("SECRET"), std::string::npos);
  EXPECT_EQ(debug_string(auth.usrpwd),
            R"(UsrPwdConf { user: Some("u"), password: Some(Secret([REDACTED qurel_config::SecretString])), )"
            R"(dictionary_file: Some("users.txt") })");
  EXPECT_EQ(lookup(auth, "usrpwd/password"), R"("SECRET-PW")");
  EXPECT_EQ(lookup(auth, "pubkey/private_key_pem"), R"("SECRET-PEM")");
  EXPECT_EQ(lookup(auth, "usrpwd"), R"({"user":"u","dictionary_file":"users.txt"})");
  EXPECT_EQ(lookup(auth, "pubkey/key_size"), "2048");

  // A whole write of "usrpwd" carries the user without the password: it does not insert back.
  EXPECT_EQ(insert_outcome(auth, "usrpwd", lookup(auth, "usrpwd")), R"(Str("Predicate rejected value for usrpwd"))");
}

TEST(AuthConf, UserAndPasswordGoTogetherOnlyWhenUsrpwdIsReplacedWhole) {
  AuthConf auth = read_ok<AuthConf>("{usrpwd: {user: 'u', password: 'p'}}");
  EXPECT_EQ(insert_outcome(auth, "usrpwd", "{password: 'only'}"), R"(Str("Predicate rejected value for usrpwd"))");
  EXPECT_EQ(lookup(auth, "usrpwd/user"), R"("u")");
  EXPECT_EQ(lookup(auth, "usrpwd/password"), R"("p")");
  EXPECT_EQ(insert_outcome(auth, "usrpwd", "{dictionary_file: 'd'}"), "ok");
  EXPECT_EQ(lookup(auth, "usrpwd/user"), "null");
  EXPECT_EQ(insert_outcome(auth, "usrpwd/user", "'alone'"), "ok");  // leaf inserts are not checked
  EXPECT_FALSE(usrpwd_is_valid(auth.usrpwd));
  EXPECT_EQ(insert_outcome(auth, "/usrpwd", "{user: '', password: ''}"), "ok");
  EXPECT_TRUE(usrpwd_is_valid(auth.usrpwd));
  EXPECT_EQ(insert_outcome(auth, "usrpwd/user/x", "'a'"), R"(Str("unknown key"))");
  EXPECT_EQ(insert_outcome(auth, "pwd", "{}"), R"(Str("unknown key"))");
  // A record read by itself is not checked.
  EXPECT_TRUE(read_record_text<AuthConf>("{usrpwd: {user: 'u'}}").has_value());
}

TEST(AuthConf, ReadsFormsAndKeySizeNumbers) {
  const std::string unset = R"(ok: {"usrpwd":{"user":null,"dictionary_file":null},"pubkey":{"public_key_pem":null,)"
                            R"("public_key_file":null,"private_key_file":null,"key_size":null,"known_keys_file":null}})";
  EXPECT_EQ(read_outcome<AuthConf>("{}"), unset);
  EXPECT_EQ(read_outcome<AuthConf>("[]"), unset);
  EXPECT_EQ(read_outcome<AuthConf>("{usrpwd: true}"), "err: invalid type: boolean `true`, expected struct UsrPwdConf");
  EXPECT_EQ(read_outcome<AuthConf>("{usrpwd: {user: 'a', user: 'b'}}"), "err: duplicate field `user`");
  EXPECT_EQ(read_outcome<AuthConf>("{usrpwd: {name: 'a'}}"),
            "err: unknown field `name`, expected one of `user`, `password`, `dictionary_file`");
  EXPECT_EQ(read_outcome<AuthConf>("{usrpwd: {password: 5}}"), "err: invalid type: integer `5`, expected a string");
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case sizes[] = {
      {"2048.9", "2048"}, {"-5", "0"}, {"1e30", "18446744073709551615"}, {"Infinity", "18446744073709551615"},
      {"'2048'", "err: error parsing number"}, {"1e400", "err: error parsing number: too large"},
  };
  for (const Case& c : sizes) {
    auto auth = read_record_text<AuthConf>(std::string("{pubkey: {key_size: ") + c.value + "}}");
    EXPECT_EQ(auth ? lookup(*auth, "pubkey/key_size") : "err: " + auth.error().message, c.expected) << c.value;
  }
}

}  // namespace
}  // namespace link_auth_test
