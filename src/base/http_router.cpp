// The router: exact and subtree patterns, the longest match, redirects to a subtree's root.
#include <string>
#include <string_view>
#include <utility>

#include "base/http_server.h"

namespace tolvex::base {

void Router::Handle(std::string pattern, HttpHandler handler) {
  // A trailing "/" puts the pattern in the subtree table, so "/docs/" matches everything under it
  // while "/docs" matches only itself.
  auto& table = pattern.ends_with('/') ? subtree_ : exact_;
  table[std::move(pattern)] = std::move(handler);
}

void Router::ServeHTTP(const HttpServerRequest& req, HttpResponseWriter& w) const {
  const std::string& path = req.path;
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second(req, w);
    return;
  }
  // The Location keeps the raw target's path, still percent-encoded, and its query: "/docs?x=1"
  // becomes "/docs/?x=1". When the raw path is empty, the decoded path is used instead.
  if (!path.ends_with('/') && subtree_.contains(path + "/")) {
    std::string_view raw = req.target;
    raw = raw.substr(0, raw.find('?'));
    std::string location = std::string(raw.empty() ? std::string_view(path) : raw) + "/";
    if (!req.RawQuery().empty()) location += "?" + std::string(req.RawQuery());
    HttpRedirect(w, location, 301);
    return;
  }
  const HttpHandler* best = nullptr;
  size_t best_len = 0;
  // The longest matching prefix wins: for "/api/x", both "/" and "/api/" match, and "/api/" is
  // chosen because it is longer.
  for (const auto& [pattern, handler] : subtree_) {
    if (pattern.size() > best_len && path.starts_with(pattern)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  if (best != nullptr) {
    (*best)(req, w);
    return;
  }
  HttpNotFound(w);
}

HttpHandler Router::Handler() const {
  // The lambda captures this, so calling it after the router is destroyed is undefined.
  return [this](const HttpServerRequest& req, HttpResponseWriter& w) { ServeHTTP(req, w); };
}

}  // namespace tolvex::base
