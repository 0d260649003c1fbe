#include "base/json.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace tolvex::base {
namespace {

TEST(Json, DumpEscapesHtmlAndRepairsUtf8) {
  OrderedJson j;
  j["z"] = "<a & b>";
  j["a"] = std::string("bad\xFFtext");
  j["s"] = "line\xE2\x80\xA8sep";
  EXPECT_EQ(Dump(j),
            "{\"z\":\"\\u003ca \\u0026 b\\u003e\",\"a\":\"bad\xEF\xBF\xBDtext\",\"s\":\"line\\u2028sep\"}");
}

TEST(Json, ParseNeverThrows) {
  EXPECT_TRUE(Parse(R"({"a":[1,2]})").has_value());
  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), Code::kInvalidArgument);
  std::string deep(100000, '[');
  EXPECT_FALSE(Parse(deep).has_value());
  std::string nested = std::string(600, '[') + std::string(600, ']');
  EXPECT_FALSE(Parse(nested).has_value());
  EXPECT_FALSE(Parse(std::string("\"\xFF\"")).has_value());
}

// The parser's message quotes what it read last, which can stop inside a character: the error
// text is valid UTF-8 all the same.
TEST(Json, ParseErrorTextIsValidUtf8) {
  for (std::string text : {"{\"text\"\xEF\xBF\xBD:5}", "[\xE2\x82\xAC]", "{\"a\":\xC3\xA9}"}) {
    auto bad = Parse(text);
    ASSERT_FALSE(bad.has_value()) << text;
    EXPECT_TRUE(ValidUTF8(bad.error().message())) << bad.error().message();
  }
}

}  // namespace
}  // namespace tolvex::base
