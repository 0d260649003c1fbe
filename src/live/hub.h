// The live event hub: fans each session's live events out to the HTTP clients following that
// session's live transcript as a server-sent-event stream ("/sessions/<id>" or
// "/sessions/<id>/live").
//
// Every client has a queue of 8 undelivered events; publishing never waits, and an event for a
// full queue is dropped for that client only (each event carries the whole current state, so
// the next one makes good what was missed). A stream writes nothing at connect: the head goes
// out with its first event or its first ": ping", sent every 15 s counted from the connect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "live/clock.h"

namespace tolvex::live {

// The session id of a stream path: "/sessions/abc" and "/sessions/abc/live" give "abc";
// "/sessions/", "/sessions/abc/", "/sessions//live" and longer paths give "".
std::string sessionIDFromPath(std::string_view path);

class Hub {
 public:
  static constexpr size_t kQueueSize = 8;
  static constexpr std::chrono::seconds kPingEvery{15};

  // clock paces the streams' pings; it must outlive the hub.
  explicit Hub(const Clock& clock = SystemClock());
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Offers message (one JSON document) to every client of the session without waiting.
  void Publish(const std::string& sessionID, std::string message);

  // The stream handler for every path under "/sessions/"; returns when the client goes away or
  // the server closes.
  void ServeHTTP(const base::HttpServerRequest& req, base::HttpResponseWriter& w);

  // The number of clients following the session now.
  size_t Subscribers(const std::string& sessionID) const;

 private:
  friend class HubTestPeer;
  using Message = std::shared_ptr<const std::string>;
  struct Queue {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Message> items;  // at most kQueueSize
  };

  std::shared_ptr<Queue> subscribe(const std::string& sessionID);
  void unsubscribe(const std::string& sessionID, const std::shared_ptr<Queue>& queue);

  const Clock& clock_;
  mutable std::mutex mu;  // guards subs
  std::map<std::string, std::set<std::shared_ptr<Queue>>, std::less<>> subs;
};

}  // namespace tolvex::live
