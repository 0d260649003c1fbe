// Test support of the language-model package (test binaries only): the stand-in
// chat-completions runtime (tests/peers/chat_runtime.py) on a free loopback port for the
// lifetime of one object, whose answers a test scripts and whose recorded requests it reads
// back, and the JSON text of a string as the request encoder writes it.
#pragma once

#ifndef TOLVEX_TESTING
#error "llm/testing.h is test support: only test targets, which link tolvex_testing, include it"
#endif

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <strings.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/testing.h"

namespace tolvex::llm::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;                                          // the exact bytes

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
    }
    return "";
  }
};

// s as a JSON string literal, written here by hand so that tests compare the encoder's bytes
// with an independent spelling: quotes, backslashes and line feeds escaped, and "<", ">", "&"
// as \u escapes. The texts under test hold no other character that needs escaping.
inline std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", int(c));
    } else {
      EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "JsonQuote: a control character";
      out += c;
    }
  }
  return out + "\"";
}

// The stand-in runtime, started by the constructor and stopped by the destructor.
class StandInRuntime {
 public:
  StandInRuntime()
      : server_(
            {"/usr/bin/python3", std::string(TOLVEX_SOURCE_DIR) + "/tests/peers/chat_runtime.py"}) {
    if (!ok()) ADD_FAILURE() << "stand-in runtime did not start: " << server_.first_line();
  }

  bool ok() const { return server_.port() > 0; }
  // "http://127.0.0.1:PORT"
  std::string Url() const { return server_.url(); }

  // Queues answers (objects or preset names; see tests/peers/README.md), and optionally
  // replaces the default answer.
  void Script(const base::Json& answers) { Control("script", base::Json{{"answers", answers}}); }
  void SetDefault(const base::Json& answer) {
    Control("script", base::Json{{"answers", base::Json::array()}, {"default", answer}});
  }

  // Forgets the queued answers, the default and the recorded requests.
  void Reset() { Control("reset", base::Json::object()); }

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
      RecordedRequest rec{
          r.value("method", ""), r.value("path", ""), {}, Unhex(r.value("body_hex", ""))};
      for (const auto& h : r["headers"]) rec.headers.emplace_back(h[0], h[1]);
      out.push_back(std::move(rec));
    }
    return out;
  }

 private:
  void Control(std::string_view what, const base::Json& body) {
    base::HttpClient http(std::chrono::seconds(10));
    auto resp =
        http.Do(base::Context::Background(), {.method = "POST",
                                              .url = Url() + "/_control/" + std::string(what),
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = base::Dump(body)});
    if (!resp || resp->status != 200) {
      ADD_FAILURE() << "stand-in runtime: control " << what
                    << " failed: " << (resp ? resp->body : resp.error().message());
    }
  }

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

}  // namespace tolvex::llm::testing
