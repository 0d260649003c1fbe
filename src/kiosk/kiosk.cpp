/*
 * Keeps the display's shared Snapshot and sends it out as JSON. The mutators change snap_ under
 * mu_, release the lock and call publish, which encodes one copy and offers the same shared string
 * to each subscriber's bounded queue. subscribe seeds a new queue with the current snapshot under
 * the same lock that registers it. ServeStatus answers a single snapshot, while ServeEvents
 * streams queued snapshots as server-sent events with ping comments until the client leaves or the
 * request ends. Addresses are not stored but looked up on every copy.
 */
#include "kiosk/kiosk.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>

#include "base/utf8.h"

namespace tolvex::kiosk {

namespace {

// Wall-clock milliseconds since the Unix epoch, used when no nowMs is given.
int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

template <typename T>
base::OrderedJson ListOrNull(const std::vector<T>& v) {
  // An empty list encodes as null, not []: a snapshot with no devices gives "devices":null. Each
  // element goes through its own to_json.
  if (v.empty()) return nullptr;
  base::OrderedJson a = base::OrderedJson::array();
  for (const auto& x : v) a.push_back(x);
  return a;
}

}  // namespace

// ---- JSON ----

void to_json(base::OrderedJson& j, const Device& d) {
  j = base::OrderedJson::object();
  j["name"] = d.Name;
  j["ip"] = d.IP;
  j["mac"] = d.MAC;
  j["signal"] = d.Signal;
}

void to_json(base::OrderedJson& j, const Menu& m) {
  j = base::OrderedJson::object();
  j["open"] = m.Open;
  j["index"] = m.Index;
  j["history_index"] = m.HistoryIndex;
  j["settings_index"] = m.SettingsIndex;
  j["items"] = ListOrNull(m.Items);
  // view and last_action are left out when empty, while an empty items list is still sent as null.
  if (!m.View.empty()) j["view"] = m.View;
  if (!m.LastAction.empty()) j["last_action"] = m.LastAction;
  j["updated_ms"] = m.UpdatedMs;
}

void to_json(base::OrderedJson& j, const Consent& c) {
  j = base::OrderedJson::object();
  j["ask_consent"] = c.AskConsent;
  j["state"] = c.State;
  if (!c.Text.empty()) j["text"] = c.Text;
  j["updated_ms"] = c.UpdatedMs;
}

void to_json(base::OrderedJson& j, const Snapshot& s) {
  j = base::OrderedJson::object();
  j["devices"] = ListOrNull(s.Devices);
  // Derived from the device list, so it matches its length and is 0 when devices is null.
  j["connected"] = int64_t(s.Devices.size());
  j["recording"] = s.Recording;
  j["latest_sentence"] = s.Latest;
  // Always the empty string here.
  j["live_speaker"] = "";
  j["live_bubbles"] = ListOrNull(s.LiveBubbles);
  j["turns"] = ListOrNull(s.Turns);
  j["menu"] = s.Menu;
  j["consent"] = s.Consent;
  j["latest_session"] = s.Session;
  j["addresses"] = s.Addresses;  // [] when empty, never null
  j["updated_ms"] = s.UpdatedMs;
}

std::string Encode(const Snapshot& s) { return base::Dump(base::OrderedJson(s)); }

// ---- addresses ----

std::vector<std::string> applianceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Skips interfaces that are down or loopback, as well as entries without an address.
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_addr == nullptr) continue;
    // INET_ADDRSTRLEN fits dotted IPv4 text, the only form produced here, even from IPv6 entries.
    char text[INET_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      // Keeps only IPv4-mapped IPv6 addresses (::ffff:a.b.c.d), printing their last four bytes in
      // dotted form; other IPv6 addresses are skipped.
      if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) continue;
      inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  freeifaddrs(list);
  // Sorted so the list does not change with interface order; duplicates are kept.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- broker ----

void Broker::Subscriber::Offer(const Message& m) {
  {
    std::lock_guard lock(mu);
    // A full queue drops the new message rather than waiting, so a slow client misses updates but
    // never holds up publish, which runs under the broker's lock.
    if (queue.size() >= kQueueSize) return;
    queue.push_back(m);
  }
  // Notifies after mu is released, so the woken reader does not block on it at once.
  cv.notify_one();
}

Broker::Broker(Options options)
    : opt_(std::move(options)),
      leasesReader_([](const std::string& path) { return readRegularFile(path, kMaxLeasesBytes); },
                    opt_.toolTimeout) {
  snap_.Menu = newMenu();
}

Broker::~Broker() = default;

// nowMs, when set, replaces the wall clock for every stamp.
int64_t Broker::now() { return opt_.nowMs ? opt_.nowMs() : WallMs(); }

Snapshot Broker::copyLocked() {
  Snapshot s = snap_;  // every list is a value: the copy shares nothing with the broker
  // Computed on each copy with mu_ held. Without an addresses hook, every snapshot and publish
  // queries the interfaces again.
  s.Addresses = opt_.addresses ? opt_.addresses() : applianceAddresses();
  return s;
}

Snapshot Broker::snapshot() {
  std::lock_guard lock(mu_);
  return copyLocked();
}

void Broker::publish() {
  std::lock_guard lock(mu_);
  if (subs_.empty()) return;
  // Encoded once per publish and shared by pointer among all subscribers; with no subscribers
  // nothing is encoded.
  auto doc = std::make_shared<const std::string>(Encode(copyLocked()));
  for (const auto& sub : subs_) sub->Offer(doc);
}

std::shared_ptr<Broker::Subscriber> Broker::subscribe() {
  auto sub = std::make_shared<Subscriber>();
  std::lock_guard lock(mu_);
  // The first snapshot, from the hold that subscribes.
  sub->queue.push_back(std::make_shared<const std::string>(Encode(copyLocked())));
  // Seed and registration share one hold of mu_, so no publish can fall between them and be missed
  // or sent twice.
  subs_.insert(sub);
  return sub;
}

void Broker::unsubscribe(const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard lock(mu_);
  subs_.erase(sub);
}

size_t Broker::subscriberCount() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

// Clocks are read under the lock, so the stamps follow the order in which changes are made.

bool Broker::liveAllowedLocked(const std::string& sessionID) const {
  // Live text is refused when nothing records, and when its session already has final turns: with
  // Session "s1" and turns set, live text for "s1" is dropped but text for "s2" is accepted.
  if (snap_.Recording == 0) return false;
  return !(snap_.Session == sessionID && !snap_.Turns.empty());
}

void Broker::setLatest(const std::string& sessionID, std::string_view text,
                       const std::vector<bubbles::Bubble>& bubbles, bool live) {
  // Blank or whitespace-only text changes nothing and publishes nothing.
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return;
  {
    std::lock_guard lock(mu_);
    // Only live updates are checked; SetLatest always stores its text.
    if (live && !liveAllowedLocked(sessionID)) return;
    snap_.Latest = std::string(t);
    snap_.LiveBubbles = bubbles;
    snap_.Session = sessionID;
    snap_.UpdatedMs = now();
  }
  publish();
}

void Broker::SetLiveLatest(const std::string& sessionID, const std::string& text) {
  setLatest(sessionID, text, {}, true);
}

void Broker::SetLiveBubbles(const std::string& sessionID,
                            const std::vector<bubbles::Bubble>& bubbles) {
  // The latest sentence is derived from the bubbles, so bubbles whose text is blank are dropped
  // entirely.
  setLatest(sessionID, bubbles::Text(bubbles), bubbles, true);
}

void Broker::SetLatest(const std::string& sessionID, const std::string& text) {
  setLatest(sessionID, text, {}, false);
}

void Broker::SetTurns(const std::string& sessionID, const std::vector<jobs::Turn>& turns) {
  {
    std::lock_guard lock(mu_);
    snap_.Turns = turns;
    snap_.Session = sessionID;
    // Final turns replace the running text and live bubbles, which are cleared.
    snap_.Latest.clear();
    snap_.LiveBubbles.clear();
    snap_.UpdatedMs = now();
  }
  publish();
}

void Broker::IncRecording(int64_t delta) {
  {
    std::lock_guard lock(mu_);
    int64_t old = snap_.Recording;
    // Clamped at zero: a count of 1 with delta -3 becomes 0, not -2.
    snap_.Recording = std::max<int64_t>(old + delta, 0);
    // Resets only on the step up from zero; a recording that starts while another runs keeps the
    // current turns.
    if (delta > 0 && old == 0) {
      // The first recording starts: the display begins a new visit.
      snap_.Turns.clear();
      snap_.Latest.clear();
      snap_.LiveBubbles.clear();
      snap_.Consent.State = "idle";
      snap_.Consent.Text.clear();
      snap_.Consent.UpdatedMs = now();
    }
  }
  publish();
}

bool Broker::AskConsent() {
  std::lock_guard lock(mu_);
  return snap_.Consent.AskConsent;
}

void Broker::SetConsentState(const std::string& state, const std::string& text) {
  std::string_view s = base::TrimSpace(state);
  // A blank state means "idle"; the text is stored untrimmed.
  if (s.empty()) s = "idle";
  {
    std::lock_guard lock(mu_);
    // An unchanged state and text publish nothing and leave both stamps alone.
    if (snap_.Consent.State == s && snap_.Consent.Text == text) return;
    snap_.Consent.State = std::string(s);
    snap_.Consent.Text = text;
    int64_t t = now();
    snap_.Consent.UpdatedMs = t;
    snap_.UpdatedMs = t;
  }
  publish();
}

// ---- HTTP ----

void Broker::ServeStatus(const base::HttpServerRequest&, base::HttpResponseWriter& w) {
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  w.WriteHeader(200);
  w.Write(Encode(snapshot()) + "\n");
}

void Broker::ServeEvents(const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  w.SetHeader("Cache-Control", "no-cache");
  w.SetHeader("Connection", "keep-alive");
  w.SetHeader("Access-Control-Allow-Origin", "*");
  if (!w.StartStream()) return;  // beyond the server's limit on streams: answered 503
  auto sub = subscribe();        // holds the current snapshot already
  using Clock = std::chrono::steady_clock;
  Clock::time_point nextPing = Clock::now() + opt_.pingInterval;
  for (;;) {
    std::string out;
    {
      std::unique_lock lock(sub->mu);
      // Wakes when a message is queued, when the next ping is due, or when the request context
      // ends.
      req.ctx.WaitFor(sub->cv, lock, nextPing - Clock::now(), [&] { return !sub->queue.empty(); });
      if (req.ctx.Cancelled()) break;
      // A due ping goes first: a backlog of snapshots never holds the keep-alive back.
      if (Clock::time_point t = Clock::now(); t >= nextPing) {
        nextPing += opt_.pingInterval;
        // With a 15 s interval, a ping due at 15 s but sent at 40 s would move next to 30 s, still
        // past, so it jumps to 55 s instead.
        if (nextPing <= t) nextPing = t + opt_.pingInterval;  // missed beats are not made up
        out = ": ping\n\n";
      } else if (!sub->queue.empty()) {
        Subscriber::Message doc = std::move(sub->queue.front());
        sub->queue.pop_front();
        // Releases the subscriber lock before building and writing the event, so Offer from
        // publish is not held up by a slow client.
        lock.unlock();
        out = "data: " + *doc + "\n\n";
      } else {
        // A wake-up with neither a due ping nor a message goes back to waiting.
        continue;
      }
    }
    // A write that fails (the client left, or it made no progress for the server's stall
    // limit) ends the stream: nothing more can reach this client.
    if (!w.Write(out) || !w.Flush()) break;
  }
  // Runs on every way out of the loop, so publish stops offering to this queue.
  unsubscribe(sub);
}

}  // namespace tolvex::kiosk
