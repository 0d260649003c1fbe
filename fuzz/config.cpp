// The settings parser on an arbitrary command line and environment. The input is split at NUL
// bytes; a piece "TOLVEX_NAME=value" sets that variable, every other piece is the next
// argument. Loading never crashes; a refusal gives status 2 (or 0 for help) with the message
// then the flag listing; the listing never depends on a secret's value (only on whether it is
// set); the paths derived from the data directory are clean; path joining is clean and stable.
#include "config/config.h"

#include <string>
#include <vector>

#include "check.h"

using namespace tolvex;

namespace {

constexpr std::string_view kSecrets[] = {"TOLVEX_LLM_TOKEN", "TOLVEX_CANVAS_CLIENT_SECRET"};

// A joined path: empty for no elements, else "." or a path without empty or "." elements,
// with ".." only leading a relative path.
void CheckClean(const std::string& p) {
  if (p.empty() || p == ".") return;
  bool rooted = p[0] == '/';
  std::string_view rest = std::string_view(p).substr(rooted ? 1 : 0);
  if (rooted && rest.empty()) return;
  bool leading = !rooted;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    FUZZ_CHECK(!part.empty() && part != ".");
    if (part == "..") {
      FUZZ_CHECK(leading);
    } else {
      leading = false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  FUZZ_CHECK(config::JoinPath({p}) == p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = fuzz::AsText(data, size);
  std::vector<std::string> args;
  config::Env env;
  while (true) {
    size_t nul = in.find('\0');
    std::string piece(in.substr(0, nul));
    size_t eq = piece.find('=');
    if (piece.starts_with("TOLVEX_") && eq != std::string::npos) {
      env[piece.substr(0, eq)] = piece.substr(eq + 1);
    } else {
      args.push_back(piece);
    }
    if (nul == std::string_view::npos) break;
    in.remove_prefix(nul + 1);
  }

  std::string usage = config::Usage(env);
  config::Env masked = env;
  for (auto name : kSecrets) {
    if (auto it = masked.find(name); it != masked.end() && !it->second.empty()) it->second = "x";
  }
  FUZZ_CHECK(config::Usage(masked) == usage);

  auto c = config::Load(args, env);
  if (!c) {
    const config::Exit& e = c.error();
    FUZZ_CHECK(e.status == 0 || e.status == 2);
    FUZZ_CHECK(e.output.ends_with(usage));
    if (e.status == 2) FUZZ_CHECK(e.output.size() > usage.size() + 1);
    return 0;
  }
  FUZZ_CHECK(!c->DBPath.empty() && !c->EHRKeyPath.empty());
  FUZZ_CHECK(!c->SessionsDir().empty());
  CheckClean(c->SessionsDir());
  if (!c->DataDir.empty()) {
    FUZZ_CHECK(c->SessionsDir() == config::JoinPath({c->DataDir, "sessions"}));
  }
  CheckClean(config::JoinPath({c->DataDir, c->DBPath, c->IngestAddr}));
  if (args.size() >= 2) {
    std::string joined = config::JoinPath({args[0], args[1]});
    FUZZ_CHECK(joined.empty() == (args[0].empty() && args[1].empty()));
    CheckClean(joined);
  }
  return 0;
}
