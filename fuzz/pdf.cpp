// The note PDF writer on an arbitrary title and text. The file must be the same every time,
// plain ASCII, start and end as a PDF does, have a cross-reference table whose every offset
// points at its object, stream lengths that match, text strings whose parentheses and
// backslashes are escaped, and lines of at most 92 input bytes. For printable ASCII input,
// every character that is not a blank is shown, once and in order.
#include "ehr/pdf.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <charconv>
#include <string>

#include "check.h"

using namespace tolvex;

namespace {

size_t Number(std::string_view s, size_t at) {
  size_t v = 0;
  auto r = std::from_chars(s.data() + at, s.data() + s.size(), v);
  FUZZ_CHECK(r.ec == std::errc() && r.ptr != s.data() + at);
  return v;
}

bool PlainAscii(std::string_view s) {
  for (char c : s) {
    if (c != '\n' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string NonBlank(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

// The shown text of every "(...) Tj" string, unescaped, without blanks.
std::string Shown(std::string_view pdf) {
  std::string out;
  size_t pos = 0;
  while ((pos = pdf.find("\n(", pos)) != std::string_view::npos) {
    pos += 2;
    for (;; pos++) {
      FUZZ_CHECK(pos < pdf.size());
      char c = pdf[pos];
      if (c == '\\') {
        pos++;
        FUZZ_CHECK(pdf[pos] == '(' || pdf[pos] == ')' || pdf[pos] == '\\');
        out += pdf[pos];
        continue;
      }
      FUZZ_CHECK(c != '(' && c != '\n');
      if (c == ')') break;
      if (c != ' ') out += c;
    }
    FUZZ_CHECK(pdf.substr(pos, 7) == ") Tj T*");
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string title = in.ConsumeRandomLengthString(200);
  std::string text = in.ConsumeRemainingBytesAsString();

  for (const auto& line : ehr::layoutLines(title, text)) FUZZ_CHECK(line.size() <= 92);

  std::string pdf = ehr::renderNotePDF(title, text);
  FUZZ_CHECK(ehr::renderNotePDF(title, text) == pdf);
  FUZZ_CHECK(pdf.starts_with("%PDF-1.4\n") && pdf.ends_with("\n%%EOF\n"));
  for (char c : pdf) FUZZ_CHECK(c == '\n' || (c >= 0x20 && c <= 0x7E));

  // The cross-reference table and the objects it points at.
  size_t sx = pdf.rfind("startxref\n");
  FUZZ_CHECK(sx != std::string::npos);
  size_t xref = Number(pdf, sx + 10);
  FUZZ_CHECK(pdf.compare(xref, 7, "xref\n0 ") == 0);
  size_t count = Number(pdf, xref + 7);
  FUZZ_CHECK(count >= 6 && count % 2 == 0);
  size_t entries = pdf.find('\n', xref + 7) + 1;
  FUZZ_CHECK(pdf.compare(entries, 20, "0000000000 65535 f \n") == 0);
  for (size_t k = 1; k < count; k++) {
    size_t at = Number(pdf, entries + 20 * k);
    FUZZ_CHECK(pdf.compare(entries + 20 * k + 10, 10, " 00000 n \n") == 0);
    std::string head = std::to_string(k) + " 0 obj\n";
    FUZZ_CHECK(pdf.compare(at, head.size(), head) == 0);
  }
  FUZZ_CHECK(pdf.find("/Count " + std::to_string((count - 4) / 2) + " >>") != std::string::npos);

  // Every stream is as long as it says.
  for (size_t pos = 0; (pos = pdf.find("<< /Length ", pos)) != std::string::npos;) {
    size_t len = Number(pdf, pos + 11);
    size_t body = pdf.find(" >>\nstream\n", pos) + 11;
    FUZZ_CHECK(pdf.compare(body + len, 11, "\nendstream\n") == 0);
    pos = body + len;
  }

  std::string shown = Shown(pdf);
  if (PlainAscii(title) && PlainAscii(text)) {
    std::string want = NonBlank(text);
    if (!NonBlank(title).empty()) want = NonBlank(title) + want;
    FUZZ_CHECK(shown == want);
  }
  return 0;
}
