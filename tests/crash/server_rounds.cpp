// The server rounds: the built tolvex binary with the speech, language-model and EHR stand-ins,
// devices recording at once, a clinician's client approving and exporting the notes through
// the API, and a SIGKILL at a random moment, then a restart. Once the restarted server has
// settled, the database, the recordings and what the EHR received are checked.
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "audio/wav.h"
#include "base/json.h"
#include "campaign.h"
#include "device.h"
#include "harness.h"
#include "llm/testing.h"
#include "peers/fake_ehr.h"
#include "peers/speech_peers.h"

namespace tolvex::crash {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::Lit;
using e2e::Rows;
using peers::FakeEHR;
using Clock = std::chrono::steady_clock;

// How long the restarted server may take to finish every visit and export.
constexpr auto kSettleWait = 120s;
// The moment of a kill after the round's start: any in this span, or, for a kill aimed at a
// kind of work, the start of its wait, early enough that every kind is still to come.
constexpr int64_t kKillMinMS = 300, kKillMaxMS = 7000, kAimedMaxMS = 3000;
// How long a kill waits for the kind of work it was aimed at.
constexpr auto kTargetWait = 5s;
// Devices start within this time of the round's start.
constexpr int64_t kStartSpreadMS = 2500;
const std::string kCanvasSecret = "crash s3cret";

// A visit's audio in the stand-ins' coded speech, and the words they hear in it.
struct Clip {
  std::string pcm;
  std::string text;
};

// One line of coded speech: words in a voice, with silence before and after; "" (reported)
// when the encoder fails.
std::string Speech(const std::string& text, int voice, int leadMS, int tailMS) {
  try {
    return tolvex::testing::CodedSpeech(text, voice, leadMS, tailMS,
                                        {"--char-ms", "15", "--gap-ms", "80"});
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return "";
  }
}

std::vector<Clip> MakeClips() {
  struct Line {
    std::string text;
    int voice;
  };
  const std::vector<std::vector<Line>> visits = {
      {{"I have had a dry cough for three days.", 0}, {"Any fever at night?", 1}, {"No fever.", 0}},
      {{"My knee hurts when I climb stairs.", 0}, {"Since when?", 1}, {"Two weeks.", 0}},
      {{"Follow up on your blood pressure.", 1}, {"It is better now.", 0}},
  };
  std::vector<Clip> clips;
  for (const auto& lines : visits) {
    Clip c;
    for (size_t i = 0; i < lines.size(); i++) {
      c.pcm += Speech(lines[i].text, lines[i].voice, i == 0 ? 300 : 0, 300);
      c.text += (i ? " " : "") + lines[i].text;
    }
    clips.push_back(std::move(c));
  }
  return clips;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The session a document belongs to: the campaign's patient reference "crash-<session id>".
std::string SessionOfDocument(const std::string& body) {
  size_t at = body.find("crash-");
  if (at == std::string::npos) return "";
  at += 6;
  size_t end = at;
  while (end < body.size() &&
         (std::isxdigit(static_cast<unsigned char>(body[end])) || body[end] == '-')) {
    end++;
  }
  return body.substr(at, end - at);
}

// The status changes a visit may make; a job that is cut off runs again and sets its status
// again, and "failed" may follow any working status.
bool AllowedStep(const std::string& from, const std::string& to) {
  static const std::set<std::pair<std::string, std::string>> steps = {
      {"", "recording"},
      {"NULL", "recording"},
      {"recording", "finalizing"},
      {"finalizing", "transcribing"},
      {"transcribing", "transcribing"},
      {"transcribing", "drafting"},
      {"drafting", "drafting"},
      {"drafting", "ready"},
  };
  if (to == "failed") return from != "ready" && from != "failed" && from != "" && from != "NULL";
  return steps.contains({from, to});
}

// Kills and reaps the orphans of a killed server (the speech programs it ran, whose command
// lines name files under dir): this process is their subreaper, so they are its children now.
void ReapOrphans(const std::string& dir) {
  for (const e2e::ProcessInfo& p : e2e::ProcessesNaming(dir)) {
    if (p.ppid != getpid()) continue;
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
}

class ServerRounds {
 public:
  ServerRounds(const Options& o, std::mt19937_64& rng, const std::string& dir, ServerSummary& sum,
               Violations& v)
      : o_(o), rng_(rng), driverRng_(rng()), dir_(dir), sum_(sum), v_(v) {}

  // The stand-ins, the clips and the server's files; false when something could not start.
  bool Setup() {
    clips_ = MakeClips();
    for (const auto& c : clips_) {
      if (c.pcm.empty()) return false;
    }
    if (!runtime_.ok()) {
      fmt::print(stderr, "the language-model stand-in did not start\n");
      return false;
    }
    // Every note takes a moment to draft, and every document a moment to store, so that a
    // kill finds them in flight now and then.
    runtime_.SetDefault(base::Json{{"preset", "note"}, {"delay_ms", 250}});
    ehr_.SetClient(FakeEHR::kCanvas, "canvas-crash", kCanvasSecret);
    ehr_.SetClient(FakeEHR::kEpic, "epic-crash");
    ehr_.SetWriteDelay(FakeEHR::kEpic, 300ms);
    ehr_.SetWriteDelay(FakeEHR::kCanvas, 300ms);
    fs::create_directories(Data() + "/voiceprints");
    fs::create_directories(dir_ + "/logs");
    std::ofstream(dir_ + "/model.bin") << "model";
    std::ofstream(dir_ + "/seg.onnx") << "segmentation";
    std::ofstream(dir_ + "/emb.onnx") << "embedding";
    std::string doctor = Speech("Good morning, I am your doctor.", 1, 0, 0);
    std::ofstream(Data() + "/voiceprints/doctor.wav", std::ios::binary)
        << audio::PCMBytesToWAV(doctor, 16000, 16, 1);
    ssePort_ = e2e::FreePort();
    ingestPort_ = e2e::FreePort();
    return StartServer();
  }

  // One round; false when the server could not be brought back, which ends the campaign.
  bool Round(int n) {
    round_ = n;
    auto t0 = Clock::now();
    std::set<std::string> before;
    for (const auto& r : e2e::Query(Db(), "SELECT id FROM sessions")) before.insert(r[0]);

    // The devices of the round.
    int count = int(Uniform(rng_, 3, 6));
    std::vector<DevicePlan> plans(count);
    std::vector<size_t> clipOf(count);
    for (int i = 0; i < count; i++) {
      DevicePlan& p = plans[i];
      clipOf[i] = size_t(Uniform(rng_, 0, int64_t(clips_.size()) - 1));
      p.audio = MarkAudio(clips_[clipOf[i]].pcm, uint32_t(++devices_));
      p.realtime = Chance(rng_, 0.5);
      static const size_t kRealtimeFrames[] = {640, 3200, 8000};
      static const size_t kFastFrames[] = {320, 1000, 3200, 16000, 65535};
      p.frame =
          p.realtime ? kRealtimeFrames[Uniform(rng_, 0, 2)] : kFastFrames[Uniform(rng_, 0, 4)];
      int64_t e = Uniform(rng_, 0, 99);
      p.ending = e < 70 ? Ending::kStopConfirmed : e < 85 ? Ending::kStop : Ending::kClose;
      p.delay = std::chrono::milliseconds(Uniform(rng_, 0, kStartSpreadMS));
    }
    // The kill: at a random moment, or, in four rounds of five, at the first moment after it
    // at which a chosen kind of work is in flight, so that every kind is met often.
    int target = int(Uniform(rng_, 0, 4));
    auto killAt = t0 + std::chrono::milliseconds(
                           Uniform(rng_, kKillMinMS, target > 0 ? kAimedMaxMS : kKillMaxMS));

    std::atomic<bool> abort{false};
    std::vector<DeviceResult> results(count);
    std::vector<std::thread> devices;
    for (int i = 0; i < count; i++) {
      devices.emplace_back([&, i] { results[i] = RunDevice(ingestPort_, plans[i], abort); });
    }
    std::atomic<bool> stopDriver{false};
    std::thread driver([&] {
      while (!stopDriver) {
        Drive();
        for (int i = 0; i < 10 && !stopDriver; i++) std::this_thread::sleep_for(10ms);
      }
    });

    std::this_thread::sleep_until(killAt);
    if (target > 0) {
      auto until = Clock::now() + kTargetWait;
      while (Clock::now() < until && !InFlight().Has(target)) std::this_thread::sleep_for(2ms);
    }
    Kill();
    stopDriver = true;
    abort = true;
    driver.join();
    for (auto& d : devices) d.join();

    // The restart. Now and then the restarted server is killed too, while it recovers and
    // resumes the work the first one left. Then the checks, once everything has settled.
    if (!StartServer()) return false;
    if (Chance(rng_, 0.25)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Uniform(rng_, 0, 500)));
      Kill();
      sum_.restartKills++;
      if (!StartServer()) return false;
    }
    if (!Settle()) return false;
    AttributeWrites();
    Check(before, plans, clipOf, results);
    sum_.rounds++;
    if (o_.verbose) {
      fmt::print("round {}: {} devices, {:.1f} s\n", n, count,
                 std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return true;
  }

  // Stops the server as an operator would and checks the data once more.
  void Finish() {
    if (!server_) return;
    round_ = -1;
    server_->Signal(SIGTERM);
    auto exit = server_->WaitExit(30s);
    if (exit != 0) v_.Add(Where(), "the server did not stop with status 0 on SIGTERM");
    if (!server_->FindLine("msg=\"tolvex stopped\"")) v_.Add(Where(), "no \"tolvex stopped\"");
    SaveLog();
    server_.reset();
    CheckDatabase();
  }

 private:
  std::string Data() const { return dir_ + "/data"; }
  std::string Db() const { return Data() + "/tolvex.db"; }
  std::string Where() const {
    return round_ < 0 ? "after the last round" : fmt::format("round {}", round_);
  }

  bool StartServer() {
    bool diarize = Chance(rng_, 0.5);
    const std::vector<std::pair<std::string, std::string>> flags = {
        {"-data", Data()},
        {"-sse", e2e::Loopback(ssePort_)},
        {"-ingest", e2e::Loopback(ingestPort_)},
        {"-wifi-iface", ""},
        {"-whisper-cli", tolvex::testing::PeerPath("whisper_cli.py")},
        {"-final-model", dir_ + "/model.bin"},
        {"-whisper-model", "stand-in-base"},
        {"-live-whisper", live_.url()},
        {"-draft-url", runtime_.Url()},
        {"-draft-model", "stand-in-medgemma"},
        {"-llm-token", "crash-token"},
        {"-epic-client-id", "epic-crash"},
        {"-epic-token-url", ehr_.TokenURL(FakeEHR::kEpic)},
        {"-epic-fhir-base", ehr_.FHIRBase(FakeEHR::kEpic)},
        {"-canvas-client-id", "canvas-crash"},
        {"-canvas-token-url", ehr_.TokenURL(FakeEHR::kCanvas)},
        {"-canvas-fhir-base", ehr_.FHIRBase(FakeEHR::kCanvas)},
        {"-canvas-practitioner", "pr-crash"},
        {"-diar-bin", tolvex::testing::PeerPath("sherpa_diarization.py")},
        {"-diar-seg", dir_ + "/seg.onnx"},
        {"-diar-emb", dir_ + "/emb.onnx"},
    };
    std::vector<std::string> args;
    for (const auto& [flag, value] : flags) args.insert(args.end(), {flag, value});
    args.push_back("-ehr-dry-run=false");  // a boolean flag takes its value after "="
    std::map<std::string, std::string> env = {{"TOLVEX_CANVAS_CLIENT_SECRET", kCanvasSecret}};
    if (diarize) env["TOLVEX_DIARIZE"] = "1";
    server_ = e2e::Tolvex::Start(args, env);
    incarnation_++;
    if (!server_ || !server_->WaitForLine("msg=\"ingest listening\"", 30s) ||
        !e2e::WaitForPort(ssePort_, 30s)) {
      if (server_) {
        server_->Signal(SIGKILL);
        server_->WaitExit(30s);
        SaveLog();
        // While the server was down, another program may have taken one of its ports for an
        // outgoing connection: that is the machine's doing, and fresh ports are tried.
        if (server_->Stdout().find("already in use") != std::string::npos && ++portRetries_ <= 3) {
          ssePort_ = e2e::FreePort();
          ingestPort_ = e2e::FreePort();
          return StartServer();
        }
      }
      v_.Add(Where(), fmt::format("the server did not start (run {})", incarnation_));
      return false;
    }
    if (server_->FindLine("startup recovery")) {
      v_.Add(Where(), "start-up recovery failed: " + *server_->FindLine("startup recovery"));
    }
    return true;
  }

  void SaveLog() {
    std::ofstream(fmt::format("{}/logs/server-{}.log", dir_, incarnation_))
        << server_->Stdout() << server_->Stderr();
  }

  // Kills the server with SIGKILL and notes what it left: the work in flight, the documents
  // the EHR received from it, and which exports it had recorded as done.
  void Kill() {
    sum_.kills++;
    server_->Signal(SIGKILL);
    auto exit = server_->WaitExit(30s);
    if (exit != 128 + SIGKILL) v_.Add(Where(), "the server did not die of SIGKILL");
    SaveLog();
    ClassifyKill();
    ReapOrphans(dir_);
    std::this_thread::sleep_for(200ms);  // writes already on their way reach the EHR stand-in
    AttributeWrites();
    for (const auto& r : e2e::Query(Db(), "SELECT session_id, vendor, status FROM ehr_exports")) {
      doneAtKill_[incarnation_][{r[0], r[1]}] = r[2] == "done";
    }
  }

  // What the server has in flight, from its database.
  struct Flight {
    bool recording = false, transcribing = false, drafting = false, exporting = false;
    // Kinds 1 to 4: recording, transcription, drafting, export.
    bool Has(int kind) const {
      return kind == 1 ? recording : kind == 2 ? transcribing : kind == 3 ? drafting : exporting;
    }
  };
  Flight InFlight() {
    auto any = [&](const std::string& sql) { return !e2e::Query(Db(), sql).empty(); };
    return {
        .recording = any("SELECT 1 FROM sessions WHERE status='recording'"),
        .transcribing = any("SELECT 1 FROM jobs WHERE kind='transcribe' AND status='running'"),
        .drafting = any("SELECT 1 FROM jobs WHERE kind='draft' AND status='running'"),
        .exporting = any("SELECT 1 FROM ehr_exports WHERE status='running'"),
    };
  }

  // Counts what the killed server had in flight, from the database it left.
  void ClassifyKill() {
    Flight f = InFlight();
    sum_.killRecording += f.recording;
    sum_.killTranscription += f.transcribing;
    sum_.killDrafting += f.drafting;
    sum_.killExport += f.exporting;
    sum_.killIdle += !(f.recording || f.transcribing || f.drafting || f.exporting);
    if (o_.verbose) {
      fmt::print("round {}: killed{}{}{}{}\n", round_, f.recording ? " recording" : "",
                 f.transcribing ? " transcribing" : "", f.drafting ? " drafting" : "",
                 f.exporting ? " exporting" : "");
    }
  }

  // Gives the documents the EHR stand-in received since the last call to the server run that
  // sent them.
  void AttributeWrites() {
    for (FakeEHR::Vendor v : {FakeEHR::kEpic, FakeEHR::kCanvas}) {
      auto writes = ehr_.FHIRWrites(v);
      std::string vendor = v == FakeEHR::kEpic ? "epic" : "canvas";
      for (size_t i = attributed_[v]; i < writes.size(); i++) {
        std::string session = SessionOfDocument(writes[i].body);
        Delivery& d = deliveries_[{session, vendor}];
        d.runs.push_back(incarnation_);
        d.lastBody = writes[i].body;
      }
      attributed_[v] = writes.size();
    }
  }

  // One pass of the clinician's client: every ready visit's note is approved and exported to
  // the vendors chosen for it, each once (what was already requested is read back first).
  void Drive() {
    auto list = e2e::HttpGet(ssePort_, "/api/sessions?limit=200", 3s);
    if (list.status != 200) return;
    auto doc = base::Parse(list.body);
    if (!doc || !doc->contains("sessions")) return;
    for (const auto& s : (*doc)["sessions"]) {
      std::string id = s.value("id", "");
      if (s.value("status", "") != "ready" || exported_.contains(id)) continue;
      auto& vendors = vendorsOf_[id];
      if (vendors.empty()) {
        int64_t pick = Uniform(driverRng_, 0, 9);
        if (pick < 7) vendors.push_back("epic");
        if (pick >= 4) vendors.push_back("canvas");
      }
      auto detail = e2e::HttpGet(ssePort_, "/api/sessions/" + id, 3s);
      if (detail.status != 200) return;
      auto d = base::Parse(detail.body);
      if (!d || !d->contains("note")) continue;
      if ((*d)["note"].value("status", "") != "approved") {
        auto r = e2e::HttpDo(ssePort_, "POST", "/api/sessions/" + id + "/note/approve",
                             R"({"reviewer":"Dr. Crash"})", {"Content-Type: application/json"}, 3s);
        if (r.status != 200) return;
      }
      std::set<std::string> have;
      for (const auto& e : (*d)["exports"]) have.insert(e.value("vendor", ""));
      bool all = true;
      for (const auto& v : vendors) {
        if (have.contains(v)) continue;
        all = false;
        std::string body = base::Dump(
            base::Json{{"vendor", v}, {"patient_ref", "crash-" + id}, {"dry_run", false}});
        auto r = e2e::HttpDo(ssePort_, "POST", "/api/sessions/" + id + "/note/export", body,
                             {"Content-Type: application/json"}, 3s);
        if (r.status != 202) return;
      }
      if (all) exported_.insert(id);
    }
  }

  // Drives the client until every visit and export has come to rest.
  bool Settle() {
    auto until = Clock::now() + kSettleWait;
    for (;;) {
      Drive();
      auto one = [&](const std::string& sql) { return e2e::Query(Db(), sql)[0][0]; };
      bool busy =
          one("SELECT COUNT(*) FROM sessions WHERE status NOT IN ('ready','failed')") != "0" ||
          one("SELECT COUNT(*) FROM jobs WHERE status IN ('queued','running')") != "0" ||
          one("SELECT COUNT(*) FROM ehr_exports WHERE status IN ('pending','running')") != "0";
      if (!busy) {
        bool waiting = false;
        for (const auto& r : e2e::Query(Db(), "SELECT id FROM sessions WHERE status='ready'")) {
          waiting = waiting || !exported_.contains(r[0]);
        }
        if (!waiting) return true;
      }
      if (Clock::now() > until) {
        v_.Add(Where(), "the restarted server did not settle within 120 s");
        return false;
      }
      std::this_thread::sleep_for(200ms);
    }
  }

  void Check(const std::set<std::string>& before, const std::vector<DevicePlan>& plans,
             const std::vector<size_t>& clipOf, const std::vector<DeviceResult>& results) {
    // This round's sessions, by device.
    std::map<std::string, std::vector<std::string>> byDevice;
    for (const auto& r : e2e::Query(Db(), "SELECT id, device_id FROM sessions")) {
      if (!before.contains(r[0])) byDevice[r[1]].push_back(r[0]);
    }
    std::set<std::string> claimed;
    for (size_t i = 0; i < plans.size(); i++) {
      const DeviceResult& d = results[i];
      if (d.local.empty()) continue;
      auto it = byDevice.find(d.local);
      std::vector<std::string> ids = it == byDevice.end() ? std::vector<std::string>{} : it->second;
      claimed.insert(d.local);
      std::string who = fmt::format("device {} ({})", d.local, d.error.empty() ? "ok" : d.error);
      if (ids.size() > 1) v_.Add(Where(), who + ": more than one session");
      if (ids.empty()) {
        if (d.stopConfirmed) v_.Add(Where(), who + ": stop confirmed, yet no session");
        continue;
      }
      const std::string& id = ids[0];
      sum_.visits++;
      std::string file = e2e::ReadFile(Data() + "/sessions/" + id + "/audio.pcm");
      std::string_view sent = std::string_view(plans[i].audio).substr(0, d.sent);
      if (!IsPrefix(file, sent)) {
        v_.Add(Where(), fmt::format("{}: session {}: recording of {} bytes is not a prefix of the "
                                    "{} bytes sent",
                                    who, id, file.size(), d.sent));
      }
      if (d.stopConfirmed && file.size() != plans[i].audio.size()) {
        v_.Add(Where(), fmt::format("{}: session {}: stop confirmed, yet {} of {} bytes kept", who,
                                    id, file.size(), plans[i].audio.size()));
      }
      if (file.size() == plans[i].audio.size()) {
        sum_.recordingsComplete++;
        // The whole visit was heard word for word.
        auto heard = e2e::Query(Db(),
                                "SELECT json_extract(payload_json, '$.text') FROM "
                                "postprocess_artifacts WHERE key='final_transcript' AND "
                                "session_id=" +
                                    Lit(id));
        if (!heard.empty() && CollapseSpace(heard[0][0]) != clips_[clipOf[i]].text) {
          v_.Add(Where(), fmt::format("session {}: heard \"{}\", said \"{}\"", id, heard[0][0],
                                      clips_[clipOf[i]].text));
        }
      } else {
        sum_.recordingsCut++;
      }
    }
    for (const auto& [device, ids] : byDevice) {
      if (!claimed.contains(device)) {
        v_.Add(Where(), fmt::format("session {} of {} belongs to no device", ids[0], device));
      }
    }
    CheckDatabase(before);
  }

  // The checks of the whole database; the counts of the summary are taken for the sessions
  // that are not in before.
  void CheckDatabase(const std::set<std::string>& before = {}) {
    bool counting = round_ >= 0;
    auto integrity = e2e::Query(Db(), "PRAGMA integrity_check");
    if (integrity != Rows{{"ok"}}) {
      v_.Add(Where(), "integrity_check: " + (integrity.empty() ? "" : integrity[0][0]));
    }
    if (!e2e::Query(Db(), "PRAGMA foreign_key_check").empty()) {
      v_.Add(Where(), "foreign_key_check reports rows");
    }

    // Sessions: final status, one transcript and one note, the recording's byte count, the
    // jobs, and the status trail.
    auto sessions = e2e::Query(
        Db(),
        "SELECT s.id, s.status, COALESCE(s.error, ''), a.byte_count, a.complete, a.path, "
        "(SELECT COUNT(*) FROM transcripts t WHERE t.session_id=s.id AND t.kind='final'), "
        "(SELECT COUNT(*) FROM notes n WHERE n.session_id=s.id), "
        "(SELECT COUNT(*) FROM jobs j WHERE j.session_id=s.id AND j.status IN "
        "('queued','running')), "
        "(SELECT COUNT(*) FROM jobs j WHERE j.session_id=s.id AND j.status='done') "
        "FROM sessions s LEFT JOIN audio_files a ON a.session_id=s.id");
    for (const auto& r : sessions) {
      const std::string &id = r[0], &status = r[1], &error = r[2];
      std::string s = "session " + id;
      bool isNew = counting && !before.contains(id);
      struct stat info;
      int64_t size = ::stat(r[5].c_str(), &info) == 0 ? int64_t(info.st_size) : 0;
      if (r[3] != std::to_string(size) || r[4] != "1") {
        v_.Add(Where(), fmt::format("{}: byte_count {} complete {}, file holds {} bytes", s, r[3],
                                    r[4], size));
      }
      if (status == "ready") {
        if (isNew) sum_.ready++;
        if (r[6] != "1" || r[7] != "1") {
          v_.Add(Where(), fmt::format("{}: ready with {} transcripts and {} notes", s, r[6], r[7]));
        }
      } else if (status == "failed") {
        std::string reason = error.substr(0, error.find(" /"));  // without the file's path
        if (isNew) sum_.failed[reason]++;
        if (error.empty()) v_.Add(Where(), s + ": failed without a reason");
        if (size > 0) v_.Add(Where(), fmt::format("{}: failed with a recording: {}", s, error));
        if (std::stoi(r[6]) > 1 || std::stoi(r[7]) > 1) {
          v_.Add(Where(), s + ": more than one transcript or note");
        }
      } else {
        v_.Add(Where(), fmt::format("{}: still \"{}\" after the server settled", s, status));
      }
      if (r[8] != "0") v_.Add(Where(), s + ": a job still queued or running");
      if (std::stoi(r[9]) > 2) v_.Add(Where(), s + ": more than one done job of a kind");

      // The session's own steps; the review rows ("note:...") follow the note, not the visit.
      auto trail = e2e::Query(Db(),
                              "SELECT COALESCE(from_status,''), to_status FROM "
                              "status_events WHERE session_id=" +
                                  Lit(id) + " AND to_status NOT LIKE 'note:%' ORDER BY id");
      std::string at = "";
      std::string path;
      bool ok = !trail.empty();
      for (const auto& step : trail) {
        path += (path.empty() ? "" : " > ") + step[1];
        ok = ok && step[0] == at && AllowedStep(step[0], step[1]);
        at = step[1];
      }
      if (!ok || at != status) {
        v_.Add(Where(),
               fmt::format("{}: status trail {} does not lead to \"{}\"", s, path, status));
      }
      if (isNew) sum_.trails++;
    }

    // Exports: one row per visit and vendor, done, delivered once, or once more for every
    // kill that fell after the EHR had the document and before its row recorded the answer.
    auto rows = e2e::Query(Db(),
                           "SELECT session_id, vendor, status, COALESCE(request_json,''), "
                           "COALESCE(remote_id,''), COUNT(*) OVER (PARTITION BY session_id, "
                           "vendor) FROM ehr_exports");
    for (const auto& r : rows) {
      std::string s = fmt::format("export of session {} to {}", r[0], r[1]);
      bool isNew = counting && !before.contains(r[0]);
      if (r[5] != "1") v_.Add(Where(), s + ": " + r[5] + " rows");
      if (r[2] != "done") v_.Add(Where(), s + ": ends \"" + r[2] + "\"");
      auto it = deliveries_.find({r[0], r[1]});
      if (it == deliveries_.end()) {
        v_.Add(Where(), s + ": done, yet the EHR received nothing");
        continue;
      }
      const Delivery& d = it->second;
      if (isNew) {
        sum_.exports++;
        sum_.deliveries += int(d.runs.size());
        sum_.doubleDeliveries += int(d.runs.size()) - 1;
      }
      if (r[3] != d.lastBody) v_.Add(Where(), s + ": the row records another document");
      if (r[4].empty()) v_.Add(Where(), s + ": no remote id");
      for (size_t k = 0; k + 1 < d.runs.size(); k++) {
        int run = d.runs[k];
        if (d.runs[k + 1] == run) {
          v_.Add(Where(), fmt::format("{}: sent twice by server run {}", s, run));
        } else if (doneAtKill_[run][{r[0], r[1]}]) {
          v_.Add(Where(), fmt::format("{}: sent again after run {} had recorded it", s, run));
        }
      }
    }
    for (const auto& [key, d] : deliveries_) {
      if (!std::any_of(rows.begin(), rows.end(),
                       [&](const auto& r) { return r[0] == key.first && r[1] == key.second; })) {
        v_.Add(Where(), fmt::format("the EHR received a document of {} for {} without a row",
                                    key.first, key.second));
      }
    }
  }

  struct Delivery {
    std::vector<int> runs;  // the server run of each write received, in order
    std::string lastBody;
  };

  const Options& o_;
  std::mt19937_64& rng_;
  std::mt19937_64 driverRng_;  // the client's own: it runs beside the round
  std::string dir_;
  ServerSummary& sum_;
  Violations& v_;
  int round_ = 0;

  std::vector<Clip> clips_;
  llm::testing::StandInRuntime runtime_;
  tolvex::testing::WhisperServerPeer live_;
  FakeEHR ehr_;
  int ssePort_ = 0, ingestPort_ = 0;
  int portRetries_ = 0;
  std::unique_ptr<e2e::Process> server_;
  int incarnation_ = 0;
  int devices_ = 0;

  std::map<std::string, std::vector<std::string>> vendorsOf_;
  std::set<std::string> exported_;
  size_t attributed_[3] = {0, 0, 0};
  std::map<std::pair<std::string, std::string>, Delivery> deliveries_;
  std::map<int, std::map<std::pair<std::string, std::string>, bool>> doneAtKill_;
};

}  // namespace

void RunServerRounds(const Options& o, std::mt19937_64& rng, const std::string& dir,
                     ServerSummary& sum, Violations& v) {
  auto t0 = Clock::now();
  ServerRounds rounds(o, rng, dir, sum, v);
  if (!rounds.Setup()) {
    v.Add("set-up", "the stand-ins or the server did not start");
    return;
  }
  for (int n = 1; n <= o.rounds; n++) {
    if (!rounds.Round(n)) break;
  }
  rounds.Finish();
  sum.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace tolvex::crash
