// A stand-in for the EHR vendors for tests: an HTTP server on 127.0.0.1 (free port) that plays
// Epic's and Canvas Medical's OAuth token endpoints and FHIR bases, plus a plain FHIR base
// without authorization. It records every request and answers each endpoint from a queue of
// replies the test sets, or with a default answer when the queue is empty.
//
//   peers::FakeEHR ehr;
//   ehr.QueueToken(FakeEHR::kCanvas, {.status = 500, .body = "down"});
//   ehr.QueueFHIR(FakeEHR::kCanvas, {.status = 503, .body = "busy"});
//   ... an exporter with TokenURL(kCanvas) and FHIRBase(kCanvas) ...
//   ehr.FHIRWrites(FakeEHR::kCanvas)[0].Header("Authorization")
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::peers {

class FakeEHR {
 public:
  // Who is played: the plain FHIR base, or one vendor's token endpoint and FHIR base.
  enum Vendor { kPlain, kEpic, kCanvas };

  // One answer. delay holds the answer back (the server's shutdown cuts it short).
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/fhir+json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
  };

  struct Recorded {
    std::string method;
    std::string path;
    std::string body;
    httplib::Headers headers;
    // The first header of that name (case-insensitive), or empty.
    std::string Header(const std::string& name) const;
    // How many headers of that name arrived.
    size_t HeaderCount(const std::string& name) const;
    // The body as an application/x-www-form-urlencoded form: the fields in the order sent,
    // names and values decoded.
    std::vector<std::pair<std::string, std::string>> Form() const;
  };

  FakeEHR();
  ~FakeEHR();
  FakeEHR(const FakeEHR&) = delete;
  FakeEHR& operator=(const FakeEHR&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The FHIR base: URL() + "/fhir/R4" (plain), "/epic/api/FHIR/R4" or "/canvas/fhir". A POST
  // to <base>/<resource type> is a FHIR write.
  std::string FHIRBase(Vendor v = kPlain) const;
  // The vendor's token endpoint: URL() + "/epic/oauth2/token" or "/canvas/auth/token/".
  std::string TokenURL(Vendor v) const;

  // Replies for the next FHIR writes to v's base, in order. A write with no queued reply gets
  // 201, the "Location" <base>/<type>/<n>/_history/1 and the body
  // {"resourceType":<type>,"id":"<n>"}, n counting v's writes from 1; at a vendor's base only
  // when it carries "Authorization: Bearer <t>" for a token t that the vendor's endpoint gave
  // out and that was not revoked, and 401 with an OperationOutcome otherwise.
  void QueueFHIR(Reply r) { QueueFHIR(kPlain, std::move(r)); }
  void QueueFHIR(Vendor v, Reply r);

  // Replies for the next token requests to v's endpoint, in order. A request with no queued
  // reply gets 200 {"access_token":"<vendor>-token-<n>","token_type":"Bearer",
  // "expires_in":3600} when the form is right for the vendor, and 400 or 401 with an OAuth
  // error otherwise. Epic's form: grant_type "client_credentials", client_assertion_type the
  // JWT bearer type and a client_assertion whose header says RS384 and JWT and whose claims
  // name the client as "iss" and "sub" and this endpoint as "aud". Canvas Medical's:
  // grant_type "client_credentials" and the client id and secret. The access token of every
  // 200 answer (queued or not) is accepted by the vendor's FHIR base.
  void QueueToken(Vendor v, Reply r);
  // The client the default token answer expects (Canvas Medical: with its secret). Unset: any.
  void SetClient(Vendor v, std::string clientID, std::string secret = "");
  // The tokens given out so far are refused from now on (a FHIR write with one gets 401).
  void RevokeTokens(Vendor v);
  // Holds back every default answer to a FHIR write at v's base by d, so that a write stays
  // in flight for a while (a queued reply keeps its own delay).
  void SetWriteDelay(Vendor v, std::chrono::milliseconds d);

  // Every request received, in order, whatever its path (unknown paths are answered 404).
  std::vector<Recorded> Requests() const;
  // The requests to v's token endpoint / FHIR writes to v's base, in order.
  std::vector<Recorded> TokenRequests(Vendor v) const;
  std::vector<Recorded> FHIRWrites(Vendor v = kPlain) const;

 private:
  struct Endpoints {
    std::deque<Reply> fhir, token;
    int writes = 0, tokens = 0;
    std::set<std::string> issued, revoked;
    std::string client, secret;
    std::chrono::milliseconds writeDelay{0};
  };

  void HandleFHIR(Vendor v, const httplib::Request& req, httplib::Response& res);
  void HandleToken(Vendor v, const httplib::Request& req, httplib::Response& res);
  // The default token answer for a request (with mu_ held).
  Reply DefaultToken(Vendor v, const Recorded& req);
  Recorded Record(const httplib::Request& req);
  void Send(Reply r, httplib::Response& res);

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Endpoints ends_[3];
  std::vector<Recorded> requests_;
};

}  // namespace tolvex::peers
