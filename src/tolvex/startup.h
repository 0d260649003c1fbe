// Pieces of start-up that main wires together, kept here so that they can be tested.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/http_server.h"
#include "base/log.h"
#include "config/config.h"
#include "ehr/keys.h"

namespace tolvex {

// The program's version, also reported by the health endpoint.
inline constexpr std::string_view kVersion = "tolvex-desktop/v0.1.3-6-ga8ffdc9";

// The variable's value as a number of milliseconds when it is a positive decimal integer (an
// optional sign and digits, nothing else); otherwise default_ms.
std::chrono::milliseconds envDurationMS(const config::Env& env, std::string_view name,
                                        int64_t default_ms);

// The consent classifier's model and time-out: "TOLVEX_CONSENT_MODEL" or else the draft
// model, and "TOLVEX_CONSENT_TIMEOUT_MS" or else 1.8 s.
struct ConsentSettings {
  std::string model;
  std::chrono::milliseconds timeout;
};
ConsentSettings ConsentSettingsFrom(const config::Config& cfg, const config::Env& env);

// The key report of -print-ehr-key: key id, key set, public key in base64 DER and PEM. A
// piece that cannot be made is printed empty.
void printEHRKey(std::FILE* out, const ehr::Key& key, std::string_view kid);

// Registers "/kiosk/" (the files of dir) and "/kiosk" (a 301 to "/kiosk/") when dir is a
// directory; logs whether the mirror is enabled. An empty dir does nothing.
void MountKiosk(base::Router& router, const std::string& dir, base::Logger& log);

}  // namespace tolvex
