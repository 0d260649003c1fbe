/*
 * Encodes bytes to Base64 three at a time and decodes four characters at a time, both through a
 * 24-bit accumulator. Encode serves both alphabets, which differ only in the table and in padding.
 * Decoding strips whitespace, maps each character with Value and checks the padding. The URL-safe
 * decoder first rewrites its text into the standard form.
 */
#include "base/base64.h"

#include <cstdint>

namespace tolvex::base {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes, so 4 bytes reserve 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 |
                 uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest > 0) {
    // A one- or two-byte tail is left-aligned in the 24 bits with zeros below, so "f" gives
    // indices 25 and 32, which is "Zg", plus "==" when padded.
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out += rest == 2 ? "=" : "==";
  }
  return out;
}

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }

std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    clean += c;
  }
  // After stripping, the length must be a multiple of 4, so unpadded standard text is refused.
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    bool last = i + 4 == clean.size();
    int pads = 0;
    uint32_t v = 0;
    for (size_t j = 0; j < 4; j++) {
      char c = clean[i + j];
      // '=' counts only in the last group and only at positions 2 and 3; anywhere else Value
      // rejects it.
      if (c == '=' && last && j >= 2) {
        pads++;
        // Shifting in zeros keeps the decoded bytes aligned, as if the character were 'A'.
        v <<= 6;
        continue;
      }
      int d = Value(c);
      // pads > 0 rejects a real character after a pad, such as "Zg=A".
      if (d < 0 || pads > 0) return std::nullopt;
      v = v << 6 | uint32_t(d);
    }
    out += char(v >> 16);
    // One pad drops the last byte and two drop the last two, so "Zg==" yields only "f".
    if (pads < 2) out += char((v >> 8) & 0xff);
    if (pads < 1) out += char(v & 0xff);
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string std_text(text);
  for (char& c : std_text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (std_text.size() % 4) std_text += '=';
  return Base64Decode(std_text);
}

}  // namespace tolvex::base
