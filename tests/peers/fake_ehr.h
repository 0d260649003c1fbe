// A stand-in EHR vendor for tests: an HTTP server on 127.0.0.1 (free port) that records every
// request and answers each endpoint from a queue of replies the test sets, or with a default
// answer when the queue is empty.
//
//   peers::FakeEHR ehr;
//   ehr.QueueFHIR({.status = 503, .body = "busy"});
//   ... postFHIR(ctx, ehr.FHIRBase(), "DocumentReference", ...) ...
//   ehr.Requests()[0].Header("Authorization")
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::peers {

class FakeEHR {
 public:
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
  };

  FakeEHR();
  ~FakeEHR();
  FakeEHR(const FakeEHR&) = delete;
  FakeEHR& operator=(const FakeEHR&) = delete;

  // "http://127.0.0.1:<port>"
  std::string URL() const;
  // The FHIR base, URL() + "/fhir/R4". A POST to <base>/<resource type> is a FHIR write.
  std::string FHIRBase() const;

  // Replies for the next FHIR writes, in order. A write with no queued reply gets 201, the
  // "Location" <base>/<type>/<n>/_history/1 and the body {"resourceType":<type>,"id":"<n>"},
  // n counting writes from 1.
  void QueueFHIR(Reply r);

  // The OAuth token endpoints of the vendors go here (a queue and a default answer each, as
  // for FHIR writes), with the exporters that use them.

  // Every request received, in order, whatever its path (unknown paths are answered 404).
  std::vector<Recorded> Requests() const;

 private:
  void HandleFHIR(const httplib::Request& req, httplib::Response& res);
  void Record(const httplib::Request& req);
  void Send(Reply r, httplib::Response& res);

  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::deque<Reply> fhir_replies_;
  int fhir_writes_ = 0;
  std::vector<Recorded> requests_;
};

}  // namespace tolvex::peers
