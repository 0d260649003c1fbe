/*
 * Holds the shared HTTP/1.1 text helpers (case-blind comparison, token lists, percent-decoding,
 * reason phrases) and the three date forms a header may carry. HttpDate always writes the fixed
 * GMT form, while ParseHttpDate accepts that form, the older form with a long day name and a
 * two-digit year, and the asctime layout. Each parse runs its own DateScanner over a copy of the
 * input, so a failed form leaves nothing consumed for the next one.
 */
#include "base/http_text.h"

#include <strings.h>

#include <cstdio>
#include <ctime>

#include "base/http_server.h"

namespace tolvex::base::http {

bool EqualFold(std::string_view a, std::string_view b) {
  // Checking the sizes first keeps strncasecmp inside both views, and it also stops a view's
  // embedded NUL from ending the comparison early.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool HasCRLF(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    // With no comma, substr(0, npos) takes the rest of the list, so the last item is checked
    // before the loop ends. Empty items such as those in "a,,b" only match an empty token.
    if (EqualFold(TrimBlanks(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    // The test needs two more characters after the '%'. For "%4" at the end it fails, so the '%'
    // and the '4' are copied as they are.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2F", hi 2 and lo 15 give 2*16+15 = 47, which is '/'. A decoded '+' is never turned
        // into a space, because only the literal branch below does that.
        out += char(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += plus_is_space && c == '+' ? ' ' : c;
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      // Any code without its own case gets this generic phrase, so the status line always has some
      // text.
      return "Status";
  }
}

}  // namespace tolvex::base::http

namespace tolvex::base {

namespace {

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads what the date forms are made of from the front of s, advancing it on success.
struct DateScanner {
  // The unread rest of the input. Each method consumes from its front only when it succeeds.
  std::string_view s;

  bool Lit(std::string_view lit) {
    if (!s.starts_with(lit)) return false;
    s.remove_prefix(lit.size());
    return true;
  }
  // Exactly n decimal digits.
  bool Num(size_t n, int& v) {
    // A shorter input fails at once. A wrong character inside the run fails too, but v may then
    // hold a partial value.
    if (s.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  // One of names, its index in mon or wday.
  template <size_t N>
  bool Name(const std::string_view (&names)[N], int& v) {
    for (size_t i = 0; i < N; i++) {
      // The first name that is a prefix of the input wins. No name in these tables is a prefix of
      // another, so the order does not matter.
      if (Lit(names[i])) {
        v = int(i);
        return true;
      }
    }
    return false;
  }
  bool Time(std::tm& tm) {
    return Num(2, tm.tm_hour) && Lit(":") && Num(2, tm.tm_min) && Lit(":") && Num(2, tm.tm_sec);
  }
};

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The output is always 29 characters ("Www, DD Mon YYYY HH:MM:SS GMT"), which fits in 40 with
  // its terminator.
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(),
           tm.tm_mday, kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
           tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  std::tm tm{};
  int wday = 0, year = 0;
  DateScanner fixed{s}, older{s}, asc{s};
  bool ok = false;
  if (fixed.Name(kDays, wday) && fixed.Lit(", ") && fixed.Num(2, tm.tm_mday) && fixed.Lit(" ") &&
      fixed.Name(kMonths, tm.tm_mon) && fixed.Lit(" ") && fixed.Num(4, year) && fixed.Lit(" ") &&
      fixed.Time(tm) && fixed.Lit(" GMT") && fixed.s.empty()) {
    ok = true;
  } else if (older.Name(kLongDays, wday) && older.Lit(", ") && older.Num(2, tm.tm_mday) &&
             older.Lit("-") && older.Name(kMonths, tm.tm_mon) && older.Lit("-") &&
             older.Num(2, year) && older.Lit(" ") && older.Time(tm) && older.Lit(" GMT") &&
             older.s.empty()) {
    // A two-digit year more than 50 years ahead is the latest past year of those digits.
    std::tm now{};
    time_t secs = time(nullptr);
    gmtime_r(&secs, &now);
    int current = now.tm_year + 1900;
    // The two digits are placed in the current century and then pulled back a century if that is
    // too far ahead. With a current year of 2130, "95" gives 2195, which is above 2180, so it
    // becomes 2095. "40" gives 2140 and stays.
    year += current - current % 100;
    if (year > current + 50) year -= 100;
    ok = true;
  } else if (asc.Name(kDays, wday) && asc.Lit(" ") && asc.Name(kMonths, tm.tm_mon) &&
             asc.Lit(" ")) {
    // In the asctime layout a one-digit day is padded with a space, so a second space means
    // exactly one digit follows.
    if (asc.Lit(" ")) {
      ok = asc.Num(1, tm.tm_mday);
    } else {
      ok = asc.Num(2, tm.tm_mday);
    }
    ok = ok && asc.Lit(" ") && asc.Time(tm) && asc.Lit(" ") && asc.Num(4, year) && asc.s.empty();
  }
  // tm_sec may be 60 to let a leap second through. The day name read into wday is not compared
  // with the date.
  if (!ok || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 60) {
    return std::nullopt;
  }
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC and ignores tm_wday. A result of -1 is treated as failure.
  time_t secs = timegm(&tm);
  if (secs == time_t(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(secs);
}

}  // namespace tolvex::base
