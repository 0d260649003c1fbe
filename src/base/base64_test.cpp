/*
 * Checks URL-safe decoding of padded, unpadded and invalid text, and that every byte value
 * survives an encode-decode round trip.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvex::base {
namespace {

TEST(Base64, URLDecode) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zg==", "f"},  // padding may be there
      {"-_8", "\xfb\xff"},
      {"Af8", "\x01\xff"},
      {"Z", std::nullopt},
      {"Zm9v!", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Base64URLDecode(c.in), c.want) << c.in;

  std::string all;
  // All 256 byte values; 256 mod 3 is 1, so the encoding ends in a one-byte tail.
  for (int b = 0; b < 256; b++) all += char(b);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(all)), all);
}

}  // namespace
}  // namespace tolvex::base
