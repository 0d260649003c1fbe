// What both vendors share: the token's lifetime in the cache, the failures of the token
// endpoint and of the FHIR write with their texts and retry verdicts, and the client secret
// kept out of every error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/json.h"
#include "base/utf8.h"
#include "ehr/canvas.h"
#include "ehr/epic.h"
#include "ehr/exporters_testing.h"

namespace tolvex::ehr {
namespace {

using namespace std::chrono_literals;
using peers::FakeEHR;
using testing::FakeClock;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Reply = FakeEHR::Reply;

const base::Context kCtx = base::Context::Background();

struct VendorCase {
  FakeEHR::Vendor vendor;
  std::string name;
  size_t errorBody;  // bytes of a token answer quoted into its error
};

void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class BothVendors : public ::testing::TestWithParam<VendorCase> {
 protected:
  std::unique_ptr<Exporter> Make(const FakeEHR& ehr, ExporterOptions opts = {}) {
    if (GetParam().vendor == FakeEHR::kEpic) {
      return std::make_unique<EpicExporter>(testing::EpicFor(ehr), opts);
    }
    return std::make_unique<CanvasExporter>(testing::CanvasFor(ehr), opts);
  }
  Request Req() const {
    return {.Note = {.SessionID = "s1", .Title = "T", .Text = "note"},
            .Target = {.PatientRef = "P1"}};
  }
  Reply Token(std::string body) const {
    return {.status = 200, .body = std::move(body), .content_type = "application/json"};
  }
  FakeEHR::Vendor V() const { return GetParam().vendor; }
};

// The token is reused while the clock is before its expiry (expires_in less 60 s, 3540 s when
// expires_in is absent or 0), fetched again after it, and dropped when the FHIR server answers
// 401, so the next export fetches a fresh one.
TEST_P(BothVendors, TokenLifetime) {
  struct Step {
    std::chrono::seconds advance;
    std::optional<Reply> fhir;  // a scripted FHIR answer, else the stand-in's default
    size_t tokens;              // token requests so far
    bool ok;
  };
  struct Case {
    const char* name;
    std::string expiresIn;  // the member as sent, or empty for none
    std::vector<Step> steps;
  } cases[] = {
      {"one hour, 10 s apart", R"(,"expires_in":3600)", {{0s, {}, 1, true}, {10s, {}, 1, true}}},
      {"one hour: reused until 3540 s",
       R"(,"expires_in":3600)",
       {{0s, {}, 1, true}, {3539s, {}, 1, true}, {1s, {}, 2, true}}},
      {"absent: 3540 s", "", {{0s, {}, 1, true}, {3539s, {}, 1, true}, {1s, {}, 2, true}}},
      {"zero: 3540 s",
       R"(,"expires_in":0)",
       {{0s, {}, 1, true}, {3539s, {}, 1, true}, {1s, {}, 2, true}}},
      {"30 s: expired when stored", R"(,"expires_in":30)", {{0s, {}, 1, true}, {0s, {}, 2, true}}},
      {"a 401 drops the token",
       R"(,"expires_in":3600)",
       {{0s, Reply{.status = 401, .body = "expired"}, 1, false},
        {0s, {}, 2, true},
        {0s, {}, 2, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEHR ehr;
    FakeClock clock;
    auto exporter = Make(ehr, {.Now = clock.Fn()});
    for (int i = 0; i < 3; i++) {
      ehr.QueueToken(
          V(), Token(fmt::format(R"({{"access_token":"tok-{}","token_type":"Bearer"{}}})", i + 1,
                                 c.expiresIn)));
    }
    for (size_t i = 0; i < c.steps.size(); i++) {
      const Step& s = c.steps[i];
      clock.now += s.advance;
      if (s.fhir) ehr.QueueFHIR(V(), *s.fhir);
      Outcome out = exporter->Export(kCtx, Req());
      EXPECT_EQ(!out.error, s.ok) << "step " << i << ": "
                                  << (out.error ? out.error->message() : "");
      EXPECT_EQ(ehr.TokenRequests(V()).size(), s.tokens) << "step " << i;
      // Each write carries the token last fetched.
      EXPECT_EQ(ehr.FHIRWrites(V()).back().Header("Authorization"),
                fmt::format("Bearer tok-{}", s.tokens))
          << "step " << i;
    }
  }
}

// Every failure of the table, with its text, its result and its retry verdict.
TEST_P(BothVendors, Failures) {
  const std::string v = GetParam().name;
  const size_t n = GetParam().errorBody;
  const std::string e9 = "\xC3\xA9";  // two bytes
  std::string aLong = std::string(n - 1, 'a') + e9 + std::string(600, 'b');
  std::string fhirLong = std::string(499, 'f') + e9 + std::string(600, 'g');
  struct Case {
    std::string name;
    std::optional<Reply> token, fhir;
    std::string error;  // exact, or the start when prefix is set
    bool prefix;
    int status;            // HTTPStatus of the result
    std::string response;  // ResponseJSON of the result
    bool retry;
    size_t writes;  // FHIR writes received
    // With prefix set: the cut that ends the message, the bytes quoted after the prefix.
    size_t quoted = 0;
  };
  std::vector<Case> cases = {
      // The cut backs off to the start of "é" instead of splitting it.
      {"token 400, long body",
       Reply{.status = 400, .body = aLong},
       {},
       v + " token: HTTP 400: " + std::string(n - 1, 'a') + "...",
       false,
       0,
       "",
       true,
       0},
      {"token 201 is not 200",
       Reply{.status = 201, .body = R"({"access_token":"x"})"},
       {},
       v + R"( token: HTTP 201: {"access_token":"x"})",
       false,
       0,
       "",
       true,
       0},
      {"token redirect is not followed",
       Reply{.status = 302, .headers = {{"Location", "/elsewhere"}}},
       {},
       v + " token: HTTP 302: ",
       false,
       0,
       "",
       true,
       0},
      {"token answer not JSON",
       Token("<html>ok</html>"),
       {},
       v + " token decode: ",
       true,
       0,
       "",
       true,
       0},
      // The decoder's message quotes the answer; it is cut like a quoted body.
      {"token answer not JSON, long",
       Token(R"({"access_token":")" + std::string(5000, 'x') + e9),
       {},
       v + " token decode: ",
       true,
       0,
       "",
       true,
       0,
       n},
      {"expires_in as text",
       Token(R"({"access_token":"x","expires_in":"3600"})"),
       {},
       v + R"( token decode: "expires_in" is a JSON string ("3600"), not an integer)",
       false,
       0,
       "",
       true,
       0},
      {"empty access token",
       Token(R"({"access_token":"","expires_in":3600})"),
       {},
       v + " token: empty access_token",
       false,
       0,
       "",
       true,
       0},
      {"FHIR 422",
       {},
       Reply{.status = 422, .body = R"({"issue":[]})"},
       R"(fhir write rejected: HTTP 422: {"issue":[]})",
       false,
       422,
       R"({"issue":[]})",
       false,
       1},
      {"FHIR 429",
       {},
       Reply{.status = 429, .body = "slow"},
       "fhir write rejected: HTTP 429: slow",
       false,
       429,
       "slow",
       true,
       1},
      {"FHIR 503, long body",
       {},
       Reply{.status = 503, .body = fhirLong},
       "fhir write rejected: HTTP 503: " + std::string(499, 'f') + "...",
       false,
       503,
       fhirLong,
       true,
       1},
      // A refused token is tried again, with a fresh one.
      {"FHIR 401",
       {},
       Reply{.status = 401, .body = "expired"},
       "fhir write rejected: HTTP 401: expired",
       false,
       401,
       "expired",
       true,
       1},
      {"FHIR 404",
       {},
       Reply{.status = 404, .body = "no"},
       "fhir write rejected: HTTP 404: no",
       false,
       404,
       "no",
       false,
       1},
      {"FHIR redirect is not followed",
       {},
       Reply{.status = 307, .headers = {{"Location", "/canvas/fhir/DocumentReference"}}},
       "fhir write rejected: HTTP 307: ",
       false,
       307,
       "",
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEHR ehr;
    if (c.token) ehr.QueueToken(V(), *c.token);
    if (c.fhir) ehr.QueueFHIR(V(), *c.fhir);
    auto exporter = Make(ehr);
    Outcome out = exporter->Export(kCtx, Req());
    ASSERT_TRUE(out.error);
    if (c.prefix) {
      EXPECT_THAT(out.error->message(), StartsWith(c.error));
      if (c.quoted > 0) {
        EXPECT_LE(out.error->message().size(), c.error.size() + c.quoted + 3);
        EXPECT_THAT(out.error->message(), ::testing::EndsWith("..."));
      }
    } else {
      EXPECT_EQ(out.error->message(), c.error);
    }
    EXPECT_TRUE(base::ValidUTF8(out.error->message()));
    EXPECT_EQ(retryable(*out.error), c.retry);
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(out.result->RequestJSON.empty());
    EXPECT_EQ(out.result->HTTPStatus, c.status);
    EXPECT_EQ(out.result->ResponseJSON, c.response);
    EXPECT_EQ(out.result->RemoteID, "");
    EXPECT_EQ(ehr.TokenRequests(V()).size(), 1u);
    EXPECT_EQ(ehr.FHIRWrites(V()).size(), c.writes);
  }

  // Nothing answers: the HTTP client's error, with the document, retried.
  std::unique_ptr<Exporter> orphan;
  {
    FakeEHR gone;
    orphan = Make(gone);
  }
  Outcome out = orphan->Export(kCtx, Req());
  ASSERT_TRUE(out.error);
  EXPECT_THAT(out.error->message(), StartsWith("POST \"http://127.0.0.1:"));
  EXPECT_TRUE(retryable(*out.error));
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->HTTPStatus, 0);

  // A FHIR server slower than the client's time-out: not sent as far as the result goes.
  FakeEHR slow;
  slow.QueueFHIR(V(), {.status = 201, .body = R"({"id":"late"})", .delay = 10s});
  base::HttpClient quick(300ms);
  out = Make(slow, {.HTTP = &quick})->Export(kCtx, Req());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->error().Is(base::Code::kDeadlineExceeded)) << out.error->message();
  EXPECT_EQ(out.result->HTTPStatus, 0);
  EXPECT_TRUE(retryable(*out.error));
}

INSTANTIATE_TEST_SUITE_P(Vendors, BothVendors,
                         ::testing::Values(VendorCase{FakeEHR::kEpic, "epic", 400},
                                           VendorCase{FakeEHR::kCanvas, "canvas", 300}),
                         [](const auto& info) { return info.param.name; });

// A token endpoint that echoes the client secret never carries it into an error text.
TEST(CanvasSecret, NeverQuotedFromAnAnswer) {
  FakeEHR ehr;
  CanvasConfig cfg = testing::CanvasFor(ehr);
  std::string encoded = base::QueryEscape(cfg.ClientSecret);
  std::vector<Reply> answers = {
      {.status = 401, .body = "invalid client_secret=" + encoded + " (" + cfg.ClientSecret + ")"},
      {.status = 200, .body = "client_secret=" + cfg.ClientSecret},
      {.status = 200,
       .body = R"({"access_token": ")" + cfg.ClientSecret + R"(", "expires_in": "x"})"},
      // The decoder quotes a value of the wrong type in its own JSON escaping.
      {.status = 200,
       .body =
           R"({"access_token":"t","expires_in":)" + base::Dump(base::Json(cfg.ClientSecret)) + "}"},
  };
  for (const auto& a : answers) {
    ehr.QueueToken(FakeEHR::kCanvas, a);
    Outcome out =
        CanvasExporter(cfg).Export(kCtx, {.Note = {.Text = "x"}, .Target = {.PatientRef = "P"}});
    ASSERT_TRUE(out.error);
    EXPECT_THAT(out.error->message(), Not(HasSubstr("s3cr"))) << a.body;
    EXPECT_THAT(out.result->RequestJSON, Not(HasSubstr("s3cr")));
  }
}

}  // namespace
}  // namespace tolvex::ehr
