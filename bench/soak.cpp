// tolvex-soak: the built tolvex binary under long mixed load, and whether its resident memory
// levels off.
//
//   build/bench/tolvex-soak [-seconds N] [-devices N] [-from N]
//
// The server runs on 127.0.0.1 with the stand-ins of tests/peers (whisper-cli, whisper-server,
// sherpa-onnx diarization, the language-model runtime, the EHR stand-in as Epic and Canvas
// Medical, `iw` and `sudo`) in a temporary directory. For -seconds (600):
//   - -devices (8) devices in real time, each in a loop: settings, the spoken consent, a visit
//     of 11 to 19 s of coded speech, stop;
//   - a client on each recording's live stream, two kiosk clients on "/events" throughout and a
//     "/status" poll every second;
//   - a clinician's client that edits and approves every note that becomes ready and exports it,
//     alternately to Epic and to Canvas Medical, following "/api/exports" until it is done;
//   - a burst of hostile traffic on both ports every 30 s.
// The server's VmRSS and threads are sampled every 2 s against the number of visits ready.
// Then the queues drain and the work is checked: every visit ready, every export done and
// delivered once. The summary gives resident memory at the start (first visit ready), after
// -from (100) visits and at the end, and the least-squares slope of VmRSS over visits ready
// from -from on. Exits 1 when work was lost.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "audio/wav.h"
#include "base/json.h"
#include "harness.h"
#include "hostile.h"
#include "ingest/frame.h"
#include "llm/testing.h"
#include "peers/fake_ehr.h"
#include "peers/speech_peers.h"
#include "server.h"

namespace tolvex::soak {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using e2e::Lit;
using peers::FakeEHR;

constexpr size_t kFrameBytes = 3200;  // 100 ms of 16 kHz 16-bit mono
constexpr auto kSampleEvery = 2s;
constexpr auto kProgressEvery = 60s;
constexpr auto kFirstBurst = 20s;
constexpr auto kBurstEvery = 30s;
constexpr auto kBurstHold = 6s;     // how long a burst holds its connections open
constexpr auto kReplyWait = 15s;    // what a device waits for a reply
constexpr auto kConsentWait = 30s;  // and for the consent dialogue's outcome
constexpr auto kDrainWait = 180s;   // for the queues to drain after the load
const std::string kCanvasSecret = "soak s3cret";
const std::string kPatientPrefix = "soak-";  // the patient reference of every export

struct Options {
  int seconds = 600;
  int devices = 8;
  int from = 100;  // the visits after which the slope is fitted
};

[[noreturn]] void Usage(const std::string& msg) {
  fmt::print(stderr,
             "{}usage: tolvex-soak [-seconds N] [-devices N] [-from N]\n"
             "  -seconds N  how long the load lasts (default 600)\n"
             "  -devices N  devices recording in real time (default 8)\n"
             "  -from N     fit the memory slope from the N-th visit ready on (default 100)\n",
             msg.empty() ? "" : msg + "\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto number = [&]() -> int {
      if (i + 1 >= argc) Usage("missing value for " + a);
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || v < 1) Usage("bad number for " + a);
      return int(v);
    };
    if (a == "-seconds") {
      o.seconds = number();
    } else if (a == "-devices") {
      o.devices = number();
    } else if (a == "-from") {
      o.from = number();
    } else {
      Usage(a == "-h" || a == "-help" ? "" : "unknown argument " + a);
    }
  }
  return o;
}

// Sleeps until t; false when flag was set first.
bool SleepUntil(Clock::time_point t, const std::atomic<bool>& flag) {
  while (!flag && Clock::now() < t) {
    std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 50ms));
  }
  return !flag;
}

// What went wrong, in the order found.
class Losses {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(mu_);
    list_.push_back(what);
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return list_.size();
  }
  void Print() const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < list_.size() && i < 30; i++) fmt::print("  LOST {}\n", list_[i]);
    if (list_.size() > 30) fmt::print("  ... and {} more\n", list_.size() - 30);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// The events of an event stream as its bytes arrive: each begins a line with "data: ".
class EventCounter {
 public:
  int Add(std::string_view bytes) {
    tail_ += bytes;
    int n = 0;
    for (size_t at = 0; (at = tail_.find("\ndata: ", at)) != std::string::npos; at++) n++;
    tail_.erase(0, tail_.size() > 6 ? tail_.size() - 6 : 0);
    return n;
  }

 private:
  std::string tail_;
};

// What every part of the load shares.
struct Env {
  int ingest = 0, sse = 0;
  std::string db;
  std::string answer;              // the patient's spoken consent
  std::vector<std::string> clips;  // the visits' audio
  Losses losses;

  std::atomic<bool> loadOver{false};  // devices end after their visit, bursts end
  std::atomic<bool> over{false};      // every other client ends

  std::atomic<int> visits{0};  // recordings whose stop the server confirmed
  std::atomic<int> liveStreams{0}, liveEvents{0};
  std::atomic<int> kioskEvents{0}, kioskReconnects{0};
  std::atomic<int> statusPolls{0}, statusAnswered{0};
  std::atomic<int> bursts{0};
};

// ---- Devices.

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Sends pcm as audio frames at the audio's own pace, calling between() after each frame.
bool StreamRealtime(int fd, std::string_view pcm, const std::function<void()>& between) {
  const auto t0 = Clock::now();
  for (size_t off = 0; off < pcm.size(); off += kFrameBytes) {
    std::this_thread::sleep_until(t0 + std::chrono::microseconds(off * 1000 / 32));
    if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameAudio, pcm.substr(off, kFrameBytes)))) {
      return false;
    }
    if (between) between();
  }
  return true;
}

// The type of the next control message that is one of types (others are skipped); "" with
// error set when none came in time.
std::string AwaitControl(ingest::Reader& reader, std::initializer_list<std::string_view> types,
                         milliseconds timeout, std::string& error) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    auto f = reader.Read(ingest::PollTimeoutMs(until - Clock::now()));
    if (!f) {
      error = f.error().message();
      return "";
    }
    if (f->type != ingest::FrameControl) continue;
    auto j = base::Parse(
        std::string_view(reinterpret_cast<const char*>(f->payload.data()), f->payload.size()));
    std::string type = j && j->is_object() ? j->value("type", "") : "";
    for (std::string_view t : types) {
      if (type == t) return type;
    }
  }
}

// The session that the device is recording, from the server's database; "" when none shows up.
std::string RecordingOf(const std::string& db, const std::string& device) {
  std::string id;
  e2e::WaitFor(
      [&] {
        auto rows = e2e::Query(
            db, "SELECT id FROM sessions WHERE status='recording' AND device_id=" + Lit(device));
        if (!rows.empty()) id = rows[0][0];
        return !id.empty();
      },
      kReplyWait, 50ms);
  return id;
}

// One visit of a device on a connection of its own: settings, consent, the recording with its
// live stream followed, and a stop that the server confirms. Returns the session id, or an
// error that says where it failed.
struct Visit {
  std::string session;
  std::string error;
};

Visit RunVisit(Env& env, const std::string& audio) {
  Visit v;
  int fd = e2e::ConnectLoopback(env.ingest, kReplyWait);
  if (fd < 0) {
    v.error = std::string("connect: ") + std::strerror(errno);
    return v;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  const std::string device = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));

  ingest::Reader reader(fd);
  std::string err;
  auto control = [&](std::string_view json) {
    return SendAll(fd, ingest::EncodeFrame(ingest::FrameControl, json));
  };
  auto fail = [&](const std::string& step) {
    v.error = step + (err.empty() ? "" : ": " + err);
    return v;
  };
  if (!control(R"({"type":"settings_get"})") ||
      AwaitControl(reader, {"settings"}, kReplyWait, err).empty()) {
    return fail("settings_get");
  }
  if (!control(R"({"type":"consent_begin"})") ||
      AwaitControl(reader, {"consent_ready"}, kReplyWait, err).empty()) {
    return fail("consent_begin");
  }
  if (!StreamRealtime(fd, env.answer, nullptr)) return fail("consent answer");
  std::string outcome = AwaitControl(
      reader, {"consent_granted", "consent_denied", "consent_timeout"}, kConsentWait, err);
  if (outcome != "consent_granted")
    return fail("consent" + (outcome.empty() ? "" : ": " + outcome));

  if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameStart, ""))) return fail("start");
  v.session = RecordingOf(env.db, device);
  if (v.session.empty()) return fail("no recording of " + device);
  e2e::Socket live(env.sse);
  live.Send("GET /sessions/" + v.session + "/live HTTP/1.1\r\nHost: soak\r\n\r\n");
  env.liveStreams++;
  EventCounter events;
  std::string got;
  auto follow = [&] {
    live.ReadAvailable(got);
    env.liveEvents += events.Add(got);
    got.clear();
  };
  if (!StreamRealtime(fd, audio, follow)) return fail("audio");
  if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameStop, "")) ||
      !control(R"({"type":"settings_get"})") ||
      AwaitControl(reader, {"settings"}, kReplyWait, err).empty()) {
    return fail("stop");
  }
  follow();
  env.visits++;
  return v;
}

// A device: visits one after another, with a pause for the next patient, until the load is
// over. The visits it recorded go to sessions.
void DeviceLoop(Env& env, int index, std::mutex& mu, std::set<std::string>& sessions) {
  std::mt19937 rng(unsigned(index) + 1);
  // The devices start spread over the first seconds, so their visits do not keep in step.
  if (!SleepUntil(Clock::now() + index * 2500ms, env.loadOver)) return;
  for (int n = 0; !env.loadOver; n++) {
    Visit v = RunVisit(env, env.clips[size_t(index + n) % env.clips.size()]);
    if (!v.session.empty()) {
      std::lock_guard lock(mu);
      sessions.insert(v.session);
    }
    if (!v.error.empty()) {
      env.losses.Add(fmt::format("device {}, visit {}{}: {}", index + 1, n + 1,
                                 v.session.empty() ? "" : " (session " + v.session + ")", v.error));
    }
    SleepUntil(Clock::now() + milliseconds(2000 + rng() % 4000), env.loadOver);
  }
}

// ---- The clinician's client.

// Edits and approves every note that becomes ready and exports it, alternately to Epic and to
// Canvas Medical, through the JSON API; follows the exports until they end.
class Reviewer {
 public:
  explicit Reviewer(Env& env) : env_(env) {}

  void Run() {
    while (!env_.over) {
      Pass();
      SleepUntil(Clock::now() + 500ms, env_.over);
    }
  }

  // True when every session of ready has been reviewed and its export has ended.
  bool Settled(const std::set<std::string>& ready) const {
    std::lock_guard lock(mu_);
    for (const auto& id : ready) {
      auto it = reviews_.find(id);
      if (it == reviews_.end() || (it->second.status != "done" && it->second.status != "failed")) {
        return false;
      }
    }
    return true;
  }

  struct Review {
    std::string vendor;
    int64_t exportID = 0;
    std::string status;  // the export's, as "/api/exports" last showed it
  };
  std::map<std::string, Review> Reviews() const {
    std::lock_guard lock(mu_);
    return reviews_;
  }
  int Done() const {
    std::lock_guard lock(mu_);
    return int(std::count_if(reviews_.begin(), reviews_.end(),
                             [](const auto& r) { return r.second.status == "done"; }));
  }

 private:
  void Pass() {
    auto list = e2e::HttpGet(env_.sse, "/api/sessions?limit=200", 10s);
    auto doc = base::Parse(list.body);
    if (list.status != 200 || !doc || !doc->contains("sessions")) return;
    for (const auto& s : (*doc)["sessions"]) {
      std::string id = s.value("id", "");
      bool known;
      {
        std::lock_guard lock(mu_);
        known = reviews_.contains(id);
      }
      if (s.value("status", "") == "ready" && !known) ReviewOne(id);
    }
    FollowExports();
  }

  base::Json Post(const std::string& target, const base::Json& body, int want) {
    auto r = e2e::HttpDo(env_.sse, "POST", target, base::Dump(body),
                         {"Content-Type: application/json"}, 10s);
    if (r.status != want) return nullptr;
    auto j = base::Parse(r.body);
    return j ? *j : base::Json(nullptr);
  }

  // Edits the note, approves it and requests its export; an unfinished review is taken up
  // again by the next pass where it stopped.
  void ReviewOne(const std::string& id) {
    const std::string path = "/api/sessions/" + id;
    auto got = e2e::HttpGet(env_.sse, path, 10s);
    auto d = base::Parse(got.body);
    if (got.status != 200 || !d || !d->contains("note")) return;
    // An export requested by an earlier pass whose answer was lost is not requested again.
    if (!(*d)["exports"].empty()) {
      const auto& e = (*d)["exports"][0];
      std::lock_guard lock(mu_);
      reviews_[id] = {e.value("vendor", ""), e.value("id", int64_t(0)), e.value("status", "")};
      return;
    }
    const base::Json& note = (*d)["note"];
    std::string status = note.value("status", "");
    if (status == "draft") {
      std::string edited = note.value("draft_text", "") + "\n\nReviewed in clinic; plan agreed.";
      if (Post(path + "/note/approve",
               {{"status", "edited"}, {"reviewer", "Dr. Soak"}, {"draft_text", edited}}, 200)
              .is_null()) {
        return;
      }
      status = "edited";
    }
    if (status != "approved" &&
        Post(path + "/note/approve", {{"reviewer", "Dr. Soak"}}, 200).is_null()) {
      return;
    }
    const std::string vendor = turn_++ % 2 == 0 ? "epic" : "canvas";
    base::Json accepted =
        Post(path + "/note/export",
             {{"vendor", vendor}, {"patient_ref", kPatientPrefix + id}, {"dry_run", false}}, 202);
    if (accepted.is_null()) return;
    std::lock_guard lock(mu_);
    reviews_[id] = {vendor, accepted.value("export_id", int64_t(0)), "pending"};
  }

  void FollowExports() {
    std::map<int64_t, std::string> open;  // export id -> session
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, r] : reviews_) {
        if (r.status == "pending" || r.status == "running") open[r.exportID] = id;
      }
    }
    if (open.empty()) return;
    auto list = e2e::HttpGet(env_.sse, "/api/exports?limit=200", 10s);
    auto doc = base::Parse(list.body);
    if (list.status != 200 || !doc || !doc->contains("exports")) return;
    std::lock_guard lock(mu_);
    for (const auto& e : (*doc)["exports"]) {
      auto it = open.find(e.value("id", int64_t(0)));
      if (it != open.end()) reviews_[it->second].status = e.value("status", "");
    }
  }

  Env& env_;
  int turn_ = 0;
  mutable std::mutex mu_;
  std::map<std::string, Review> reviews_;  // by session
};

// ---- The kiosk.

// A kiosk display on "/events", reconnecting whenever the stream is cut.
void KioskClient(Env& env) {
  for (bool first = true; !env.over; first = false) {
    if (!first) env.kioskReconnects++;
    e2e::Socket s(env.sse);
    if (!s.ok() || !s.Send("GET /events HTTP/1.1\r\nHost: soak\r\n\r\n")) {
      SleepUntil(Clock::now() + 1s, env.over);
      continue;
    }
    EventCounter events;
    std::string got;
    while (!env.over && s.ReadAvailable(got)) {
      env.kioskEvents += events.Add(got);
      got.clear();
      SleepUntil(Clock::now() + 200ms, env.over);
    }
  }
}

// "/status" once a second.
void StatusPoller(Env& env) {
  while (!env.over) {
    auto start = Clock::now();
    auto r = e2e::HttpGet(env.sse, "/status", 5s);
    env.statusPolls++;
    env.statusAnswered += r.status == 200 && r.body.starts_with("{");
    SleepUntil(start + 1s, env.over);
  }
}

// ---- Hostile bursts.

// Sends each request on a connection of its own and reads what comes back until every
// connection is closed or the time is up.
void SendAndCollect(int port, const std::vector<std::string>& requests, milliseconds wait) {
  std::vector<e2e::Socket> conns;
  for (const auto& r : requests) {
    e2e::Socket s(port);
    s.Send(r);
    conns.push_back(std::move(s));
  }
  std::vector<std::string> got(conns.size());
  std::vector<bool> open(conns.size(), true);
  const auto until = Clock::now() + wait;
  for (size_t left = conns.size(); left > 0 && Clock::now() < until;) {
    for (size_t i = 0; i < conns.size(); i++) {
      if (open[i] && !conns[i].ReadAvailable(got[i])) {
        open[i] = false;
        left--;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
}

// Control payloads that the device port must refuse one by one.
const std::vector<std::string> kBadControls = {
    "not json",       R"({"type":)",           "[1,2,3]",
    R"({"type":42})", R"({"no":"type"})",      R"({"type":"no_such_message"})",
    "\xff\xfe\xfd{}", std::string(16384, '{'),
};

// Request heads that are no HTTP request the server serves.
const std::vector<std::string> kGarbageRequests = {
    std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11),
    "GET\r\n\r\n",
    "HELLO WORLD\r\n\r\n",
    "GET / HTTP/9.9\r\n\r\n",
    "GET /api/sessions HTTP/1.1 and more\r\n\r\n",
    " / HTTP/1.1\r\n\r\n",
    "GET /api/sessions HTTP/1.1\r\nno colon here\r\n\r\n",
    "POST /api/settings HTTP/1.1\r\nContent-Length: -5\r\n\r\n",
    "POST /api/settings HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
};

// One burst of hostile traffic on both ports, bounded in count and time.
void Burst(Env& env, unsigned seed) {
  std::vector<std::thread> attackers;
  // Device port: connections of random bytes, of bad control frames and of unknown frames.
  attackers.emplace_back([&env, seed] {
    std::mt19937 rng(seed);
    for (int i = 0; i < 50; i++) {
      e2e::Socket(env.ingest).Send(e2e::RandomDeviceBytes(rng, 64 + rng() % 8192));
    }
    for (int i = 0; i < 30; i++) {
      e2e::Socket s(env.ingest);
      for (const auto& p : kBadControls) s.Send(ingest::EncodeFrame(ingest::FrameControl, p));
    }
    const std::string junk(ingest::kMaxPayload, 'u');
    for (int i = 0; i < 30; i++) {
      e2e::Socket s(env.ingest);
      for (uint8_t type : {uint8_t(0x00), uint8_t(0x04), uint8_t(0x7f), uint8_t(0xff)}) {
        s.Send(ingest::EncodeFrame(type, std::string(1 + rng() % 512, char(rng()))));
      }
      s.Send(e2e::LargestFrameHead(0x7f) + junk);
    }
  });
  // HTTP: request lines that are garbage, bodies and heads beyond the caps, and a burst of a
  // few hundred connections at once.
  attackers.emplace_back([&env] {
    SendAndCollect(env.sse, kGarbageRequests, 5s);
    SendAndCollect(env.sse, e2e::OversizedRequests(), 10s);
  });
  attackers.emplace_back([&env] {
    const std::string health =
        "GET /api/health HTTP/1.1\r\nHost: soak\r\nConnection: close\r\n\r\n";
    SendAndCollect(env.sse, std::vector<std::string>(300, health), 10s);
  });

  // Connections held for the burst: silent devices, idle HTTP clients, event streams that are
  // never read and then abandoned, and slow request heads that gain a byte every 500 ms.
  std::vector<e2e::Socket> held;
  for (int i = 0; i < 200; i++) held.emplace_back(env.ingest);
  for (int i = 0; i < 100; i++) held.emplace_back(env.sse);
  for (int i = 0; i < 40; i++) {
    e2e::Socket s(env.sse);
    s.Send(fmt::format("GET {} HTTP/1.1\r\nHost: soak\r\n\r\n",
                       i % 2 ? "/events" : fmt::format("/sessions/abandoned-{}/live", i)));
    held.push_back(std::move(s));
  }
  const std::string slowHead =
      "GET /api/sessions HTTP/1.1\r\nHost: soak\r\nX-Pad: " + std::string(64, 'p') + "\r\n\r\n";
  std::vector<e2e::Socket> slow;
  for (int i = 0; i < 30; i++) slow.emplace_back(env.sse);
  const auto start = Clock::now();
  for (size_t sent = 0; Clock::now() < start + kBurstHold; sent++) {
    for (auto& s : slow) s.Send(std::string_view(slowHead).substr(sent % slowHead.size(), 1));
    std::this_thread::sleep_until(start + (sent + 1) * 500ms);
  }
  for (auto& t : attackers) t.join();
  env.bursts++;
}

void Bursts(Env& env) {
  const auto t0 = Clock::now();
  for (unsigned n = 0; SleepUntil(t0 + kFirstBurst + n * kBurstEvery, env.loadOver); n++) {
    Burst(env, n + 1);
  }
}

// ---- Memory figures.

struct Sample {
  double seconds = 0;
  int ready = 0;
  e2e::Usage usage;
};

// The least-squares slope of VmRSS over visits ready, in KiB per visit, of the samples with at
// least `from` visits ready; nothing when they do not span two different counts.
std::optional<double> Slope(std::span<const Sample> samples, int from, int& used) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    if (s.ready < from) continue;
    double x = s.ready, y = double(s.usage.rss_kib);
    n++, sx += x, sy += y, sxx += x * x, sxy += x * y;
  }
  used = int(n);
  double d = n * sxx - sx * sx;
  if (n < 2 || d <= 0) return std::nullopt;
  return (n * sxy - sx * sy) / d;
}

std::string Row(std::string_view what, const Sample* s) {
  if (s == nullptr) return fmt::format("  {:<28} {:>12} {:>12} {:>8}\n", what, "-", "-", "-");
  return fmt::format("  {:<28} {:>12} {:>12.1f} {:>8}\n", what, s->ready,
                     double(s->usage.rss_kib) / 1024, s->usage.threads);
}

// ---- Set-up and checks.

// One line of coded speech; exits when the encoder fails.
std::string Speech(const std::string& text, int voice, int leadMS, int tailMS) {
  try {
    return tolvex::testing::CodedSpeech(text, voice, leadMS, tailMS);
  } catch (const std::exception& e) {
    fmt::print(stderr, "tolvex-soak: {}\n", e.what());
    std::exit(1);
  }
}

// Three visits of 11 to 19 s: the patient (voice 0) and the doctor (voice 1) take turns.
std::vector<std::string> MakeClips() {
  const std::vector<std::vector<std::string>> visits = {
      {"I have had a dry cough for three days.", "Any fever at night?", "No fever.",
       "Do you smoke?", "Never."},
      {"My knee hurts when I climb stairs.", "Since when?", "Two weeks now.",
       "Any swelling in the evening?", "A little.", "We will take an X ray."},
      {"Follow up on your blood pressure.", "It is better now.",
       "Do you take the tablets every morning?", "Yes, with breakfast.",
       "Then we keep the dose as it is.", "Thank you, doctor.", "See you in three months."},
  };
  std::vector<std::string> clips;
  for (const auto& lines : visits) {
    std::string pcm;
    for (size_t i = 0; i < lines.size(); i++) {
      pcm += Speech(lines[i], int(i % 2), i == 0 ? 500 : 0, 900);
    }
    clips.push_back(std::move(pcm));
  }
  return clips;
}

// The session a document sent to the EHR belongs to: its subject is "Patient/soak-<session>".
std::string SessionOfDocument(const std::string& body) {
  const std::string prefix = "Patient/" + kPatientPrefix;
  auto doc = base::Parse(body);
  std::string ref = doc && doc->is_object() && (*doc)["subject"].is_object()
                        ? (*doc)["subject"].value("reference", "")
                        : "";
  return ref.starts_with(prefix) ? ref.substr(prefix.size()) : "";
}

// After the queues drained: every session ready, every ready visit reviewed, one export row per
// visit, done, and its document received by its vendor exactly once.
void CheckWork(Env& env, const std::set<std::string>& recorded, const Reviewer& reviewer,
               const FakeEHR& ehr) {
  std::map<std::string, std::string> statusOf;
  for (const auto& r : e2e::Query(env.db, "SELECT id, status, COALESCE(error,'') FROM sessions")) {
    statusOf[r[0]] = r[1];
    if (r[1] == "failed") {
      env.losses.Add(fmt::format("session {} failed: {}", r[0], r[2].substr(0, r[2].find('\n'))));
    } else if (r[1] != "ready") {
      env.losses.Add(fmt::format("session {} never settled: still \"{}\"", r[0], r[1]));
    }
  }
  for (const auto& id : recorded) {
    if (!statusOf.contains(id))
      env.losses.Add("session " + id + " recorded, yet not in the database");
  }
  std::map<std::pair<std::string, std::string>, int> delivered;
  for (FakeEHR::Vendor v : {FakeEHR::kEpic, FakeEHR::kCanvas}) {
    for (const auto& w : ehr.FHIRWrites(v)) {
      delivered[{SessionOfDocument(w.body), v == FakeEHR::kEpic ? "epic" : "canvas"}]++;
    }
  }
  const auto reviews = reviewer.Reviews();
  std::map<std::string, std::vector<std::string>> rows;  // session -> "vendor status"
  for (const auto& r : e2e::Query(env.db, "SELECT session_id, vendor, status FROM ehr_exports")) {
    rows[r[0]].push_back(r[1] + " " + r[2]);
  }
  for (const auto& [id, status] : statusOf) {
    auto it = reviews.find(id);
    if (it == reviews.end()) {
      if (status == "ready") env.losses.Add("session " + id + ": ready, never reviewed");
      continue;
    }
    const auto& vendor = it->second.vendor;
    if (rows[id] != std::vector<std::string>{vendor + " done"}) {
      env.losses.Add(fmt::format("session {}: export rows [{}], expected one \"{} done\"", id,
                                 fmt::join(rows[id], ", "), vendor));
    }
    int n = delivered[{id, vendor}];
    if (n != 1) env.losses.Add(fmt::format("session {}: {} delivered {} times", id, vendor, n));
    delivered.erase({id, vendor});
  }
  for (const auto& [key, n] : delivered) {
    env.losses.Add(
        fmt::format("the EHR received {} document(s) for {} at {} that no export asked for", n,
                    key.first, key.second));
  }
}

int Run(const Options& o) {
  bench::TempDir dir("tolvex-soak");
  const std::string data = dir.path() + "/data";
  fs::create_directories(data + "/voiceprints");
  for (const char* f : {"model.bin", "seg.onnx", "emb.onnx"}) {
    std::ofstream(dir.path() + "/" + f) << "stand-in";
  }
  std::ofstream(data + "/voiceprints/doctor.wav", std::ios::binary)
      << audio::PCMBytesToWAV(Speech("Good morning, I am your doctor.", 1, 0, 0), 16000, 16, 1);

  Env env;
  env.answer = Speech("Yes I consent", 0, 200, 800);
  env.clips = MakeClips();
  env.db = data + "/tolvex.db";
  env.ingest = e2e::FreePort();
  env.sse = e2e::FreePort();

  llm::testing::StandInRuntime runtime;
  tolvex::testing::WhisperServerPeer whisper;
  FakeEHR ehr;
  if (!runtime.ok()) return 1;
  ehr.SetClient(FakeEHR::kCanvas, "canvas-soak", kCanvasSecret);
  ehr.SetClient(FakeEHR::kEpic, "epic-soak");

  const std::string wifi = tolvex::testing::PeerPath("wifi");
  const char* path = getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> flags = {
      {"-data", data},
      {"-sse", e2e::Loopback(env.sse)},
      {"-ingest", e2e::Loopback(env.ingest)},
      {"-wifi-iface", "wlan-soak"},
      {"-leases", wifi + "/dnsmasq.leases"},
      {"-whisper-cli", tolvex::testing::PeerPath("whisper_cli.py")},
      {"-final-model", dir.path() + "/model.bin"},
      {"-whisper-model", "stand-in-base"},
      {"-live-whisper", whisper.url()},
      {"-draft-url", runtime.Url()},
      {"-draft-model", "stand-in-medgemma"},
      {"-llm-token", "soak-token"},
      {"-epic-client-id", "epic-soak"},
      {"-epic-token-url", ehr.TokenURL(FakeEHR::kEpic)},
      {"-epic-fhir-base", ehr.FHIRBase(FakeEHR::kEpic)},
      {"-canvas-client-id", "canvas-soak"},
      {"-canvas-token-url", ehr.TokenURL(FakeEHR::kCanvas)},
      {"-canvas-fhir-base", ehr.FHIRBase(FakeEHR::kCanvas)},
      {"-canvas-practitioner", "pr-soak"},
      {"-diar-bin", tolvex::testing::PeerPath("sherpa_diarization.py")},
      {"-diar-seg", dir.path() + "/seg.onnx"},
      {"-diar-emb", dir.path() + "/emb.onnx"},
  };
  std::vector<std::string> args;
  for (const auto& [flag, value] : flags) args.insert(args.end(), {flag, value});
  args.push_back("-ehr-dry-run=false");  // a boolean flag takes its value after "="
  // The process is started on this thread, which outlives it (the kernel ends it with the
  // thread that started it).
  auto server = e2e::Tolvex::Start(args, {{"TOLVEX_CANVAS_CLIENT_SECRET", kCanvasSecret},
                                          {"TOLVEX_DIARIZE", "1"},
                                          {"PATH", wifi + ":" + (path ? path : "/usr/bin:/bin")}});
  if (!server || !server->WaitForLine("msg=\"ingest listening\"", 30s) ||
      !e2e::WaitForPort(env.sse, 30s)) {
    fmt::print(stderr, "tolvex-soak: the server did not start\n{}{}\n",
               server ? server->Stdout() : "", server ? server->Stderr() : "");
    return 1;
  }

  size_t shortest = SIZE_MAX, longest = 0;
  for (const auto& c : env.clips) {
    shortest = std::min(shortest, c.size());
    longest = std::max(longest, c.size());
  }
  fmt::print(
      "tolvex soak: {} s, {} devices in real time (visits of {:.0f}-{:.0f} s), hostile "
      "bursts every {} s; server pid {}\n",
      o.seconds, o.devices, shortest / 32000.0, longest / 32000.0, kBurstEvery.count(),
      server->pid());
  std::fflush(stdout);

  // The load.
  const auto t0 = Clock::now();
  std::mutex recordedMu;
  std::set<std::string> recorded;
  Reviewer reviewer(env);
  std::vector<std::thread> load, clients;
  for (int i = 0; i < o.devices; i++) {
    load.emplace_back([&, i] { DeviceLoop(env, i, recordedMu, recorded); });
  }
  load.emplace_back([&] { Bursts(env); });
  clients.emplace_back([&] { reviewer.Run(); });
  clients.emplace_back([&] { KioskClient(env); });
  clients.emplace_back([&] { KioskClient(env); });
  clients.emplace_back([&] { StatusPoller(env); });

  std::vector<Sample> samples;
  auto sample = [&] {
    int ready =
        std::atoi(e2e::One(env.db, "SELECT COUNT(*) FROM sessions WHERE status='ready'").c_str());
    samples.push_back({std::chrono::duration<double>(Clock::now() - t0).count(), ready,
                       e2e::ReadUsage(server->pid())});
    return samples.back();
  };
  const auto end = t0 + std::chrono::seconds(o.seconds);
  auto nextProgress = t0 + kProgressEvery;
  bool died = false;
  for (auto next = std::min(t0 + kSampleEvery, end);; next = std::min(next + kSampleEvery, end)) {
    std::this_thread::sleep_until(next);
    if (!server->Running()) {
      died = true;
      break;
    }
    Sample s = sample();
    if (Clock::now() >= nextProgress) {
      fmt::print("  [{:>4.0f} s] {} visits ready, {} exports done, VmRSS {:.1f} MiB, {} threads\n",
                 s.seconds, s.ready, reviewer.Done(), double(s.usage.rss_kib) / 1024,
                 s.usage.threads);
      std::fflush(stdout);
      nextProgress += kProgressEvery;
    }
    if (next == end) break;
  }
  const size_t loadSamples = samples.size();

  // The devices finish the visit they record and the bursts end; then the queues drain.
  env.loadOver = true;
  for (auto& t : load) t.join();
  if (died || !server->Running()) {
    env.losses.Add("the server died during the load");
  } else {
    bool drained = e2e::WaitFor(
        [&] {
          auto ready = e2e::Query(env.db, "SELECT id FROM sessions WHERE status='ready'");
          std::set<std::string> ids;
          for (const auto& r : ready) ids.insert(r[0]);
          return e2e::One(env.db,
                          "SELECT (SELECT COUNT(*) FROM sessions WHERE status NOT IN "
                          "('ready','failed')) + (SELECT COUNT(*) FROM jobs WHERE status IN "
                          "('queued','running'))") == "0" &&
                 reviewer.Settled(ids);
        },
        kDrainWait, 500ms);
    if (!drained) {
      env.losses.Add(fmt::format("the queues did not drain within {} s of the load's end",
                                 kDrainWait.count()));
    }
  }
  env.over = true;
  for (auto& t : clients) t.join();
  const Sample drained = sample();
  CheckWork(env, recorded, reviewer, ehr);

  server->Signal(SIGTERM);
  auto exit = server->WaitExit(30s);
  if (exit != 0) {
    env.losses.Add(fmt::format("the server's exit on SIGTERM: {}",
                               exit ? std::to_string(*exit) : "none within 30 s"));
  }

  // The figures.
  const Sample* first = nullptr;
  const Sample* atFrom = nullptr;
  for (size_t i = 0; i < loadSamples; i++) {
    if (!first && samples[i].ready >= 1) first = &samples[i];
    if (!atFrom && samples[i].ready >= o.from) atFrom = &samples[i];
  }
  const Sample* last = loadSamples > 0 ? &samples[loadSamples - 1] : nullptr;
  int fitted = 0;
  auto slope = Slope(std::span(samples).first(loadSamples), o.from, fitted);
  int epic = 0, canvas = 0;
  for (const auto& [id, r] : reviewer.Reviews()) (r.vendor == "epic" ? epic : canvas)++;
  const int sessions = std::atoi(e2e::One(env.db, "SELECT COUNT(*) FROM sessions").c_str());

  fmt::print("  visits: {} recorded with consent and a confirmed stop, {} sessions, {} ready\n",
             env.visits.load(), sessions, drained.ready);
  fmt::print(
      "  notes edited and approved: {}; exports done: {} of {} ({} Epic, {} Canvas Medical)\n",
      epic + canvas, reviewer.Done(), epic + canvas, epic, canvas);
  fmt::print(
      "  live: {} streams, {} events; kiosk: {} events, {} reconnects; /status: {} of {} "
      "answered; hostile bursts: {}\n",
      env.liveStreams.load(), env.liveEvents.load(), env.kioskEvents.load(),
      env.kioskReconnects.load(), env.statusAnswered.load(), env.statusPolls.load(),
      env.bursts.load());
  fmt::print("  {:<28} {:>12} {:>12} {:>8}\n", "", "visits ready", "VmRSS (MiB)", "threads");
  fmt::print("{}", Row("start (first visit ready)", first));
  fmt::print("{}", Row(fmt::format("after {} visits", o.from), atFrom));
  fmt::print("{}", Row("end of the load", last));
  fmt::print("{}", Row("after the queues drained", &drained));
  if (slope) {
    fmt::print("  slope after {} visits: {:.1f} KiB per visit (least squares, {} samples)\n",
               o.from, *slope, fitted);
  } else {
    fmt::print("  slope after {} visits: not enough visits\n", o.from);
  }
  if (env.losses.Count() == 0) {
    fmt::print("  lost work: none\n");
    return 0;
  }
  fmt::print("  lost work: {}\n", env.losses.Count());
  env.losses.Print();
  const std::string log = (fs::temp_directory_path() / "tolvex-soak.log").string();
  std::ofstream(log) << server->Stdout() << server->Stderr();
  fmt::print("  the server's log: {}\n", log);
  return 1;
}

}  // namespace
}  // namespace tolvex::soak

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  return tolvex::soak::Run(tolvex::soak::Parse(argc, argv));
}
