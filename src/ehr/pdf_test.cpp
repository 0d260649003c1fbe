/*
 * Tests the note PDF from both ends: one output is compared byte for byte against a golden file,
 * and each step (wrap, layoutLines, escapePDFText, contentStream) is checked against tables of
 * cases. Page splitting and arbitrary input are checked with CheckStructure, which follows the
 * cross-reference table and stream lengths the way a reader does. The PDFReaders fixture writes
 * files into a temporary directory and runs qpdf, pdfinfo and pdftotext on them through
 * base::testing::RunTool, then looks for the expected words in the extracted text.
 */
#include "ehr/pdf.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing.h"

namespace tolvex::ehr {
namespace {

using Lines = std::vector<std::string>;

// One page with one line. The stream is 45 bytes: "BT\n" 3, "/F1 10 Tf\n" 10, "13 TL\n" 6, "54 738
// Td\n" 10, "(Hello) Tj T*\n" 14 and "ET" 2. The first object starts at 9, just after
// "%PDF-1.4\n", and the xref has 2*1+4 = 6 entries.
TEST(PDF, HelloIsByteExact) {
  const std::string want =
      "%PDF-1.4\n"
      "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
      "2 0 obj\n<< /Type /Pages /Kids [4 0 R] /Count 1 >>\nendobj\n"
      "3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>\nendobj\n"
      "4 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 "
      "3 0 R >> >> /Contents 5 0 R >>\nendobj\n"
      "5 0 obj\n<< /Length 45 >>\nstream\n"
      "BT\n/F1 10 Tf\n13 TL\n54 738 Td\n(Hello) Tj T*\nET\nendstream\nendobj\n"
      "xref\n0 6\n"
      "0000000000 65535 f \n"
      "0000000009 00000 n \n"
      "0000000058 00000 n \n"
      "0000000115 00000 n \n"
      "0000000185 00000 n \n"
      "0000000311 00000 n \n"
      "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n406\n%%EOF\n";
  // Pins the length of the literal itself, so a mistyped golden file fails here and not only as a
  // long diff.
  ASSERT_EQ(want.size(), 589u);
  EXPECT_EQ(renderNotePDF("", "Hello"), want);
  // A blank title adds nothing.
  EXPECT_EQ(renderNotePDF(" \t ", "Hello"), want);
}

// An empty text still lays out as one empty line, so the single page shows "()" instead of having
// no text operator.
TEST(PDF, EmptyNoteShowsOneEmptyString) {
  std::string pdf = renderNotePDF("", "");
  EXPECT_NE(pdf.find("stream\nBT\n/F1 10 Tf\n13 TL\n54 738 Td\n() Tj T*\nET\nendstream"),
            std::string::npos);
  EXPECT_EQ(contentStream({""}), "BT\n/F1 10 Tf\n13 TL\n54 738 Td\n() Tj T*\nET");
}

TEST(PDF, Wrap) {
  // 92 is the line limit in bytes: 46+1+45 = 92 fits on one line, while 46+1+46 = 93 does not.
  const std::string a46(46, 'a'), b45(45, 'b'), b46(46, 'b'), x92(92, 'x');
  // This 200-byte word is cut into 92, 92 and 16 bytes. The earlier "lead" is flushed first, and
  // the 16-byte rest stays open, so " and more" joins it.
  const std::string w200 = std::string(92, 'p') + std::string(92, 'q') + std::string(16, 'r');
  std::string e46;
  // Each "é" is two UTF-8 bytes, so e46 is 92 bytes long.
  for (int i = 0; i < 46; i++) e46 += "\xC3\xA9";
  struct Case {
    const char* name;
    std::string in;
    Lines want;
  } cases[] = {
      {"empty", "", {}},
      {"blanks only", " \t\r", {}},
      {"92 ascii stays", x92, {x92}},
      {"93-byte word", x92 + "y", {x92, "y"}},
      {"200-byte word then words",
       "lead " + w200 + " and more",
       {"lead", std::string(92, 'p'), std::string(92, 'q'), std::string(16, 'r') + " and more"}},
      {"46+45 fit", a46 + " " + b45, {a46 + " " + b45}},
      {"46+46 do not", a46 + " " + b46, {a46, b46}},
      {"runs collapse", "  a\t\t b  \r", {"a b"}},
      {"unicode spaces split", "a\xC2\xA0" "b\xE2\x80\x83" "c\xC2\x85" "d", {"a b c d"}},
      {"invalid bytes are word bytes", "a\xFF\xFE b", {"a\xFF\xFE b"}},
      // 46 two-byte letters are 92 bytes: the byte count decides, not the characters.
      {"multi-byte counts bytes", e46 + " x", {e46, "x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.in), c.want) << c.name;

  // A long word is never cut inside a character: the character moves to the next line whole.
  std::string word = std::string(91, 'k') + "\xC3\xA9" + "m";
  // The word is 91+2+1 = 94 bytes. A cut at 92 would split the two-byte "é", so the cut falls at
  // 91 and "ém" (3 bytes) forms the second line.
  Lines got = wrap(word);
  ASSERT_EQ(got, (Lines{std::string(91, 'k'), "\xC3\xA9m"}));
  // The letter that moved to the second line still prints, without its accent.
  EXPECT_EQ(escapePDFText(got[1]), "em");
  // Bytes that are not UTF-8 are cut where they are.
  EXPECT_EQ(wrap(std::string(93, '\xFF')), (Lines{std::string(92, '\xFF'), "\xFF"}));
}

// Text splits on "\n" only, so a "\r" before it is trailing white space that wrap drops. A final
// "\n" leaves one last blank line, and an empty text still gives one blank line.
TEST(PDF, Layout) {
  struct Case {
    const char* name;
    std::string title, text;
    Lines want;
  } cases[] = {
      {"empty", "", "", {""}},
      {"blank title", "   ", "x", {"x"}},
      {"title then blank line", "Visit", "x", {"Visit", "", "x"}},
      {"blank lines kept one for one", "", "a\n\n \t\nb\n", {"a", "", "", "b", ""}},
      {"windows line endings", "", "a\r\nb\r\n", {"a", "b", ""}},
      {"indentation lost", "", "    - item", {"- item"}},
  };
  for (const auto& c : cases) EXPECT_EQ(layoutLines(c.title, c.text), c.want) << c.name;
}

TEST(PDF, Escape) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "BP 120/80 ok", "BP 120/80 ok"},
      {"parens and backslash", "f(x) \\ y", "f\\(x\\) \\\\ y"},
      {"curly quotes", "\xE2\x80\x98it\xE2\x80\x99s\xE2\x80\x9C" "a\xE2\x80\x9D", "'it's\"a\""},
      {"controls and DEL dropped", "a\tb\x01\x7F" "c", "abc"},
      {"invalid bytes dropped", "a\xFF\xC0\xAF" "b\xC3", "ab"},
      {"euro and CJK dropped", "\xE2\x82\xAC\xE4\xB8\xAD", ""},
      // ASCII spellings of common characters.
      {"accents", "caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m", "cafe naive Angstrom"},
      {"stroke letters", "\xC5\x81\xC3\xB3\x64\xC5\xBA \xC3\x98rsted", "Lodz Orsted"},
      {"micro", "5 \xC2\xB5g", "5 mcg"},
      {"dashes and minus", "a\xE2\x80\x93" "b\xE2\x80\x94" "c \xE2\x88\x92" "5", "a-b-c -5"},
      {"comparisons", "\xE2\x89\xA4" "5 \xE2\x89\xA5" "3 \xC2\xB1" "1", "<=5 >=3 +/-1"},
      {"times and degree", "2\xC3\x97" "3 38\xC2\xB0" "C", "2x3 38 degC"},
      {"greek dropped", "\xCE\xB1\xCE\xAC", ""},
      {"combining mark after ascii dropped", "e\xCC\x81", "e"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePDFText(c.in), c.want) << c.name;
  // Whatever comes in, what goes out is printable ASCII.
  std::string all;
  // The input is every byte value on its own, then a four-byte character. Bytes 0x80 to 0xFF alone
  // are not UTF-8 and are dropped, and so are controls and DEL. Escaped parentheses and
  // backslashes also stay within 0x20 to 0x7E.
  for (int b = 0; b < 256; b++) all += char(b);
  for (char ch : escapePDFText(all + "\xF0\x9F\x98\x80")) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7E);
}

// The numbered lines "L0" ... of a text with n lines.
std::string NumberedLines(int n) {
  // There is no trailing newline, so layoutLines gives exactly n lines with no extra blank one;
  // NumberedLines(3) is "L0\nL1\nL2".
  std::string s;
  for (int i = 0; i < n; i++) s += fmt::format("{}L{}", i ? "\n" : "", i);
  return s;
}

// Checks what a reader relies on: every cross-reference offset points at its object's header,
// startxref at "xref", and every /Length is its stream's byte length. Returns the page count.
int CheckStructure(const std::string& pdf) {
  const std::string tail = "\n%%EOF\n";
  size_t sx = pdf.rfind("startxref\n");
  if (sx == std::string::npos || !pdf.ends_with(tail)) {
    ADD_FAILURE() << "no trailer";
    return 0;
  }
  // 10 is the length of "startxref\n"; stoul reads the offset and stops at the newline.
  size_t xref = std::stoul(pdf.substr(sx + 10));
  EXPECT_EQ(pdf.substr(sx + 10), fmt::format("{}", xref) + tail);
  // "xref\n0 " is 7 bytes, and the number after it is the entry count, 2n+4 for n pages.
  if (pdf.compare(xref, 7, "xref\n0 ") != 0) {
    ADD_FAILURE() << "startxref does not point at xref";
    return 0;
  }
  size_t count = std::stoul(pdf.substr(xref + 7));
  size_t entries = pdf.find('\n', xref + 7) + 1;
  EXPECT_EQ(count % 2, 0u);
  EXPECT_EQ(pdf.compare(entries, 20, "0000000000 65535 f \n"), 0);
  // Every entry is exactly 20 bytes (ten offset digits and " 00000 n \n"), so entry k is found by
  // arithmetic, and its offset must land on "k 0 obj\n".
  for (size_t k = 1; k < count; k++) {
    std::string e = pdf.substr(entries + 20 * k, 20);
    EXPECT_EQ(e.substr(10), " 00000 n \n") << k;
    std::string hdr = fmt::format("{} 0 obj\n", k);
    EXPECT_EQ(pdf.compare(std::stoul(e.substr(0, 10)), hdr.size(), hdr), 0) << k;
  }
  // The count entries, free entry 0 included, must end exactly where the trailer begins.
  EXPECT_EQ(pdf.compare(entries + 20 * count, 16, "trailer\n<< /Size"), 0);
  for (size_t at = pdf.find("<< /Length "); at != std::string::npos;
       at = pdf.find("<< /Length ", at + 1)) {
    size_t len = std::stoul(pdf.substr(at + 11));
    // The stream starts after " >>\nstream\n" (11 bytes). Exactly len bytes later it must be
    // followed by "\nendstream\nendobj" (17 bytes), which proves /Length exact.
    size_t start = pdf.find(" >>\nstream\n", at) + 11;
    EXPECT_EQ(pdf.compare(start + len, 17, "\nendstream\nendobj"), 0);
  }
  // The objects are the catalog, the page tree, the font and two per page, plus free entry 0. So
  // count = 2n+4 and n = (count-4)/2.
  return int(count - 4) / 2;
}

// 52 lines fill page one exactly. A 53rd line "L52" alone makes page two, as objects 6 (the page)
// and 7 (its stream). That stream has length 3+10+6+10+12+2 = 43, and /Size is 2*2+4 = 8.
TEST(PDF, Pages) {
  std::string one = renderNotePDF("", NumberedLines(52));
  EXPECT_EQ(CheckStructure(one), 1);
  EXPECT_NE(one.find("/Kids [4 0 R] /Count 1"), std::string::npos);

  std::string two = renderNotePDF("", NumberedLines(53));
  EXPECT_EQ(CheckStructure(two), 2);
  EXPECT_NE(two.find("/Kids [4 0 R 6 0 R] /Count 2"), std::string::npos);
  EXPECT_NE(two.find("7 0 obj\n<< /Length 43 >>\nstream\nBT\n/F1 10 Tf\n13 TL\n54 738 Td\n"
                     "(L52) Tj T*\nET\nendstream"),
            std::string::npos);
  EXPECT_NE(two.find("trailer\n<< /Size 8 /Root 1 0 R >>"), std::string::npos);

  // The title counts toward the first page.
  EXPECT_EQ(CheckStructure(renderNotePDF("T", NumberedLines(50))), 1);
  // "T" and its blank line are two lines: 50+2 = 52 fits one page, while 51+2 = 53 needs two.
  EXPECT_EQ(CheckStructure(renderNotePDF("T", NumberedLines(51))), 2);
}

TEST(PDF, AnyInputIsWellFormed) {
  std::string junk;
  for (int i = 0; i < 3000; i++) junk += char((i * 7919) % 256);
  // The 10000 "(" are each escaped to two bytes, and "\xE2\x80" is a sequence cut short; each
  // input also supplies its first 100 bytes as the title.
  const std::string inputs[] = {"", "\n", "\n\n\n", junk, std::string(10000, '('),
                                std::string(5000, ' ') + "x", "\xE2\x80", NumberedLines(300)};
  for (const auto& in : inputs) {
    std::string pdf = renderNotePDF(in.substr(0, 100), in);
    EXPECT_GE(CheckStructure(pdf), 1);
    // Rendering the same input again must give the same bytes.
    EXPECT_EQ(renderNotePDF(in.substr(0, 100), in), pdf) << "not deterministic";
  }
}

// Outside readers: qpdf checks the file's structure, pdftotext reads the words back.
class PDFReaders : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& pdf) {
    std::string path = dir_.Sub(name);
    // Binary mode writes the bytes unchanged, with no newline translation.
    std::ofstream(path, std::ios::binary) << pdf;
    return path;
  }

  // qpdf --check must find no errors, and pdfinfo must report the expected page count and US
  // Letter size. pdftotext -layout writes the text to "-", standard output, which lands in *text
  // for the caller to search.
  void ExpectReadable(const std::string& path, int pages, std::string* text) {
    std::string out;
    int status;
    std::tie(status, out) = base::testing::RunTool("qpdf", {"--check", path});
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;
    std::tie(status, out) = base::testing::RunTool("pdfinfo", {path});
    EXPECT_EQ(status, 0) << out;
    size_t at = out.find("Pages:");
    ASSERT_NE(at, std::string::npos) << out;
    // 6 skips "Pages:", and stoi skips the spaces before the number.
    EXPECT_EQ(std::stoi(out.substr(at + 6)), pages) << out;
    EXPECT_NE(out.find("612 x 792 pts (letter)"), std::string::npos) << out;
    std::tie(status, *text) = base::testing::RunTool("pdftotext", {"-layout", path, "-"});
    EXPECT_EQ(status, 0) << *text;
  }

  base::testing::TempDir dir_;
};

// Here the en dash becomes "-" and é and ñ lose their accents; "\r\n" ends a line without leaving
// a character. µg reads "mcg" and ° becomes " deg", while the euro sign and the CJK character
// vanish, leaving "Fee 20".
TEST_F(PDFReaders, ShortNonAsciiNote) {
  std::string pdf = renderNotePDF(
      "Follow-up \xE2\x80\x93 Jos\xC3\xA9 Mu\xC3\xB1oz",
      "Caf\xC3\xA9-au-lait spots (2), \xE2\x80\x9Cstable\xE2\x80\x9D.\r\n"
      "Vitamin D 50 \xC2\xB5g daily; temp 38.2\xC2\xB0" "C; BP \xE2\x89\xA4 140/90.\n"
      "Dose 5 \xC2\xB1 1 mg, 2\xC3\x97 daily. Fee \xE2\x82\xAC" "20 \xE4\xB8\xAD\n");
  std::string text;
  ExpectReadable(Write("short.pdf", pdf), 1, &text);
  for (const char* want : {"Follow-up - Jose Munoz", "Cafe-au-lait spots (2), \"stable\".",
                           "Vitamin D 50 mcg daily; temp 38.2 degC; BP <= 140/90.",
                           "Dose 5 +/- 1 mg, 2x daily. Fee 20"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
}

// Each paragraph wraps to two lines, since "Paragraph 0 ... including" is 83 bytes and "
// follow-up" would make it 93. Add the title, its blank line and the blank after the final
// newline: 803 lines, so 16 pages.
TEST_F(PDFReaders, LongMultiPageNote) {
  std::string body;
  for (int i = 0; i < 400; i++) {
    body += fmt::format("Paragraph {} reviewed medication list and plan with the patient in "
                        "detail, including follow-up in two weeks.\n",
                        i);
  }
  std::string pdf = renderNotePDF("Long visit", body);
  size_t lines = layoutLines("Long visit", body).size();
  // Ceiling division by the 52 lines of a page.
  int pages = int((lines + 51) / 52);
  ASSERT_GT(pages, 10);
  std::string text;
  ExpectReadable(Write("long.pdf", pdf), pages, &text);
  EXPECT_NE(text.find("Long visit"), std::string::npos);
  for (int i : {0, 199, 399}) {
    EXPECT_NE(text.find(fmt::format("Paragraph {} reviewed", i)), std::string::npos) << i;
  }
  // The wrap point before "follow-up" shows up as a line break in pdftotext's output.
  EXPECT_NE(text.find("in detail, including\nfollow-up in two weeks."), std::string::npos);
}

// Arbitrary bytes form the title and the text, followed by a last line whose parentheses and
// backslash must survive escaping and be read back as written.
TEST_F(PDFReaders, HostileNote) {
  std::string junk;
  for (int i = 0; i < 20000; i++) junk += char((i * 131) % 256);
  std::string pdf = renderNotePDF(junk.substr(0, 300), junk + "\nEND-OF-NOTE (ok)\\");
  std::string text;
  // The page count the outside tools must agree with comes from CheckStructure's own reading of
  // the file.
  ExpectReadable(Write("junk.pdf", pdf), CheckStructure(pdf), &text);
  EXPECT_NE(text.find("END-OF-NOTE (ok)\\"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::ehr
