// HTTP client on libcurl for the outside services (speech server, language model, EHR vendors).
//
// One HttpClient is shared by any number of threads. Redirects are never followed (a 3xx is
// returned as the answer), TLS is verified against the system's trust store, the whole exchange
// is bounded by the client's time-out and the caller's context deadline, and a cancelled context
// aborts the transfer.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::base {

struct MultipartPart {
  std::string name;
  std::string data;
  std::string filename;      // set for a file part
  std::string content_type;  // set for a file part
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, in order. curl's own "Accept" and "Expect" headers are never sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When non-empty, the body is a multipart/form-data document of these parts in order, and
  // the "Content-Type" header with a fresh random boundary is set by the client.
  std::vector<MultipartPart> multipart;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;
  // False when the connection broke after the answer's headers: body holds what was read.
  bool complete = true;
  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  // timeout <= 0 means no time-out of the client's own.
  explicit HttpClient(std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Sends req and reads the whole answer. An answer whose body is cut short by the peer is
  // returned with what was read and complete == false, so a write the peer accepted is never
  // mistaken for a failed one. Errors: kCancelled (context cancelled),
  // kDeadlineExceeded (client time-out or context deadline), kPeer (connection failures,
  // TLS, an answer larger than max_body), kInvalidArgument (an unusable URL).
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req) const;

  std::chrono::milliseconds timeout() const { return timeout_; }
  void set_max_body(size_t n) { max_body_ = n; }

 private:
  std::chrono::milliseconds timeout_;
  size_t max_body_ = 64u << 20;
};

// application/x-www-form-urlencoded text of the pairs, keys in byte order (as a std::map
// iterates), values escaped as in URL queries (space as "+").
std::string FormEncode(const std::map<std::string, std::string>& values);
// Escapes one query component: unreserved characters stay, space becomes "+", the rest %XX.
std::string QueryEscape(std::string_view s);

}  // namespace tolvex::base
