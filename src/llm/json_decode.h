// Reading JSON answers of the language-model runtime into records.
//
// The rules are those of a lenient struct decoder: object keys match a record's field names
// exactly or, failing that, without regard to ASCII letter case; keys the record does not
// declare are ignored; null leaves a field as it is, a list included; a value of the wrong JSON
// type for a declared field is an error that names the field. Members are read in the order
// written, a repeated key each time it stands (documents parsed by ParsePeerJson or
// base::ParseEveryMember keep every member), so the later value wins and a later null leaves
// the earlier value. (The consent classifier reads
// its decision object by rules of its own: its keys match exactly, and a value of the wrong type
// makes it judge the answer as plain text.)
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tolvex::llm {

using JsonValue = base::OrderedJson;

// "string", "number", "object", ... for error texts.
std::string_view JsonTypeName(const JsonValue& v);

// The error for a value of the wrong type at `field`.
base::Error JsonTypeError(const JsonValue& v, std::string_view field, std::string_view want);

base::Status DecodeString(const JsonValue& v, std::string_view field, std::string& out);
base::Status DecodeNumber(const JsonValue& v, std::string_view field, double& out);

// Calls elem(value) for every element of a JSON array, in place of what `out` held; null
// leaves `out` as it is and is no error.
template <typename T, typename F>
base::Status DecodeList(const JsonValue& v, std::string_view field, std::vector<T>& out, F&& elem) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(JsonTypeError(v, field, "array"));
  out.clear();
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); i++) {
    TOLVEX_TRY(elem(v[i], out[i]));
  }
  return {};
}

// The index in `names` of the field that `key` names, or names.size() when none does.
size_t MatchField(std::string_view key, std::initializer_list<std::string_view> names);

// Calls member(index, value) for every member of a JSON object whose key names one of `names`,
// in the order of the text (a repeated key once for each time it stands). Null is no error and
// calls nothing.
template <typename F>
base::Status DecodeObject(const JsonValue& v, std::string_view field,
                          std::initializer_list<std::string_view> names, F&& member) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(JsonTypeError(v, field, "object"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    size_t i = MatchField(it.key(), names);
    if (i == names.size()) continue;
    TOLVEX_TRY(member(i, it.value()));
  }
  return {};
}

// Parses one JSON document that a peer sent, keeping every member of its objects in the order
// written (base::ParseEveryMember). Bytes that are not valid UTF-8 become U+FFFD first, so a
// stray byte inside a string is read as a replacement character, not an error.
base::Result<JsonValue> ParsePeerJson(std::string_view text);

}  // namespace tolvex::llm
