/*
 * Start-up helpers that main calls once each. ConsentSettingsFrom builds on envDurationMS to read
 * the consent classifier's timeout. The other two stand alone: one prints the EHR key report for
 * the key-printing mode, and one adds the kiosk mirror's routes to the router.
 */
#include "tolvex/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "tolvex/static_files.h"

namespace tolvex {

std::chrono::milliseconds envDurationMS(const config::Env& env, std::string_view name,
                                        int64_t default_ms) {
  std::string text = config::Getenv(env, name);
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Accepts only a whole positive integer with an optional plus sign: "+250" gives 250 ms, while
  // "250ms", "0", "-5", an unset variable or a number too large for int64 all give the default.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || v <= 0) {
    return std::chrono::milliseconds(default_ms);
  }
  // Durations are kept in nanoseconds downstream; larger values are clamped to what fits.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  // kMax is 9223372036854 ms, the largest count whose nanoseconds still fit in int64, so 10^13 is
  // cut down to it.
  return std::chrono::milliseconds(std::min(v, kMax));
}

ConsentSettings ConsentSettingsFrom(const config::Config& cfg, const config::Env& env) {
  std::string model = config::Getenv(env, "TOLVEX_CONSENT_MODEL");
  // An unset or empty variable makes consent use the drafting model.
  if (model.empty()) model = cfg.DraftModel;
  return {model, envDurationMS(env, "TOLVEX_CONSENT_TIMEOUT_MS", 1800)};
}

void printEHRKey(std::FILE* out, const ehr::Key& key, std::string_view kid) {
  // A key encoding that cannot be made prints as an empty section rather than stopping the report.
  std::string jwks = ehr::JWKS(key, kid).value_or("");
  std::string der = ehr::PublicKeyBase64DER(key).value_or("");
  std::string pem = ehr::PublicKeyPEM(key).value_or("");
  fmt::print(out, "Epic Backend Services key id (kid): {}\n\n", kid);
  fmt::print(out, "== JWKS (serve at a public URL, or register as the app's JWKS) ==\n{}\n\n",
             jwks);
  fmt::print(
      out, "== Public key, base64 X.509 (paste into Epic > Build Apps > your app) ==\n{}\n\n", der);
  fmt::print(out, "== Public key, PEM ==\n{}\n", pem);
  fmt::print(out, "Also served live at GET /api/jwks once tolvex is running.\n");
}

void MountKiosk(base::Router& router, const std::string& dir, base::Logger& log) {
  if (dir.empty()) return;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    log.Warn("kiosk mirror disabled; directory unavailable",
             {{"dir", dir}, {"err", base::ErrnoError("stat", dir, errno)}});
    return;
  }
  // Here stat succeeded, so there is no errno to report and the error is logged as nil.
  if (!S_ISDIR(st.st_mode)) {
    log.Warn("kiosk mirror disabled; directory unavailable",
             {{"dir", dir}, {"err", base::LogValue::Nil()}});
    return;
  }
  router.Handle("/kiosk/", StaticFiles(dir, "/kiosk/"));
  // The bare path gets a permanent redirect, since the static route only covers paths under
  // "/kiosk/".
  router.Handle("/kiosk", [](const base::HttpServerRequest&, base::HttpResponseWriter& w) {
    base::HttpRedirect(w, "/kiosk/", 301);
  });
  log.Info("kiosk mirror enabled", {{"dir", dir}, {"path", "/kiosk/"}});
}

}  // namespace tolvex
