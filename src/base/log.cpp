/*
 * Turns values, durations and times into the text of key=value log lines, and meters warnings.
 * Logger::Log builds a whole line from LogTime, the level name and LogQuote of the message and of
 * each field's text, then hands it to the sink under mu_, so sink calls never overlap. LogBudget
 * keeps a ring of the times of the last lines written and a count of the warnings refused; Take,
 * TakeReport and Due each lock mu_ and reckon the due time through dueLocked, so all three agree
 * on it.
 */
#include "base/log.h"

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tolvex::base {

LogValue::LogValue(double v) : text_(fmt::format("{}", v)) {}

LogValue LogValue::Duration(std::chrono::nanoseconds d) { return LogValue(FormatDuration(d)); }

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic so that the most negative count does not
  // overflow; -1500ms gives u = 1500000000.
  uint64_t u = neg ? uint64_t(0) - uint64_t(n) : uint64_t(n);
  std::string out;
  // Splits off the lowest `digits` decimal digits as a fraction without trailing zeros and returns
  // it with the whole part: frac(1800000000, 9) skips eight zeros, keeps the 8, and gives ".8" and
  // 1.
  auto frac = [](uint64_t v, int digits) {  // v has `digits` fractional digits
    std::string s;
    bool print = false;
    for (int i = 0; i < digits; i++) {
      int digit = int(v % 10);
      print = print || digit != 0;
      if (print) s.insert(s.begin(), char('0' + digit));
      v /= 10;
    }
    if (print) s.insert(s.begin(), '.');
    return std::pair(s, v);
  };
  // Below one second only one unit is used: 1500 has three fractional digits in µs, so "1.5µs";
  // 250000000 has six in ms, all zero, so "250ms".
  if (u < 1000000000ULL) {
    int digits;
    std::string unit;
    if (u < 1000ULL) {
      digits = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      digits = 3;
      // The UTF-8 bytes of the micro sign.
      unit = "\xC2\xB5s";
    } else {
      digits = 6;
      unit = "ms";
    }
    auto [f, whole] = frac(u, digits);
    out = std::to_string(whole) + f + unit;
  } else {
    // For 3723.5 s: secs 3723, so s = 3 and mins = 62, giving "3.5s", then "2m3.5s", then
    // "1h2m3.5s"; minutes appear once secs reach 60, hours once mins reach 60, so 3600 s is
    // "1h0m0s".
    auto [f, secs] = frac(u, 9);
    uint64_t s = secs % 60, mins = secs / 60;
    out = std::to_string(s) + f + "s";
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      i++;
      continue;
    }
    char32_t r;
    // Bytes from 0x80 up are read as whole runes; a step of length 0 means no rune could be read
    // there, and the value is quoted.
    size_t n = DecodeRune(s.substr(i), &r);
    // A replacement character (often a repaired byte of a peer's output) is quoted too.
    if (n == 0 || r == 0xFFFD || !IsPrintRune(r) || IsSpaceRune(r)) return true;
    i += n;
  }
  return false;
}

}  // namespace

std::string LogQuote(std::string_view s) { return NeedsQuoting(s) ? Quote(s) : std::string(s); }

std::string LogTime(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  // Flooring to whole seconds keeps the millisecond part between 0 and 999 even for times before
  // the epoch.
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count());
  time_t tt = time_t(secs.count());
  struct tm tm;
  localtime_r(&tt, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // After localtime_r, tm_gmtoff is the zone's offset east of UTC in seconds: 19800 gives
  // "+05:30", and 0 is written as "Z".
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    zone = fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off % 3600) / 60);
  }
  return fmt::format("{}.{:03d}{}", buf, ms, zone);
}

Logger::Logger()
    : sink_([](std::string_view line) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
      }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<LogField> fields) {
  // Only Debug lies below kInfo, so it is the level dropped; any level other than Info or Warn is
  // named ERROR.
  if (level < Level::kInfo) return;
  std::string line = "time=" + LogTime(std::chrono::system_clock::now());
  line += " level=";
  line += level == Level::kInfo ? "INFO" : level == Level::kWarn ? "WARN" : "ERROR";
  line += " msg=" + LogQuote(msg);
  for (const auto& f : fields) {
    line += ' ';
    line += f.key;
    line += '=';
    line += LogQuote(f.value.text());
  }
  line += '\n';
  // The line is built without the lock; only the sink call is serialized, so concurrent lines
  // reach the sink whole.
  std::lock_guard lock(mu_);
  sink_(line);
}

LogBudget::LogBudget(size_t lines, Clock::duration window)
    : lines_(std::max<size_t>(lines, 1)), window_(window) {
  written_.reserve(lines_);
}

LogBudget::Verdict LogBudget::Take(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // The report is taken before this warning is judged, so the count of earlier warnings is written
  // ahead of this one's line.
  Verdict v{.report = takeReportLocked(now)};
  if (written_.size() < lines_) {
    written_.push_back(now);
    v.write = true;
  } else if (now - written_[oldest_] >= window_) {
    written_[oldest_] = now;
    oldest_ = (oldest_ + 1) % lines_;
    v.write = true;
  } else {
    // Only the first warning of a count sets counting, so the caller schedules one report per
    // count.
    v.counting = counted_++ == 0;
  }
  return v;
}

int64_t LogBudget::TakeReport(Clock::time_point now) {
  std::lock_guard lock(mu_);
  return takeReportLocked(now);
}

std::optional<LogBudget::Clock::time_point> LogBudget::Due() const {
  std::lock_guard lock(mu_);
  return dueLocked();
}

std::optional<LogBudget::Clock::time_point> LogBudget::dueLocked() const {
  // Warnings are counted only while the budget is full: they fall due when its oldest line is a
  // window old, and a window after the last report.
  if (counted_ == 0) return std::nullopt;
  auto due = written_[oldest_] + window_;
  // A report must wait both for room in the budget and a full window after the previous report.
  if (reportedAt_) due = std::max(due, *reportedAt_ + window_);
  return due;
}

int64_t LogBudget::takeReportLocked(Clock::time_point now) {
  auto due = dueLocked();
  if (!due || now < *due) return 0;
  reportedAt_ = now;
  // Returns the count and resets it, so Due is none until the next refused warning.
  return std::exchange(counted_, 0);
}

}  // namespace tolvex::base
