#include <qurel/links/tls/tls_pem.hpp>
#include <qurel/runtime/runtime.hpp>

#include <openssl/crypto.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "openssl_util.hpp"

namespace qurel::links {

namespace {

constexpr std::array<std::int8_t, 256> kDecodeTable = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}();

// The decoder's own description of what is wrong; the callers add their context.
std::optional<std::string> decode_base64_into(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) {
    return fmt::format("invalid length {}", text.size());
  }
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::size_t pad = 0;
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      if (c == '=') {
        // Padding only at the end of the last group, one or two, and nothing after it.
        if (!last || j < 2) return fmt::format("invalid padding at offset {}", i + j);
        ++pad;
        group <<= 6;
        continue;
      }
      if (pad != 0) return fmt::format("invalid padding at offset {}", i + j);
      const std::int8_t value = kDecodeTable[static_cast<unsigned char>(c)];
      if (value < 0)
        return fmt::format("invalid symbol {} at offset {}", static_cast<int>(static_cast<unsigned char>(c)), i + j);
      group = (group << 6) | static_cast<std::uint32_t>(value);
    }
    // Canonical: the bits a shorter final group leaves over are zero.
    if ((pad == 1 && (group & 0xFF) != 0) || (pad == 2 && (group & 0xFFFF) != 0)) {
      return fmt::format("non-zero trailing bits at offset {}", i + 3 - pad);
    }
    out.push_back(static_cast<char>((group >> 16) & 0xFF));
    if (pad < 2) out.push_back(static_cast<char>((group >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(group & 0xFF));
  }
  return std::nullopt;
}

std::string_view trim(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The label of a "-----{word} {label}-----" line, or nothing.
std::optional<std::string_view> boundary(std::string_view line, std::string_view word) {
  const std::string_view dashes = "-----";
  if (!line.starts_with(dashes) || !line.ends_with(dashes) || line.size() < 2 * dashes.size()) return std::nullopt;
  std::string_view inner = line.substr(dashes.size(), line.size() - 2 * dashes.size());
  if (!inner.starts_with(word) || inner.size() <= word.size() || inner[word.size()] != ' ') return std::nullopt;
  return inner.substr(word.size() + 1);
}

QResult<std::string> read_whole_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::unexpected(QError::from_errno(errno));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(QError::from_errno(errno == 0 ? EIO : errno));
  }
  return bytes;
}

asio::awaitable<QResult<std::string>> read_file_off_the_runtime(std::string path) {
  auto handle =
      runtime::spawn_blocking(runtime::QRuntime::Acc, [path = std::move(path)] { return read_whole_file(path); });
  QResult<QResult<std::string>> joined = co_await handle.join();
  if (!joined) co_return std::unexpected(joined.error());
  co_return std::move(*joined);
}

enum class Item { Key, Certificate };

asio::awaitable<QResult<std::string>> load_item(protocol::Parameters config, SourceKeys keys, Item item) {
  if (const auto raw = config.get(keys.raw)) {
    co_return std::string(*raw);
  }
  if (const auto b64 = config.get(keys.base64)) {
    co_return base64_decode(*b64);
  }
  if (const auto file = config.get(keys.file)) {
    QResult<std::string> bytes = co_await read_file_off_the_runtime(std::string(*file));
    if (!bytes) {
      co_return std::unexpected(item == Item::Key ? QERR("Invalid TLS private key file: {}", bytes.error().message())
                                                  : QERR("Invalid TLS certificate file: {}", bytes.error().message()));
    }
    if (item == Item::Key && bytes->empty()) {
      co_return std::unexpected(QError("Empty TLS key."));
    }
    co_return bytes;
  }
  co_return std::unexpected(item == Item::Key ? QError("Missing TLS private key.")
                                              : QError("Missing tls certificates."));
}

}  // namespace

QResult<std::string> base64_decode(std::string_view text) {
  std::string out;
  if (auto problem = decode_base64_into(text, out)) {
    return std::unexpected(QERR("Unable to perform base64 decoding: {}", *problem));
  }
  return out;
}

QResult<std::vector<PemBlock>> read_pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::optional<std::string> label;
  std::string body;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!label) {
      if (const auto begin = boundary(line, "BEGIN")) {
        label = std::string(*begin);
        body.clear();
      }
      continue;
    }
    if (const auto stop = boundary(line, "END")) {
      if (*stop != *label) {
        return std::unexpected(QERR("END {} does not close BEGIN {}", *stop, *label));
      }
      std::string der;
      if (auto problem = decode_base64_into(body, der)) {
        OPENSSL_cleanse(body.data(), body.size());
        return std::unexpected(QERR("invalid base64 in the {} block: {}", *label, *problem));
      }
      blocks.push_back({std::move(*label), Der(der.begin(), der.end())});
      OPENSSL_cleanse(der.data(), der.size());
      OPENSSL_cleanse(body.data(), body.size());
      label.reset();
      continue;
    }
    if (line.find(':') != std::string_view::npos) {
      return std::unexpected(QERR("encrypted or annotated {} blocks are not supported", *label));
    }
    body += line;
  }
  OPENSSL_cleanse(body.data(), body.size());
  if (label) {
    return std::unexpected(QERR("the {} block has no END line", *label));
  }
  return blocks;
}

asio::awaitable<QResult<std::string>> load_tls_key(protocol::Parameters config, SourceKeys keys) {
  co_return co_await load_item(std::move(config), keys, Item::Key);
}

asio::awaitable<QResult<std::string>> load_tls_certificate(protocol::Parameters config, SourceKeys keys) {
  co_return co_await load_item(std::move(config), keys, Item::Certificate);
}

QResult<TrustAnchors> process_pem(std::string_view pem) {
  QResult<std::vector<PemBlock>> blocks = read_pem_blocks(pem);
  if (!blocks) {
    return std::unexpected(QERR("Error processing PEM certificates: {}.", blocks.error().message()));
  }
  TrustAnchors anchors;
  for (const PemBlock& block : *blocks) {
    if (block.label != "CERTIFICATE") continue;
    const unsigned char* p = block.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block.der.size()));
    if (cert == nullptr || p != block.der.data() + block.der.size()) {
      X509_free(cert);
      return std::unexpected(QERR("Error processing trust anchor: {}.",
                                  detail::take_openssl_error("trailing bytes after the certificate")));
    }
    anchors.certs.emplace_back(cert, detail::OpensslFree());
  }
  return anchors;
}

QResult<std::optional<TrustAnchors>> load_trust_anchors(const protocol::Parameters& config) {
  std::string pem;
  if (const auto raw = config.get("root_ca_certificate_raw")) {
    pem = std::string(*raw);
  } else if (const auto b64 = config.get("root_ca_certificate_base64")) {
    pem = QTRY(base64_decode(*b64));
  } else if (const auto file = config.get("root_ca_certificate_file")) {
    pem = QTRY(read_whole_file(std::string(*file)));
  } else {
    return std::optional<TrustAnchors>();
  }
  return std::optional<TrustAnchors>(QTRY(process_pem(pem)));
}

QResult<TrustAnchors> load_client_roots(const protocol::Parameters& config) {
  std::optional<TrustAnchors> anchors = QTRY(load_trust_anchors(config));
  if (!anchors) return std::unexpected(QError("Missing root certificates while mTLS is enabled."));
  // An empty store would be accepted by the TLS libraries and then refuse every client.
  if (anchors->certs.empty()) {
    return std::unexpected(QError("Cannot build the client certificate verifier: the root certificate store is empty"));
  }
  return std::move(*anchors);
}

QResult<PemBlock> select_private_key(std::string_view pem, std::string_view side) {
  QResult<std::vector<PemBlock>> blocks = read_pem_blocks(pem);
  if (!blocks) {
    return std::unexpected(QERR("Error processing {} key: {}.", side, blocks.error().message()));
  }
  for (std::string_view label : {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}) {
    for (PemBlock& block : *blocks) {
      if (block.label == label) {
        PemBlock chosen = std::move(block);
        for (PemBlock& other : *blocks) OPENSSL_cleanse(other.der.data(), other.der.size());
        return chosen;
      }
    }
  }
  for (PemBlock& other : *blocks) OPENSSL_cleanse(other.der.data(), other.der.size());
  return std::unexpected(QERR("No private key found for TLS {}.", side));
}

QResult<std::vector<Der>> select_certificates(std::string_view pem, std::string_view side) {
  QResult<std::vector<PemBlock>> blocks = read_pem_blocks(pem);
  if (!blocks) {
    return std::unexpected(QERR("Error processing {} certificate: {}.", side, blocks.error().message()));
  }
  std::vector<Der> chain;
  for (PemBlock& block : *blocks) {
    if (block.label == "CERTIFICATE") chain.push_back(std::move(block.der));
  }
  return chain;
}

QResult<bool> read_flag(const protocol::Parameters& config, std::string_view key, bool absent,
                        std::string_view message) {
  const auto value = config.get(key);
  if (!value) return absent;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return std::unexpected(QERR("{}{}", message, *value));
}

ChainAndKey::~ChainAndKey() { OPENSSL_cleanse(key.der.data(), key.der.size()); }

asio::awaitable<QResult<std::unique_ptr<ChainAndKey>>> load_chain_and_key(protocol::Parameters config,
                                                                          std::string_view prefix,
                                                                          std::string_view side) {
  // Wipes the key text when it goes out of scope.
  struct WipedText {
    std::string text;
    ~WipedText() { OPENSSL_cleanse(text.data(), text.size()); }
  };
  const std::string k_raw = fmt::format("{}_private_key_raw", prefix);
  const std::string k_b64 = fmt::format("{}_private_key_base64", prefix);
  const std::string k_file = fmt::format("{}_private_key_file", prefix);
  const std::string c_raw = fmt::format("{}_certificate_raw", prefix);
  const std::string c_b64 = fmt::format("{}_certificate_base64", prefix);
  const std::string c_file = fmt::format("{}_certificate_file", prefix);
  QResult<std::string> key = co_await load_tls_key(config, {k_raw, k_b64, k_file});
  if (!key) co_return std::unexpected(key.error());
  const WipedText key_text{std::move(*key)};
  QResult<std::string> cert = co_await load_tls_certificate(config, {c_raw, c_b64, c_file});
  if (!cert) co_return std::unexpected(cert.error());
  QResult<std::vector<Der>> chain = select_certificates(*cert, side);
  if (!chain) co_return std::unexpected(chain.error());
  QResult<PemBlock> key_block = select_private_key(key_text.text, side);
  if (!key_block) co_return std::unexpected(key_block.error());
  auto out = std::make_unique<ChainAndKey>();
  out->chain = std::move(*chain);
  out->key = std::move(*key_block);
  co_return out;
}

}  // namespace qurel::links
