#include "base/log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace tolvex::base {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, CompactHoursMinutesSeconds) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1800ms, "1.8s"},       {6s, "6s"},
      {90s, "1m30s"},       {3600s, "1h0m0s"},      {250ms, "250ms"},
      {1500ns, "1.5\xC2\xB5s"}, {999ns, "999ns"},   {-1500ms, "-1.5s"},
      {3723s + 500ms, "1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(LogQuote, QuotesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"127.0.0.1:9444", "127.0.0.1:9444"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\\xff\""},
      {"back\\slash", "back\\slash"},
      {"nbsp\xC2\xA0x", "\"nbsp\\u00a0x\""},
      {"caf\xEF\xBF\xBD", "\"caf\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogQuote(c.in), c.want) << c.in;
}

TEST(Logger, WritesOneLinePerRecordAndDropsDebug) {
  std::vector<std::string> lines;
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("hidden");
  log.Info("tolvex starting", {{"version", "v1"}, {"data", "/tmp/a b"}, {"n", 3}, {"ok", true},
                               {"timeout", 1800ms}});
  log.Error("open store", {{"err", Error(Code::kIO, "disk full")}});
  ASSERT_EQ(lines.size(), 2u);
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(rest(lines[0]),
            " level=INFO msg=\"tolvex starting\" version=v1 data=\"/tmp/a b\" n=3 ok=true "
            "timeout=1.8s\n");
  EXPECT_EQ(rest(lines[1]), " level=ERROR msg=\"open store\" err=\"disk full\"\n");
}

TEST(LogTime, LocalZoneWithMillisAndOffset) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(LogTime(t), "2023-11-14T22:13:20.123Z");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(LogTime(t), "2023-11-15T03:43:20.123+05:30");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tolvex::base
