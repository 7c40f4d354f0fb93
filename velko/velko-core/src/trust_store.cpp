#include "trust_store.hpp"

#include <curl/curl.h>
#include <openssl/err.h>

#include <cstdlib>
#include <new>

namespace velko::core::detail {

TrustStore& TrustStore::get() {
  static TrustStore* store = new TrustStore;
  return *store;
}

TrustStore::TrustStore() : store_(X509_STORE_new()) {
  if (store_ == nullptr) throw std::bad_alloc();
}

X509_STORE* TrustStore::loaded() {
  std::call_once(base_loaded_, [this] {
    // One variable gives the process's stack links and its cloud client the same trust.
    if (const char* bundle = std::getenv(X509_get_default_cert_file_env()); bundle != nullptr) {
      (void)X509_STORE_load_file(store_, bundle);
    } else {
      const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
      if (curl->cainfo != nullptr) (void)X509_STORE_load_file(store_, curl->cainfo);
      if (curl->capath != nullptr) (void)X509_STORE_load_path(store_, curl->capath);
    }
    ERR_clear_error();  // a missing bundle shows as a failed verification, with its reason
  });
  return store_;
}

void TrustStore::add(X509* cert) {
  X509_STORE_add_cert(store_, cert);
  ERR_clear_error();
}

}  // namespace velko::core::detail
