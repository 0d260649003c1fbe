// tolvex: the local clinical scribe server.
//
// Start-up builds every component once, in the order below (later steps use what earlier
// steps built), starts the background threads and the HTTP server, and then runs the ingest
// server on the main thread until the first SIGINT or SIGTERM. A fatal step logs one ERROR
// line and ends the process with status 1 at once.
//
// Shutdown: the signal stops the root context; the HTTP server is closed at once (streams
// are cut), the ingest server returns, every outside program still running (whisper-cli, the
// diarization program, iw) is killed with its whole process group, "tolvex stopped" is logged,
// the store is closed and the process ends with status 0 without waiting for threads still
// running. Work cut off is put back by the next start-up's recovery. Should the process die
// otherwise (kill -9), the kernel kills the programs it started, though not their helpers.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/exit.h"
#include "base/file.h"
#include "base/http_server.h"
#include "base/log.h"
#include "base/process.h"
#include "config/config.h"
#include "diarize/diarize.h"
#include "diarize/sherpa.h"
#include "draft/draft.h"
#include "ehr/canvas.h"
#include "ehr/ehr.h"
#include "ehr/epic.h"
#include "ehr/keys.h"
#include "ehr/worker.h"
#include "ingest/listener.h"
#include "jobs/runner.h"
#include "kiosk/kiosk.h"
#include "live/hub.h"
#include "live/live.h"
#include "store/store.h"
#include "tolvex/api.h"
#include "tolvex/history.h"
#include "tolvex/startup.h"
#include "transcribe/whisper.h"

namespace tolvex {
namespace {

// Ends the process without running destructors under threads that are still running, and
// leaves no outside program it started behind.
[[noreturn]] void Exit(int status) {
  base::KillChildren();
  base::ExitProcess(status);
}

[[noreturn]] void Fatal(base::Logger& log, std::string_view msg, const base::Error& err) {
  log.Error(msg, {{"err", err}});
  Exit(1);
}

// Runs fn on a thread of its own that nobody waits for. A fault that escapes it is logged
// rather than ending the process.
template <typename Fn>
void RunDetached(base::Logger& log, std::string_view name, Fn fn) {
  std::thread([&log, name, fn = std::move(fn)]() mutable {
    try {
      fn();
    } catch (const std::exception& e) {
      log.Error("thread failed", {{"thread", name}, {"err", e.what()}});
    } catch (...) {
      log.Error("thread failed", {{"thread", name}, {"err", "unknown fault"}});
    }
  }).detach();
}

// Limits glibc's malloc to two arenas; called before any thread starts. Every device connection
// and HTTP request runs on a thread of its own, and glibc gives busy threads arenas of their own,
// up to eight per core: memory freed in one arena serves only the threads that come to use that
// arena, so under long load the freed memory spread over dozens of arenas and the resident size
// kept growing with every visit while little of it was in use. An operator's MALLOC_ARENA_MAX
// is left as it is. The sanitizers bring allocators of their own, so there it does nothing.
void LimitMallocArenas() {
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) ::mallopt(M_ARENA_MAX, 2);
#endif
}

// Raises the soft limit on open descriptors to the hard limit, so that the device port reaches
// its own connection limit long before accept runs out of descriptors.
void RaiseDescriptorLimit(base::Logger& log) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn("descriptor limit", {{"err", base::ErrnoError("getrlimit", "", errno)}});
    return;
  }
  if (lim.rlim_cur >= lim.rlim_max) return;
  rlim_t from = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) {
    log.Warn("descriptor limit",
             {{"soft", uint64_t(from)}, {"err", base::ErrnoError("setrlimit", "", errno)}});
    return;
  }
  log.Info("descriptor limit raised", {{"from", uint64_t(from)}, {"to", uint64_t(lim.rlim_cur)}});
}

void WaitUntilCancelled(const base::Context& ctx) {
  while (ctx.SleepFor(std::chrono::hours(24))) {
  }
}

[[noreturn]] void Main(int argc, char** argv) {
  LimitMallocArenas();

  // Settings (a bad command line ends the process here with status 2).
  config::Config cfg = config::Load(argc, argv);
  config::Env env = config::ProcessEnv();

  // The one logger, handed to every component that logs.
  base::Logger log;

  // The EHR signing key, created on first start.
  auto key = ehr::LoadOrCreateKey(cfg.EHRKeyPath);
  if (!key) Fatal(log, "ehr key", key.error());

  // -print-ehr-key: the key report and nothing else.
  if (cfg.PrintEHRKey) {
    printEHRKey(stdout, key->key, key->kid);
    Exit(0);
  }

  log.Info("tolvex starting",
           {{"version", kVersion}, {"data", cfg.DataDir}, {"ingest", cfg.IngestAddr}});
  RaiseDescriptorLimit(log);

  // The sessions directory, then the metadata store. The directory's entry is synced too, so a
  // power cut soon after the first start cannot lose it.
  auto sessionsDir = base::MkdirAll(cfg.SessionsDir(), 0750);
  if (sessionsDir) sessionsDir = base::SyncDir(base::ParentDir(cfg.SessionsDir()));
  if (!sessionsDir) Fatal(log, "create data dir", sessionsDir.error());
  auto opened = store::Open("file:" + cfg.DBPath +
                            "?_pragma=journal_mode(WAL)&_pragma=busy_timeout(5000)"
                            "&_pragma=foreign_keys(1)&_pragma=synchronous(NORMAL)");
  if (!opened) Fatal(log, "open store", opened.error());
  std::shared_ptr<store::Store> st = *opened;

  // The root context, stopped by the first SIGINT or SIGTERM; every thread gets it.
  base::Context root = base::SignalContext();

  // Start-up recovery: what a stop cut off is put back before anything new starts.
  if (auto s = st->Recover(root); !s) log.Error("startup recovery", {{"err", s.error()}});

  // The EHR exporters (Canvas Medical, then Epic) in the registry, the export worker's thread,
  // the key set for the API (empty when it cannot be made), and one "ehr vendor" line per
  // vendor. The registry is shared with the API and never changes.
  auto canvas = std::make_shared<ehr::CanvasExporter>(
      ehr::CanvasConfig{.ClientID = cfg.EHRCanvasClientID,
                        .ClientSecret = cfg.EHRCanvasClientSecret,
                        .TokenURL = cfg.EHRCanvasTokenURL,
                        .FHIRBase = cfg.EHRCanvasFHIRBase,
                        .DefaultPatient = cfg.EHRCanvasPatient,
                        .DefaultEncounter = cfg.EHRCanvasEncounter,
                        .Practitioner = cfg.EHRCanvasPractitioner,
                        .Sandbox = true});
  auto epic =
      std::make_shared<ehr::EpicExporter>(ehr::EpicConfig{.ClientID = cfg.EHREpicClientID,
                                                          .TokenURL = cfg.EHREpicTokenURL,
                                                          .FHIRBase = cfg.EHREpicFHIRBase,
                                                          .Key = key->key,
                                                          .Kid = key->kid,
                                                          .DefaultPatient = cfg.EHREpicPatient,
                                                          .DefaultEncounter = cfg.EHREpicEncounter,
                                                          .Sandbox = true});
  auto registry = std::make_shared<const ehr::Registry>(ehr::NewRegistry({canvas, epic}));
  auto exportWorker = std::make_shared<ehr::Worker>(st, registry, log);
  RunDetached(log, "export worker", [exportWorker, root] { exportWorker->Run(root); });
  std::string jwks = ehr::JWKS(key->key, key->kid).value_or("");
  for (const ehr::VendorInfo& vendor : registry->Info()) {
    log.Info("ehr vendor", {{"vendor", vendor.Vendor},
                            {"configured", vendor.Configured},
                            {"auth", vendor.AuthMode},
                            {"dry_run_default", cfg.EHRExportDryRun}});
  }

  // The whisper-server client of the live loops and the consent gate; its time-out is the live
  // tick plus 3 s.
  const std::chrono::milliseconds liveTick = live::TickOf(cfg.LiveTickMS);
  auto whisper = std::make_shared<const transcribe::Client>(transcribe::Client{
      .BaseURL = cfg.LiveWhisperURL, .HTTP = base::HttpClient(liveTick + std::chrono::seconds(3))});

  // The kiosk broker and its discovery thread (at once, then every 3 s). The ingest, the live
  // loops and the job runner report to it through their hooks.
  kiosk::Broker broker({.iface = cfg.WifiIface, .leasesPath = cfg.LeasesPath, .log = &log});
  RunDetached(log, "kiosk discovery", [&broker, root] { broker.Run(root); });

  // The live hub and the live manager, which runs a loop per recording.
  auto liveHub = std::make_shared<live::Hub>();
  live::Manager liveManager(
      {.client = whisper,
       .store = st,
       .hub = liveHub,
       .model = cfg.LiveModel,
       .window = std::chrono::seconds(cfg.LiveWindowSec),
       .tick = liveTick,
       .log = &log,
       .Sink = [&broker](const std::string& id,
                         const std::string& text) { broker.SetLiveLatest(id, text); },
       .BubbleSink = [&broker](
                         const std::string& id,
                         const std::vector<bubbles::Bubble>& b) { broker.SetLiveBubbles(id, b); }});

  // The routes of the one HTTP server: the live streams, the kiosk snapshot, the kiosk mirror's
  // files, the history list and the API.
  base::Router router;
  router.Handle("/sessions/",
                [liveHub](const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
                  liveHub->ServeHTTP(req, w);
                });
  router.Handle("/status", [&broker](const base::HttpServerRequest& req,
                                     base::HttpResponseWriter& w) { broker.ServeStatus(req, w); });
  router.Handle("/events", [&broker](const base::HttpServerRequest& req,
                                     base::HttpResponseWriter& w) { broker.ServeEvents(req, w); });
  MountKiosk(router, cfg.KioskDir, log);
  router.Handle("/history", HistoryHandler(st, &log));
  // The API keeps its own copy of the settings, taken before the diarization check below.
  const apiServer api{.st = st,
                      .reg = registry,
                      .cfg = cfg,
                      .jwks = jwks,
                      .kid = key->kid,
                      .dryRunDefault = cfg.EHRExportDryRun,
                      .log = &log};
  api.Register(router);
  base::HttpServer http(router.Handler(), {.log = &log});
  RunDetached(log, "http close", [&http, root] {
    WaitUntilCancelled(root);
    http.Close();
  });
  RunDetached(log, "http serve", [&http, &log, addr = cfg.SSEAddr] {
    log.Info("sse listening", {{"addr", addr}});
    auto st = http.ListenAndServe(addr);
    if (!st && !st.error().Is(base::Code::kClosed)) log.Error("sse serve", {{"err", st.error()}});
  });

  // The diarizer: disabled, or sherpa-onnx when its program and both models exist. A
  // missing file switches diarization off here (the API's copy keeps the configured value).
  std::shared_ptr<const diarize::Diarizer> diarizer = std::make_shared<diarize::Disabled>();
  if (cfg.Diarize) {
    std::optional<std::string> missing;  // an empty path counts as missing too
    for (const std::string* path : {&cfg.DiarBin, &cfg.DiarSegModel, &cfg.DiarEmbModel}) {
      struct stat info;
      if (path->empty() || ::stat(path->c_str(), &info) != 0) {
        missing = *path;
        break;
      }
    }
    if (missing) {
      log.Warn("diarization requested but a required file is missing; running undiarized",
               {{"missing", *missing}});
      cfg.Diarize = false;
    } else {
      auto sherpa = std::make_shared<diarize::SherpaCLI>();
      sherpa->Bin = cfg.DiarBin;
      sherpa->SegModel = cfg.DiarSegModel;
      sherpa->EmbModel = cfg.DiarEmbModel;
      sherpa->NumThreads = int(cfg.DiarNumThreads);
      sherpa->NumClusters = int(cfg.DiarNumClusters);
      sherpa->Threshold = cfg.DiarThreshold;
      sherpa->DoctorVoiceprint = config::JoinPath({cfg.DataDir, "voiceprints", "doctor.wav"});
      sherpa->Log = &log;
      struct stat info;
      log.Info("diarization enabled",
               {{"engine", sherpa->Name()},
                {"bin", cfg.DiarBin},
                {"doctor_enrolled", ::stat(sherpa->DoctorVoiceprint.c_str(), &info) == 0}});
      diarizer = std::move(sherpa);
    }
  }

  // The note-drafting client.
  draft::Client drafter;
  drafter.BaseURL = cfg.DraftURL;
  drafter.Model = cfg.DraftModel;
  drafter.Token = cfg.LLMToken;

  // The job runner and its thread.
  // Settings are not validated; a bound beyond a century means no bound of its own, and
  // keeps the conversion to nanoseconds from overflowing.
  constexpr int64_t kCentury = int64_t(100) * 365 * 24 * 3600;
  const jobs::Runner runner(
      {.St = st,
       .WhisperCLI = cfg.WhisperCLI,
       .FinalModel = cfg.FinalModel,
       .WhisperModel = cfg.WhisperModel,
       .Draft = drafter,
       .DraftModel = cfg.DraftModel,
       .Diarize = cfg.Diarize,
       .Diarizer = diarizer,
       .DiarTimeout = std::chrono::seconds(cfg.DiarTimeoutSec > kCentury ? 0 : cfg.DiarTimeoutSec),
       .Log = &log},
      jobs::Hooks{.Sink = [&broker](const std::string& id,
                                    const std::string& text) { broker.SetLatest(id, text); },
                  .TurnSink =
                      [&broker](const std::string& id, const std::vector<jobs::Turn>& turns) {
                        broker.SetTurns(id, turns);
                      }});
  RunDetached(log, "job runner", [&runner, root] { runner.Run(root); });

  // The consent classifier, always built: the second judge of answers the phrase rules leave
  // unclear.
  const ConsentSettings consent = ConsentSettingsFrom(cfg, env);
  log.Info("consent classifier enabled", {{"model", consent.model}, {"timeout", consent.timeout}});
  std::shared_ptr<const ingest::ConsentClassifier> classifier =
      ingest::NewLocalLLMConsentClassifier(cfg.DraftURL, consent.model, consent.timeout,
                                           cfg.LLMToken);

  // The ingest handler, with its hooks handed over once.
  ingest::Handler ingest(
      ingest::Options{
          .St = st,
          .SessionsDir = cfg.SessionsDir(),
          .FsyncBytes = cfg.FsyncEveryBytes,
          .FsyncMS = cfg.FsyncEveryMS,
          .ConsentTick = std::chrono::milliseconds(1500),
          .ConsentWait = std::chrono::seconds(20),
          .Consent = whisper,
          .ConsentClassifier = classifier,
          .Log = &log,
      },
      ingest::Hooks{
          .Live = {.Start = [&liveManager](
                                const base::Context& ctx, const std::string& session,
                                const std::string& path) { liveManager.Start(ctx, session, path); },
                   .Stop =
                       [&liveManager](const std::string& session) { liveManager.Stop(session); }},
          .OnRecording = [&broker](int delta) { broker.IncRecording(delta); },
          .OnControl = [&broker](const std::string& device,
                                 std::string payload) { broker.HandleControl(device, payload); },
          .AskConsent = [&broker] { return broker.AskConsent(); },
          .OnConsent = [&broker](const std::string& state,
                                 const std::string& text) { broker.SetConsentState(state, text); },
      });

  // The ingest server runs here on the main thread until the root context ends; on the way
  // out it closes open recordings with a final fsync.
  if (auto s = ingest.Serve(root, cfg.IngestAddr); !s) Fatal(log, "ingest serve", s.error());

  // The job runner or discovery may still be waiting for a program: it ends now, before the
  // process does, so that no run of it writes on after the server has stopped.
  base::KillChildren();
  log.Info("tolvex stopped");
  (void)st->Close();
  Exit(0);
}

}  // namespace
}  // namespace tolvex

int main(int argc, char** argv) { tolvex::Main(argc, argv); }
