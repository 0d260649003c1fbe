/*
 * Implements the lenient decoding helpers declared in the header: type names and type errors for
 * messages, scalar decoders that let null keep the old value, key-to-field matching, and the parse
 * of a peer's document with UTF-8 repair. The templates DecodeList and DecodeObject reach
 * MatchField and these scalar decoders through their callbacks.
 */
#include "llm/json_decode.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tolvex::llm {

namespace {

// Folds only the letters A to Z; any other byte, UTF-8 lead bytes included, must be equal as it
// stands.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string_view JsonTypeName(const JsonValue& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

base::Error JsonTypeError(const JsonValue& v, std::string_view field, std::string_view want) {
  return base::Error(base::Code::kInvalidArgument,
                     fmt::format("json: cannot decode {} into field \"{}\" of type {}",
                                 JsonTypeName(v), field, want));
}

base::Status DecodeString(const JsonValue& v, std::string_view field, std::string& out) {
  // Null returns success without touching out, so a value decoded earlier survives.
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(JsonTypeError(v, field, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

base::Status DecodeNumber(const JsonValue& v, std::string_view field, double& out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(JsonTypeError(v, field, "number"));
  out = v.get<double>();
  return {};
}

size_t MatchField(std::string_view key, std::initializer_list<std::string_view> names) {
  size_t i = 0;
  for (auto n : names) {
    if (n == key) return i;
    i++;
  }
  // The case-folding pass runs only when no name matched exactly, so with names {"a","A"} the key
  // "A" gives 1, not 0.
  i = 0;
  for (auto n : names) {
    if (EqualFoldASCII(n, key)) return i;
    i++;
  }
  return names.size();
}

base::Result<JsonValue> ParsePeerJson(std::string_view text) {
  // Only text that fails validation goes through the repair.
  if (base::ValidUTF8(text)) return base::ParseEveryMember(text);
  return base::ParseEveryMember(base::ToValidUTF8(text));
}

}  // namespace tolvex::llm
