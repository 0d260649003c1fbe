// The chat-completions runtime's answer: the body decoder, the note read from a choice's
// content, and the cut of an error body. Nothing crashes; every text taken from the answer is
// valid UTF-8, and so is the rendered note; a cut error body of valid UTF-8 stays valid UTF-8.
#include <string>

#include "base/utf8.h"
#include "check.h"
#include "draft/draft.h"
#include "llm/openai.h"

using namespace tolvex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = fuzz::AsText(data, size);
  auto r = llm::decodeChatResponse(body);
  if (r) {
    FUZZ_CHECK(base::ValidUTF8(r->ErrorMessage));
    for (const auto& m : r->Choices) {
      FUZZ_CHECK(base::ValidUTF8(m.Role) && base::ValidUTF8(m.Content));
    }
  } else {
    FUZZ_CHECK(!r.error().message().empty());
  }

  if (auto note = draft::parseNote(body)) {
    std::string text = note->Render();
    FUZZ_CHECK(base::ValidUTF8(text));
  }

  std::string cut = base::CutBytes(body, llm::kErrorBodyLimit, draft::kDraftCutSuffix);
  FUZZ_CHECK(cut.size() <= llm::kErrorBodyLimit + draft::kDraftCutSuffix.size());
  if (base::ValidUTF8(body)) FUZZ_CHECK(base::ValidUTF8(cut));
  return 0;
}
