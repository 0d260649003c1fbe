#include "ehr/keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cerrno>

#include "base/base64.h"
#include "base/file.h"
#include "base/json.h"

namespace tolvex::ehr {

using base::Code;
using base::Fail;
using base::Result;

Key::Key(EVP_PKEY* pkey) : p_(pkey, EVP_PKEY_free) {}

namespace {

// The reason of the last OpenSSL failure, or fallback when OpenSSL recorded none.
std::string OpenSSLError(std::string_view fallback) {
  unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : std::string(fallback);
}

// One PEM block: label lines around the base64 text in lines of 64 characters.
std::string PemEncode(std::string_view label, std::string_view der) {
  std::string b64 = base::Base64Encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\n";
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + std::string(label) + "-----\n";
}

// The line at the start of s (without its line feed and trailing blanks), and what follows.
std::pair<std::string_view, std::string_view> GetLine(std::string_view s) {
  size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  return {line, rest};
}

// The content of the first well-formed PEM block in data.
std::optional<std::string> FirstPemBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::string_view rest = data;
  bool at_start = true;
  for (;;) {
    if (at_start && rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else {
      size_t at = rest.find("\n" + std::string(kBegin));
      if (at == std::string_view::npos) return std::nullopt;
      rest.remove_prefix(at + 1 + kBegin.size());
    }
    at_start = false;
    auto [type_line, body] = GetLine(rest);
    rest = body;
    if (!type_line.ends_with(kDashes)) continue;
    std::string type(type_line.substr(0, type_line.size() - kDashes.size()));
    // Header lines ("Proc-Type: ...") come before the base64 text.
    for (;;) {
      auto [line, next] = GetLine(body);
      if (body.empty() || line.find(':') == std::string_view::npos) break;
      body = next;
    }
    std::string end_line = std::string(kEnd) + type + std::string(kDashes);
    size_t end = body.starts_with(end_line) ? 0 : body.find("\n" + end_line);
    if (end == std::string_view::npos) continue;
    size_t after = end == 0 ? end_line.size() : end + 1 + end_line.size();
    if (!GetLine(body.substr(after)).first.empty()) continue;
    if (auto der = base::Base64Decode(body.substr(0, end))) return der;
  }
}

Result<Key> Decode(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return Fail(Code::kUnknown, OpenSSLError("no key decoder"));
  auto data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  int ok = OSSL_DECODER_from_data(ctx, &data, &len);
  OSSL_DECODER_CTX_free(ctx);
  if (ok != 1 || pkey == nullptr) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();  // OpenSSL only says that no decoder understood the bytes
    return Fail(Code::kInvalidArgument, "malformed private key");
  }
  Key key(pkey);
  if (len != 0) return Fail(Code::kInvalidArgument, "trailing data");
  return key;
}

Result<std::string> EncodeDER(const Key& key, int selection, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), selection, "DER", structure, nullptr);
  unsigned char* out = nullptr;
  size_t len = 0;
  int ok = ctx != nullptr ? OSSL_ENCODER_to_data(ctx, &out, &len) : 0;
  OSSL_ENCODER_CTX_free(ctx);
  if (ok != 1) return Fail(Code::kUnknown, "encode key: " + OpenSSLError("unsupported key"));
  std::string der(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  return der;
}

std::string BigParam(const Key& key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), name, &bn) != 1) return "";
  std::string out = b64big(bn);
  BN_free(bn);
  return out;
}

std::string ExponentParam(const Key& key) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &bn) != 1) return "";
  // An exponent too large for a machine word is written from its full bytes.
  std::string out = BN_num_bytes(bn) <= 8 ? b64uint(BN_get_word(bn)) : b64big(bn);
  BN_free(bn);
  return out;
}

Result<LoadedKey> CreateKey(const std::string& path) {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  if (pkey == nullptr) return Fail(Code::kUnknown, "generate key: " + OpenSSLError("failed"));
  Key key(pkey);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = base::MkdirAll(path.substr(0, slash), 0700); !st) {
      return std::unexpected(st.error());
    }
  }
  auto der = EncodeDER(key, EVP_PKEY_KEYPAIR, "type-specific");
  if (!der) return std::unexpected(der.error());
  if (auto st = base::WriteFileAtomic(path, PemEncode("RSA PRIVATE KEY", *der), 0600); !st) {
    return std::unexpected(st.error());
  }
  std::string kid = Thumbprint(key);
  return LoadedKey{std::move(key), std::move(kid)};
}

}  // namespace

std::string b64big(const BIGNUM* n) {
  std::string bytes(size_t(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  return base::Base64URLEncode(bytes);
}

std::string b64uint(uint64_t v) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    char b = char((v >> shift) & 0xff);
    if (bytes.empty() && b == 0) continue;
    bytes += b;
  }
  return base::Base64URLEncode(bytes);
}

Result<Key> parsePrivateKeyPEM(std::string_view data) {
  auto der = FirstPemBlock(data);
  if (!der) return Fail(Code::kInvalidArgument, "no PEM block");
  if (auto pkcs1 = Decode(*der, "type-specific", "RSA")) {
    ERR_clear_error();
    return pkcs1;
  }
  auto pkcs8 = Decode(*der, "PrivateKeyInfo", nullptr);
  if (!pkcs8) return std::unexpected(pkcs8.error().Wrap("pkcs8"));
  if (!EVP_PKEY_is_a(pkcs8->get(), "RSA")) return Fail(Code::kInvalidArgument, "not an RSA key");
  return pkcs8;
}

Result<LoadedKey> LoadOrCreateKey(const std::string& path) {
  if (path.empty()) return Fail(Code::kInvalidArgument, "ehr: empty key path");
  auto data = base::ReadFile(path);
  if (!data) {
    if (data.error().Is(Code::kNotFound)) return CreateKey(path);
    return std::unexpected(data.error());
  }
  auto key = parsePrivateKeyPEM(*data);
  if (!key) return std::unexpected(key.error().Wrap("ehr: parse key " + path));
  std::string kid = Thumbprint(*key);
  return LoadedKey{std::move(*key), std::move(kid)};
}

std::string Thumbprint(const Key& pub) {
  std::string e = ExponentParam(pub), n = BigParam(pub, OSSL_PKEY_PARAM_RSA_N);
  if (e.empty() || n.empty()) return "";
  std::string canonical = "{\"e\":\"" + e + "\",\"kty\":\"RSA\",\"n\":\"" + n + "\"}";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_Digest(canonical.data(), canonical.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
    return "";
  }
  return base::Base64URLEncode(std::string_view(reinterpret_cast<char*>(md), md_len));
}

Result<std::string> JWKS(const Key& pub, std::string_view kid) {
  std::string e = ExponentParam(pub), n = BigParam(pub, OSSL_PKEY_PARAM_RSA_N);
  if (e.empty() || n.empty()) return Fail(Code::kInvalidArgument, "jwks: not an RSA key");
  base::Json key = {{"alg", "RS384"}, {"e", e}, {"kid", std::string(kid)},
                    {"kty", "RSA"},   {"n", n}, {"use", "sig"}};
  base::Json set = {{"keys", base::Json::array({key})}};
  return base::DumpIndent(set, 2);
}

Result<std::string> PublicKeyBase64DER(const Key& pub) {
  auto der = EncodeDER(pub, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  if (!der) return std::unexpected(der.error());
  return base::Base64Encode(*der);
}

Result<std::string> PublicKeyPEM(const Key& pub) {
  auto der = EncodeDER(pub, EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo");
  if (!der) return std::unexpected(der.error());
  return PemEncode("PUBLIC KEY", *der);
}

}  // namespace tolvex::ehr
