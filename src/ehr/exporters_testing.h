// Test helpers for the exporters: a signing key, a wall clock the test moves, base64url, and
// exporter settings pointed at the EHR stand-in.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>

#include "base/base64.h"
#include "base/testing.h"
#include "ehr/canvas.h"
#include "ehr/ehr.h"
#include "ehr/epic.h"
#include "ehr/keys.h"
#include "peers/fake_ehr.h"

namespace tolvex::ehr::testing {

// One 2048-bit RSA key for the whole test binary.
inline const Key& TestKey() {
  static const Key k(EVP_RSA_gen(2048));
  return k;
}

// Decodes unpadded base64url; "<invalid>" when it is not.
inline std::string FromB64URL(std::string_view s) {
  return base::Base64URLDecode(s).value_or("<invalid>");
}

// Checks a client assertion with two outside JOSE libraries (testdata/verify_jwt.py) against a
// key set. Returns the verifier's exit status (0: verified) and its report (JSON) or reason.
inline std::pair<int, std::string> VerifyJWT(const std::string& jwks, const std::string& token,
                                             const std::string& audience) {
  base::testing::TempDir dir;
  std::ofstream(dir.Sub("jwks.json")) << jwks;
  std::ofstream(dir.Sub("token")) << token;
  return base::testing::RunTool("/usr/bin/python3",
                                {TOLVEX_SOURCE_DIR "/src/ehr/testdata/verify_jwt.py",
                                 dir.Sub("jwks.json"), dir.Sub("token"), audience},
                                /*merge_stderr=*/false);
}

// Checks that each header arrived exactly once, with the value given.
inline void ExpectHeaders(const peers::FakeEHR::Recorded& r,
                          std::initializer_list<std::pair<std::string, std::string>> want) {
  for (const auto& [name, value] : want) {
    EXPECT_EQ(r.HeaderCount(name), 1u) << r.path << " " << name;
    EXPECT_EQ(r.Header(name), value) << r.path << " " << name;
  }
}

// A wall clock that stands still until the test moves it.
struct FakeClock {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  WallClock Fn() {
    return [this] { return now; };
  }
};

inline EpicConfig EpicFor(const peers::FakeEHR& ehr) {
  return {.ClientID = "epic-client-1",
          .TokenURL = ehr.TokenURL(peers::FakeEHR::kEpic),
          .FHIRBase = ehr.FHIRBase(peers::FakeEHR::kEpic),
          .Key = TestKey(),
          .Kid = Thumbprint(TestKey()),
          .DefaultPatient = "erXuFYUfucBZaryVksYEcMg3",
          .Sandbox = true};
}

inline CanvasConfig CanvasFor(const peers::FakeEHR& ehr) {
  return {.ClientID = "canvas-client-1",
          .ClientSecret = "s3cr+t &=%/\xC3\xA9~\"",
          .TokenURL = ehr.TokenURL(peers::FakeEHR::kCanvas),
          .FHIRBase = ehr.FHIRBase(peers::FakeEHR::kCanvas),
          .DefaultPatient = "a1197fa9e65b4a5195af15e0234f61c2",
          .Practitioner = "4150cd20de8a470aa570a852859ac87e",
          .Sandbox = true};
}

}  // namespace tolvex::ehr::testing
