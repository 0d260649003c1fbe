// The answer body of whisper-server's "/inference". Decoding never crashes; a refusal says
// what it is; a result's texts are valid UTF-8, whatever bytes the body held.
#include <string>

#include "base/utf8.h"
#include "check.h"
#include "transcribe/whisper.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = transcribe::decodeInferenceAnswer(fuzz::AsText(data, size));
  if (!r) {
    FUZZ_CHECK(r.error().message().starts_with("decode live json: "));
    FUZZ_CHECK(base::ValidUTF8(r.error().message()));
    return 0;
  }
  FUZZ_CHECK(base::ValidUTF8(r->Text));
  for (const auto& s : r->Segments) FUZZ_CHECK(base::ValidUTF8(s.Text));
  return 0;
}
