#include "base/json.h"

#include "base/utf8.h"

namespace tolvex::base {

namespace {

constexpr int kMaxDepth = 512;

std::string EscapeHTML(std::string s) {
  // These characters only occur inside strings in JSON text, so a plain replace is exact.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
             (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

template <typename J>
std::string DumpImpl(const J& j, int indent) {
  return EscapeHTML(j.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace));
}

template <typename J>
Result<J> ParseImpl(std::string_view text) {
  try {
    typename J::parser_callback_t cb = [](int depth, nlohmann::detail::parse_event_t,
                                          J&) -> bool {
      if (depth > kMaxDepth) throw std::length_error("json nested too deeply");
      return true;
    };
    return J::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    // The parser quotes the bytes it last read, which may end inside a character.
    return Fail(Code::kInvalidArgument, ToValidUTF8(e.what()));
  }
}

}  // namespace

std::string Dump(const Json& j) { return DumpImpl(j, -1); }
std::string Dump(const OrderedJson& j) { return DumpImpl(j, -1); }
std::string DumpIndent(const Json& j, int indent) { return DumpImpl(j, indent); }
std::string DumpIndent(const OrderedJson& j, int indent) { return DumpImpl(j, indent); }

Result<Json> Parse(std::string_view text) { return ParseImpl<Json>(text); }
Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseImpl<OrderedJson>(text); }

bool IsValidJson(std::string_view text) { return Json::accept(text.begin(), text.end()); }

}  // namespace tolvex::base
