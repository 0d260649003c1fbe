/*
 * Strict UTF-8 decoding and encoding, with validation, repair, white-space trimming and splitting,
 * byte-bounded cutting and quoting built on them. DecodeRune is the one decoder all scanners
 * share: it returns 0 for any invalid or truncated sequence. Each scanner then steps over the
 * offending byte one at a time, which is why a bad sequence of k bytes counts as k separate bad
 * bytes. Character classes come from utf8proc's general categories.
 */
#include "base/utf8.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdint>

namespace tolvex::base {

size_t DecodeRune(std::string_view s, char32_t* r) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *r = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  // C0 and C1 could only start overlong two-byte forms, and leads above F4 would exceed U+10FFFF,
  // so they are rejected here. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2; v = c & 0x1F; min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3; v = c & 0x0F; min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4; v = c & 0x07; min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong three- and four-byte forms, e.g. E0 80 80 decodes to 0 < 0x800, and the
  // range check rejects UTF-16 surrogates.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *r = v;
  return n;
}

// r is expected to be a valid scalar value. For example, 0x20AC takes the three-byte branch: 0xE2,
// 0x80 | 0x02 = 0x82 and 0x80 | 0x2C = 0xAC.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// ED A0 80 (a surrogate) becomes three replacements, one per byte, because the scan resumes after
// each single bad byte.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    if (n == 0) {
      // The UTF-8 encoding of U+FFFD.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// The ASCII space is the only separator (Z*) counted as printable. Control, format and unassigned
// categories fall to the default.
bool IsPrintRune(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(utf8proc_int32_t(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    // U+0085 is category Cc, not Z*, so it and the ASCII controls need the explicit list.
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
  }
  auto c = utf8proc_category(utf8proc_int32_t(r));
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    // ASCII skips DecodeRune. An invalid byte counts as one non-space byte, so "\xff " trims to
    // "\xff".
    size_t n = uint8_t(s[i]) < 0x80 ? (r = char32_t(s[i]), 1) : DecodeRune(s.substr(i), &r);
    bool space = n > 0 && IsSpaceRune(r);
    if (n == 0) n = 1;
    if (!space) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  // begin stays at s.size() until a non-space appears, so an empty or all-space s gives an empty
  // view.
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    size_t at = i;
    bool space;
    if (auto c = uint8_t(s[i]); c < 0x80) {  // ASCII first: most text is ASCII
      // Covers the space and \t through \r (9 to 13).
      space = c == ' ' || (c >= '\t' && c <= '\r');
      i++;
    } else {
      char32_t r = 0;
      size_t n = DecodeRune(s.substr(i), &r);
      space = n > 0 && IsSpaceRune(r);
      i += n == 0 ? 1 : n;
    }
    if (space && in) {
      out.push_back(s.substr(start, at - start));
      in = false;
    } else if (!space && !in) {
      start = at;
      in = true;
    }
  }
  // The last field runs to the end of s when no white space closes it.
  if (in) out.push_back(s.substr(start));
  return out;
}

std::string CutBytes(std::string_view s, size_t n, std::string_view suffix) {
  if (s.size() <= n) return std::string(s);
  // s[n] exists because s.size() > n here.
  size_t cut = n;
  // Back off over continuation bytes (10xxxxxx) to the byte that starts their character, but
  // never further than one character's length: bytes that are not UTF-8 are cut where they are.
  for (size_t back = 0; back < 4 && cut > 0; ++back) {
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) break;
    --cut;
  }
  // In "ab" followed by five 0x80 bytes and "z" with n 6, four back-offs end at cut 2, still on a
  // continuation byte, so the cut returns to 6.
  if ((static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut = n;
  std::string out(s.substr(0, cut));
  out.append(suffix);
  return out;
}

std::string CutRepaired(std::string_view s, size_t n, std::string_view suffix) {
  // The cut counts raw bytes before repair and passes no suffix, so the suffix is added only when
  // s was longer than n.
  std::string out = ToValidUTF8(CutBytes(s, n, ""));
  if (s.size() > n) out.append(suffix);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (b < 0x20 || b == 0x7f)
            out += fmt::format("\\x{:02x}", b);
          else
            out += char(b);
      }
      i++;
      continue;
    }
    char32_t r;
    size_t n = DecodeRune(s.substr(i), &r);
    // Each byte of an invalid sequence gets its own \xHH.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", b);
      i++;
      continue;
    }
    if (IsPrintRune(r))
      out.append(s.substr(i, n));
    else if (r < 0x10000)
      out += fmt::format("\\u{:04x}", uint32_t(r));
    else
      out += fmt::format("\\U{:08x}", uint32_t(r));
    i += n;
  }
  out += '"';
  return out;
}

}  // namespace tolvex::base
