#include <qurel/transport/internal/unicast/establishment/ext/auth/usrpwd.hpp>

#include <qurel/buffers/qslice_reader.hpp>
#include <qurel/buffers/vec_writer.hpp>
#include <qurel/codec/qurel080.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/crypto/constant_time.hpp>
#include <qurel/log/log.hpp>
#include <qurel/protocol/utf8.hpp>

#include "../ext_support.hpp"

#include <sys/stat.h>

#include <array>
#include <map>
#include <string>

namespace qurel::transport::establishment::ext::auth {

namespace {

using codec::Qurel080;

constexpr std::string_view kUpFromConfig = "UsrPwd extension - From config.";
constexpr std::string_view kUpRecvInitSyn = "UsrPwd extension - Recv InitSyn.";
constexpr std::string_view kUpSendOpenSyn = "UsrPwd extension - Send OpenSyn.";
constexpr std::string_view kUpRecvOpenSyn = "UsrPwd extension - Recv OpenSyn.";
constexpr std::string_view kUpRecvOpenAck = "UsrPwd extension - Recv OpenAck.";

std::unexpected<QError> dictionary_error(std::string_view what) {
  return std::unexpected(QERR("{} Invalid user-password dictionary file: {}.", kUpFromConfig, what));
}

std::string_view usrpwd_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string_view usrpwd_as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
std::span<const std::uint8_t> usrpwd_as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Passwords sit in clear in the file (peers prove them with an HMAC over the password
// itself), so the file should be its owner's alone.
void warn_if_shared(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    QLOG(warn, "qurel::transport::establishment::auth",
         "{} The user-password dictionary file {} is readable by group or others although it holds passwords in "
         "clear; make it readable by its owner only (chmod 600).",
         kUpFromConfig, path);
  }
}

}  // namespace

struct AuthUsrPwd::Store {
  std::map<std::string, config::SecretString, std::less<>> lookup;
  struct Credentials {
    std::string user;
    config::SecretString password;
  };
  std::optional<Credentials> credentials;

  // Fills the lookup from the dictionary text; nothing of the text is logged.
  QResult<void> parse_dictionary(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      const std::string_view line = usrpwd_trim(text.substr(pos, end - pos));
      pos = end + 1;
      if (line.empty()) continue;
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return dictionary_error("invalid format");
      const std::string_view user = usrpwd_trim(line.substr(0, colon));
      if (user.empty()) return dictionary_error("empty user");
      const std::string_view password = usrpwd_trim(line.substr(colon + 1));
      if (password.empty()) return dictionary_error("empty password");
      lookup.insert_or_assign(std::string(user), config::SecretString(password));
    }
    return {};
  }
};

QResult<std::optional<AuthUsrPwd>> AuthUsrPwd::from_config(const config::UsrPwdConf& conf) {
  auto store = std::make_shared<Store>();
  if (conf.dictionary_file) {
    warn_if_shared(*conf.dictionary_file);
    auto text = detail::read_whole_file(*conf.dictionary_file);
    if (!text) return dictionary_error(text.error().message());
    QResult<void> parsed = protocol::is_valid_utf8(*text) ? store->parse_dictionary(*text)
                                                          : dictionary_error("stream did not contain valid UTF-8");
    detail::wipe(*text);
    QTRY(std::move(parsed));
    QLOG(debug, "qurel::transport::establishment::auth", "{} User-password dictionary has been configured.",
         kUpFromConfig);
  }
  if (conf.user && conf.password) {
    QLOG(debug, "qurel::transport::establishment::auth", "{} User-password has been configured.", kUpFromConfig);
    store->credentials.emplace(Store::Credentials{*conf.user, *conf.password});
  }
  if (store->lookup.empty() && !store->credentials) return std::optional<AuthUsrPwd>();
  QLOG(debug, "qurel::transport::establishment::auth", "{} User-password authentication is enabled.", kUpFromConfig);
  return std::optional<AuthUsrPwd>(AuthUsrPwd(std::move(store)));
}

bool AuthUsrPwd::has_credentials() const { return store_->credentials.has_value(); }

std::size_t AuthUsrPwd::dictionary_size() const { return store_->lookup.size(); }

QResult<AuthUsrPwd::Proof> AuthUsrPwd::prove(std::uint64_t nonce) const {
  if (!store_->credentials) return std::unexpected(QError("no user-password credentials configured"));
  const auto& [user, password] = *store_->credentials;
  const auto key = detail::nonce_le(nonce);
  auto hmac = QTRY(crypto::hmac::sign(key, usrpwd_as_bytes(password.expose_secret())));
  return Proof{std::vector<std::uint8_t>(user.begin(), user.end()), hmac};
}

QResult<void> AuthUsrPwd::check(std::span<const std::uint8_t> user, std::span<const std::uint8_t> hmac,
                                std::uint64_t nonce) const {
  const auto found = store_->lookup.find(usrpwd_as_text(user));
  if (found == store_->lookup.end()) return std::unexpected(QError::of(UnknownUser{}));
  const auto key = detail::nonce_le(nonce);
  const auto expected = QTRY(crypto::hmac::sign(key, usrpwd_as_bytes(found->second.expose_secret())));
  // Constant time: how long the comparison takes must not tell how much of a guess was right.
  if (!crypto::equal_constant_time(hmac, expected)) return std::unexpected(QError::of(WrongPassword{}));
  return {};
}

std::optional<usrpwd::InitSynExt> AuthUsrPwdFsm::send_init_syn(const usrpwd::StateOpen&) const {
  if (!detail::read_now(*store_)->has_credentials()) return std::nullopt;
  return usrpwd::InitSynExt{};
}

QResult<void> AuthUsrPwdFsm::recv_init_ack(usrpwd::StateOpen& state,
                                           const std::optional<usrpwd::InitAckExt>& ext) const {
  if (!detail::read_now(*store_)->has_credentials()) return {};
  if (!ext) return detail::step_error(kUpRecvInitSyn, "Decoding error.");
  state.nonce = ext->value;
  return {};
}

QResult<std::optional<usrpwd::OpenSynExt>> AuthUsrPwdFsm::send_open_syn(const usrpwd::StateOpen& state) const {
  auto store = detail::read_now(*store_);
  if (!store->has_credentials()) return std::optional<usrpwd::OpenSynExt>();
  auto proof = store->prove(state.nonce);
  if (!proof) return detail::step_error(kUpSendOpenSyn, "Encoding error.");
  std::vector<std::uint8_t> body;
  buffers::VecWriter w(body);
  (void)Qurel080::write_bytes(w, proof->user);  // a vector writer takes everything
  (void)Qurel080::write_bytes(w, proof->hmac);
  return std::optional<usrpwd::OpenSynExt>(
      usrpwd::OpenSynExt{buffers::QBuf::from(buffers::QSlice::from_vec(std::move(body)))});
}

QResult<void> AuthUsrPwdFsm::recv_open_ack(const std::optional<usrpwd::OpenAckExt>& ext) const {
  if (!detail::read_now(*store_)->has_credentials()) return {};
  if (!ext) return detail::step_error(kUpRecvOpenAck, "Expected extension.");
  return {};
}

QResult<void> AuthUsrPwdFsm::recv_init_syn(usrpwd::StateAccept&, const std::optional<usrpwd::InitSynExt>& ext) const {
  if (!ext) return detail::step_error(kUpRecvInitSyn, "Expected extension.");
  return {};
}

usrpwd::InitAckExt AuthUsrPwdFsm::send_init_ack(const usrpwd::StateAccept& state) const {
  return usrpwd::InitAckExt{state.nonce};
}

QResult<std::vector<std::uint8_t>> AuthUsrPwdFsm::recv_open_syn(const usrpwd::StateAccept& state,
                                                                const std::optional<usrpwd::OpenSynExt>& ext) const {
  if (!ext) return detail::step_error(kUpRecvOpenSyn, "Expected extension.");
  auto slice = detail::body_slice(ext->value);
  buffers::QSliceReader r(slice);
  auto user = Qurel080::read_bytes_vec(r);
  auto hmac = user ? Qurel080::read_bytes_vec(r) : buffers::ReadResult<std::vector<std::uint8_t>>(buffers::didnt_read());
  if (!hmac) return detail::step_error(kUpRecvOpenSyn, "Decoding error.");
  auto checked = detail::read_now(*store_)->check(*user, *hmac, state.nonce);
  if (!checked) {
    if (checked.error().is<AuthUsrPwd::UnknownUser>()) return detail::step_error(kUpRecvOpenSyn, "Invalid user.");
    if (checked.error().is<AuthUsrPwd::WrongPassword>()) return detail::step_error(kUpRecvOpenSyn, "Invalid password.");
    return detail::step_error(kUpRecvOpenSyn, "Encoding error.");
  }
  return std::move(*user);
}

usrpwd::OpenAckExt AuthUsrPwdFsm::send_open_ack(const usrpwd::StateAccept&) const { return usrpwd::OpenAckExt{}; }

}  // namespace qurel::transport::establishment::ext::auth
