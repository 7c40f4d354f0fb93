// Authentication by user/password and by public key, through the in-memory handshake, and the
// configuration that builds it.
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/extensions.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/log/capture_sink.hpp>
#include <qurel/runtime/runtime.hpp>
#include <qurel/transport/internal/unicast/establishment/ext/auth/auth.hpp>
#include <qurel/transport_test/handshake.hpp>
#include <qurel/transport_test/rsa_pem.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qurel;
using transport::establishment::ext::auth::Auth;
using transport::establishment::ext::auth::AuthUsrPwd;
using transport::establishment::ext::auth::StateAccept;
using transport_test::HandshakeHooks;
using transport_test::make_pem_key_pair;
using transport_test::make_side;
using transport_test::PemKeyPair;
using transport_test::run_handshake;
using Bytes = std::vector<std::uint8_t>;

const PemKeyPair& key_pair(int which) {
  static const std::array<PemKeyPair, 3> pairs{make_pem_key_pair(), make_pem_key_pair(), make_pem_key_pair()};
  return pairs.at(static_cast<std::size_t>(which));
}
constexpr int kOpenerKey = 0;
constexpr int kAcceptorKey = 1;
constexpr int kStrangerKey = 2;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes nonce_key(std::uint64_t nonce) {
  Bytes key(8);
  for (std::size_t i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(nonce >> (8 * i));
  return key;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() / fmt::format("qurel-auth-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write_file(const std::string& name, std::string_view content,
                         std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                        std::filesystem::perms::owner_write) {
    const auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, perms);
    return path.string();
  }

  struct UsrPwd {
    std::optional<std::string> user = std::nullopt;
    std::optional<std::string> password = std::nullopt;
    std::optional<std::string> dictionary = std::nullopt;  // the file's content
  };
  config::AuthConf usrpwd_conf(const UsrPwd& u) {
    config::AuthConf conf;
    conf.usrpwd.user = u.user;
    if (u.password) conf.usrpwd.password = config::SecretString(*u.password);
    if (u.dictionary) conf.usrpwd.dictionary_file = write_file(fmt::format("dict{}", files_++), *u.dictionary);
    return conf;
  }
  Auth usrpwd(const UsrPwd& u) { return Auth::from_config_blocking(usrpwd_conf(u)).value(); }

  // A key pair from files, with the given known peer keys (none: no known-keys file).
  Auth pubkey(int own, std::vector<int> known) {
    config::AuthConf conf;
    conf.pubkey.public_key_file = write_file(fmt::format("pub{}", files_++), key_pair(own).public_pem);
    conf.pubkey.private_key_file = write_file(fmt::format("pri{}", files_++), key_pair(own).private_pem);
    if (!known.empty()) {
      std::string text;
      for (const int k : known) text += key_pair(k).public_pem;
      conf.pubkey.known_keys_file = write_file(fmt::format("known{}", files_++), text);
    }
    return Auth::from_config_blocking(conf).value();
  }

  std::filesystem::path dir_;
  int files_ = 0;
};

const std::string kDictionary = "robot:correct horse\noperator:battery staple\n";

TEST_F(AuthTest, UserPasswordCases) {
  struct Row {
    const char* name;
    UsrPwd opener;
    UsrPwd acceptor;
    std::string error = "";                        // empty: success
    std::optional<std::string> user = std::nullopt;  // the name the acceptor proved
  };
  const Row rows[] = {
      {"neither side configured", {}, {}, "", std::nullopt},
      {"right password", {"robot", "correct horse"}, {.dictionary = kDictionary}, "", "robot"},
      {"wrong password",
       {"robot", "battery staple"},
       {.dictionary = kDictionary},
       "UsrPwd extension - Recv OpenSyn. Invalid password."},
      {"unknown user", {"rover", "correct horse"}, {.dictionary = kDictionary}, "UsrPwd extension - Recv OpenSyn. Invalid user."},
      {"dictionary on the acceptor, no credentials on the opener",
       {},
       {.dictionary = kDictionary},
       "UsrPwd extension - Recv InitSyn. Expected extension."},
      {"credentials on the opener, nothing on the acceptor",
       {"robot", "correct horse"},
       {},
       "UsrPwd extension - Recv InitSyn. Decoding error."},
      {"a node with only a dictionary opens without presenting anything", {.dictionary = kDictionary}, {}, "",
       std::nullopt},
      {"an acceptor with credentials but an empty dictionary knows no user",
       {"robot", "correct horse"},
       {"robot", "correct horse"},
       "UsrPwd extension - Recv OpenSyn. Invalid user."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opener = make_side(1);
    auto acceptor = make_side(2);
    opener.auth = usrpwd(row.opener);
    acceptor.auth = usrpwd(row.acceptor);
    const auto result = run_handshake(opener, acceptor);
    if (!row.error.empty()) {
      EXPECT_EQ(result.error(), row.error);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    if (row.user) {
      ASSERT_TRUE(result.acceptor->auth_id.user.has_value());
      EXPECT_EQ(std::string(result.acceptor->auth_id.user->begin(), result.acceptor->auth_id.user->end()), *row.user);
    } else {
      EXPECT_FALSE(result.acceptor->auth_id.user.has_value());
    }
    if (!row.opener.user && !row.acceptor.dictionary) {
      EXPECT_FALSE(result.init_syn->ext_auth.has_value()) << "nothing to present, no extension";
      EXPECT_FALSE(result.open_syn->ext_auth.has_value());
    }
  }
}

TEST_F(AuthTest, PublicKeyCases) {
  struct Row {
    const char* name;
    std::optional<int> opener_key;
    std::vector<int> opener_known;
    std::optional<int> acceptor_key;
    std::vector<int> acceptor_known;
    std::string error;
  };
  const Row rows[] = {
      {"each side knows the other's key", kOpenerKey, {kAcceptorKey}, kAcceptorKey, {kOpenerKey}, ""},
      {"an opener without known keys accepts any acceptor", kOpenerKey, {}, kAcceptorKey, {kOpenerKey}, ""},
      {"an acceptor that does not know the opener's key",
       kOpenerKey, {kAcceptorKey}, kAcceptorKey, {kStrangerKey},
       "PubKey extension - Recv InitSyn. Unauthorized PubKey."},
      {"an acceptor without known keys refuses every opener",
       kOpenerKey, {kAcceptorKey}, kAcceptorKey, {},
       "PubKey extension - Recv InitSyn. Unauthorized PubKey."},
      {"an opener that does not know the acceptor's key",
       kOpenerKey, {kStrangerKey}, kAcceptorKey, {kOpenerKey},
       "PubKey extension - Recv InitAck. Unauthorized PubKey."},
      {"an opener without a key", std::nullopt, {}, kAcceptorKey, {kOpenerKey},
       "PubKey extension - Recv InitSyn. Missing PubKey extension."},
      {"an acceptor without a key", kOpenerKey, {kAcceptorKey}, std::nullopt, {},
       "PubKey extension - Recv InitAck. Missing PubKey extension."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto opener = make_side(1);
    auto acceptor = make_side(2);
    if (row.opener_key) opener.auth = pubkey(*row.opener_key, row.opener_known);
    if (row.acceptor_key) acceptor.auth = pubkey(*row.acceptor_key, row.acceptor_known);
    const auto result = run_handshake(opener, acceptor);
    EXPECT_EQ(result.error(), row.error);
    EXPECT_EQ(result.ok(), row.error.empty());
  }
}

// An OpenSyn carrying a container of the given sub-extensions in place of the opener's own.
HandshakeHooks open_syn_auth(std::vector<codec::QExtUnknown> subs) {
  return {.open_syn = [subs](message::OpenSyn& m) {
    Bytes body;
    buffers::VecWriter w(body);
    (void)codec::write_extensions(w, subs);
    m.ext_auth = message::ExtQBuf{buffers::QBuf::copy_of(body)};
  }};
}

buffers::QBuf byte_string(std::span<const std::uint8_t> bytes) {
  Bytes out;
  buffers::VecWriter w(out);
  (void)codec::Qurel080::write_bytes(w, bytes);
  return buffers::QBuf::copy_of(out);
}

TEST_F(AuthTest, ANonceEncryptedRightButWrongIsRefused) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.auth = pubkey(kOpenerKey, {kAcceptorKey});
  acceptor.auth = pubkey(kAcceptorKey, {kOpenerKey});
  const auto acceptor_public = crypto::QPublicKey::from_pkcs1_pem(key_pair(kAcceptorKey).public_pem).value();
  const Bytes wrong_nonce{1, 2, 3, 4, 5, 6, 7, 8};
  const auto encrypted = acceptor_public.encrypt(wrong_nonce).value();
  auto result = run_handshake(opener, acceptor, open_syn_auth({{0x41, byte_string(encrypted)}}));
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Invalid nonce.");

  const auto seven_bytes = acceptor_public.encrypt(Bytes(7, 0)).value();
  result = run_handshake(opener, acceptor, open_syn_auth({{0x41, byte_string(seven_bytes)}}));
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Invalid nonce.");

  result = run_handshake(opener, acceptor, open_syn_auth({{0x41, byte_string(Bytes(128, 0x33))}}));
  EXPECT_EQ(result.error(), "PubKey extension - Recv OpenSyn. Decryption error.");
}

TEST_F(AuthTest, ContainerSubExtensionsAreCheckedByHeader) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.auth = usrpwd({"robot", "correct horse"});
  acceptor.auth = usrpwd({.dictionary = kDictionary});
  // The opener's own container holds one 0x42 sub-extension; put a broken one after or before it.
  const auto with_broken_second = [](bool broken_first) {
    return HandshakeHooks{.open_syn = [broken_first](message::OpenSyn& m) {
      Bytes own = m.ext_auth->value.to_vec();
      Bytes broken;
      buffers::VecWriter w(broken);
      (void)codec::write_extension(w, codec::QExtUnknown{0x42, buffers::QBuf::copy_of(Bytes{0x01})}, broken_first);
      Bytes body;
      if (broken_first) {
        body = broken;
        body.insert(body.end(), own.begin(), own.end());
      } else {
        own[0] |= 0x80;
        body = own;
        body.insert(body.end(), broken.begin(), broken.end());
      }
      m.ext_auth = message::ExtQBuf{buffers::QBuf::copy_of(body)};
    }};
  };
  auto result = run_handshake(opener, acceptor, with_broken_second(false));
  EXPECT_TRUE(result.ok()) << "the first of two counts: " << result.error();
  result = run_handshake(opener, acceptor, with_broken_second(true));
  EXPECT_EQ(result.error(), "UsrPwd extension - Recv OpenSyn. Decoding error.");

  // The right id with the mandatory bit, or with another encoding.
  for (const std::uint8_t header : {std::uint8_t{0x12}, std::uint8_t{0x22}}) {
    result = run_handshake(opener, acceptor, {.init_syn = [&](message::InitSyn& m) {
                                                Bytes body;
                                                buffers::VecWriter w(body);
                                                codec::QExtUnknown sub{header, {}};
                                                if (header == 0x22) sub.body = std::uint64_t{1};
                                                (void)codec::write_extension(w, sub, false);
                                                m.ext_auth = message::ExtQBuf{buffers::QBuf::copy_of(body)};
                                              }});
    EXPECT_EQ(result.error(), "Auth extension - Recv InitSyn. Decoding error.") << int(header);
  }
  result = run_handshake(opener, acceptor, {.init_syn = [](message::InitSyn& m) {
                                              m.ext_auth = message::ExtQBuf{buffers::QBuf::copy_of(Bytes{0x42, 0x05})};
                                            }});
  EXPECT_EQ(result.error(), "Auth extension - Recv InitSyn. Decoding error.") << "a truncated container";
}

TEST_F(AuthTest, AProofRecordedFromOneHandshakeIsRefusedInAnother) {
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.auth = usrpwd({"robot", "correct horse"});
  acceptor.auth = usrpwd({.dictionary = kDictionary});
  auto recorded = run_handshake(opener, acceptor);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  const auto proof = *recorded.open_syn->ext_auth;
  auto replay = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_auth = proof; }});
  EXPECT_EQ(replay.error(), "UsrPwd extension - Recv OpenSyn. Invalid password.");

  opener.auth = pubkey(kOpenerKey, {kAcceptorKey});
  acceptor.auth = pubkey(kAcceptorKey, {kOpenerKey});
  recorded = run_handshake(opener, acceptor);
  ASSERT_TRUE(recorded.ok()) << recorded.error();
  const auto encrypted = *recorded.open_syn->ext_auth;
  replay = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) { m.ext_auth = encrypted; }});
  EXPECT_EQ(replay.error(), "PubKey extension - Recv OpenSyn. Invalid nonce.");

  // Nor does the old cookie come back with its nonce: it belongs to another acceptance.
  const auto old_cookie = recorded.init_ack->cookie;
  replay = run_handshake(opener, acceptor, {.open_syn = [&](message::OpenSyn& m) {
                                              m.ext_auth = encrypted;
                                              m.cookie = old_cookie;
                                            }});
  EXPECT_EQ(replay.error(), "Rejecting OpenSyn on: harness. Unknown cookie.");
}

TEST_F(AuthTest, DictionaryFiles) {
  struct Row {
    const char* name;
    std::string text;
    std::string error = "";  // empty: these pairs are accepted
    std::vector<std::pair<std::string, std::string>> accepted = {};
    std::vector<std::pair<std::string, std::string>> refused = {};
  };
  const std::string prefix = "UsrPwd extension - From config. Invalid user-password dictionary file: ";
  const Row rows[] = {
      {"CRLF line ends", "alice:one\r\nbob:two\r\n", "", {{"alice", "one"}, {"bob", "two"}}, {{"alice", "one\r"}}},
      {"blank lines and white space around fields", "\n   \n alice : one two \n\t\n", "", {{"alice", "one two"}}},
      {"colons inside passwords", "alice:a:b::c", "", {{"alice", "a:b::c"}}},
      {"the last line for a user wins", "alice:old\nbob:x\nalice:new", "", {{"alice", "new"}, {"bob", "x"}}, {{"alice", "old"}}},
      {"a line without a colon", "alice:one\nbob", prefix + "invalid format."},
      {"nothing before the colon", " :one", prefix + "empty user."},
      {"nothing after the colon", "alice:  ", prefix + "empty password."},
      {"not UTF-8", "alice:\xff", prefix + "stream did not contain valid UTF-8."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto built = AuthUsrPwd::from_config(usrpwd_conf({.dictionary = row.text}).usrpwd);
    if (!row.error.empty()) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << built.error();
    ASSERT_TRUE(built->has_value());
    EXPECT_EQ((*built)->dictionary_size(), row.accepted.size());
    constexpr std::uint64_t nonce = 0x1122334455667788;
    for (const auto& [user, password] : row.accepted) {
      const auto proof = crypto::hmac::sign(nonce_key(nonce), bytes_of(password)).value();
      EXPECT_TRUE((*built)->check(bytes_of(user), proof, nonce).has_value()) << user << " with " << password;
    }
    for (const auto& [user, password] : row.refused) {
      const auto proof = crypto::hmac::sign(nonce_key(nonce), bytes_of(password)).value();
      auto checked = (*built)->check(bytes_of(user), proof, nonce);
      ASSERT_FALSE(checked.has_value());
      EXPECT_TRUE(checked.error().is<AuthUsrPwd::WrongPassword>());
    }
  }
  config::UsrPwdConf absent;
  absent.dictionary_file = (dir_ / "absent").string();
  auto missing = AuthUsrPwd::from_config(absent);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), prefix + "No such file or directory.");
  config::UsrPwdConf user_only;
  user_only.user = "only-a-user";
  auto nothing = AuthUsrPwd::from_config(user_only);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value()) << "a user without a password presents nothing";
}

TEST_F(AuthTest, NoSecretReachesTheLogsOrTheDebugForms) {
  log::set_filter("trace");
  log::CaptureSink sink;
  auto opener = make_side(1);
  auto acceptor = make_side(2);
  opener.auth = usrpwd({"robot", "correct horse"});
  acceptor.auth = usrpwd({.dictionary = kDictionary});
  auto right = run_handshake(opener, acceptor);
  ASSERT_TRUE(right.ok()) << right.error();
  auto wrong_opener = make_side(3);
  wrong_opener.auth = usrpwd({"robot", "battery staple"});
  auto wrong = run_handshake(wrong_opener, acceptor);
  ASSERT_FALSE(wrong.ok());

  const auto proof = right.open_syn->ext_auth->value.to_vec();
  const Bytes hmac(proof.end() - 32, proof.end());
  std::string hmac_hex;
  for (const auto b : hmac) hmac_hex += fmt::format("{:02x}", b);
  const auto store = acceptor.auth.usrpwd()->try_read();
  ASSERT_TRUE(store.has_value());
  const std::string store_text = fmt::format("{}", **store);
  EXPECT_EQ(store_text, "AuthUsrPwd { lookup: [REDACTED; 2 entries], credentials: None }");
  const auto state = StateAccept::from_cookie({.pubkey_nonce = 12345, .usrpwd_nonce = 67890});
  EXPECT_EQ(fmt::format("{}", state), "StateAccept { pubkey: [REDACTED], usrpwd: [REDACTED] }");

  const auto lines = sink.lines();
  EXPECT_FALSE(lines.empty()) << "the steps and the configuration log at trace and debug level";
  for (const auto& line : lines) {
    for (const std::string_view secret :
         {std::string_view("correct horse"), std::string_view("battery staple"), std::string_view("robot:"),
          std::string_view(hmac_hex)}) {
      EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
    }
    EXPECT_EQ(line.text.find(std::string(hmac.begin(), hmac.end())), std::string::npos);
  }
  log::reload_filter_from_env();
}

TEST_F(AuthTest, ConfigurationWarnsAboutWhatItCannotProtect) {
  log::CaptureSink sink;
  config::UsrPwdConf shared;
  shared.dictionary_file = write_file("shared", kDictionary,
                                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                          std::filesystem::perms::group_read);
  ASSERT_TRUE(AuthUsrPwd::from_config(shared).has_value());
  EXPECT_TRUE(sink.contains("is readable by group or others"));
  EXPECT_FALSE(sink.contains("correct horse"));

  log::CaptureSink private_sink;
  ASSERT_TRUE(AuthUsrPwd::from_config(usrpwd_conf({.dictionary = kDictionary}).usrpwd).has_value());
  EXPECT_FALSE(private_sink.contains("readable by group"));

  (void)pubkey(kOpenerKey, {});
  EXPECT_TRUE(private_sink.contains("PubKey extension - From config. No known_keys_file"));
  log::CaptureSink known_sink;
  (void)pubkey(kOpenerKey, {kAcceptorKey});
  EXPECT_FALSE(known_sink.contains("No known_keys_file"));
}

TEST_F(AuthTest, KeyConfigurationErrors) {
  const auto& own = key_pair(kOpenerKey);
  const std::string label = "PubKey extension - From config. ";
  // Configurations are built field by field: the record has no member initializers.
  struct Row {
    const char* name;
    std::optional<std::string> public_pem = std::nullopt;
    std::optional<std::string> private_pem = std::nullopt;
    std::optional<std::string> public_file = std::nullopt;
    std::optional<std::string> private_file = std::nullopt;
    std::optional<std::string> known_file = std::nullopt;
    std::string error = "";
  };
  const Row rows[] = {
      {.name = "inline public key alone", .public_pem = own.public_pem, .error = label + "Missing Rsa Private Key: PEM."},
      {.name = "inline private key alone",
       .private_pem = own.private_pem,
       .error = label + "Missing Rsa Public Key: PEM."},
      {.name = "public key file alone",
       .public_file = write_file("p", own.public_pem),
       .error = label + "Missing Rsa Private Key: file."},
      {.name = "private key file alone",
       .private_file = write_file("q", own.private_pem),
       .error = label + "Missing Rsa Public Key: file."},
      {.name = "a damaged public key",
       .public_pem = "garbage",
       .private_pem = own.private_pem,
       .error = label + "Rsa Public Key: RSA public key: no PEM block."},
      {.name = "halves of two pairs",
       .public_pem = key_pair(kAcceptorKey).public_pem,
       .private_pem = own.private_pem,
       .error = label + "Rsa Public Key: not the public half of the private key."},
      {.name = "a missing key file",
       .public_file = (dir_ / "nope").string(),
       .private_file = write_file("r", own.private_pem),
       .error = label + "Rsa Public Key: No such file or directory."},
      {.name = "a known-keys file without keys",
       .public_pem = own.public_pem,
       .private_pem = own.private_pem,
       .known_file = write_file("k", "nothing"),
       .error = label + "Known keys file: RSA public keys: no PEM block."},
  };
  for (const Row& row : rows) {
    config::PubKeyConf conf;
    conf.public_key_pem = row.public_pem;
    if (row.private_pem) conf.private_key_pem = config::SecretString(*row.private_pem);
    conf.public_key_file = row.public_file;
    conf.private_key_file = row.private_file;
    conf.known_keys_file = row.known_file;
    auto built = transport::establishment::ext::auth::AuthPubKey::from_config(conf);
    ASSERT_FALSE(built.has_value()) << row.name;
    EXPECT_EQ(built.error().message(), row.error) << row.name;
  }
  // Inline keys win over files, which are then not read.
  config::AuthConf both;
  both.pubkey.public_key_pem = own.public_pem;
  both.pubkey.private_key_pem = config::SecretString(own.private_pem);
  both.pubkey.public_key_file = (dir_ / "never").string();
  both.pubkey.private_key_file = (dir_ / "read").string();
  auto built = Auth::from_config_blocking(both);
  ASSERT_TRUE(built.has_value()) << built.error();
  EXPECT_NE(built->pubkey(), nullptr);
  EXPECT_EQ(built->usrpwd(), nullptr);
}

TEST_F(AuthTest, ConfigurationIsReadOnTheRuntimesBlockingThreads) {
  auto conf = usrpwd_conf({"robot", "correct horse", kDictionary});
  auto built = runtime::block_in_place(runtime::QRuntime::App, Auth::from_config(conf));
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_NE(built->usrpwd(), nullptr);
  EXPECT_EQ(built->usrpwd()->try_read().value()->dictionary_size(), 2u);
  conf.usrpwd.dictionary_file = (dir_ / "absent").string();
  EXPECT_FALSE(runtime::block_in_place(runtime::QRuntime::App, Auth::from_config(conf)).has_value());
}

TEST(AuthCookieState, RoundTripsAndKeepsOnlyTheNonces) {
  for (const transport::establishment::CookieAuth& field :
       {transport::establishment::CookieAuth{}, transport::establishment::CookieAuth{.pubkey_nonce = 1},
        transport::establishment::CookieAuth{.pubkey_nonce = 1, .usrpwd_nonce = ~0ull}}) {
    const auto state = StateAccept::from_cookie(field);
    EXPECT_EQ(state.pubkey.has_value(), field.pubkey_nonce.has_value());
    EXPECT_EQ(state.usrpwd.has_value(), field.usrpwd_nonce.has_value());
    if (state.pubkey) {
      EXPECT_TRUE(state.pubkey->encrypted_nonce.empty());
    }
    EXPECT_EQ(state.to_cookie(), field);
  }
}

}  // namespace
