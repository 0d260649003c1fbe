// The JSON document that whisper-cli writes, as read from its file. Decoding never crashes;
// a refusal says what it is; a result keeps the document as valid UTF-8 JSON, gives a text of
// valid UTF-8 that is neither padded nor a caption of non-speech, and words (only when asked
// for and the text is not blank) that each carry one leading space before their text.
#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "transcribe/artifacts.h"
#include "transcribe/cli.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool words = data[0] & 1;
  std::string raw(fuzz::AsText(data + 1, size - 1));
  auto r = transcribe::decodeCLIOutput(raw, words);
  if (!r) {
    FUZZ_CHECK(r.error().message().starts_with("decode whisper-cli json: "));
    FUZZ_CHECK(base::ValidUTF8(r.error().message()));
    return 0;
  }
  FUZZ_CHECK(r->Segments == base::ToValidUTF8(raw));
  FUZZ_CHECK(base::IsValidJson(r->Segments));
  FUZZ_CHECK(base::ValidUTF8(r->Text));
  FUZZ_CHECK(base::TrimSpace(r->Text) == r->Text);
  FUZZ_CHECK(r->Text.empty() || !transcribe::IsArtifactText(r->Text));
  if (!words || r->Text.empty()) FUZZ_CHECK(r->Words.empty());
  for (const auto& w : r->Words) {
    FUZZ_CHECK(w.Text.size() >= 2 && w.Text[0] == ' ' && w.Text[1] != ' ');
    FUZZ_CHECK(base::ValidUTF8(w.Text));
  }
  return 0;
}
