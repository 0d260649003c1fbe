// Base64 in the two alphabets of RFC 4648.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::base {

// Standard alphabet, with "=" padding.
std::string Base64Encode(std::string_view data);
// URL-safe alphabet ("-" and "_"), without padding.
std::string Base64URLEncode(std::string_view data);
// Decodes the standard alphabet. Blanks, tabs and line breaks are skipped; padding is
// required when the text's length calls for it. Nothing for any other character.
std::optional<std::string> Base64Decode(std::string_view text);
// Decodes the URL-safe alphabet, padded or not: "-" and "_" are read as "+" and "/", the
// padding the length calls for is added, and the rest is as Base64Decode.
std::optional<std::string> Base64URLDecode(std::string_view text);

}  // namespace tolvex::base
