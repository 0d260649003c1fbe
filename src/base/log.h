// The process's one structured logger: key=value text lines, minimum level INFO.
//
//   log.Info("recording started", {{"session", id}, {"device", addr}});
//
// A line is: time=<local RFC 3339 with milliseconds> level=<LEVEL> msg=<msg> then the fields in
// the caller's order. Values are bare unless empty or holding a blank, "=", a double quote, a
// control or non-printable character; then they are quoted with backslash escapes.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::base {

// A log value rendered to its text form at the call site.
class LogValue {
 public:
  LogValue(const char* s) : text_(s ? s : "") {}
  LogValue(std::string_view s) : text_(s) {}
  LogValue(const std::string& s) : text_(s) {}
  LogValue(bool b) : text_(b ? "true" : "false") {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  LogValue(T v) : text_(std::to_string(v)) {}
  LogValue(double v);
  LogValue(const Error& e) : text_(e.message()) {}
  template <typename Rep, typename Period>
  LogValue(std::chrono::duration<Rep, Period> d)
      : LogValue(Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(d))) {}

  // An absent value (a missing error), written as <nil>.
  static LogValue Nil() { return LogValue(std::string_view("<nil>")); }

  const std::string& text() const { return text_; }

 private:
  static LogValue Duration(std::chrono::nanoseconds d);
  std::string text_;
};

struct LogField {
  std::string_view key;
  LogValue value;
};

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard output.
  Logger();
  // Writes each whole line (with its newline) to sink; for tests.
  explicit Logger(Sink sink);

  void Log(Level level, std::string_view msg, std::initializer_list<LogField> fields = {});
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::kDebug, msg, fields);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::kInfo, msg, fields);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::kWarn, msg, fields);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {}) {
    Log(Level::kError, msg, fields);
  }

 private:
  std::mutex mu_;
  Sink sink_;
};

// The budget of log lines of one warning that an outside peer can provoke at will: at most
// `lines` lines in any `window`. The warnings beyond it are counted, and their number falls due
// for a report of its own once the budget has room again, but at most once per window; so it
// comes at the latest one window after the first warning counted. Safe for concurrent use; the
// caller writes the lines, with no lock held.
class LogBudget {
 public:
  using Clock = std::chrono::steady_clock;

  LogBudget(size_t lines, Clock::duration window);
  LogBudget(const LogBudget&) = delete;
  LogBudget& operator=(const LogBudget&) = delete;

  struct Verdict {
    // The number of warnings counted before whose report is due: written before this one's
    // line (0: none).
    int64_t report = 0;
    // Whether this warning's line is written; when not, the warning is counted.
    bool write = false;
    // This warning began a count, whose report now falls due at Due().
    bool counting = false;
  };
  // One warning at now.
  Verdict Take(Clock::time_point now);
  // The number of warnings counted when their report is due at now, which then begins a new
  // count; 0 when no report is due.
  int64_t TakeReport(Clock::time_point now);
  // When the report of the warnings counted falls due; none while none is counted.
  std::optional<Clock::time_point> Due() const;

 private:
  std::optional<Clock::time_point> dueLocked() const;
  int64_t takeReportLocked(Clock::time_point now);

  const size_t lines_;
  const Clock::duration window_;
  mutable std::mutex mu_;
  // The times of the last lines written, at most lines_; once it is full, written_[oldest_] is
  // the oldest.
  std::vector<Clock::time_point> written_;
  size_t oldest_ = 0;
  int64_t counted_ = 0;
  std::optional<Clock::time_point> reportedAt_;
};

// A duration in the compact hours-minutes-seconds form: "0s", "1.8s", "1m30s", "2h0m5s",
// "250ms", "1.5µs", "40ns": the largest units first, seconds with up to nine fractional digits
// and no trailing zeros, and below one second a single unit with its fraction.
std::string FormatDuration(std::chrono::nanoseconds d);
// The value as the logger writes it: bare, or, when it needs quoting, as Quote (base/utf8.h)
// writes it.
std::string LogQuote(std::string_view v);
// The local wall-clock time as RFC 3339 with three fractional digits and a numeric offset.
std::string LogTime(std::chrono::system_clock::time_point t);

}  // namespace tolvex::base
