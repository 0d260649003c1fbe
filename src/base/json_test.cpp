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
            "{\"z\":\"\\u003ca \\u0026 "
            "b\\u003e\",\"a\":\"bad\xEF\xBF\xBDtext\",\"s\":\"line\\u2028sep\"}");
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

// The ordered parse gives what the library's own ordered parse gives, order and repeated keys
// included, and stays fast on objects with many members.
TEST(Json, ParseOrderedKeepsOrderAndRepeatedKeys) {
  const std::vector<std::string> docs = {
      R"({"z":1,"a":[1,{"y":null,"b":true}],"m":{"k":"v","k":"w"},"k":2,"z":3})",
      R"([{"b":1,"a":2},[],{},"x",-1.5e3,18446744073709551615,-9223372036854775808])",
      R"({"t\u0065xt":"\u00e9\ud83d\ude00","":{"":[{"":0}]}})",
      R"("root")",
      "42",
      "null",
      " \n {\"a\" : [ 1 , 2 ] } \t",
  };
  for (const auto& d : docs) {
    auto got = ParseOrdered(d);
    ASSERT_TRUE(got.has_value()) << d << ": " << got.error().message();
    OrderedJson want = OrderedJson::parse(d);
    EXPECT_EQ(*got, want) << d;
    EXPECT_EQ(got->dump(), want.dump()) << d;  // the same order
  }
  for (const std::string bad : {"{\"a\":", "[1,]", "{\"a\" 1}", "{} {}", "\"\xFF\"", ""}) {
    auto got = ParseOrdered(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().code(), Code::kInvalidArgument);
    try {
      OrderedJson accepted = OrderedJson::parse(bad);
      ADD_FAILURE() << "the library accepts " << bad << " as " << accepted.dump();
    } catch (const std::exception& e) {
      EXPECT_EQ(got.error().message(), ToValidUTF8(e.what()));
    }
  }
  EXPECT_FALSE(ParseOrdered(std::string(600, '[') + std::string(600, ']')).has_value());
  EXPECT_TRUE(ParseOrdered(std::string(500, '[') + std::string(500, ']')).has_value());

  std::string big = "{";
  for (int i = 0; i < 80000; i++)
    big += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  big += ",\"k5\":\"again\"}";
  auto got = ParseOrdered(big);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 80000u);
  EXPECT_EQ(got->begin().key(), "k0");
  EXPECT_EQ(std::next(got->begin(), 5).value(), "again");
  EXPECT_EQ(std::prev(got->end()).key(), "k79999");
}

// Keeping every member: a repeated key is a member of its own where it was written, at every
// depth; nothing else differs from the ordered parse, which the same text, written back with
// its repeated keys, gives again.
TEST(Json, ParseEveryMemberKeepsRepeatedKeysInPlace) {
  auto members = [](const OrderedJson& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it)
      out.push_back(it.key() + "=" + it.value().dump());
    return out;
  };
  const std::string text = R"({"k":"a","z":[{"x":1,"x":null}],"k":null,"K":"b","k":"c"})";
  auto got = ParseEveryMember(text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(members(*got), (std::vector<std::string>{"k=\"a\"", R"(z=[{"x":1,"x":null}])", "k=null",
                                                     "K=\"b\"", "k=\"c\""}));
  EXPECT_EQ(members((*got)["z"][0]), (std::vector<std::string>{"x=1", "x=null"}));
  EXPECT_EQ(*ParseOrdered(Dump(*got)), *ParseOrdered(text));

  for (const std::string doc : {"null", "[1,{}]", R"({"a":{"b":{}}})", " 42 "}) {
    auto every = ParseEveryMember(doc);
    ASSERT_TRUE(every.has_value()) << doc;
    EXPECT_EQ(*every, *ParseOrdered(doc)) << doc;
  }
  for (const std::string bad : {"{\"a\":", "{\"a\":1,\"a\"}", "\"\xFF\"", ""}) {
    auto every = ParseEveryMember(bad);
    ASSERT_FALSE(every.has_value()) << bad;
    EXPECT_EQ(every.error().message(), ParseOrdered(bad).error().message()) << bad;
  }
  EXPECT_FALSE(ParseEveryMember(std::string(600, '[') + std::string(600, ']')).has_value());
}

// The parser's message quotes what it read last, which can stop inside a character: the error
// text is valid UTF-8 all the same, from every parse.
TEST(Json, ParseErrorTextIsValidUtf8) {
  for (std::string text : {"{\"text\"\xEF\xBF\xBD:5}", "[\xE2\x82\xAC]", "{\"a\":\xC3\xA9}"}) {
    auto check = [&](const auto& bad) {
      ASSERT_FALSE(bad.has_value()) << text;
      EXPECT_TRUE(ValidUTF8(bad.error().message())) << bad.error().message();
    };
    check(Parse(text));
    check(ParseOrdered(text));
    check(ParseEveryMember(text));
  }
}

// A raw value is written where it stands in the document, as stored but without the white
// space between its tokens; what is not one JSON value in valid UTF-8 is no raw value.
TEST(Json, RawJsonWrittenAsStored) {
  OrderedJson j;
  j["z"] = *RawJson(" { \"n\" : [ 1.50 , 1e400 ], \"s\":\"\\u00e9 <&>\" } ");
  j["a"] = OrderedJson::array({*RawJson("-0"), "<", *RawJson("{\"k\":1,\"k\":2}")});
  j["m"] = Json{{"b", 1}, {"a", 2}};
  EXPECT_EQ(Dump(j), R"({"z":{"n":[1.50,1e400],"s":"\u00e9 \u003c\u0026\u003e"},)"
                     R"("a":[-0,"\u003c",{"k":1,"k":2}],"m":{"a":2,"b":1}})");
  EXPECT_EQ(Dump(*RawJson("\"\xE2\x80\xA8\"")), "\"\\u2028\"");
  for (const std::string bad :
       {"",       " ",       "{\"a\":1",    "[1,]",     "{\"a\" 1}", "{} {}", "01",
        "1.",     "-",       "+1",          ".5",       "1e",        "tru",   "nul",
        "\"\t\"", "\"\\q\"", "\"\\u00g0\"", "\"\xFF\"", "{1:2}",     "[1 2]"}) {
    EXPECT_FALSE(RawJson(bad).has_value()) << bad;
  }
  EXPECT_FALSE(RawJson(std::string(600, '[') + std::string(600, ']')).has_value());
  EXPECT_TRUE(RawJson(std::string(500, '[') + std::string(500, ']')).has_value());
}

}  // namespace
}  // namespace tolvex::base
