/*
 * Builds the program's settings from command-line flags over defaults taken from environment
 * variables and built-in values. The kFlags table ties each flag name to a member of Config
 * through a typed member pointer, and std::visit picks the parser for each type. Defaults fills a
 * Config from the table, and Load then applies the arguments in order. After that, Load derives
 * the database and key paths from the data directory when they are unset. Usage lists the same
 * table, so the help always matches the flags.
 */
#include "config/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include "base/utf8.h"

extern char** environ;

namespace tolvex::config {

namespace {

using Field =
    std::variant<std::string Config::*, bool Config::*, int64_t Config::*, double Config::*>;

// One row of the flag table. field selects both the Config member and how its text is parsed.
struct Flag {
  std::string_view name;
  Field field;
  std::string_view env;      // the variable that replaces the built-in default; "" for none
  std::string_view builtin;  // the built-in default as text (booleans: "0" or "1")
  std::string_view usage;
  bool secret = false;  // the listing never shows the value
};

// Every flag, in the order of the record's fields.
const Flag kFlags[] = {
    {"ingest", &Config::IngestAddr, "TOLVEX_INGEST", "0.0.0.0:9444",
     "TCP listen addr for the VINTREL audio stream"},
    {"data", &Config::DataDir, "TOLVEX_DATA", "/var/lib/tolvex", "state directory (sessions + db)"},
    {"db", &Config::DBPath, "TOLVEX_DB", "", "sqlite path (default <data>/tolvex.db)"},
    {"whisper-cli", &Config::WhisperCLI, "TOLVEX_WHISPER_CLI",
     "/opt/whisper.cpp/build/bin/whisper-cli", "path to whisper-cli (final pass)"},
    {"final-model", &Config::FinalModel, "TOLVEX_FINAL_MODEL",
     "/opt/whisper.cpp/models/ggml-large-v3-turbo-q5_0.bin",
     "final GGML model for the authoritative transcript"},
    {"whisper-model", &Config::WhisperModel, "TOLVEX_WHISPER_MODEL", "ggml-large-v3-turbo-q5_0",
     "final transcript model label"},
    {"diarize", &Config::Diarize, "TOLVEX_DIARIZE", "0",
     "run the sherpa-onnx speaker-diarization pass into doctor/patient turns"},
    {"diar-bin", &Config::DiarBin, "TOLVEX_DIAR_BIN",
     "/opt/sherpa-onnx/bin/sherpa-onnx-offline-speaker-diarization",
     "path to the sherpa-onnx offline diarization binary"},
    {"diar-seg", &Config::DiarSegModel, "TOLVEX_DIAR_SEG",
     "/opt/sherpa-onnx/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx",
     "pyannote segmentation ONNX model"},
    {"diar-emb", &Config::DiarEmbModel, "TOLVEX_DIAR_EMB",
     "/opt/sherpa-onnx/models/wespeaker_en_voxceleb_resnet34_LM.onnx",
     "English speaker-embedding ONNX model"},
    {"diar-threads", &Config::DiarNumThreads, "", "4", "ONNX runtime CPU threads for diarization"},
    {"diar-clusters", &Config::DiarNumClusters, "", "2",
     "expected speaker count; <=0 uses the clustering threshold instead"},
    {"diar-threshold", &Config::DiarThreshold, "", "0.5",
     "clustering threshold when diar-clusters<=0"},
    {"diar-timeout", &Config::DiarTimeoutSec, "", "900",
     "max seconds for one diarization pass (0 = unbounded)"},
    {"live-whisper", &Config::LiveWhisperURL, "TOLVEX_LIVE_URL", "http://127.0.0.1:8081",
     "live whisper-server base URL"},
    {"live-model", &Config::LiveModel, "TOLVEX_LIVE_MODEL", "ggml-base.en-q5_1",
     "live transcript model label"},
    {"live-window", &Config::LiveWindowSec, "", "10",
     "trailing PCM seconds transcribed per live tick"},
    {"live-tick-ms", &Config::LiveTickMS, "", "3000", "live transcription tick cadence (ms)"},
    {"sse", &Config::SSEAddr, "TOLVEX_SSE", "0.0.0.0:9445",
     "http listen for the live-charting SSE endpoint"},
    {"draft-runtime", &Config::DraftRuntime, "TOLVEX_DRAFT_RUNTIME", "openai",
     "draft runtime API protocol"},
    {"draft-url", &Config::DraftURL, "TOLVEX_DRAFT_URL", "http://127.0.0.1:11436",
     "local draft runtime base URL"},
    {"draft-model", &Config::DraftModel, "TOLVEX_DRAFT_MODEL", "tolvex-medgemma",
     "local draft model label"},
    {"chat-model", &Config::ChatModel, "TOLVEX_CHAT_MODEL", "tolvex-medgemma",
     "local chat model label"},
    {"llm-token", &Config::LLMToken, "TOLVEX_LLM_TOKEN", "quorn-bypath",
     "bearer token sent to the local language-model runtime", true},
    {"wifi-iface", &Config::WifiIface, "TOLVEX_WIFI_IFACE", "wlP1p1s0",
     "AP wifi interface for device discovery"},
    {"leases", &Config::LeasesPath, "TOLVEX_LEASES",
     "/var/lib/NetworkManager/dnsmasq-wlP1p1s0.leases", "DHCP leases file (device names)"},
    {"kiosk-dir", &Config::KioskDir, "TOLVEX_KIOSK_DIR", "",
     "optional directory served at /kiosk/ for mirrored kiosk displays"},
    {"fsync-bytes", &Config::FsyncEveryBytes, "", "65536", "fsync after this many unsynced bytes"},
    {"fsync-ms", &Config::FsyncEveryMS, "", "1000", "fsync after this many ms since last sync"},
    {"grace", &Config::GraceSeconds, "", "15",
     "seconds to wait after a dropped connection before finalizing"},
    {"ehr-key", &Config::EHRKeyPath, "TOLVEX_EHR_KEY", "",
     "RSA private key for Epic Backend Services (default <data>/keys/ehr-backend.key)"},
    {"ehr-dry-run", &Config::EHRExportDryRun, "TOLVEX_EHR_DRYRUN", "1",
     "build FHIR export payloads without POSTing them unless an export overrides it"},
    {"print-ehr-key", &Config::PrintEHRKey, "", "0",
     "print the Epic Backend Services JWKS + public key, then exit"},
    {"canvas-client-id", &Config::EHRCanvasClientID, "TOLVEX_CANVAS_CLIENT_ID", "",
     "Canvas Medical system app client id"},
    {"canvas-client-secret", &Config::EHRCanvasClientSecret, "TOLVEX_CANVAS_CLIENT_SECRET", "",
     "Canvas Medical system app client secret", true},
    // The Canvas Medical endpoints differ per practice; the operator sets them.
    {"canvas-token-url", &Config::EHRCanvasTokenURL, "TOLVEX_CANVAS_TOKEN_URL", "",
     "Canvas OAuth token endpoint"},
    {"canvas-fhir-base", &Config::EHRCanvasFHIRBase, "TOLVEX_CANVAS_FHIR_BASE", "",
     "Canvas FHIR base URL"},
    {"canvas-patient", &Config::EHRCanvasPatient, "TOLVEX_CANVAS_PATIENT", "",
     "Canvas sandbox default Patient id"},
    {"canvas-encounter", &Config::EHRCanvasEncounter, "TOLVEX_CANVAS_ENCOUNTER", "",
     "Canvas sandbox default Encounter id"},
    {"canvas-practitioner", &Config::EHRCanvasPractitioner, "TOLVEX_CANVAS_PRACTITIONER", "",
     "Canvas reviewer Practitioner id (required for note export)"},
    {"epic-client-id", &Config::EHREpicClientID, "TOLVEX_EPIC_CLIENT_ID", "",
     "Epic Backend Services (non-prod) client id"},
    {"epic-token-url", &Config::EHREpicTokenURL, "TOLVEX_EPIC_TOKEN_URL",
     "https://fhir.epic.com/interconnect-fhir-oauth/oauth2/token", "Epic OAuth token endpoint"},
    {"epic-fhir-base", &Config::EHREpicFHIRBase, "TOLVEX_EPIC_FHIR_BASE",
     "https://fhir.epic.com/interconnect-fhir-oauth/api/FHIR/R4", "Epic FHIR R4 base URL"},
    // The sandbox's test patient is chosen by the operator.
    {"epic-patient", &Config::EHREpicPatient, "TOLVEX_EPIC_PATIENT", "",
     "Epic sandbox default Patient id (Velmora)"},
    {"epic-encounter", &Config::EHREpicEncounter, "TOLVEX_EPIC_ENCOUNTER", "",
     "Epic sandbox default Encounter id"},
};

// A linear search over the table. It returns null for a name that is not defined.
const Flag* FindFlag(std::string_view name) {
  for (const auto& f : kFlags) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool ParseBool(std::string_view s, bool& out) {
  // Only these exact spellings are accepted. Any other text, such as "yes", is a parse error.
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return out = false, true;
  }
  return false;
}

// An integer: an optional sign, then decimal digits, or hexadecimal after 0x/0X, binary after
// 0b/0B, octal after 0o/0O or a leading 0. Returns "" or the reason ("parse error", "value out of
// range").
std::string ParseInt(std::string_view s, int64_t& out) {
  // Parsing is done by hand to give the exact prefixes and error texts. It does not use strtoll,
  // which would skip blanks and accept other forms.
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  int base = 10;
  // A "0" on its own stays decimal. For example, "012" is read as octal 10, "0x1F" as 31, and "0x"
  // with nothing after it is a parse error.
  if (d.size() >= 2 && d[0] == '0') {
    char p = char(d[1] | 0x20);
    if (p == 'x')
      base = 16, d.remove_prefix(2);
    else if (p == 'b')
      base = 2, d.remove_prefix(2);
    else if (p == 'o')
      base = 8, d.remove_prefix(2);
    else
      base = 8, d.remove_prefix(1);
  }
  if (d.empty()) return "parse error";
  unsigned __int128 v = 0;
  bool range = false;
  for (char c : d) {
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return "parse error";
    // This rejects digits too large for the base, such as '8' in "08" or 'a' in decimal.
    if (digit >= base) return "parse error";
    v = v * base + digit;
    // The value is held at 2^64 once it passes that, and range remembers the overflow. This keeps
    // v * base + digit from overflowing 128 bits however long the input is.
    if (v > (unsigned __int128)(1) << 64) range = true, v = (unsigned __int128)(1) << 64;
  }
  // A negative value may reach 2^63, so "-9223372036854775808" is accepted. A positive value stops
  // at 2^63 - 1.
  unsigned __int128 limit = neg ? (unsigned __int128)(1) << 63 : ((unsigned __int128)(1) << 63) - 1;
  if (range || v > limit) return "value out of range";
  out = neg ? int64_t(-(__int128)v) : int64_t(v);
  return "";
}

std::string ParseFloat(std::string_view s, double& out) {
  // strtod would skip leading white space, so the code rejects it here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return "parse error";
  // The copy adds the terminating NUL that strtod needs.
  std::string text(s);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text.c_str(), &end);
  // The whole string must be consumed. For example, "1.5x" is a parse error.
  if (end != text.c_str() + text.size()) return "parse error";
  // Overflow to infinity is an error. An underflow, which also sets ERANGE, is accepted as the
  // tiny value strtod returns.
  if (errno == ERANGE && std::isinf(v)) return "value out of range";
  out = v;
  return "";
}

// fmt's "{}" prints the shortest form that reads back to the same double. For example, 0.5 prints
// as "0.5".
std::string FormatFloat(double v) { return fmt::format("{}", v); }

Config Defaults(const Env& env) {
  Config c;
  for (const auto& f : kFlags) {
    // An environment variable that is empty counts the same as one that is unset, and the built-in
    // value is used.
    std::string v = f.env.empty() ? "" : Getenv(env, f.env);
    // When its own variable is empty, chat-model takes the draft model's variable before falling
    // back to the built-in value.
    if (f.name == "chat-model" && v.empty()) v = Getenv(env, "TOLVEX_DRAFT_MODEL");
    if (v.empty()) v = std::string(f.builtin);
    std::visit(
        [&](auto member) {
          using T = std::remove_reference_t<decltype(c.*member)>;
          if constexpr (std::is_same_v<T, std::string>) {
            c.*member = v;
          } else if constexpr (std::is_same_v<T, bool>) {
            // Any text other than "0" makes the flag true.
            c.*member = v != "0";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            ParseInt(v, c.*member);
          } else {
            ParseFloat(v, c.*member);
          }
        },
        f.field);
  }
  return c;
}

}  // namespace

// For example, the built-in data directory gives "/var/lib/tolvex/sessions".
std::string Config::SessionsDir() const { return JoinPath({DataDir, "sessions"}); }

// Reads the process environment as name and value pairs, splitting each entry at its first '='.
Env ProcessEnv() {
  Env env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view kv(*e);
    size_t eq = kv.find('=');
    // An entry with no '=' is skipped.
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return env;
}

// Returns "" when the name is absent, which cannot be told apart from a variable set to empty.
std::string Getenv(const Env& env, std::string_view name) {
  auto it = env.find(name);
  return it == env.end() ? "" : it->second;
}

// Joins the non-empty elements with '/', then removes empty and "." parts and resolves "..". For
// example, JoinPath({"a/b", "../c"}) gives "a/c".
std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (auto e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  bool rooted = joined[0] == '/';
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." removes the previous real part. At the root it is dropped, so "/.." gives "/". In a
      // relative path with nothing to remove, it is kept, so "../x" stays "../x".
      if (!parts.empty() && parts.back() != "..")
        parts.pop_back();
      else if (!rooted)
        parts.push_back(part);
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // A relative path that resolves to nothing, such as "a/..", gives ".". Input made only of empty
  // elements gives "".
  return out.empty() ? "." : out;
}

// Lists every flag sorted by name, with its type, its help text and its default after environment
// values are applied. A default is shown only when it is non-empty, non-zero or true, and a
// secret's value is never shown.
std::string Usage(const Env& env) {
  Config defaults = Defaults(env);
  std::vector<const Flag*> sorted;
  for (const auto& f : kFlags) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of tolvex:\n";
  for (const Flag* f : sorted) {
    std::string type, def;
    std::visit(
        [&](auto member) {
          const auto& v = defaults.*member;
          using T = std::remove_cvref_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            type = "string";
            if (!v.empty())
              def = f->secret ? " (set, value not shown)" : " (default " + base::Quote(v) + ")";
          } else if constexpr (std::is_same_v<T, bool>) {
            if (v) def = " (default true)";
          } else if constexpr (std::is_same_v<T, int64_t>) {
            type = "int";
            if (v != 0) def = fmt::format(" (default {})", v);
          } else {
            type = "float";
            if (v != 0) def = " (default " + FormatFloat(v) + ")";
          }
        },
        f->field);
    std::string line = "  -" + std::string(f->name);
    if (!type.empty()) line += " " + type;
    // Only a line of at most four characters stays on one line with a tab, which means a
    // one-letter flag with no type word. Every other line puts the help text on the next line,
    // indented.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    out += line + std::string(f->usage) + def + "\n";
  }
  return out;
}

// Flags are applied in order over the defaults, so a later repeat of a flag wins. Errors return
// status 2 with the message and the usage text, and -h or -help return status 0 with the usage
// text.
std::expected<Config, Exit> Load(const std::vector<std::string>& args, const Env& env) {
  auto fail = [&](std::string message) {
    return std::unexpected(Exit{2, message + "\n" + Usage(env)});
  };
  Config c = Defaults(env);
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // Parsing stops at the first argument that is not a flag, and a lone "-" counts as not a flag.
    // The rest of the arguments are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // This rejects "---x" and "-=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    i++;
    bool has_value = false;
    std::string value;
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    const Flag* f = FindFlag(name);
    if (f == nullptr) {
      if (name == "h" || name == "help") return std::unexpected(Exit{0, Usage(env)});
      return fail("flag provided but not defined: -" + name);
    }
    // A boolean flag takes a value only in the "-name=value" form. A bare "-name" sets it true,
    // and the next argument is never used as its value.
    if (std::holds_alternative<bool Config::*>(f->field)) {
      bool b = true;
      if (has_value && !ParseBool(value, b)) {
        return fail(
            fmt::format("invalid boolean value {} for -{}: parse error", base::Quote(value), name));
      }
      c.*std::get<bool Config::*>(f->field) = b;
      continue;
    }
    // Any other flag takes its value from the rest of the same argument after '=', or else from
    // the next argument.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return fail("flag needs an argument: -" + name);
    std::string why;
    if (auto m = std::get_if<std::string Config::*>(&f->field)) {
      c.** m = value;
    } else if (auto m = std::get_if<int64_t Config::*>(&f->field)) {
      int64_t v = 0;
      why = ParseInt(value, v);
      if (why.empty()) c.** m = v;
    } else if (auto m = std::get_if<double Config::*>(&f->field)) {
      double v = 0;
      why = ParseFloat(value, v);
      if (why.empty()) c.** m = v;
    }
    if (!why.empty()) {
      return fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, why));
    }
  }
  // These paths are derived after every flag is applied, so "-data /srv" gives "/srv/tolvex.db"
  // unless -db is also given.
  if (c.DBPath.empty()) c.DBPath = JoinPath({c.DataDir, "tolvex.db"});
  if (c.EHRKeyPath.empty()) c.EHRKeyPath = JoinPath({c.DataDir, "keys", "ehr-backend.key"});
  return c;
}

// Skips the program name. On failure, or when help is asked for, it prints the message to stderr
// and exits with its status.
Config Load(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i]);
  auto c = Load(args, ProcessEnv());
  if (!c) {
    std::fputs(c.error().output.c_str(), stderr);
    std::fflush(stderr);
    std::exit(c.error().status);
  }
  return *c;
}

}  // namespace tolvex::config
