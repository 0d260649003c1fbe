// Test support (tests only): runs tests/peers/chat_runtime.py, the stand-in chat-completions
// runtime, on a free loopback port for the lifetime of one object, scripts its answers and
// reads back the requests it recorded.
#pragma once


#include <strings.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/testing.h"

#ifndef TOLVEX_SOURCE_DIR
#error "standin_runtime_testing.h is for test binaries, which define TOLVEX_SOURCE_DIR"
#endif

namespace tolvex::draft::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // the exact bytes

  // Matches names ignoring letter case, and the first header with that name wins; an absent header
  // returns "", the same as a present empty one.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
};

class StandInRuntime {
 public:
  StandInRuntime()
      : server_({"/usr/bin/python3", std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/chat_runtime.py"}) {
    // A failed start adds a non-fatal failure with the server's first output line but still builds
    // the object, so callers should check ok().
    if (!ok()) ADD_FAILURE() << "stand-in runtime did not start: " << server_.first_line();
  }

  // The port is positive only once the server has reported one.
  bool ok() const { return server_.port() > 0; }
  // "http://127.0.0.1:PORT"
  std::string Url() const { return server_.url(); }

  // Queues answers (objects or preset names; see tests/peers/README.md), and optionally
  // replaces the default answer.
  void Script(const base::Json& answers) { Control("script", base::Json{{"answers", answers}}); }
  void SetDefault(const base::Json& answer) {
    // Uses the same "script" control as Script, sending an empty answer queue alongside the new
    // default.
    Control("script", base::Json{{"answers", base::Json::array()}, {"default", answer}});
  }

  // Forgets the queued answers, the default and the recorded requests.
  void Reset() { Control("reset", base::Json::object()); }

  // Uses its own 10-second client; any failure records a test failure and returns the empty list.
  std::vector<RecordedRequest> Requests() const {
    std::vector<RecordedRequest> out;
    base::HttpClient http(std::chrono::seconds(10));
    auto resp = http.Do(base::Context::Background(),
                        {.method = "GET", .url = Url() + "/_control/requests"});
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << "stand-in runtime: cannot read requests";
      return out;
    }
    auto doc = base::Parse(resp->body);
    if (!doc || !doc->is_array()) {
      ADD_FAILURE() << "stand-in runtime: bad request list";
      return out;
    }
    for (const auto& r : *doc) {
      // Missing fields read as empty; the body travels hex-encoded, so its exact bytes, even when
      // not UTF-8, come through the JSON listing.
      RecordedRequest rec{r.value("method", ""), r.value("path", ""), {}, Unhex(r.value("body_hex", ""))};
      // Each header arrives as a two-element array of name and value.
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  // Posts the JSON body to "/_control/<what>"; a failure reports either the server's body or the
  // transport error and does not stop the test.
  void Control(std::string_view what, const base::Json& body) {
    base::HttpClient http(std::chrono::seconds(10));
    auto resp = http.Do(base::Context::Background(),
                        {.method = "POST",
                         .url = Url() + "/_control/" + std::string(what),
                         .headers = {{"Content-Type", "application/json"}},
                         .body = base::Dump(body)});
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << "stand-in runtime: control " << what << " failed: "
                    << (resp ? resp->body : resp.error().message());
    }
  }

  // Reads lowercase hex digits in pairs and drops an odd trailing digit: "4a" gives 4 << 4 | 10 =
  // 0x4A, the letter "J".
  static std::string Unhex(std::string_view hex) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      out += char(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    return out;
  }

  base::testing::StandInServer server_;
};

}  // namespace tolvex::draft::testing
