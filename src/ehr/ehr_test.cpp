/*
 * Checks the exporter registry's name lookup and listing, the JSON form of VendorInfo, how a FHIR
 * rejection becomes an error text, which failures count as retryable, and how a token endpoint's
 * answer is decoded. The registry is exercised through a stub exporter that reports only its
 * vendor and label. This lets lookups be compared by pointer and listings by order.
 */
#include "ehr/ehr.h"

#include <gtest/gtest.h>

namespace tolvex::ehr {
namespace {

// Only Vendor and Info carry data, so registry entries can be told apart by identity and by label.
// Export always succeeds with an empty result.
class StubExporter : public Exporter {
 public:
  StubExporter(std::string vendor, std::string label) : vendor_(std::move(vendor)), label_(label) {}
  bool Configured() const override { return true; }
  Target DefaultTarget() const override { return {}; }
  Outcome Export(const base::Context&, const Request&) override { return {Result{}, {}}; }
  VendorInfo Info() const override { return {.Vendor = vendor_, .Label = label_}; }
  std::string Vendor() const override { return vendor_; }

 private:
  std::string vendor_, label_;
};

TEST(Registry, GetAndInfo) {
  auto canvas = std::make_shared<StubExporter>("canvas", "Canvas Medical");
  auto epic = std::make_shared<StubExporter>("epic", "Epic");
  // The nullptr entry is skipped: Info below lists two vendors, in the order given.
  Registry reg = NewRegistry({canvas, nullptr, epic});

  // Lookup trims surrounding whitespace and ignores case, so "\t Canvas \r\n" finds canvas. One
  // leading byte sequence is trimmed and another is not. Inner spaces, suffixes, empty and
  // all-blank names find nothing.
  struct Case {
    const char* name;
    Exporter* want;
  } cases[] = {
      {"epic", epic.get()},     {"EPIC", epic.get()},          {" epic", epic.get()},
      {"epic\n", epic.get()},   {"\t Canvas \r\n", canvas.get()}, {"\xC2\xA0" "epic", epic.get()},
      {"epic-prod", nullptr},   {"", nullptr},                 {"   ", nullptr},
      {"ep ic", nullptr},       {"\xFF" "epic", nullptr},
  };
  // The name is printed between quotes so that trimmed whitespace shows in a failure.
  for (const auto& c : cases) EXPECT_EQ(reg.Get(c.name), c.want) << '"' << c.name << '"';

  auto info = reg.Info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].Vendor, "canvas");
  EXPECT_EQ(info[1].Vendor, "epic");

  // A default-built Registry holds nothing: every lookup gives nullptr and Info is empty.
  EXPECT_EQ(Registry().Get("epic"), nullptr);
  EXPECT_TRUE(Registry().Info().empty());
}

TEST(Registry, RepeatedKeyReplacesInPlace) {
  auto first = std::make_shared<StubExporter>("epic", "first");
  auto second = std::make_shared<StubExporter>("epic", "second");
  auto canvas = std::make_shared<StubExporter>("canvas", "Canvas Medical");
  // The second "epic" takes the first one's slot, so the listing stays epic then canvas, with epic
  // now labelled "second".
  Registry reg = NewRegistry({first, canvas, second});
  EXPECT_EQ(reg.Get("epic"), second.get());
  auto info = reg.Info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0].Label, "second");
  EXPECT_EQ(info[1].Label, "Canvas Medical");
}

TEST(VendorInfo, JSONOmitsEmptyTexts) {
  VendorInfo full{.Vendor = "epic", .Label = "Epic", .Configured = true, .Sandbox = true,
                  .AuthMode = "backend_jwt", .FHIRBase = "https://x/R4",
                  .DefaultPatientRef = "p", .DefaultEncounterRef = "e", .Note = "n"};
  // Keys come out in a fixed order that is not alphabetical. Both booleans are always written.
  EXPECT_EQ(base::Dump(ToJSON(full)),
            R"({"vendor":"epic","label":"Epic","configured":true,"sandbox":true,)"
            R"("auth_mode":"backend_jwt","fhir_base":"https://x/R4","default_patient_ref":"p",)"
            R"("default_encounter_ref":"e","note":"n"})");
  VendorInfo bare{.Vendor = "canvas", .Label = "Canvas Medical"};
  // Empty fhir_base, default refs and note are dropped, but auth_mode is written even when empty.
  EXPECT_EQ(base::Dump(ToJSON(bare)),
            R"({"vendor":"canvas","label":"Canvas Medical","configured":false,"sandbox":false,)"
            R"("auth_mode":""})");
}

// Error() quotes at most 500 bytes of the body and then "...", while Body keeps all 2000 bytes for
// asFHIRError. With 499 'b' followed by a two-byte character, byte 500 would fall inside that
// character, so the quote stops at 499.
TEST(FHIRError, MessageCutBodyWhole) {
  std::string body(2000, 'b');
  fhirError f{.Status = 400, .Body = body};
  EXPECT_EQ(f.Error(), "fhir write rejected: HTTP 400: " + std::string(500, 'b') + "...");
  ExportError e(f);
  EXPECT_EQ(e.message(), f.Error());
  fhirError got;
  ASSERT_TRUE(asFHIRError(e, &got));
  EXPECT_EQ(got.Status, 400);
  EXPECT_EQ(got.Body.size(), 2000u);
  // An empty body leaves just the prefix, with no "...".
  EXPECT_EQ(fhirError{.Status = 404}.Error(), "fhir write rejected: HTTP 404: ");
  // A character that the cut would split is left out whole.
  EXPECT_EQ((fhirError{.Status = 400, .Body = std::string(499, 'b') + "\u00e9tail"}.Error()),
            "fhir write rejected: HTTP 400: " + std::string(499, 'b') + "...");
}

// Retryable statuses are 429, 401 and 500 through 599. Other 4xx, 3xx and 1xx are final. 499 and
// 599 probe the edges of the 5xx range.
TEST(Retryable, Classification) {
  struct Case {
    int status;
    bool want;
  } statuses[] = {{429, true},
                  {500, true},
                  {502, true},
                  {503, true},
                  {599, true},
                  // A refused token is tried again: the next attempt fetches a fresh one.
                  {401, true},
                  {400, false},
                  {403, false},
                  {404, false},
                  {409, false},
                  {422, false},
                  {302, false},
                  {307, false},
                  {100, false},
                  {499, false}};
  for (const auto& c : statuses) {
    ExportError e(fhirError{.Status = c.status, .Body = "x"});
    EXPECT_EQ(retryable(e), c.want) << c.status;
    // Prefixes added on the way up keep the FHIR answer reachable.
    ExportError wrapped = e.Wrap("canvas export").Wrap("attempt 2");
    // Each Wrap puts "prefix: " in front, outermost first, and the status is still found beneath
    // both layers.
    EXPECT_EQ(retryable(wrapped), c.want) << c.status;
    EXPECT_EQ(wrapped.message(), "attempt 2: canvas export: " + e.message());
    // A nullptr destination turns asFHIRError into a yes/no test.
    EXPECT_TRUE(asFHIRError(wrapped, nullptr));
  }
  // Every failure that is not a FHIR answer is retried: time-outs, refused connections,
  // cancellation, token-endpoint failures, missing references.
  for (auto code : {base::Code::kDeadlineExceeded, base::Code::kPeer, base::Code::kCancelled,
                    base::Code::kInvalidArgument, base::Code::kUnknown}) {
    // The text mentions "HTTP 400", but only a fhirError counts as a FHIR answer, so the message
    // text is never parsed for a status.
    ExportError e(base::Error(code, "epic token: HTTP 400: bad"));
    EXPECT_TRUE(retryable(e));
    EXPECT_FALSE(asFHIRError(e, nullptr));
    EXPECT_TRUE(retryable(e.Wrap("epic assertion")));
  }
}

// Members that are missing or null leave an empty token and an expiry of 0, and a bare null
// document does the same. expires_in must be a JSON integer that fits int64; negatives are kept.
// Strings, fractions, exponent forms and 2^64−1 fail. A non-string access_token fails, and so does
// an array token_type. A non-object document, empty input, HTML and truncated JSON all fail.
TEST(TokenResponse, Decode) {
  struct Case {
    const char* body;
    bool ok;
    const char* token;
    int64_t expires;
  } cases[] = {
      {R"({"access_token":"t1","expires_in":3600,"token_type":"Bearer","scope":"x"})", true, "t1",
       3600},
      {R"({"access_token":"t2"})", true, "t2", 0},
      {R"({"access_token":"t3","expires_in":null,"token_type":null})", true, "t3", 0},
      {R"({"access_token":"t4","expires_in":-5})", true, "t4", -5},
      {"null", true, "", 0},
      // A key given again takes its later value, unless that is null.
      {R"({"access_token":"old","access_token":"t5","access_token":null,"expires_in":60,)"
       R"("expires_in":null})",
       true, "t5", 60},
      {"{}", true, "", 0},
      {R"({"access_token":"t","expires_in":"3600"})", false, "", 0},
      {R"({"access_token":"t","expires_in":3600.5})", false, "", 0},
      {R"({"access_token":"t","expires_in":1e3})", false, "", 0},
      {R"({"access_token":"t","expires_in":18446744073709551615})", false, "", 0},
      {R"({"access_token":42})", false, "", 0},
      {R"({"access_token":"t","token_type":[]})", false, "", 0},
      {R"(["access_token"])", false, "", 0},
      {"", false, "", 0},
      {"<html>", false, "", 0},
      {R"({"access_token":"t")", false, "", 0},
  };
  for (const auto& c : cases) {
    auto t = decodeTokenResponse(c.body);
    // ASSERT stops the test at the first case whose success or failure is wrong, before its fields
    // are read.
    ASSERT_EQ(t.has_value(), c.ok) << c.body;
    if (t) {
      EXPECT_EQ(t->AccessToken, c.token) << c.body;
      EXPECT_EQ(t->ExpiresIn, c.expires) << c.body;
    } else {
      // Every failure carries a message, which callers quote after a vendor prefix.
      EXPECT_FALSE(t.error().message().empty());
    }
  }
  auto t = decodeTokenResponse(R"({"expires_in":"3600"})");
  ASSERT_FALSE(t);
  // The message names the key, the JSON type it had and the raw value.
  EXPECT_EQ(t.error().message(), R"("expires_in" is a JSON string ("3600"), not an integer)");
}

}  // namespace
}  // namespace tolvex::ehr
