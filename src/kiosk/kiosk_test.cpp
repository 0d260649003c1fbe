/*
 * Exercises the kiosk broker in five groups: exact snapshot JSON, hook stamping and publication,
 * menu button sequences, control message checks, and the "/status" and "/events" endpoints behind
 * a real HTTP server on loopback. The Fixture gives a broker a clock and an address list that the
 * test sets directly. It counts publications by watching the length of one subscriber's queue,
 * which nothing drains. The HTTP tests instead read whole server-sent events from raw sockets,
 * with EventClient splitting the response head from the events. Publications and pings are checked
 * in arrival order, including under stalled clients and concurrent publishers.
 */
#include "kiosk/kiosk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/http_server.h"
#include "base/json.h"
#include "base/testing.h"

namespace tolvex::kiosk {
namespace {

using namespace std::chrono_literals;

// A broker whose clock the test moves and whose publications it counts.
struct Fixture {
  // What nowMs returns; the table tests bump it before each step, so a stamp of n means the nth
  // step made it.
  int64_t clock = 0;
  // Returned by the addresses option, which the broker consults when it builds a snapshot, so a
  // test may change it between reads.
  std::vector<std::string> addresses;
  std::vector<std::string> logLines;
  // Collects each formatted log line so tests can look for the WARN a bad control message
  // produces.
  base::Logger log{[this](std::string_view line) { logLines.emplace_back(line); }};
  // Declared after clock, addresses and log so the lambdas and &log refer to members that are
  // already built; iface and leasesPath stay empty.
  Broker b{
      {.log = &log, .nowMs = [this] { return clock; }, .addresses = [this] { return addresses; }}};
  // Subscribed right after construction, so the queue already holds the current snapshot; hence
  // seen starts at 1.
  std::shared_ptr<Broker::Subscriber> sub = b.subscribe();
  size_t seen = 1;  // the subscription's first snapshot

  // Publications since the last call.
  size_t Published() {
    // Publications are the queue's growth since the last call. Once the queue reaches kQueueSize
    // (8) it is cleared, so later offers are not dropped for a full queue. For example, with seen
    // at 7, one publication gives n = 1 and size 8, then the queue is cleared and seen resets to
    // 0.
    size_t n = sub->queue.size() - seen;
    seen = sub->queue.size();
    if (seen >= Broker::kQueueSize) {
      sub->queue.clear();
      seen = 0;
    }
    return n;
  }
  // Parsed as ordered JSON, so comparisons of dumped sub-objects see the encoder's key order.
  base::OrderedJson Json() { return base::OrderedJson::parse(Encode(b.snapshot())); }
};

// The second bubble's text has spaces around it; the "live bubbles render the text" case expects
// "How are you feeling today?\nA bit tired.", which shows each bubble trimmed and joined by a
// newline.
const std::vector<bubbles::Bubble> kBubbles = {
    {"live-1", "doctor", "How are you feeling today?", 0, 1800, "sealed"},
    {"live-2", "doctor", " A bit tired. ", 2100, 3000, "open"},
};
const std::vector<jobs::Turn> kTurns = {{"doctor", "How are you?"},
                                        {"patient", "Tired <but> fine & well."}};

// Pins the encoding byte for byte. It checks the key order, null for empty lists but [] for
// addresses, "connected" derived from the device count, and "text", "view" and "last_action" left
// out when empty.
TEST(Snapshot, EmptyAndFullDocuments) {
  Snapshot s;
  s.Menu = newMenu();
  EXPECT_EQ(Encode(s),
            R"({"devices":null,"connected":0,"recording":0,"latest_sentence":"",)"
            R"("live_speaker":"","live_bubbles":null,"turns":null,"menu":{"open":false,)"
            R"("index":0,"history_index":0,"settings_index":0,"items":["New Visit",)"
            R"("CPT Codes","EHR Export","Transcript","Sleep","Devices","History","Settings"],)"
            R"("updated_ms":0},"consent":{"ask_consent":true,"state":"idle","updated_ms":0},)"
            R"("latest_session":"","addresses":[],"updated_ms":0})");

  s.Devices = {{"vintrel-a", "10.42.0.17", "3c:71:bf:0a:12:34", -47}};
  s.Recording = 2;
  s.Latest = "x";
  s.LiveBubbles = {kBubbles[0]};
  s.Turns = kTurns;
  // Items left empty here encode as "items":null even while View and LastAction are present.
  s.Menu = {.Open = false,
            .Index = 6,
            .Items = {},
            .View = "history",
            .LastAction = "History",
            .UpdatedMs = 5};
  s.Consent = {.AskConsent = false, .State = "granted", .Text = "I consent", .UpdatedMs = 4};
  s.Session = "s1";
  s.Addresses = {"10.0.0.5", "192.168.4.10"};
  s.UpdatedMs = 6;
  EXPECT_EQ(Encode(s),
            R"({"devices":[{"name":"vintrel-a","ip":"10.42.0.17","mac":"3c:71:bf:0a:12:34",)"
            R"("signal":-47}],"connected":1,"recording":2,"latest_sentence":"x",)"
            R"("live_speaker":"","live_bubbles":[{"id":"live-1","speaker":"doctor",)"
            R"("text":"How are you feeling today?","start_ms":0,"end_ms":1800,)"
            R"("state":"sealed"}],"turns":[{"speaker":"doctor","text":"How are you?"},)"
            R"({"speaker":"patient","text":"Tired \u003cbut\u003e fine \u0026 well."}],)"
            R"("menu":{"open":false,"index":6,"history_index":0,"settings_index":0,)"
            R"("items":null,"view":"history","last_action":"History","updated_ms":5},)"
            R"("consent":{"ask_consent":false,"state":"granted","text":"I consent",)"
            R"("updated_ms":4},"latest_session":"s1","addresses":["10.0.0.5",)"
            R"("192.168.4.10"],"updated_ms":6})");
}

TEST(Broker, HooksStampAndPublish) {
  using Op = std::function<void(Broker&)>;
  // Each helper returns an operation that captures its arguments by value, so the case table can
  // hold operations built before any broker exists.
  auto live = [](std::string id, std::string text) {
    return [=](Broker& b) { b.SetLiveLatest(id, text); };
  };
  auto liveBubbles = [](std::string id, std::vector<bubbles::Bubble> bs) {
    return [=](Broker& b) { b.SetLiveBubbles(id, bs); };
  };
  auto final = [](std::string id, std::string text) {
    return [=](Broker& b) { b.SetLatest(id, text); };
  };
  auto turns = [](std::string id, std::vector<jobs::Turn> ts) {
    return [=](Broker& b) { b.SetTurns(id, ts); };
  };
  auto rec = [](int64_t d) { return [=](Broker& b) { b.IncRecording(d); }; };
  auto consent = [](std::string state, std::string text) {
    return [=](Broker& b) { b.SetConsentState(state, text); };
  };
  // The expected JSON of kBubbles and kTurns comes from the same to_json the broker uses, so the
  // case strings need not spell them out.
  const std::string bubblesJson = base::Dump(base::OrderedJson(kBubbles));
  const std::string turnsJson = base::Dump(base::OrderedJson(kTurns));

  // In the table, the "first start" case is notable. The final text stamps the snapshot with 1,
  // the consent stamps it with 2, and rec(1) at clock 3 resets the consent display with its own
  // stamp of 3. The snapshot's updated_ms stays 2.
  struct Case {
    const char* name;
    std::vector<Op> ops;    // the clock reads 1, 2, ... during them
    std::string want;       // the keys to compare
    std::string published;  // per op: 1 when it published
  } cases[] = {
      {"blank texts change nothing",
       {final("s1", " \n\t"), rec(1), live("s1", "  "), liveBubbles("s1", {{.Text = " "}})},
       R"({"latest_sentence":"","latest_session":"","recording":1,"updated_ms":0})",
       "0100"},
      {"final text, trimmed, without a recording",
       {final("s1", "  The final text.\n")},
       R"({"latest_sentence":"The final text.","latest_session":"s1","updated_ms":1})",
       "1"},
      {"live text needs a recording",
       {live("s1", "hello")},
       R"({"latest_sentence":"","latest_session":"","updated_ms":0})",
       "0"},
      {"live text during a recording",
       {rec(1), live("s1", " hello ")},
       R"({"latest_sentence":"hello","latest_session":"s1","recording":1,"updated_ms":2})",
       "11"},
      {"live bubbles render the text",
       {rec(1), liveBubbles("s1", kBubbles)},
       R"({"latest_sentence":"How are you feeling today?\nA bit tired.","live_bubbles":)" +
           bubblesJson + R"(,"latest_session":"s1","updated_ms":2})",
       "11"},
      {"live text clears the bubbles",
       {rec(1), liveBubbles("s1", kBubbles), live("s1", "next")},
       R"({"latest_sentence":"next","live_bubbles":null,"updated_ms":3})",
       "111"},
      {"turns clear text and bubbles",
       {rec(1), liveBubbles("s1", kBubbles), turns("s1", kTurns)},
       R"({"latest_sentence":"","live_bubbles":null,"turns":)" + turnsJson +
           R"(,"latest_session":"s1","updated_ms":3})",
       "111"},
      {"after turns of S, live text of S is ignored, of T shown beside the turns",
       {rec(1), turns("s1", kTurns), live("s1", "late"), liveBubbles("s1", kBubbles),
        live("s2", "other visit")},
       R"({"latest_sentence":"other visit","turns":)" + turnsJson +
           R"(,"latest_session":"s2","updated_ms":5})",
       "11001"},
      {"final text keeps earlier turns",
       {turns("s1", kTurns), final("s2", "plain")},
       R"({"latest_sentence":"plain","turns":)" + turnsJson +
           R"(,"latest_session":"s2","updated_ms":2})",
       "11"},
      {"an empty list of turns is taken",
       {final("s1", "text"), turns("s2", {})},
       R"({"latest_sentence":"","turns":null,"latest_session":"s2","updated_ms":2})",
       "11"},
      {"-1 at 0 stays 0 and publishes", {rec(-1)}, R"({"recording":0,"updated_ms":0})", "1"},
      {"the first start clears the visit and the consent display, without a stamp",
       {final("s1", "old"), consent("granted", "I consent"), rec(1)},
       R"({"recording":1,"latest_sentence":"","turns":null,"latest_session":"s1",)"
       R"("consent":{"ask_consent":true,"state":"idle","updated_ms":3},"updated_ms":2})",
       "111"},
      {"a second start clears nothing",
       {rec(1), live("s1", "talking"), consent("asking", ""), rec(1)},
       R"({"recording":2,"latest_sentence":"talking",)"
       R"("consent":{"ask_consent":true,"state":"asking","updated_ms":3},"updated_ms":3})",
       "1111"},
      {"a blank state is idle; the same state twice publishes once",
       {consent("asking", ""), consent("asking", ""), consent(" \t", ""), consent("", "")},
       R"({"consent":{"ask_consent":true,"state":"idle","updated_ms":3},"updated_ms":3})",
       "1010"},
      {"the state is trimmed, its text is not",
       {consent(" granted ", " I consent ")},
       R"({"consent":{"ask_consent":true,"state":"granted","text":" I consent ",)"
       R"("updated_ms":1},"updated_ms":1})",
       "1"},
  };
  // Each case runs on a fresh Fixture, so no state carries between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string published;
    for (const auto& op : c.ops) {
      // Incremented before the operation, so the first operation reads 1.
      f.clock++;
      op(f.b);
      // Only exactly one publication counts as '1'; an operation that published twice would also
      // read '0'.
      published += f.Published() == 1 ? '1' : '0';
    }
    EXPECT_EQ(published, c.published);
    base::OrderedJson got = f.Json();
    base::OrderedJson want = base::OrderedJson::parse(c.want);
    // Only the keys listed in want are compared, so each case states just what it is about.
    for (const auto& [key, value] : want.items()) {
      EXPECT_EQ(got[key], value) << key;
    }
  }
}

TEST(Broker, SnapshotsAreCopiesWithFreshAddresses) {
  Fixture f;
  f.addresses = {"10.0.0.5", "192.168.4.10", "192.168.4.9"};
  f.b.IncRecording(1);
  f.b.SetLiveBubbles("s1", kBubbles);
  Snapshot s = f.b.snapshot();
  EXPECT_EQ(s.Addresses, f.addresses);
  // The change to the returned copy must not reach the broker: the next snapshot still carries
  // kBubbles unchanged.
  s.LiveBubbles[0].Text = "changed by a reader";
  EXPECT_EQ(f.b.snapshot().LiveBubbles, kBubbles);
  // Emptying the fixture's list shows the addresses are asked for again on each snapshot, and an
  // empty list still encodes as [].
  f.addresses.clear();
  EXPECT_TRUE(f.b.snapshot().Addresses.empty());
  EXPECT_EQ(base::OrderedJson::parse(Encode(f.b.snapshot()))["addresses"],
            base::OrderedJson::array());
}

TEST(ApplianceAddresses, IPv4OnlyWithoutLoopbackInTextOrder) {
  auto addrs = applianceAddresses();
  EXPECT_TRUE(std::is_sorted(addrs.begin(), addrs.end()));
  for (const auto& a : addrs) {
    in_addr v4;
    EXPECT_EQ(inet_pton(AF_INET, a.c_str(), &v4), 1) << a;
    EXPECT_FALSE(a.starts_with("127.")) << a;
  }
}

// ---- the menu ----

TEST(Menu, ButtonSequences) {
  // The default items, by index, are New Visit 0, CPT Codes 1, EHR Export 2, Transcript 3, Sleep
  // 4, Devices 5, History 6 and Settings 7. So two prevs from 0 reach History (0 → 7 → 6), and one
  // prev reaches Settings. History wraps over 10 rows (prev from 0 gives 9) and settings over 2.
  struct Case {
    const char* name;
    std::vector<std::string> commands;  // the clock reads 1, 2, ... during them
    std::string published;              // per command: 1 when it published
    std::string menu;                   // the menu's JSON without "items" and "updated_ms"
    std::string consent = R"({"ask_consent":true,"state":"idle"})";  // without "updated_ms"
  } cases[] = {
      {"main screen: only the toggle acts",
       {"menu_next", "menu_prev", "menu_select", "menu_toggle"},
       "0001",
       R"({"open":true,"index":0,"history_index":0,"settings_index":0})"},
      {"spaces around a word count; case and hyphens do not",
       {"MENU_TOGGLE", "menu-toggle", "Menu_Toggle", "menu_toggles", "", " menu_toggle\t\n"},
       "000001",
       R"({"open":true,"index":0,"history_index":0,"settings_index":0})"},
      {"moving wraps both ways",
       {"menu_toggle", "menu_prev", "menu_prev", "menu_next"},
       "1111",
       R"({"open":true,"index":7,"history_index":0,"settings_index":0})"},
      {"toggle closes and reopens at the same item",
       {"menu_toggle", "menu_next", "menu_next", "menu_toggle", "menu_toggle"},
       "11111",
       R"({"open":true,"index":2,"history_index":0,"settings_index":0})"},
      {"New Visit is recorded and the menu stays open",
       {"menu_toggle", "menu_select"},
       "11",
       R"({"open":true,"index":0,"history_index":0,"settings_index":0,)"
       R"("last_action":"New Visit"})"},
      {"a movement clears the last action",
       {"menu_toggle", "menu_select", "menu_next"},
       "111",
       R"({"open":true,"index":1,"history_index":0,"settings_index":0})"},
      {"History opens its view",
       {"menu_toggle", "menu_prev", "menu_prev", "menu_select"},
       "1111",
       R"({"open":false,"index":6,"history_index":0,"settings_index":0,"view":"history",)"
       R"("last_action":"History"})"},
      {"history rows wrap; select stamps again",
       {"menu_toggle", "menu_prev", "menu_prev", "menu_select", "menu_prev", "menu_select",
        "menu_select"},
       "1111111",
       R"({"open":false,"index":6,"history_index":9,"settings_index":0,"view":"history",)"
       R"("last_action":"History"})"},
      {"toggle leaves history for the closed main screen",
       {"menu_toggle", "menu_prev", "menu_prev", "menu_select", "menu_next", "menu_toggle"},
       "111111",
       R"({"open":false,"index":6,"history_index":1,"settings_index":0})"},
      {"history row kept when left, reset when entered again",
       {"menu_toggle", "menu_prev", "menu_prev", "menu_select", "menu_next", "menu_toggle",
        "menu_toggle", "menu_select"},
       "11111111",
       R"({"open":false,"index":6,"history_index":0,"settings_index":0,"view":"history",)"
       R"("last_action":"History"})"},
      {"settings row 0 only records the choice",
       {"menu_toggle", "menu_prev", "menu_select", "menu_select"},
       "1111",
       R"({"open":false,"index":7,"history_index":0,"settings_index":0,"view":"settings",)"
       R"("last_action":"settings_select"})"},
      {"settings row 1 switches the consent prompt off",
       {"menu_toggle", "menu_prev", "menu_select", "menu_next", "menu_select"},
       "11111",
       R"({"open":false,"index":7,"history_index":0,"settings_index":1,"view":"settings",)"
       R"("last_action":"settings_select"})",
       R"({"ask_consent":false,"state":"idle"})"},
      {"toggle leaves settings for the closed main screen; the switch stays",
       {"menu_toggle", "menu_prev", "menu_select", "menu_next", "menu_select", "menu_toggle"},
       "111111",
       R"({"open":false,"index":7,"history_index":0,"settings_index":1})",
       R"({"ask_consent":false,"state":"idle"})"},
      {"and on again; prev is next with two rows",
       {"menu_toggle", "menu_prev", "menu_select", "menu_prev", "menu_select", "menu_select"},
       "111111",
       R"({"open":false,"index":7,"history_index":0,"settings_index":1,"view":"settings",)"
       R"("last_action":"settings_select"})"},
  };
  // Every command goes through HandleControl as a JSON object {"type": command}, from a device
  // named by address and port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::string published;
    int64_t lastStamp = 0;
    for (const auto& cmd : c.commands) {
      f.clock++;
      f.b.HandleControl("10.42.0.17:50000", base::Dump(base::Json{{"type", cmd}}));
      bool pub = f.Published() == 1;
      published += pub ? '1' : '0';
      // The stamp of the last command that published; the menu and the snapshot must both carry
      // it, so a command that changes nothing stamps nothing.
      if (pub) lastStamp = f.clock;
    }
    EXPECT_EQ(published, c.published);
    base::OrderedJson got = f.Json();
    base::OrderedJson menu = got["menu"];
    // The broker's menu always lists the default items, whatever view or index it is in.
    EXPECT_EQ(menu["items"], base::OrderedJson(defaultMenuItems));
    EXPECT_EQ(menu["updated_ms"], lastStamp);
    EXPECT_EQ(got["updated_ms"], lastStamp);
    // With items and updated_ms removed, the dump compares the rest in the encoder's key order,
    // and shows "view" and "last_action" missing when empty.
    menu.erase("items");
    menu.erase("updated_ms");
    EXPECT_EQ(base::Dump(menu), c.menu);
    base::OrderedJson consent = got["consent"];
    consent.erase("updated_ms");
    EXPECT_EQ(base::Dump(consent), c.consent);
  }
}

TEST(Menu, ConsentSwitchResetsTheDialogueOnlyWhenTurnedOff) {
  Fixture f;
  // These commands open the menu, move to Settings (7), enter its view and highlight row 1, the
  // consent switch. The clock stays 0 while they run.
  for (auto cmd : {"menu_toggle", "menu_prev", "menu_select", "menu_next"}) {
    f.b.applyMenuCommand(cmd);
  }
  f.clock = 10;
  f.b.SetConsentState("listening", "partial answer");
  f.clock = 11;
  // Turning the prompt off at 11 resets the display to idle, clears the partial text and stamps it
  // 11.
  ASSERT_TRUE(f.b.applyMenuCommand("menu_select"));  // off: the display goes back to idle
  EXPECT_FALSE(f.b.AskConsent());
  Snapshot s = f.b.snapshot();
  EXPECT_EQ(s.Consent, (Consent{false, "idle", "", 11}));
  f.clock = 12;
  f.b.SetConsentState("checking", "");
  f.clock = 13;
  // Turning it back on at 13 stamps 13 but keeps the "checking" state set at 12.
  ASSERT_TRUE(f.b.applyMenuCommand("menu_select"));  // on: the dialogue's state stays
  EXPECT_TRUE(f.b.AskConsent());
  EXPECT_EQ(f.b.snapshot().Consent, (Consent{true, "checking", "", 13}));
}

TEST(Menu, BadControlMessages) {
  struct Case {
    const char* payload;
    // "*" stands for any error text, used for payloads that do not parse as JSON.
    const char* warn;  // the err of the WARN line, or nullptr for none
  } cases[] = {
      {"not json", "*"},
      {"", "*"},
      {"[1]", "control message is not a JSON object"},
      {R"({"type":5})", "control message \"type\" is not a string"},
      {"{}", nullptr},
      {"null", nullptr},
      {R"({"type":null})", nullptr},
      {R"({"type":"settings_get"})", nullptr},
  };
  // The cases show that invalid JSON, non-objects and a non-string "type" warn. An absent or null
  // "type", a null payload and an unknown command word are ignored without a log line. No case
  // publishes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    Fixture f;
    f.b.HandleControl("10.42.0.17:50000", c.payload);
    EXPECT_EQ(f.Published(), 0u);
    if (c.warn == nullptr) {
      EXPECT_TRUE(f.logLines.empty());
      continue;
    }
    ASSERT_EQ(f.logLines.size(), 1u);
    const std::string& line = f.logLines[0];
    // The WARN names the device and the payload as well as the error, so a bad button message can
    // be traced to its sender.
    EXPECT_NE(line.find(R"(level=WARN msg="bad kiosk control" device=10.42.0.17:50000 payload=)"),
              std::string::npos)
        << line;
    if (std::string_view(c.warn) != "*") {
      // The error is looked for as LogQuote renders it, since the log line carries it quoted.
      EXPECT_NE(line.find(base::LogQuote(c.warn)), std::string::npos) << line;
    }
  }
  Fixture f;  // other keys beside "type" are ignored
  f.b.HandleControl("d", R"({"type":"menu_toggle","button":3})");
  EXPECT_EQ(f.Published(), 1u);
}

// ---- HTTP ----

// The broker behind a real HTTP server on 127.0.0.1.
class Served {
 public:
  // Listening on port 0 lets the system pick a free port, read back through port(). Paths other
  // than the two routes answer not found.
  explicit Served(Broker::Options opt, base::HttpServer::Options http = {})
      : broker(std::move(opt)),
        server_(
            [this](const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
              if (req.path == "/status") return broker.ServeStatus(req, w);
              if (req.path == "/events") return broker.ServeEvents(req, w);
              base::HttpNotFound(w);
            },
            http) {
    EXPECT_TRUE(server_.Listen("127.0.0.1:0"));
    // Serve runs on its own thread until Close; its result is kept in serve_ and waited on at
    // destruction.
    serve_ = std::async(std::launch::async, [this] { return server_.Serve(); });
  }
  ~Served() {
    // Closing before waiting lets Serve return. The broker is declared before server_, so it is
    // built before the server whose handler uses it and destroyed after it.
    server_.Close();
    serve_.wait();
  }
  int port() const { return server_.Port(); }

  Broker broker;

 private:
  base::HttpServer server_;
  std::future<base::Status> serve_;
};

using base::testing::RawConn;

// An "/events" client over HTTP/1.0, so the stream comes unchunked.
class EventClient {
 public:
  // rcvbuf is handed to RawConn; the backpressure tests pass 4096 so the client side holds little
  // unread data.
  explicit EventClient(int port, std::string method = "GET", std::string target = "/events",
                       int rcvbuf = 0)
      : conn_(port, rcvbuf) {
    EXPECT_TRUE(conn_.connected());
    conn_.Send(method + " " + target + " HTTP/1.0\r\nHost: t\r\n\r\n");
  }

  // The next event: the JSON of a "data:" event, or ":ping"; nothing after the time-out or
  // the end of the stream.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = 5s) {
    // The response head ends at the first blank line; head keeps its header lines with the last
    // CRLF, and the blank line is dropped.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (head.empty()) {
        if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) {
          head = buf_.substr(0, end + 2);
          buf_.erase(0, end + 4);
        }
      }
      if (!head.empty()) {
        // Searched from where the last search ended, so a large event is scanned once.
        if (size_t end = buf_.find("\n\n", scanned_); end != std::string::npos) {
          std::string ev = buf_.substr(0, end);
          buf_.erase(0, end + 2);
          scanned_ = 0;
          if (ev == ": ping") return ":ping";
          if (ev.starts_with("data: ")) return ev.substr(6);
          return "?" + ev;
        }
        // One byte is left unscanned because the buffer may end with the first '\n' of a pair
        // split across two reads.
        scanned_ = buf_.empty() ? 0 : buf_.size() - 1;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{conn_.fd(), POLLIN, 0};
      // Waits only for the time left. A timeout, a poll error, a closed connection or a failed
      // recv all end with nothing, so callers cannot tell a quiet stream from an ended one.
      if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = recv(conn_.fd(), b, sizeof b, 0);
      if (n <= 0) return std::nullopt;
      buf_.append(b, size_t(n));
    }
  }

  std::string head;

 private:
  RawConn conn_;
  std::string buf_;
  size_t scanned_ = 0;  // buf_ holds no event end before this offset
};

int64_t UpdatedMs(const std::string& json) {
  return base::Json::parse(json)["updated_ms"].get<int64_t>();
}

TEST(Http, StatusAnswersEveryMethodAndQuery) {
  Served s({.addresses = [] { return std::vector<std::string>{}; }});
  s.broker.SetLatest("s1", "hello");
  // HEAD, POST and DELETE are answered like GET. HTTP/1.1 with Connection: close lets ReadToEnd
  // stop when the server closes.
  for (std::string method : {"GET", "POST", "HEAD", "DELETE"}) {
    SCOPED_TRACE(method);
    RawConn c(s.port());
    EXPECT_TRUE(c.connected());
    c.Send(method + " /status?x=1&y HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    c.ReadToEnd();
    const std::string& got = c.got();
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_NE(got.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
    std::string body = got.substr(got.find("\r\n\r\n") + 4);
    // HEAD is checked only for its status line and headers.
    if (method == "HEAD") continue;
    // The body is the snapshot's encoding plus one trailing newline.
    EXPECT_EQ(body, Encode(s.broker.snapshot()) + "\n");
    EXPECT_EQ(base::Json::parse(body)["latest_sentence"], "hello");
  }
}

TEST(Http, EventsStartWithTheSnapshotThenPublicationsAndPings) {
  // A 100 ms ping interval lets two pings arrive within the test; the POST method and the query on
  // "/events" are still accepted.
  Served s(
      {.addresses = [] { return std::vector<std::string>{"10.0.0.5"}; }, .pingInterval = 100ms});
  s.broker.SetLatest("s1", "before");
  EventClient c(s.port(), "POST", "/events?since=0");
  auto first = c.Next();
  ASSERT_TRUE(first);
  EXPECT_NE(c.head.find("Content-Type: text/event-stream\r\n"), std::string::npos) << c.head;
  EXPECT_NE(c.head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(c.head.find("Access-Control-Allow-Origin: *\r\n"), std::string::npos);
  EXPECT_EQ(*first, Encode(s.broker.snapshot()));

  // The encoder writes the newline as \n inside the JSON string, so the event still has a single
  // data line.
  s.broker.SetLatest("s1", "line one\nline two");  // one data line all the same
  auto next = c.Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(base::Json::parse(*next)["latest_sentence"], "line one\nline two");
  EXPECT_EQ(c.Next(), ":ping");
  EXPECT_EQ(c.Next(), ":ping");
  // Only the EventClient is subscribed here, so the stream is still open after the pings.
  EXPECT_EQ(s.broker.subscriberCount(), 1u);
}

// The most a TCP socket's send buffer may grow to (the kernel's tcp_wmem maximum).
size_t TcpSendBufferMax() {
  // The file holds three numbers (minimum, default, maximum); 4 MiB is used when it cannot be
  // read.
  std::ifstream f("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, initial = 0, max = 0;
  f >> low >> initial >> max;
  return max > 0 ? max : size_t(4) << 20;
}

// A client that falls behind has a backlog of snapshots queued when its keep-alive falls due:
// the ping goes out first, not after the backlog. A snapshot larger than the connection can
// hold blocks the stream however fast the server runs; the backlog queues behind it, and the
// ping falls due before the client reads.
TEST(Http, APingIsNotHeldBackByABacklog) {
  Served s({.addresses = [] { return std::vector<std::string>{}; }, .pingInterval = 300ms});
  EventClient c(s.port(), "GET", "/events", 4096);
  ASSERT_TRUE(c.Next());
  // One MiB more than the largest send buffer, so this snapshot cannot fit in the connection and
  // blocks the stream until the client reads.
  const std::string blocking = std::string(TcpSendBufferMax() + (1 << 20), 'b');
  s.broker.SetLatest("s1", blocking);
  // Four small snapshots queue behind it, well under the 8-snapshot limit, so none is dropped.
  for (int i = 0; i < 4; i++) s.broker.SetLatest("s1", "backlog " + std::to_string(i));
  // 500 ms exceeds the 300 ms ping interval, so a ping falls due while the large write is stuck.
  std::this_thread::sleep_for(500ms);  // the ping falls due while the stream waits
  // Pings may come before the blocking snapshot: a slow build takes longer than the ping
  // interval to publish it.
  for (;;) {
    auto ev = c.Next(30s);
    ASSERT_TRUE(ev);
    // Only the large snapshot's JSON is longer than its text, so this is where it has been read.
    if (ev->size() > blocking.size()) break;
  }
  auto after = c.Next();
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, ":ping") << "the ping waited for the backlog";
  std::optional<std::string> next;  // then the backlog, in order
  // Any further pings are skipped; the first snapshot after them must be the oldest of the
  // backlog.
  do next = c.Next();
  while (next == ":ping");
  ASSERT_TRUE(next);
  EXPECT_EQ(base::Json::parse(*next)["latest_sentence"], "backlog 0");
}

// A client that never reads fills its queue and then its connection; the publishers and the
// other clients go on, and once its stream has made no progress for the server's stall limit
// the stream ends and its queue is gone.
TEST(Http, AClientThatNeverReads) {
  // write_stall is the server's limit on how long a write may make no progress before the stream
  // ends.
  Served s({.addresses = [] { return std::vector<std::string>{}; }}, {.write_stall = 300ms});
  EventClient stalled(s.port(), "GET", "/events", 4096);  // and never a Next
  EventClient reader(s.port());
  ASSERT_TRUE(reader.Next());
  // Generous waits: a sanitizer build on a loaded machine is slow to connect and to write.
  for (int i = 0; i < 2000 && s.broker.subscriberCount() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.broker.subscriberCount(), 2u);

  std::atomic<bool> done = false;
  // Keeps the second client draining while the other fills up.
  std::thread readLoop([&] {
    while (!done) reader.Next(50ms);
  });
  // Each 512 KiB publication is distinct, so every one is a new snapshot. The loop runs until the
  // stalled stream is unsubscribed or 30 s pass.
  const std::string big(512 * 1024, 'w');
  auto until = std::chrono::steady_clock::now() + 30s;
  for (int published = 0;
       std::chrono::steady_clock::now() < until && s.broker.subscriberCount() == 2; published++) {
    s.broker.SetLatest("s1", big + std::to_string(published));
    std::this_thread::sleep_for(10ms);
  }
  done = true;
  readLoop.join();
  EXPECT_EQ(s.broker.subscriberCount(), 1u) << "the stalled stream did not end";

  // The reader may still have a full queue of the big snapshots, which drops an offer; the
  // next publication makes it good once the reader has caught up.
  bool received = false;
  // Up to 50 attempts, because one publication can be dropped while the reader's queue is still
  // full.
  for (int i = 0; i < 50 && !received; i++) {
    s.broker.SetLatest("s1", "after the stall");
    while (auto ev = reader.Next(100ms)) {
      if (ev->find("after the stall") != std::string::npos) {
        received = true;
        break;
      }
    }
  }
  EXPECT_TRUE(received) << "the reading client no longer receives publications";
}

// Two publishers at once, clients joining meanwhile: the stamps a client receives never go
// backwards, its first snapshot included.
TEST(Http, StampsNeverGoBackwardsAtAClient) {
  // Each nowMs call returns a new, higher value, so stamps follow the order in which hooks stamp
  // under the broker's lock.
  std::atomic<int64_t> clock = 1000;
  Served s(
      {.nowMs = [&] { return ++clock; }, .addresses = [] { return std::vector<std::string>{}; }});
  std::atomic<bool> stop = false;
  // The two publishers stamp through different hooks: one through the text, one through the
  // consent dialogue.
  auto publisher = [&](int which) {
    for (int i = 0; !stop; i++) {
      if (which == 0)
        s.broker.SetLatest("s1", "text " + std::to_string(i));
      else
        s.broker.SetConsentState(i % 2 ? "listening" : "checking", "");
    }
  };
  std::thread p1(publisher, 0), p2(publisher, 1);
  std::vector<std::thread> clients;
  std::atomic<int> events = 0, backwards = 0;
  // Four clients join 20 ms apart while both publishers run, so some first snapshots are taken
  // mid-stream.
  for (int k = 0; k < 4; k++) {
    clients.emplace_back([&] {
      EventClient c(s.port());
      int64_t last = 0;
      // A ping would use up an iteration without counting. With the default 15 s interval none is
      // expected, hence the exact total of 4000.
      for (int n = 0; n < 1000; n++) {
        auto ev = c.Next();
        if (!ev) break;
        if (*ev == ":ping") continue;
        int64_t t = UpdatedMs(*ev);
        if (t < last) backwards++;
        last = t;
        events++;
      }
    });
    std::this_thread::sleep_for(20ms);
  }
  // Clients finish before the publishers stop, so publications continue for as long as any client
  // is reading.
  for (auto& t : clients) t.join();
  stop = true;
  p1.join();
  p2.join();
  EXPECT_EQ(backwards, 0);
  EXPECT_EQ(events, 4 * 1000);
}

}  // namespace
}  // namespace tolvex::kiosk
