// The server's settings: one record filled once at start from the command line and the
// environment. A flag wins over its TOLVEX_* variable, which wins over the built-in default.
//
// Flags are written with one or two dashes, their value after "=" or as the next argument;
// a boolean flag alone means true and takes a value only after "=". Parsing stops at the
// first argument that is not a flag, or after "--". No value is validated.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::config {

struct Config {
  std::string IngestAddr;             // ingest
  std::string DataDir;                // data
  std::string DBPath;                 // db; "tolvex.db" under DataDir when not set
  std::string WhisperCLI;             // whisper-cli
  std::string FinalModel;             // final-model
  std::string WhisperModel;           // whisper-model
  bool Diarize = false;               // diarize
  std::string DiarBin;                // diar-bin
  std::string DiarSegModel;           // diar-seg
  std::string DiarEmbModel;           // diar-emb
  int64_t DiarNumThreads = 0;         // diar-threads
  int64_t DiarNumClusters = 0;        // diar-clusters
  double DiarThreshold = 0;           // diar-threshold
  int64_t DiarTimeoutSec = 0;         // diar-timeout
  std::string LiveWhisperURL;         // live-whisper
  std::string LiveModel;              // live-model
  int64_t LiveWindowSec = 0;          // live-window
  int64_t LiveTickMS = 0;             // live-tick-ms
  std::string SSEAddr;                // sse
  std::string DraftRuntime;           // draft-runtime
  std::string DraftURL;               // draft-url
  std::string DraftModel;             // draft-model
  std::string ChatModel;              // chat-model
  std::string LLMToken;               // llm-token: bearer token for the language-model runtime
  std::string WifiIface;              // wifi-iface
  std::string LeasesPath;             // leases
  std::string KioskDir;               // kiosk-dir
  int64_t FsyncEveryBytes = 0;        // fsync-bytes
  int64_t FsyncEveryMS = 0;           // fsync-ms
  int64_t GraceSeconds = 0;           // grace
  std::string EHRKeyPath;             // ehr-key; "keys/ehr-backend.key" under DataDir when not set
  bool EHRExportDryRun = true;        // ehr-dry-run
  bool PrintEHRKey = false;           // print-ehr-key
  std::string EHRCanvasClientID;      // canvas-client-id
  std::string EHRCanvasClientSecret;  // canvas-client-secret
  std::string EHRCanvasTokenURL;      // canvas-token-url
  std::string EHRCanvasFHIRBase;      // canvas-fhir-base
  std::string EHRCanvasPatient;       // canvas-patient
  std::string EHRCanvasEncounter;     // canvas-encounter
  std::string EHRCanvasPractitioner;  // canvas-practitioner
  std::string EHREpicClientID;        // epic-client-id
  std::string EHREpicTokenURL;        // epic-token-url
  std::string EHREpicFHIRBase;        // epic-fhir-base
  std::string EHREpicPatient;         // epic-patient
  std::string EHREpicEncounter;       // epic-encounter

  // "sessions" under DataDir.
  std::string SessionsDir() const;
};

// The environment as Load sees it: every variable that is set, by name.
using Env = std::map<std::string, std::string, std::less<>>;
// The process's environment.
Env ProcessEnv();
// The variable's value, or "" when it is unset.
std::string Getenv(const Env& env, std::string_view name);

// How the command line ends the process instead of giving a Config: status 2 with the
// parser's message and the flag listing for a bad command line, status 0 with the listing for
// -h or -help. `output` is written to standard error.
struct Exit {
  int status = 0;
  std::string output;
};

// Reads the settings from args (without the program name) and env. Touches nothing else.
std::expected<Config, Exit> Load(const std::vector<std::string>& args, const Env& env);
// Reads the process's command line and environment; on a bad command line or a request for
// help it writes the listing to standard error and ends the process (status 2 or 0).
Config Load(int argc, char** argv);

// The flag listing: every flag with its type, usage text and default (defaults as built from
// env). Secret values (the Canvas Medical client secret, the language-model token) are never
// shown, only whether they are set.
std::string Usage(const Env& env);

// The elements joined with "/", skipping empty ones, and the result cleaned: no repeated
// slashes, no "." elements, and each ".." removed together with the element before it (a ".."
// right after the root is dropped, a leading ".." of a relative path kept); "." when nothing
// remains.
std::string JoinPath(std::initializer_list<std::string_view> elems);

}  // namespace tolvex::config
