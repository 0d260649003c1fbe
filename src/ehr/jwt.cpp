#include "ehr/jwt.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/base64.h"

namespace tolvex::ehr {

using base::Code;
using base::Fail;

base::Result<std::string> signJWTRS384(const base::Json& claims, const Key& key,
                                       std::string_view kid) {
  if (!claims.is_object()) return Fail(Code::kInvalidArgument, "jwt: claims are not an object");
  if (!key) return Fail(Code::kInvalidArgument, "jwt: no key");
  base::Json header = {{"alg", "RS384"}, {"kid", std::string(kid)}, {"typ", "JWT"}};
  std::string input =
      base::Base64URLEncode(base::Dump(header)) + "." + base::Base64URLEncode(base::Dump(claims));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(input.data());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha384(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, input.size()) != 1) {
    ERR_clear_error();
    return Fail(Code::kInvalidArgument, "jwt: cannot sign with this key");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     input.size()) != 1) {
    ERR_clear_error();
    return Fail(Code::kUnknown, "jwt: signing failed");
  }
  sig.resize(len);
  return input + "." + base::Base64URLEncode(sig);
}

}  // namespace tolvex::ehr
