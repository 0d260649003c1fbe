// The client assertion: a compact JSON Web Signature with RS384 over a set of claims.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "ehr/keys.h"

namespace tolvex::ehr {

// base64url(header) "." base64url(claims) "." base64url(signature), where the header is
// {"alg":"RS384","kid":<kid>,"typ":"JWT"} ("kid" present even when empty), the claims a JSON
// object (text and number values) written compactly with its names in byte order, and the
// signature RSASSA-PKCS1-v1_5 over the SHA-384 of the first two parts. The same key and claims
// always give the same token.
base::Result<std::string> signJWTRS384(const base::Json& claims, const Key& key,
                                       std::string_view kid);

}  // namespace tolvex::ehr
