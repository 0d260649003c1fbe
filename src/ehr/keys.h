// The EHR signing key: an RSA key kept in one PEM file, its key id (the RFC 7638 thumbprint),
// its JSON Web Key Set and the public key in the forms vendors ask for.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::ehr {

// An RSA key held by OpenSSL. Copies share one key, which is never changed, so it may be used
// from several threads. A private key serves wherever its public half is asked for.
class Key {
 public:
  Key() = default;
  // Takes ownership of pkey.
  explicit Key(EVP_PKEY* pkey);
  EVP_PKEY* get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> p_;
};

struct LoadedKey {
  Key key;
  std::string kid;
};

// Reads the private key from path, or, when there is no file, makes a new 2048-bit RSA key
// (exponent 65537) and stores it there as one "RSA PRIVATE KEY" PEM block (PKCS#1), mode
// 0600, its directory created with mode 0700 when missing. The file appears whole or not at
// all. Errors: "ehr: empty key path"; "ehr: parse key <path>: <cause>" for a file that holds
// no usable key; a read failure other than a missing file (the file is then left alone) or a
// failure to create the key, unchanged.
base::Result<LoadedKey> LoadOrCreateKey(const std::string& path);

// The key id: base64url of the SHA-256 of {"e":...,"kty":"RSA","n":...} (43 characters);
// empty for a key that is not RSA.
std::string Thumbprint(const Key& pub);

// The key set {"keys":[{"alg":"RS384","e","kid","kty":"RSA","n","use":"sig"}]}, indented by
// two spaces, without a final line feed.
base::Result<std::string> JWKS(const Key& pub, std::string_view kid);

// The DER encoding of the public key (X.509 SubjectPublicKeyInfo) in standard base64.
base::Result<std::string> PublicKeyBase64DER(const Key& pub);
// The same DER as one "PUBLIC KEY" PEM block (with its final line feed).
base::Result<std::string> PublicKeyPEM(const Key& pub);

// The first PEM block of data, whatever its label, as a PKCS#1 RSA private key or a PKCS#8
// private key that is RSA. Causes: "no PEM block", "not an RSA key", or the PKCS#8 parser's.
base::Result<Key> parsePrivateKeyPEM(std::string_view data);
// base64url of the big-endian bytes of n without leading zero bytes.
std::string b64big(const BIGNUM* n);
// The same for a machine integer: 65537 gives "AQAB".
std::string b64uint(uint64_t v);

}  // namespace tolvex::ehr
