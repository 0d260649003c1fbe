// The JSON helpers on arbitrary text. Parsing never throws; the parsers and the validity test
// agree (deep nesting aside, which only the parsers refuse); whatever parses is written as
// valid UTF-8 with no raw "<", ">", "&", U+2028 or U+2029, and reads back as the same value.
// The reading that keeps every member loses nothing: written and read again by the ordered
// parse, it gives the ordered reading. A refusal's text is valid UTF-8. Any bytes in a string
// are written as valid JSON text.
#include "base/json.h"

#include <string>

#include "base/utf8.h"
#include "check.h"

using namespace tolvex;

namespace {

template <typename J>
void CheckWritten(const J& j) {
  for (int indent : {-1, 2}) {
    std::string out = indent < 0 ? base::Dump(j) : base::DumpIndent(j, indent);
    FUZZ_CHECK(base::ValidUTF8(out));
    FUZZ_CHECK(out.find_first_of("<>&") == std::string::npos);
    FUZZ_CHECK(out.find("\u2028") == std::string::npos);
    FUZZ_CHECK(out.find("\u2029") == std::string::npos);
    FUZZ_CHECK(base::IsValidJson(out));
    if constexpr (std::is_same_v<J, base::Json>) {
      auto back = base::Parse(out);
      FUZZ_CHECK(back && *back == j);
    } else {
      auto back = base::ParseOrdered(out);
      FUZZ_CHECK(back && *back == j);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  auto j = base::Parse(text);
  auto o = base::ParseOrdered(text);
  auto every = base::ParseEveryMember(text);
  bool valid = base::IsValidJson(text);
  FUZZ_CHECK(j.has_value() == o.has_value());
  FUZZ_CHECK(every.has_value() == o.has_value());
  if (every) {
    std::string written = base::Dump(*every);
    FUZZ_CHECK(base::IsValidJson(written));
    auto again = base::ParseOrdered(written);
    FUZZ_CHECK(again && *again == *o);
  }
  if (j) {
    FUZZ_CHECK(valid);
    CheckWritten(*j);
    CheckWritten(*o);
    // The ordered reading holds the same value.
    auto same = base::Parse(base::Dump(*o));
    FUZZ_CHECK(same && *same == *j);
  } else {
    FUZZ_CHECK(j.error().code() == base::Code::kInvalidArgument);
    FUZZ_CHECK(base::ValidUTF8(j.error().message()));
    FUZZ_CHECK(!valid || j.error().message() == "json nested too deeply");
  }

  // The input as one string value.
  base::Json s = std::string(text);
  std::string out = base::Dump(s);
  FUZZ_CHECK(base::ValidUTF8(out));
  auto back = base::Parse(out);
  FUZZ_CHECK(back && back->is_string());
  if (base::ValidUTF8(text)) FUZZ_CHECK(back->get<std::string>() == text);
  return 0;
}
