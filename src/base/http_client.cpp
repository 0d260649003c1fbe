/*
 * Performs HTTP requests with libcurl's easy interface. Do builds one transfer per call: a
 * Transfer record, shared by three callbacks, collects the headers and a size-capped body and lets
 * the progress callback abort when the context is cancelled. The options set the time-out, turn
 * off redirects, allow only http and https, and verify TLS peers and host names. libcurl's result
 * codes are then mapped to Error codes. QueryEscape and FormEncode build form-encoded text.
 */
#include "base/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tolvex::base {

namespace {

void GlobalInit() {
  static std::once_flag once;
  // curl_global_init is not thread-safe, so it runs once per process, from the first client's
  // constructor.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx;
  size_t max_body;
  bool too_large = false;
  HttpResponse resp;
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  // With max_body 1000, a body of 900 and a chunk of 200, the chunk is refused; returning less
  // than len makes curl stop with CURLE_WRITE_ERROR, which Do reports through too_large.
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A status line starts a new answer; a line with no colon, such as the blank line ending the
  // headers, is skipped.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();  // a new answer (after 100 Continue, say) starts over
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return len;
}

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  // A non-zero return makes curl abort with CURLE_ABORTED_BY_CALLBACK.
  return t->ctx->Token().stop_requested() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first header whose name matches ignoring case wins; a missing header gives an empty
    // string, the same as an empty value.
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return "";
}

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { GlobalInit(); }

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& req) const {
  std::string what = fmt::format("{} \"{}\"", req.method, req.url);
  // A context already cancelled or expired fails before any transfer is made.
  TOLVEX_TRY_WRAP(what, ctx.Check());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return Fail(Code::kUnknown, what + ": cannot create transfer");
  CURL* c = curl.get();
  Transfer t{&ctx, max_body_};

  // The effective time-out: the client's own, cut to the context's deadline.
  using namespace std::chrono;
  long timeout_ms = timeout_.count() > 0 ? long(timeout_.count()) : 0;
  bool deadline_rules = false;
  if (auto dl = ctx.Deadline()) {
    long left = long(duration_cast<milliseconds>(*dl - steady_clock::now()).count());
    // A deadline already passed still gives 1 ms, since 0 would mean no time-out to curl.
    if (left < 1) left = 1;
    // Example: a 30 s client time-out and a deadline 2 s away give 2000 ms, and deadline_rules
    // makes a time-out read as the context's deadline.
    if (timeout_ms == 0 || left < timeout_ms) {
      timeout_ms = left;
      deadline_rules = true;
    }
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // No signals are used for time-outs, which matters with many threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are not followed; a 3xx answer is returned as it is.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  // The progress callback is called only while NOPROGRESS is off.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  curl_slist* raw = nullptr;
  // A header with an empty value removes curl's own: no Expect, so no 100-continue wait, and no
  // default Accept.
  raw = curl_slist_append(raw, "Expect:");
  raw = curl_slist_append(raw, "Accept:");
  for (const auto& [k, v] : req.headers) {
    raw = curl_slist_append(raw, fmt::format("{}: {}", k, v).c_str());
  }
  // The list must outlive curl_easy_perform, which reads it; it is freed when Do returns.
  std::unique_ptr<curl_slist, SlistDeleter> headers(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, MimeDeleter> mime;
  if (!req.multipart.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : req.multipart) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      curl_mime_data(part, p.data.data(), p.data.size());
      if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
      if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
    }
    // MIMEPOST sends a POST; any other method name is set with CUSTOMREQUEST.
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    if (req.method == "POST") {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    // The explicit size lets a body holding zero bytes go whole; req.body outlives the perform,
    // which reads it there.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
  }

  CURLcode rc = curl_easy_perform(c);
  // A transfer cut off after a status arrived yields the partial answer with complete false
  // instead of an error, unless the context stopped it.
  if ((rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR) && !ctx.Token().stop_requested()) {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
    if (t.resp.status > 0) {
      t.resp.complete = false;
      return std::move(t.resp);
    }
  }
  if (rc != CURLE_OK) {
    // Cancellation is checked first, since a stop can surface as codes other than the callback's
    // abort.
    if (rc == CURLE_ABORTED_BY_CALLBACK || ctx.Token().stop_requested()) {
      return Fail(Code::kCancelled, what + ": context canceled");
    }
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      return Fail(Code::kDeadlineExceeded,
                  what + (deadline_rules ? ": context deadline exceeded"
                                         : ": timeout awaiting response (Client.Timeout exceeded)"));
    }
    if (rc == CURLE_WRITE_ERROR && t.too_large) {
      return Fail(Code::kPeer, fmt::format("{}: response body larger than {} bytes", what,
                                           max_body_));
    }
    // A malformed URL or a scheme outside http and https is the caller's input, so it fails with
    // kInvalidArgument.
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
      return Fail(Code::kInvalidArgument, fmt::format("{}: {}", what, curl_easy_strerror(rc)));
    }
    return Fail(Code::kPeer, fmt::format("{}: {}", what, curl_easy_strerror(rc)));
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.resp.status);
  return std::move(t.resp);
}

// Unreserved characters stay, a space becomes '+', and every other byte becomes '%' and two
// upper-case hex digits: "a b/c" gives "a+b%2Fc".
std::string QueryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += char(ch);
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// std::map orders the pairs by key: {"b": "2", "a": "x y"} gives "a=x+y&b=2".
std::string FormEncode(const std::map<std::string, std::string>& values) {
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace tolvex::base
