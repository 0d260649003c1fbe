/*
 * Checks the logging helpers against fixed expectations: tables of inputs for FormatDuration and
 * LogQuote, a Logger whose sink collects lines, a LogBudget driven step by step at chosen times,
 * and LogTime under two zones set through TZ.
 */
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

// A backslash stays bare, while an invalid byte, a no-break space and a replacement character all
// force quoting.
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
  // The sink collects each whole line, newline included, so the test can compare lines exactly.
  Logger log([&](std::string_view l) { lines.emplace_back(l); });
  log.Debug("hidden");
  log.Info("tolvex starting", {{"version", "v1"}, {"data", "/tmp/a b"}, {"n", 3}, {"ok", true},
                               {"timeout", 1800ms}});
  log.Error("open store", {{"err", Error(Code::kIO, "disk full")}});
  ASSERT_EQ(lines.size(), 2u);
  // The time field depends on the real clock, so only the text from the level on is compared.
  auto rest = [](const std::string& l) { return l.substr(l.find(" level=")); };
  EXPECT_EQ(rest(lines[0]),
            " level=INFO msg=\"tolvex starting\" version=v1 data=\"/tmp/a b\" n=3 ok=true "
            "timeout=1.8s\n");
  EXPECT_EQ(rest(lines[1]), " level=ERROR msg=\"open store\" err=\"disk full\"\n");
}

// A budget of 3 lines in 10 s, step by step: whether each warning's line is written, which
// report comes before it, and when the count's report falls due.
TEST(LogBudget, CountsBeyondTheBudgetAndReportsOncePerWindow) {
  constexpr int kNone = -1;
  struct Step {
    int atMs;
    bool takeReport;  // the accepting side asks for the report; otherwise a warning comes
    int64_t report;
    bool write, counting;
    // Due is compared after every step, including steps that only ask for the report.
    int dueMs;  // after the step; kNone when nothing is counted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a burst, then the budget frees all at once",
       {{0, false, 0, true, false, kNone},
        {0, false, 0, true, false, kNone},
        {0, false, 0, true, false, kNone},
        {1000, false, 0, false, true, 10000},
        {2000, false, 0, false, false, 10000},
        {9999, true, 0, false, false, 10000},
        {10000, false, 2, true, false, kNone},
        {10000, false, 0, true, false, kNone},
        {10000, false, 0, true, false, kNone},
        {10500, false, 0, false, true, 20000},  // the budget is full, and a report was just made
        {20000, true, 1, false, false, kNone},
        {20000, true, 0, false, false, kNone}}},
      {"lines spread out: the budget frees one by one, the report waits a window",
       {{0, false, 0, true, false, kNone},
        {5000, false, 0, true, false, kNone},
        {9000, false, 0, true, false, kNone},
        {9500, false, 0, false, true, 10000},
        {10000, false, 1, true, false, kNone},
        {10100, false, 0, false, true, 20000},
        {15000, false, 0, true, false, 20000},  // the line of 5 s is a window old
        {15100, false, 0, false, false, 20000},
        {19999, true, 0, false, false, 20000},
        {20000, false, 2, true, false, kNone},  // the line of 9 s is a window old
        {20100, false, 0, true, false, kNone},
        {20200, false, 0, false, true, 30000}}},  // a window after the last report
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogBudget b(3, 10s);
    // Times are offsets from t0, so the budget's results do not depend on when the test runs.
    const LogBudget::Clock::time_point t0 = LogBudget::Clock::now();
    for (const auto& s : c.steps) {
      SCOPED_TRACE(s.atMs);
      auto at = t0 + std::chrono::milliseconds(s.atMs);
      if (s.takeReport) {
        EXPECT_EQ(b.TakeReport(at), s.report);
      } else {
        auto v = b.Take(at);
        EXPECT_EQ(v.report, s.report);
        EXPECT_EQ(v.write, s.write);
        EXPECT_EQ(v.counting, s.counting);
      }
      auto want =
          s.dueMs == kNone ? std::nullopt : std::optional(t0 + std::chrono::milliseconds(s.dueMs));
      EXPECT_EQ(b.Due(), want);
    }
  }
}

TEST(LogTime, LocalZoneWithMillisAndOffset) {
  auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  // TZ is set and tzset called so localtime_r uses that zone; TZ is unset at the end so later
  // tests see the default zone.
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
