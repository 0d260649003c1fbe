// The request as handlers see it, and the query decoder.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_server.h"
#include "base/http_text.h"

namespace tolvex::base {

using http::EqualFold;

// Scans every header in order and returns the first value whose name matches without regard to
// case; an absent header and one sent empty both give "", so HasHeader tells them apart.
std::string HttpServerRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

bool HttpServerRequest::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return true;
  }
  return false;
}

// Names are compared exactly, with case, against the already decoded keys; the first match wins
// when a parameter repeats.
std::string HttpServerRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return v;
  }
  return "";
}

bool HttpServerRequest::HasQuery(std::string_view name) const {
  for (const auto& [k, v] : query) {
    if (k == name) return true;
  }
  return false;
}

// The view points into target, so it is valid only while this request lives and target is
// unchanged.
std::string_view HttpServerRequest::RawQuery() const {
  size_t q = target.find('?');
  return q == std::string::npos ? std::string_view() : std::string_view(target).substr(q + 1);
}

// For example, "a=1&&b&c=%41+x" gives ("a","1"), ("b",""), ("c","A x"): empty pairs are skipped, a
// pair without "=" gets an empty value, and a trailing "&" ends the loop.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      std::string_view v = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
      out.emplace_back(http::PercentDecode(pair.substr(0, eq), true), http::PercentDecode(v, true));
    }
    if (amp == std::string_view::npos) break;
    raw.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace tolvex::base
