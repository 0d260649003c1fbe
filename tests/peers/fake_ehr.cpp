/*
 * Runs an httplib server on a loopback port. The constructor registers routes for each vendor, and
 * they forward to HandleFHIR and HandleToken. Every handler first records the request in
 * requests_, then picks a reply under mu_ and hands it to Send. Each vendor has its own Endpoints
 * slot in ends_, indexed by the Vendor value, holding queued replies, counters, issued and revoked
 * tokens and the expected client. A vendor's FHIR base accepts a default write only with a token
 * that HandleToken saw in a 200 body, so a test must fetch a token before writing unless it queues
 * FHIR replies.
 */
#include "peers/fake_ehr.h"

#include <fmt/format.h>

#include <map>
#include <stdexcept>

#include "base/base64.h"
#include "base/http_server.h"
#include "base/json.h"

namespace tolvex::peers {

namespace {

// These tables are indexed by Vendor (kPlain 0, kEpic 1, kCanvas 2), so their order must match the
// enum; kTokenPath[kPlain] is empty and no token route is registered for it.
constexpr const char* kFHIRPath[] = {"/fhir/R4", "/epic/api/FHIR/R4", "/canvas/fhir"};
constexpr const char* kTokenPath[] = {"", "/epic/oauth2/token", "/canvas/auth/token/"};
constexpr const char* kVendorName[] = {"plain", "epic", "canvas"};
constexpr std::string_view kJWTBearer = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer";

// A part of a compact JWS decoded from base64url and parsed as JSON; null when it is not.
base::Json JWTPart(std::string_view part) {
  // A part that is not valid base64url, or not a JSON object, yields a Json that is not an object,
  // which DefaultToken's is_object checks reject.
  auto raw = base::Base64URLDecode(part);
  if (!raw) return nullptr;
  auto j = base::Parse(*raw);
  return j && j->is_object() ? *j : base::Json();
}

FakeEHR::Reply OAuthError(int status, std::string_view error, std::string_view description) {
  return {.status = status,
          .body = base::Dump(base::Json{{"error", error}, {"error_description", description}}),
          .content_type = "application/json"};
}

}  // namespace

std::string FakeEHR::Recorded::Header(const std::string& name) const {
  auto it = headers.find(name);  // httplib's header map compares names case-insensitively
  return it == headers.end() ? "" : it->second;
}

size_t FakeEHR::Recorded::HeaderCount(const std::string& name) const { return headers.count(name); }

std::vector<std::pair<std::string, std::string>> FakeEHR::Recorded::Form() const {
  return base::ParseQuery(body);
}

FakeEHR::FakeEHR() {
  // The route pattern is a regex whose capture is the resource type read from req.matches[1]; a
  // path with a further segment or non-letters does not match and falls through to the catch-all
  // 404.
  for (Vendor v : {kPlain, kEpic, kCanvas}) {
    srv_.Post(std::string(kFHIRPath[v]) + "/([A-Za-z]+)",
              [this, v](const httplib::Request& req, httplib::Response& res) {
                HandleFHIR(v, req, res);
              });
    if (v == kPlain) continue;
    srv_.Post(kTokenPath[v], [this, v](const httplib::Request& req, httplib::Response& res) {
      HandleToken(v, req, res);
    });
  }
  auto notFound = [this](const httplib::Request& req, httplib::Response& res) {
    Record(req);
    Send({.status = 404, .body = "not found", .content_type = "text/plain"}, res);
  };
  // httplib tries handlers in registration order, so these catch-alls only get paths no vendor
  // route matched, and still record them.
  srv_.Get(".*", notFound);
  srv_.Post(".*", notFound);
  // A port of 0 or less means binding failed.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake EHR: cannot bind a port on 127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  // stop() only reaches a server whose accept loop has started.
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeEHR::~FakeEHR() {
  {
    // stopping_ is set under mu_ before the notify, so a Send waiting on cv_ sees it and returns
    // at once rather than holding up stop() and join() for its whole delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  srv_.stop();
  thread_.join();
}

std::string FakeEHR::URL() const { return fmt::format("http://127.0.0.1:{}", port_); }
std::string FakeEHR::FHIRBase(Vendor v) const { return URL() + kFHIRPath[v]; }
std::string FakeEHR::TokenURL(Vendor v) const { return URL() + kTokenPath[v]; }

void FakeEHR::QueueFHIR(Vendor v, Reply r) {
  std::lock_guard lock(mu_);
  ends_[v].fhir.push_back(std::move(r));
}

void FakeEHR::QueueToken(Vendor v, Reply r) {
  std::lock_guard lock(mu_);
  ends_[v].token.push_back(std::move(r));
}

void FakeEHR::SetClient(Vendor v, std::string clientID, std::string secret) {
  std::lock_guard lock(mu_);
  ends_[v].client = std::move(clientID);
  ends_[v].secret = std::move(secret);
}

void FakeEHR::SetWriteDelay(Vendor v, std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  ends_[v].writeDelay = d;
}

void FakeEHR::RevokeTokens(Vendor v) {
  std::lock_guard lock(mu_);
  // Only tokens issued so far are revoked; issued is not cleared, so tokens given out later stay
  // valid.
  ends_[v].revoked.insert(ends_[v].issued.begin(), ends_[v].issued.end());
}

std::vector<FakeEHR::Recorded> FakeEHR::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeEHR::Recorded> FakeEHR::TokenRequests(Vendor v) const {
  std::vector<Recorded> out;
  // Requests() returns a copy taken under the lock, so this loop needs no lock and may move out of
  // it; for kPlain the result is always empty.
  for (auto& r : Requests()) {
    if (v != kPlain && r.path == kTokenPath[v]) out.push_back(std::move(r));
  }
  return out;
}

std::vector<FakeEHR::Recorded> FakeEHR::FHIRWrites(Vendor v) const {
  std::string prefix = std::string(kFHIRPath[v]) + "/";
  std::vector<Recorded> out;
  for (auto& r : Requests()) {
    // Only a POST directly below the base counts: with prefix "/fhir/R4/", "/fhir/R4/Observation"
    // is a write and "/fhir/R4/Observation/1" is not.
    if (r.method == "POST" && r.path.starts_with(prefix) &&
        r.path.find('/', prefix.size()) == std::string::npos) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

FakeEHR::Recorded FakeEHR::Record(const httplib::Request& req) {
  // The returned copy lets HandleToken read the form without touching the stored element, which
  // can move when requests_ grows.
  Recorded rec{req.method, req.path, req.body, req.headers};
  std::lock_guard lock(mu_);
  requests_.push_back(rec);
  return rec;
}

void FakeEHR::HandleFHIR(Vendor v, const httplib::Request& req, httplib::Response& res) {
  Record(req);
  std::string type = req.matches[1];
  Reply r;
  {
    std::lock_guard lock(mu_);
    Endpoints& e = ends_[v];
    // writes counts every request to this base, queued or refused, so after one queued 503 the
    // next default write gets id 2.
    int n = ++e.writes;
    std::string auth = req.get_header_value("Authorization");
    std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : "";
    // A queued reply is served before any token check, even when the request carries no valid
    // token.
    if (!e.fhir.empty()) {
      r = std::move(e.fhir.front());
      e.fhir.pop_front();
    } else if (v != kPlain && (!e.issued.contains(token) || e.revoked.contains(token))) {
      r.status = 401;
      r.body = R"({"resourceType":"OperationOutcome","issue":[{"severity":"error",)"
               R"("code":"login","diagnostics":"invalid or expired access token"}]})";
    } else {
      r.status = 201;
      r.body = fmt::format(R"({{"resourceType":"{}","id":"{}"}})", type, n);
      r.headers = {{"Location", fmt::format("{}/{}/{}/_history/1", FHIRBase(v), type, n)}};
      // Only the default 201 takes the vendor's write delay; a queued reply keeps its own.
      r.delay = e.writeDelay;
    }
  }
  Send(std::move(r), res);
}

// Runs with mu_ held. HandleToken has already incremented e.tokens, so the first default token is
// "<vendor>-token-1".
FakeEHR::Reply FakeEHR::DefaultToken(Vendor v, const Recorded& req) {
  Endpoints& e = ends_[v];
  std::map<std::string, std::string> form;
  // A repeated field keeps its last value, and a missing field reads as empty through operator[].
  for (auto& [k, val] : req.Form()) form[k] = val;
  if (form["grant_type"] != "client_credentials") {
    return OAuthError(400, "unsupported_grant_type", "grant_type must be client_credentials");
  }
  if (v == kEpic) {
    if (form["client_assertion_type"] != kJWTBearer) {
      return OAuthError(400, "invalid_request", "client_assertion_type is not a JWT bearer");
    }
    std::string_view jwt = form["client_assertion"];
    // dot1 is the first dot and dot2 the last, so "h.c.s" splits into header "h" and claims "c";
    // one dot alone is rejected, and the signature is never checked.
    size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
    if (dot1 == std::string_view::npos || dot1 == dot2) {
      return OAuthError(400, "invalid_client", "client_assertion is not a compact JWS");
    }
    base::Json header = JWTPart(jwt.substr(0, dot1));
    base::Json claims = JWTPart(jwt.substr(dot1 + 1, dot2 - dot1 - 1));
    // The "-" default for sub makes a token lacking both iss and sub fail, since iss then defaults
    // to "". aud must equal this server's Epic token URL exactly, and iss is matched against the
    // client only when SetClient set one.
    bool ok = header.is_object() && claims.is_object() && header.value("alg", "") == "RS384" &&
              header.value("typ", "") == "JWT" && claims.value("aud", "") == TokenURL(kEpic) &&
              claims.value("iss", "") == claims.value("sub", "-") &&
              (e.client.empty() || claims.value("iss", "") == e.client);
    if (!ok) return OAuthError(400, "invalid_client", "client_assertion rejected");
  } else if (!e.client.empty() &&
             (form["client_id"] != e.client || form["client_secret"] != e.secret)) {
    return OAuthError(401, "invalid_client", "unknown client or wrong secret");
  }
  std::string token = fmt::format("{}-token-{}", kVendorName[v], e.tokens);
  return {.status = 200,
          .body = base::Dump(
              base::Json{{"access_token", token}, {"token_type", "Bearer"}, {"expires_in", 3600}}),
          .content_type = "application/json"};
}

void FakeEHR::HandleToken(Vendor v, const httplib::Request& req, httplib::Response& res) {
  Recorded rec = Record(req);
  Reply r;
  {
    std::lock_guard lock(mu_);
    Endpoints& e = ends_[v];
    // tokens counts every token request, queued or not, so after one queued 500 the default token
    // is "canvas-token-2".
    ++e.tokens;
    if (!e.token.empty()) {
      r = std::move(e.token.front());
      e.token.pop_front();
    } else {
      r = DefaultToken(v, rec);
    }
    // Any 200 whose body is an object with a string access_token registers that token, so a queued
    // 200 also issues a usable token.
    if (r.status == 200) {
      auto j = base::Parse(r.body);
      if (j && j->is_object() && j->contains("access_token") && (*j)["access_token"].is_string()) {
        e.issued.insert((*j)["access_token"].get<std::string>());
      }
    }
  }
  Send(std::move(r), res);
}

void FakeEHR::Send(Reply r, httplib::Response& res) {
  // This waits on cv_ instead of sleeping so that the destructor can cut the delay short; wait_for
  // releases mu_ meanwhile, so other handlers keep running.
  if (r.delay.count() > 0) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, r.delay, [this] { return stopping_; });
  }
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k.c_str(), v);
  // An empty body leaves the response content unset.
  if (!r.body.empty()) res.set_content(r.body, r.content_type.c_str());
}

}  // namespace tolvex::peers
