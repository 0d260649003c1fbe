#include "transcribe/artifacts.h"

#include <utf8proc.h>

#include <algorithm>
#include <vector>

#include "base/utf8.h"

namespace tolvex::transcribe {

namespace {

// Splits s at runs of Unicode white space and joins the pieces with single spaces. Bytes that
// are not valid UTF-8 are kept as they are.
std::string JoinFields(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  while (!s.empty()) {
    size_t n = 1;
    bool space;
    if (uint8_t(s[0]) < 0x80) {
      space = s[0] == ' ' || (s[0] >= '\t' && s[0] <= '\r');
    } else {
      char32_t r = 0;
      n = base::DecodeRune(s, &r);
      space = n > 0 && base::IsSpaceRune(r);
      if (n == 0) n = 1;
    }
    if (space) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out += ' ';
      pending_space = false;
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

// The words of a text made only of ASCII letters, digits and spaces, joined by single spaces.
std::string CollapseSpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != ' ') {
      out += c;
    } else if (!out.empty() && out.back() != ' ') {
      out += ' ';
    }
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Every occurrence of from, left to right and without overlap, replaced by to.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// The longest inside a removable caption may have, in characters.
constexpr int kMaxCaptionChars = 80;

// When a caption "(" + 1..80 characters other than ")" + ")" starts at s[0] == '(', its length
// in bytes; otherwise 0. Each invalid UTF-8 byte counts as one character.
size_t BracketMatch(std::string_view s) {
  size_t pos = 1;
  for (int chars = 0; pos < s.size(); chars++) {
    if (s[pos] == ')') return chars >= 1 ? pos + 1 : 0;
    if (chars == kMaxCaptionChars) return 0;
    char32_t r;
    size_t n = base::DecodeRune(s.substr(pos), &r);
    pos += n == 0 ? 1 : n;
  }
  return 0;
}

}  // namespace

std::string normalizeArtifactText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool gap = false;
  while (!text.empty()) {
    char32_t r = 0xFFFD;
    if (uint8_t(text[0]) < 0x80) {  // ASCII needs no decoding or table look-up
      r = char32_t(text[0] >= 'A' && text[0] <= 'Z' ? text[0] - 'A' + 'a' : text[0]);
      text.remove_prefix(1);
    } else {
      size_t n = base::DecodeRune(text, &r);
      if (n == 0) n = 1;
      text.remove_prefix(n);
      r = char32_t(utf8proc_tolower(utf8proc_int32_t(r)));
    }
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out += char(r);
    } else {
      gap = true;  // white space, or any other character (which becomes a space)
    }
  }
  return out;
}

bool IsArtifactText(std::string_view text) {
  std::string norm = normalizeArtifactText(text);
  if (norm.empty()) return true;
  // Removal only ever takes away words of the phrases, so a text with any other word is
  // speech; most texts are decided here without the passes below.
  static const std::vector<std::string> vocabulary = [] {
    std::vector<std::string> v;
    for (std::string_view p : artifactPhrases) {
      for (size_t a = 0; a < p.size();) {
        size_t b = std::min(p.find(' ', a), p.size());
        std::string w(p.substr(a, b - a));
        if (std::find(v.begin(), v.end(), w) == v.end()) v.push_back(w);
        a = b + 1;
      }
    }
    return v;
  }();
  for (size_t a = 0; a < norm.size();) {
    size_t b = std::min(norm.find(' ', a), norm.size());
    std::string_view w = std::string_view(norm).substr(a, b - a);
    if (std::find(vocabulary.begin(), vocabulary.end(), w) == vocabulary.end()) return false;
    a = b + 1;
  }

  // The phrases with one space on each side, built once.
  static const std::vector<std::string> padded = [] {
    std::vector<std::string> v;
    for (std::string_view p : artifactPhrases) v.push_back(" " + std::string(p) + " ");
    return v;
  }();
  std::string work = " " + norm + " ";
  for (;;) {
    std::string before = work;
    for (const std::string& phrase : padded) {
      if (work.find(phrase) != std::string::npos) work = ReplaceAll(work, phrase, " ");
    }
    work = " " + CollapseSpaces(work) + " ";
    if (work == before) break;
  }
  return work.find_first_not_of(' ') == std::string::npos;
}

std::string StripBracketedArtifacts(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '(') {
      if (size_t len = BracketMatch(text.substr(i)); len > 0) {
        std::string_view match = text.substr(i, len);
        if (IsArtifactText(match.substr(1, len - 2))) {
          out += ' ';
        } else {
          out.append(match);
        }
        i += len;
        continue;
      }
    }
    out += text[i++];
  }
  return JoinFields(out);
}

}  // namespace tolvex::transcribe
