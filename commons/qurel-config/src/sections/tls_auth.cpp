#include <qurel/config/record.hpp>
#include <qurel/config/sections/auth.hpp>
#include <qurel/config/sections/tcp_unixpipe.hpp>
#include <qurel/config/sections/tls.hpp>

#include "sections/section_codecs.hpp"

namespace qurel::config {

namespace {

using OptString = codec::Optional<codec::String>;
using OptBool = codec::Optional<codec::Bool>;
using OptU32 = codec::Optional<codec::U32>;
using OptSecret = codec::Optional<codec::Secret>;

constexpr FieldOpts kSecret{.never_written = true};

}  // namespace

const RecordDesc<TLSConf>& TLSConf::record_desc() {
  static const RecordDesc<TLSConf>& d = never_destroyed(
      std::move(RecordDesc<TLSConf>("TLSConf", Defaults::yes)
                    .field<&TLSConf::root_ca_certificate, OptString>("root_ca_certificate")
                    .field<&TLSConf::listen_private_key, OptString>("listen_private_key")
                    .field<&TLSConf::listen_certificate, OptString>("listen_certificate")
                    .field<&TLSConf::enable_mtls, OptBool>("enable_mtls")
                    .field<&TLSConf::connect_private_key, OptString>("connect_private_key")
                    .field<&TLSConf::connect_certificate, OptString>("connect_certificate")
                    .field<&TLSConf::verify_name_on_connect, OptBool>("verify_name_on_connect")
                    .field<&TLSConf::close_link_on_expiration, OptBool>("close_link_on_expiration")
                    .field<&TLSConf::so_sndbuf, OptU32>("so_sndbuf")
                    .field<&TLSConf::so_rcvbuf, OptU32>("so_rcvbuf")
                    .field<&TLSConf::root_ca_certificate_base64, OptSecret>("root_ca_certificate_base64", kSecret)
                    .field<&TLSConf::listen_private_key_base64, OptSecret>("listen_private_key_base64", kSecret)
                    .field<&TLSConf::listen_certificate_base64, OptSecret>("listen_certificate_base64", kSecret)
                    .field<&TLSConf::connect_private_key_base64, OptSecret>("connect_private_key_base64", kSecret)
                    .field<&TLSConf::connect_certificate_base64, OptSecret>("connect_certificate_base64", kSecret)));
  return d;
}

bool usrpwd_is_valid(const UsrPwdConf& conf) { return conf.user.has_value() == conf.password.has_value(); }

const RecordDesc<UsrPwdConf>& UsrPwdConf::record_desc() {
  static const RecordDesc<UsrPwdConf>& d =
      never_destroyed(std::move(RecordDesc<UsrPwdConf>("UsrPwdConf", Defaults::yes)
                                    .field<&UsrPwdConf::user, OptString>("user")
                                    .field<&UsrPwdConf::password, OptSecret>("password", kSecret)
                                    .field<&UsrPwdConf::dictionary_file, OptString>("dictionary_file")));
  return d;
}

const RecordDesc<PubKeyConf>& PubKeyConf::record_desc() {
  static const RecordDesc<PubKeyConf>& d =
      never_destroyed(std::move(RecordDesc<PubKeyConf>("PubKeyConf", Defaults::yes)
                                    .field<&PubKeyConf::public_key_pem, OptString>("public_key_pem")
                                    .field<&PubKeyConf::private_key_pem, OptSecret>("private_key_pem", kSecret)
                                    .field<&PubKeyConf::public_key_file, OptString>("public_key_file")
                                    .field<&PubKeyConf::private_key_file, OptString>("private_key_file")
                                    .field<&PubKeyConf::key_size, codec::Optional<codec::U64>>("key_size")
                                    .field<&PubKeyConf::known_keys_file, OptString>("known_keys_file")));
  return d;
}

const RecordDesc<AuthConf>& AuthConf::record_desc() {
  static const RecordDesc<AuthConf>& d = never_destroyed(
      std::move(RecordDesc<AuthConf>("AuthConf", Defaults::yes)
                    .checked_field<&AuthConf::usrpwd, codec::Record<UsrPwdConf>, &usrpwd_is_valid>("usrpwd")
                    .field<&AuthConf::pubkey, codec::Record<PubKeyConf>>("pubkey")));
  return d;
}

const RecordDesc<TcpConf>& TcpConf::record_desc() {
  static const RecordDesc<TcpConf>& d =
      never_destroyed(std::move(RecordDesc<TcpConf>("TcpConf", Defaults::yes)
                                    .field<&TcpConf::so_sndbuf, OptU32>("so_sndbuf")
                                    .field<&TcpConf::so_rcvbuf, OptU32>("so_rcvbuf")));
  return d;
}

const RecordDesc<UnixPipeConf>& UnixPipeConf::record_desc() {
  static const RecordDesc<UnixPipeConf>& d =
      never_destroyed(std::move(RecordDesc<UnixPipeConf>("UnixPipeConf", Defaults::yes)
                                    .field<&UnixPipeConf::file_access_mask, OptU32>("file_access_mask")));
  return d;
}

}  // namespace qurel::config
