// JSON helpers on nlohmann/json that never throw and write what the system's peers expect.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::base {

using Json = nlohmann::json;                // objects with sorted keys (maps)
using OrderedJson = nlohmann::ordered_json;  // records written in their declared field order

// Compact text. Invalid UTF-8 in strings becomes U+FFFD; "<", ">", "&", U+2028 and U+2029
// are written as \u escapes, so the text is safe to embed anywhere. Raw values (RawJson) are
// written as they stand.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);
// The same, indented by `indent` spaces (for documents without raw values).
std::string DumpIndent(const Json& j, int indent);
std::string DumpIndent(const OrderedJson& j, int indent);

// Parses text into JSON; never throws. Text nested deeper than 512 levels is refused.
// The error's code is kInvalidArgument and its text is the parser's message.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);
// The same, except that an object keeps every member in the order written: a key written
// again is a member of its own, after the earlier one. For readers that apply an object's
// members one after the other, so that a repeated key is read where it stands; lookups by key
// find only the first of them, so the value is for walking, not for finding or writing.
Result<OrderedJson> ParseEveryMember(std::string_view text);

// True when text is one valid JSON document.
bool IsValidJson(std::string_view text);

// A stored JSON text to be placed in a document and written by Dump as it stands: only the
// white space between its tokens is dropped (and "<", ">", "&", U+2028 and U+2029 are escaped
// as everywhere), so its numbers, escapes and members keep their written form. Nothing when
// text is not exactly one JSON value in valid UTF-8 (grammar only: a number too large for a
// double is still a number).
std::optional<OrderedJson> RawJson(std::string_view text);

}  // namespace tolvex::base
