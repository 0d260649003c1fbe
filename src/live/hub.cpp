#include "live/hub.h"

namespace tolvex::live {

std::string sessionIDFromPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/sessions/";
  constexpr std::string_view kLive = "/live";
  if (path.starts_with(kPrefix)) path.remove_prefix(kPrefix.size());
  if (path.ends_with(kLive)) path.remove_suffix(kLive.size());
  if (path.find('/') != std::string_view::npos) return "";
  return std::string(path);
}

Hub::Hub(const Clock& clock) : clock_(clock) {}

std::shared_ptr<Hub::Queue> Hub::subscribe(const std::string& sessionID) {
  auto queue = std::make_shared<Queue>();
  std::lock_guard lock(mu);
  subs[sessionID].insert(queue);
  return queue;
}

void Hub::unsubscribe(const std::string& sessionID, const std::shared_ptr<Queue>& queue) {
  std::lock_guard lock(mu);
  auto it = subs.find(sessionID);
  if (it == subs.end()) return;
  it->second.erase(queue);
  if (it->second.empty()) subs.erase(it);
}

void Hub::Publish(const std::string& sessionID, std::string message) {
  auto shared = std::make_shared<const std::string>(std::move(message));
  std::lock_guard lock(mu);
  auto it = subs.find(sessionID);
  if (it == subs.end()) return;
  for (const auto& queue : it->second) {
    std::lock_guard qlock(queue->mu);
    if (queue->items.size() >= kQueueSize) continue;  // this client misses this one
    queue->items.push_back(shared);
    queue->cv.notify_all();
  }
}

size_t Hub::Subscribers(const std::string& sessionID) const {
  std::lock_guard lock(mu);
  auto it = subs.find(sessionID);
  return it == subs.end() ? 0 : it->second.size();
}

void Hub::ServeHTTP(const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
  std::string id = sessionIDFromPath(req.path);
  if (id.empty()) {
    base::HttpNotFound(w);
    return;
  }
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  // From here the stream holds no place among the server's handlers, however long it waits
  // for its first event; beyond the server's limit on streams it is answered 503.
  if (!w.StartStream()) return;

  // The pings keep to a schedule counted from the connect, taken before the subscription
  // that shows this stream to the publishers.
  Clock::Time nextPing = clock_.Now() + kPingEvery;
  std::shared_ptr<Queue> queue = subscribe(id);
  for (;;) {
    std::unique_lock lock(queue->mu);
    clock_.WaitUntil(req.ctx, queue->cv, lock, nextPing, [&] { return !queue->items.empty(); });
    if (req.ctx.Cancelled()) break;
    std::string out;
    if (!queue->items.empty()) {
      out = "data: " + *queue->items.front() + "\n\n";
      queue->items.pop_front();
    } else {
      Clock::Time now = clock_.Now();
      if (now < nextPing) continue;
      out = ": ping\n\n";
      // Pings keep to the schedule counted from the connect, also after a long write.
      nextPing = nextTick(nextPing, kPingEvery, now);
    }
    lock.unlock();
    // A failed write stops req.ctx (the client is gone); the loop then ends.
    w.Write(out);
    w.Flush();
  }
  unsubscribe(id, queue);
}

}  // namespace tolvex::live
