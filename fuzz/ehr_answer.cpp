// The EHR's answers: the token endpoint's body, and a FHIR write's location and body. The
// token decoder and the created resource's id never crash; an id taken from a location has
// no "/" at its ends; the error text of a rejected write starts as written, quotes at most 500
// bytes of the body and, for a body of valid UTF-8, is valid UTF-8 itself; it is retried for
// 401 (a fresh token), 429 and 5xx only.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "ehr/ehr.h"
#include "ehr/fhir.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int status = in.ConsumeIntegralInRange<int>(100, 599);
  std::string location = in.ConsumeRandomLengthString(200);
  std::string body = in.ConsumeRemainingBytesAsString();

  auto token = ehr::decodeTokenResponse(body);
  if (token) FUZZ_CHECK(base::Parse(body).has_value());

  std::string fromLocation = ehr::idFromLocation(location, "DocumentReference");
  if (!fromLocation.empty()) {
    FUZZ_CHECK(fromLocation.front() != '/' && fromLocation.back() != '/');
  }
  std::string id = ehr::remoteIDFromResponse(location, body, "DocumentReference");
  if (!fromLocation.empty()) FUZZ_CHECK(id == fromLocation);

  ehr::fhirError rejected{.Status = status, .Body = body};
  std::string prefix = "fhir write rejected: HTTP " + std::to_string(status) + ": ";
  std::string text = rejected.Error();
  FUZZ_CHECK(text.starts_with(prefix));
  FUZZ_CHECK(text.size() <= prefix.size() + 500 + 3);
  if (base::ValidUTF8(body)) FUZZ_CHECK(base::ValidUTF8(text));
  ehr::ExportError e(rejected);
  FUZZ_CHECK(e.message() == text);
  FUZZ_CHECK(ehr::retryable(e) == (status == 401 || status == 429 || status >= 500));
  return 0;
}
