#include "ehr/pdf.h"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ehr/ehr.h"

namespace tolvex::ehr {

namespace {

constexpr size_t kLineBytes = 92;
constexpr size_t kPageLines = 52;
constexpr int kFontSize = 10;
constexpr int kLeading = 13;
constexpr int kLeft = 54;
constexpr int kTop = 738;
constexpr int kPageWidth = 612;
constexpr int kPageHeight = 792;

// Byte length of the rune at the start of s, and whether it is white space. A byte that does
// not start a valid sequence is one (non-space) rune of its own.
size_t NextRune(std::string_view s, bool* space) {
  char32_t r;
  size_t n = base::DecodeRune(s, &r);
  if (n == 0) {
    *space = false;
    return 1;
  }
  *space = base::IsSpaceRune(r);
  return n;
}

// The ASCII spelling of a non-ASCII character that has a common one; empty when it has none
// and the character is dropped. Accented Latin letters lose their accents, so that a name or a
// word keeps its letters; symbols that carry meaning in a note (dashes, the minus sign,
// comparisons, micro, degrees) keep it.
std::string_view AsciiSpelling(char32_t r) {
  switch (r) {
    case 0x2018: case 0x2019: return "'";
    case 0x201C: case 0x201D: return "\"";
    case 0x00B5: return "mc";  // micro sign: "5 µg" reads "5 mcg"
    case 0x2212: return "-";   // minus sign
    case 0x2264: return "<=";
    case 0x2265: return ">=";
    case 0x00B1: return "+/-";
    case 0x00D7: return "x";
    case 0x00B0: return " deg";
    // Latin letters with a stroke have no decomposition but the same base letter.
    case 0x00D8: return "O";
    case 0x00F8: return "o";
    case 0x0110: return "D";
    case 0x0111: return "d";
    case 0x0141: return "L";
    case 0x0142: return "l";
  }
  auto cat = utf8proc_category(utf8proc_int32_t(r));
  if (cat == UTF8PROC_CATEGORY_PD) return "-";
  if (cat != UTF8PROC_CATEGORY_LU && cat != UTF8PROC_CATEGORY_LL) return {};
  // An accented letter decomposes canonically into an ASCII letter and combining marks.
  utf8proc_int32_t parts[8];
  utf8proc_int32_t last = 0;
  auto n = utf8proc_decompose_char(utf8proc_int32_t(r), parts, 8, UTF8PROC_DECOMPOSE, &last);
  if (n < 2 || n > 8) return {};
  char32_t base = char32_t(parts[0]);
  bool letter = (base >= 'A' && base <= 'Z') || (base >= 'a' && base <= 'z');
  if (!letter) return {};
  for (utf8proc_ssize_t i = 1; i < n; i++) {
    if (utf8proc_category(parts[i]) != UTF8PROC_CATEGORY_MN) return {};
  }
  static constexpr std::string_view kLetters =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  size_t at = base <= 'Z' ? base - 'A' : 26 + (base - 'a');
  return kLetters.substr(at, 1);
}

}  // namespace

std::vector<std::string> wrap(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  auto take = [&](std::string_view word) {
    while (word.size() > kLineBytes) {
      if (!cur.empty()) out.push_back(std::exchange(cur, {}));
      // A long word is cut at the last character boundary within the line.
      std::string piece = base::CutBytes(word, kLineBytes, "");
      word.remove_prefix(piece.size());
      out.push_back(std::move(piece));
    }
    if (cur.empty()) {
      cur = word;
    } else if (cur.size() + 1 + word.size() <= kLineBytes) {
      cur += ' ';
      cur += word;
    } else {
      out.push_back(std::exchange(cur, std::string(word)));
    }
  };
  size_t start = 0, i = 0;
  bool inWord = false;
  while (i < line.size()) {
    bool space;
    size_t n = NextRune(line.substr(i), &space);
    if (space && inWord) take(line.substr(start, i - start));
    if (!space && !inWord) start = i;
    inWord = !space;
    i += n;
  }
  if (inWord) take(line.substr(start));
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<std::string> layoutLines(std::string_view title, std::string_view text) {
  std::vector<std::string> lines;
  auto addWrapped = [&](std::string_view s) {
    for (auto& l : wrap(s)) lines.push_back(std::move(l));
  };
  if (!base::TrimSpace(title).empty()) {
    addWrapped(title);
    lines.emplace_back();
  }
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view piece = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (base::TrimSpace(piece).empty()) {
      lines.emplace_back();
    } else {
      addWrapped(piece);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::string escapePDFText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    char32_t r;
    size_t n = base::DecodeRune(line.substr(i), &r);
    if (n == 0) {  // not UTF-8: one dropped replacement character per byte
      i++;
      continue;
    }
    i += n;
    if (r == '(' || r == ')' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (r >= 0x20 && r <= 0x7E) {
      out += char(r);
    } else if (r > 0x7F) {
      out += AsciiSpelling(r);
    }
  }
  return out;
}

std::string contentStream(const std::vector<std::string>& lines) {
  std::string s = fmt::format("BT\n/F1 {} Tf\n{} TL\n{} {} Td\n", kFontSize, kLeading, kLeft, kTop);
  for (const auto& l : lines) {
    s += '(';
    s += escapePDFText(l);
    s += ") Tj T*\n";
  }
  s += "ET";
  return s;
}

std::string assemblePDF(const std::vector<std::vector<std::string>>& pages) {
  size_t n = pages.size();
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  offsets.reserve(3 + 2 * n);
  auto object = [&](size_t k, std::string_view body) {
    offsets.push_back(out.size());
    fmt::format_to(std::back_inserter(out), "{} 0 obj\n{}\nendobj\n", k, body);
  };
  object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  std::string kids;
  for (size_t p = 0; p < n; p++) {
    if (p > 0) kids += ' ';
    kids += fmt::format("{} 0 R", 4 + 2 * p);
  }
  object(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, n));
  object(3, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (size_t p = 0; p < n; p++) {
    object(4 + 2 * p,
           fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /Font "
                       "<< /F1 3 0 R >> >> /Contents {} 0 R >>",
                       kPageWidth, kPageHeight, 5 + 2 * p));
    std::string s = contentStream(pages[p]);
    object(5 + 2 * p, fmt::format("<< /Length {} >>\nstream\n{}\nendstream", s.size(), s));
  }
  size_t xref = out.size();
  fmt::format_to(std::back_inserter(out), "xref\n0 {}\n", 2 * n + 4);
  out += "0000000000 65535 f \n";
  for (size_t off : offsets) fmt::format_to(std::back_inserter(out), "{:010d} 00000 n \n", off);
  fmt::format_to(std::back_inserter(out),
                 "trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", 2 * n + 4, xref);
  return out;
}

std::string renderNotePDF(std::string_view title, std::string_view text) {
  std::vector<std::string> lines = layoutLines(title, text);
  std::vector<std::vector<std::string>> pages;
  for (size_t i = 0; i < lines.size(); i += kPageLines) {
    size_t end = std::min(lines.size(), i + kPageLines);
    pages.emplace_back(std::make_move_iterator(lines.begin() + i),
                       std::make_move_iterator(lines.begin() + end));
  }
  return assemblePDF(pages);
}

}  // namespace tolvex::ehr
