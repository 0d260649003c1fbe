// The kiosk broker: everything the appliance's display shows, in one record.
//
// The display beside the clinician shows the devices on the appliance's Wi-Fi, whether a visit
// is being recorded, the live captions or the final doctor/patient turns of the latest visit,
// the device-button menu, the state of the spoken consent dialogue and the appliance's own
// IPv4 addresses. The broker keeps all of it in one Snapshot that the ingest, the live loop and
// the job runner change through the hook operations below, and serves it as one JSON document
// ("/status") and as an event stream of whole snapshots ("/events").
//
//   kiosk::Broker broker({.iface = cfg.WifiIface, .leasesPath = cfg.LeasesPath, .log = &log});
//   router.Handle("/status", [&](auto& req, auto& w) { broker.ServeStatus(req, w); });
//   std::thread([&] { broker.Run(root); }).detach();   // discovery, every 3 s
//   ingest.OnRecording = [&](int d) { broker.IncRecording(d); };
//
// Every operation is safe from any thread. One mutex guards the snapshot and the set of stream
// clients; no other lock is taken while it is held, except each client's queue for the instant
// of an offer. A publication encodes the snapshot once and offers that document to every
// client's queue in the same hold of the lock, and a new client's first snapshot is taken in the
// hold that subscribes it, so a client never receives an older snapshot after a newer one. An
// offer to a full queue (8 snapshots) is dropped: hooks never wait for a display.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/log.h"
#include "bubbles/bubbles.h"
#include "kiosk/discovery.h"
#include "jobs/merge.h"

namespace tolvex::kiosk {

// The device-button menu. JSON keys in order: "open", "index", "history_index",
// "settings_index", "items" (null when empty), "view" and "last_action" (left out when empty),
// "updated_ms".
struct Menu {
  bool Open = false;          // the item list is shown on the main screen
  int64_t Index = 0;          // the highlighted item
  int64_t HistoryIndex = 0;   // the highlighted row of the history view (10 rows)
  int64_t SettingsIndex = 0;  // the highlighted row of the settings view (2 rows)
  std::vector<std::string> Items;
  std::string View;        // "", "history" or "settings"
  std::string LastAction;  // what the last choice was
  int64_t UpdatedMs = 0;   // when the menu last changed
  bool operator==(const Menu&) const = default;
};

// The consent display. JSON keys in order: "ask_consent", "state", "text" (left out when
// empty), "updated_ms".
struct Consent {
  bool AskConsent = true;      // whether the device runs the spoken consent prompt
  std::string State = "idle";  // the consent dialogue's state word
  std::string Text;
  int64_t UpdatedMs = 0;
  bool operator==(const Consent&) const = default;
};

// The display's state. JSON keys in this order: "devices", "connected" (the number of
// devices), "recording", "latest_sentence", "live_speaker" (always ""), "live_bubbles", "turns",
// "menu", "consent", "latest_session", "addresses", "updated_ms"; empty lists are null except
// "addresses" ([]).
struct Snapshot {
  std::vector<Device> Devices;
  int64_t Recording = 0;  // recordings in progress, never below 0
  std::string Latest;     // the latest live or final text
  std::vector<bubbles::Bubble> LiveBubbles;
  std::vector<jobs::Turn> Turns;
  kiosk::Menu Menu;
  kiosk::Consent Consent;
  std::string Session;                 // the session the texts, bubbles or turns last came from
  std::vector<std::string> Addresses;  // the appliance's IPv4 addresses, filled when handed out
  int64_t UpdatedMs = 0;               // Unix ms of the last change that stamps it
};

void to_json(base::OrderedJson& j, const Device& d);
void to_json(base::OrderedJson& j, const Menu& m);
void to_json(base::OrderedJson& j, const Consent& c);
void to_json(base::OrderedJson& j, const Snapshot& s);
// The snapshot as one compact JSON document.
std::string Encode(const Snapshot& s);

// The menu's items, in display order.
extern const std::vector<std::string> defaultMenuItems;
// The menu as the broker starts with it: closed, at the first of the default items.
Menu newMenu();

// The host's IPv4 addresses on interfaces that are up and not loopback (IPv4-mapped IPv6
// addresses included), in byte-wise text order; empty when they cannot be listed.
std::vector<std::string> applianceAddresses();

class Broker {
 public:
  struct Options {
    std::string iface;       // the Wi-Fi interface whose stations are listed; empty: none
    std::string leasesPath;  // the DHCP leases file; empty: no names
    base::Logger* log = nullptr;
    // The wall clock as Unix milliseconds; the system clock when unset.
    std::function<int64_t()> nowMs;
    // The appliance's addresses; applianceAddresses when unset.
    std::function<std::vector<std::string>()> addresses;
    // Bound on each host program and on the direct read of the leases file.
    std::chrono::milliseconds toolTimeout{5000};
    // The keep-alive comment of "/events".
    std::chrono::milliseconds pingInterval{15000};
  };

  explicit Broker(Options options);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // ---- hooks ----

  // Live text of a recording (live loop, when there are no bubbles).
  void SetLiveLatest(const std::string& sessionID, const std::string& text);
  // Live caption bubbles of a recording (live loop).
  void SetLiveBubbles(const std::string& sessionID, const std::vector<bubbles::Bubble>& bubbles);
  // The final transcript text when there are no turns (job runner).
  void SetLatest(const std::string& sessionID, const std::string& text);
  // The final doctor/patient turns (job runner).
  void SetTurns(const std::string& sessionID, const std::vector<jobs::Turn>& turns);
  // +1 when a recording starts, -1 when it ends (ingest).
  void IncRecording(int64_t delta);
  // Whether the device should run the spoken consent prompt (ingest).
  bool AskConsent();
  // A step of the consent dialogue (ingest).
  void SetConsentState(const std::string& state, const std::string& text);
  // A device control message the ingest does not handle itself: the menu buttons.
  void HandleControl(const std::string& device, std::string_view payload);

  // ---- discovery ----

  // Refreshes the devices at once and then at every tick of a 3 s ticker, until ctx ends.
  void Run(const base::Context& ctx);
  // The same on the given ticker.
  void Run(const base::Context& ctx, Ticker& ticker);

  // ---- HTTP ----

  // "/status": the snapshot as JSON, any method and query.
  void ServeStatus(const base::HttpServerRequest& req, base::HttpResponseWriter& w);
  // "/events": the snapshot at once, then every publication, ": ping" every pingInterval.
  void ServeEvents(const base::HttpServerRequest& req, base::HttpResponseWriter& w);

  // ---- inside the package (and its tests) ----

  // One "/events" client: the snapshots offered to it and not yet written, each as its JSON
  // document (shared by every client it was offered to).
  struct Subscriber {
    using Message = std::shared_ptr<const std::string>;
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<Message> queue;  // at most kQueueSize
    // Never waits for the client: a full queue misses this snapshot.
    void Offer(const Message& m);
  };
  static constexpr size_t kQueueSize = 8;

  // A new client's queue, holding the current snapshot, taken in the same hold of the lock
  // that adds it to the set.
  std::shared_ptr<Subscriber> subscribe();
  void unsubscribe(const std::shared_ptr<Subscriber>& sub);

  // A deep copy of the snapshot with the addresses filled in.
  Snapshot snapshot();
  // Applies a menu command word; true when the menu or the consent prompt changed.
  bool applyMenuCommand(std::string_view command);
  // One discovery refresh: poll, store, publish.
  void refreshDevices();
  std::vector<Device> pollDevices();
  std::vector<station> associatedStations();
  std::map<std::string, lease> readLeases();
  // Open "/events" streams.
  size_t subscriberCount();

 private:
  // The snapshot copy under mu_ (held by the caller).
  Snapshot copyLocked();
  // Encodes the snapshot once and offers it to every queue, in one hold of mu_.
  void publish();
  // Sets the shown text (and the live bubbles) of a session and publishes; nothing when the
  // trimmed text is empty, or when live is set and liveAllowedLocked says no.
  void setLatest(const std::string& sessionID, std::string_view text,
                 const std::vector<bubbles::Bubble>& bubbles, bool live);
  // Live text or bubbles are shown: a recording is on, and no final turns of that session.
  bool liveAllowedLocked(const std::string& sessionID) const;
  int64_t now();
  base::Result<std::string> runTool(const std::string& program,
                                    const std::vector<std::string>& args);

  const Options opt_;
  TimedReader leasesReader_;  // used by the discovery thread only

  std::mutex mu_;  // guards snap_ and subs_
  Snapshot snap_;
  std::set<std::shared_ptr<Subscriber>> subs_;
};

}  // namespace tolvex::kiosk
