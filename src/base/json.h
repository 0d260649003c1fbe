// JSON helpers on nlohmann/json that never throw and write what the system's peers expect.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvex::base {

using Json = nlohmann::json;                // objects with sorted keys (maps)
using OrderedJson = nlohmann::ordered_json;  // records written in their declared field order

// Compact text. Invalid UTF-8 in strings becomes U+FFFD; "<", ">", "&", U+2028 and U+2029
// are written as \u escapes, so the text is safe to embed anywhere.
std::string Dump(const Json& j);
std::string Dump(const OrderedJson& j);
// The same, indented by `indent` spaces.
std::string DumpIndent(const Json& j, int indent);
std::string DumpIndent(const OrderedJson& j, int indent);

// Parses text into JSON; never throws. Text nested deeper than 512 levels is refused.
// The error's code is kInvalidArgument and its text is the parser's message.
Result<Json> Parse(std::string_view text);
Result<OrderedJson> ParseOrdered(std::string_view text);

// True when text is one valid JSON document.
bool IsValidJson(std::string_view text);

}  // namespace tolvex::base
