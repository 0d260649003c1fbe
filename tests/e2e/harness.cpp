/*
 * Implements the end-to-end harness: child processes whose standard output and error are drained
 * by two reader threads into buffers under one mutex, plus key=value log parsing, loopback HTTP,
 * and polling helpers over the server's SQLite database and /proc. Start spawns the child and both
 * readers. ReadLoop fills lines_ and wakes cv_, which WaitForLineAfter and WaitExit wait on. The
 * destructor kills a child that is not yet reaped and joins both readers, so the readers never
 * outlive the Process. Each HTTP helper opens a fresh connection, sends, reads until the peer
 * closes, then splits head and body.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace tolvex::e2e {

namespace fs = std::filesystem;

std::string TolvexBinary() { return TOLVEX_BINARY; }

int FreePort() {
  // The kernel may hand the same port to two bind-and-release calls in a row, so a port is
  // never given out twice by one test process.
  static std::mutex mu;
  static std::set<int> given;
  std::lock_guard lock(mu);
  // Up to 100 tries, each with a new socket; a port already handed out is skipped. When every try
  // fails, a gtest failure is added and 0 is returned.
  for (int attempt = 0; attempt < 100; attempt++) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick one; getsockname reads the chosen port back.
    a.sin_port = 0;
    int port = 0;
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    close(fd);
    if (port != 0 && given.insert(port).second) return port;
  }
  ADD_FAILURE() << "no free port";
  return 0;
}

std::string Loopback(int port) { return "127.0.0.1:" + std::to_string(port); }

// ---- Process ----

std::unique_ptr<Process> Process::Start(const std::string& binary,
                                        const std::vector<std::string>& args,
                                        const std::map<std::string, std::string>& env,
                                        const std::string& cwd) {
  // Every inherited variable whose name begins with TOLVEX_ is dropped, so only env given here can
  // set one.
  base::Child::Options opts{.unset_env_prefixes = {"TOLVEX_"}, .dir = cwd};
  opts.argv.push_back(binary);
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  // Each extra variable is passed as one "name=value" string.
  for (const auto& [k, v] : env) opts.env.push_back(k + "=" + v);
  auto child = base::Child::Spawn(opts);
  if (!child) {
    ADD_FAILURE() << child.error().message();
    return nullptr;
  }
  std::unique_ptr<Process> p(new Process());
  p->child_ = std::move(*child);
  // Counts the reader threads still running; each ReadLoop decrements it when its pipe ends, and
  // WaitExit waits for it to reach zero.
  p->open_streams_ = 2;
  // Each reader owns its pipe end and holds a raw pointer to the Process; this holds only because
  // the destructor joins both threads first.
  p->out_reader_ =
      std::thread([raw = p.get(), fd = p->child_.TakeOut()] { raw->ReadLoop(fd, true); });
  p->err_reader_ =
      std::thread([raw = p.get(), fd = p->child_.TakeErr()] { raw->ReadLoop(fd, false); });
  return p;
}

Process::~Process() {
  if (!child_.reaped()) {
    // The group is signalled before the process itself, so members of its process group are killed
    // too, not only the direct child.
    child_.SignalGroup(SIGKILL);
    child_.Signal(SIGKILL);
    // Reaps the child and waits for both pipes to finish, so the joins below do not hang on a
    // reader still blocked in read.
    WaitExit(std::chrono::seconds(30));
  }
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

// Runs on a reader thread until read returns 0 or an error other than EINTR. Standard error bytes
// go only to err_. Standard output bytes go to out_ and partial_, and every complete line is moved
// from partial_ into lines_ without its line feed. Example: chunks "a\nb" then "c\n" give line
// "a", keep "b" in partial_, then give line "bc".
void Process::ReadLoop(int fd, bool is_stdout) {
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mu_);
    // Standard error data does not notify waiters; only standard output and the end of a stream
    // do.
    if (!is_stdout) {
      err_.append(buf, size_t(n));
      continue;
    }
    out_.append(buf, size_t(n));
    partial_.append(buf, size_t(n));
    size_t start = 0, nl;
    while ((nl = partial_.find('\n', start)) != std::string::npos) {
      lines_.push_back(partial_.substr(start, nl - start));
      start = nl + 1;
    }
    // Keeps only the unfinished tail for the next chunk.
    partial_.erase(0, start);
    cv_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  if (is_stdout) {
    // A last line without a line feed still counts as a line once the stream ends.
    if (!partial_.empty()) lines_.push_back(partial_);
    partial_.clear();
    // Lets WaitForLineAfter stop waiting once no more lines can arrive.
    stdout_open_ = false;
  }
  // Changed under mu_ and followed by a notify, so WaitExit's predicate sees it.
  open_streams_--;
  cv_.notify_all();
}

std::optional<std::string> Process::WaitForLine(std::string_view text, milliseconds timeout) {
  return WaitForLineAfter(0, text, timeout);
}

// next starts at skip and is kept across wake-ups, so each line is tested once and lines before
// index skip are never tested, even ones read later. Example: skip 3 with five lines read tests
// indexes 3 and 4, then waits for more.
std::optional<std::string> Process::WaitForLineAfter(size_t skip, std::string_view text,
                                                     milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  size_t next = skip;
  for (;;) {
    for (; next < lines_.size(); next++) {
      if (lines_[next].find(text) != std::string::npos) return lines_[next];
    }
    if (!stdout_open_) return std::nullopt;
    // Wake-ups with no new matching line loop back and scan from next.
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last scan picks up lines that arrived just before the deadline.
      for (; next < lines_.size(); next++) {
        if (lines_[next].find(text) != std::string::npos) return lines_[next];
      }
      return std::nullopt;
    }
  }
}

std::vector<std::string> Process::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::optional<std::string> Process::FindLine(std::string_view text) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_) {
    if (l.find(text) != std::string::npos) return l;
  }
  return std::nullopt;
}

std::string Process::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Process::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

void Process::Signal(int sig) { child_.Signal(sig); }

// Polls TryWait every 2 ms; on time-out the child stays unreaped and running. After reaping, waits
// up to 5 s past the deadline for both pipes to close, so Stdout and Stderr are complete. Later
// calls go straight to the status.
std::optional<int> Process::WaitExit(milliseconds timeout) {
  if (!child_.reaped()) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!child_.TryWait()) {
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(milliseconds(2));
    }
    // The output is complete once the pipes are closed; they close with the process.
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline + std::chrono::seconds(5), [&] { return open_streams_ == 0; });
  }
  // When exit_code() is negative, the status is 128 plus term_signal(): SIGKILL (9) gives 137.
  return child_.exit_code() >= 0 ? child_.exit_code() : 128 + child_.term_signal();
}

// A zero time-out makes WaitExit a single TryWait; a process found ended is reaped here, which can
// still wait up to 5 s for its pipes.
bool Process::Running() { return !WaitExit(milliseconds(0)).has_value(); }

// ---- log lines ----

namespace {

// Undoes backslash escapes: the C letter escapes, \xHH as one byte from two hex digits (\x0a gives
// a line feed), and any other escaped character as itself. A lone trailing backslash is kept. A \x
// with fewer than two characters after it is dropped.
std::string Unquote(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size(); i++) {
    char c = q[i];
    if (c != '\\' || i + 1 >= q.size()) {
      out += c;
      continue;
    }
    char e = q[++i];
    switch (e) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        if (i + 2 < q.size()) {
          out += char(std::strtol(std::string(q.substr(i + 1, 2)).c_str(), nullptr, 16));
          i += 2;
        }
        break;
      default:
        out += e;  // \" \\ and anything else as itself
    }
  }
  return out;
}

}  // namespace

// Walks pairs left to right: the key runs from i to the next '=', a quoted value runs to the next
// quote not escaped by a backslash and is unquoted, and a bare value runs to the next space. Pairs
// must be separated by exactly one space, as extra spaces become part of the next key. A repeated
// key keeps its last value. Example: msg="a b" session=7 gives msg "a b" and session "7".
std::map<std::string, std::string> ParseLogLine(std::string_view line) {
  std::map<std::string, std::string> fields;
  size_t i = 0;
  while (i < line.size()) {
    size_t eq = line.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(line.substr(i, eq - i));
    size_t v = eq + 1;
    if (v < line.size() && line[v] == '"') {
      size_t j = v + 1;
      while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
      // min covers a missing closing quote, where the value runs to the end of the line.
      fields[key] = Unquote(line.substr(v + 1, std::min(j, line.size()) - v - 1));
      // Skips the closing quote and the one separating space.
      i = j + 2;
    } else {
      size_t sp = line.find(' ', v);
      if (sp == std::string_view::npos) sp = line.size();
      fields[key] = std::string(line.substr(v, sp - v));
      i = sp + 1;
    }
  }
  return fields;
}

// ---- HTTP ----

std::string HttpResponse::Header(std::string_view lower_name) const {
  // For a repeated header, one of its values; a present header with an empty value looks the same
  // as a missing one.
  auto it = headers.find(std::string(lower_name));
  return it == headers.end() ? "" : it->second;
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

// Reads a hex size line, appends that many bytes, then skips the CRLF after them; stops at a zero
// size or when no size line is left. strtoul stops at ';', so chunk extensions are ignored, and
// trailers are never read. Example: "3\r\nabc\r\n0\r\n\r\n" gives "abc".
std::string DecodeChunked(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t eol = in.find("\r\n", i);
    if (eol == std::string_view::npos) break;
    size_t n = std::strtoul(std::string(in.substr(i, eol - i)).c_str(), nullptr, 16);
    i = eol + 2;
    if (n == 0) break;
    out.append(in.substr(i, n));
    i += n + 2;
  }
  return out;
}

}  // namespace

void WriteFile(const std::string& path, std::string_view data) {
  // Truncates any existing file; a failed open or write is not reported.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string One(const std::string& db, const std::string& sql) {
  Rows r = Query(db, sql);
  return r.empty() ? "" : r[0][0];
}

// The value is not escaped, so it must contain no single quote.
std::string Lit(const std::string& s) { return "'" + s + "'"; }

// cond is tested before the first sleep, and once more after a sleep crosses the deadline, before
// false is returned.
bool WaitFor(const std::function<bool()>& cond, milliseconds timeout, milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(interval);
  }
  return true;
}

bool Settled(const std::string& status) { return status == "ready" || status == "failed"; }

std::string WaitSettled(const std::string& db, const std::string& id, milliseconds timeout,
                        milliseconds interval) {
  std::string s;
  // WaitFor's result is ignored; callers tell a time-out from the returned status, which is then
  // not settled, or "" when no row was found.
  WaitFor(
      [&] {
        s = One(db, "SELECT status FROM sessions WHERE id=" + Lit(id));
        return Settled(s);
      },
      timeout, interval);
  return s;
}

std::unique_ptr<Process> StartDevsim(const std::string& devsim, int ingest_port,
                                     std::vector<std::string> args) {
  // -addr goes first, ahead of the caller's options and steps.
  args.insert(args.begin(), {"-addr", Loopback(ingest_port)});
  return Process::Start(devsim, args);
}

// Only lines from index seen onward count, so a session started before the caller took its count
// is skipped; a matching line without a session field also gives "".
std::string StartedSession(Process& server, size_t seen, milliseconds timeout) {
  auto started = server.WaitForLineAfter(seen, "msg=\"recording started\"", timeout);
  if (!started) return "";
  return ParseLogLine(*started)["session"];
}

std::string RecordVisit(Process& server, const std::string& devsim, int ingest_port,
                        const std::string& pcm) {
  // The line count is taken before the simulator starts, so the "recording started" line found
  // later belongs to this visit.
  size_t seen = server.Lines().size();
  auto dev = StartDevsim(devsim, ingest_port, {"start", "stream=" + pcm, "stop"});
  if (!dev) return "";
  // The simulator must exit with 0 within 60 s; its standard error is attached to the failure.
  EXPECT_EQ(dev->WaitExit(std::chrono::seconds(60)), 0) << dev->Stderr();
  std::string id = StartedSession(server, seen);
  if (id.empty()) ADD_FAILURE() << "no recording started\n" << server.Stdout();
  return id;
}

std::vector<ProcessInfo> ProcessesNaming(const std::string& text) {
  std::vector<ProcessInfo> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only numeric entries of /proc are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    ProcessInfo p{.pid = std::stoi(name), .cmdline = ReadFile(e.path() / "cmdline")};
    // cmdline separates arguments with NUL bytes, so text matches within one argument unless it
    // contains a NUL itself.
    if (p.cmdline.find(text) == std::string::npos) continue;
    std::string stat = ReadFile(e.path() / "stat");
    // pid (comm) state ppid pgrp ...
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    // An entry whose stat could not be read, such as a process that ended meanwhile, is skipped.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &p.ppid, &p.pgrp) != 3) continue;
    found.push_back(std::move(p));
  }
  return found;
}

namespace {
int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  // Any error stops counting without a report, so a directory that does not exist counts 0.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
  return n;
}
}  // namespace

Usage ReadUsage(int pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  // For a process that has ended, every field stays 0.
  Usage u{.threads = CountEntries(proc + "/task"), .fds = CountEntries(proc + "/fd")};
  std::string status = ReadFile(proc + "/status");
  if (size_t at = status.find("VmRSS:"); at != std::string::npos) {
    // Skips the six characters of "VmRSS:"; strtoll skips the spaces after it and stops at the
    // unit.
    u.rss_kib = std::strtoll(status.c_str() + at + 6, nullptr, 10);
  }
  return u;
}

std::vector<std::string> ChromiumArgs(const std::string& profile) {
  return {"--headless",
          "--no-sandbox",
          "--disable-gpu",
          "--disable-background-networking",
          "--disable-component-update",
          "--disable-sync",
          "--no-first-run",
          "--user-data-dir=" + profile};
}

int ConnectLoopback(int port, milliseconds io_timeout) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (io_timeout.count() > 0) {
    timeval tv{};
    // The time-out is split into seconds and microseconds: 1500 ms gives 1 s and 500000 µs.
    tv.tv_sec = io_timeout.count() / 1000;
    tv.tv_usec = (io_timeout.count() % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno from connect is saved across close, so the caller still sees why it failed.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

bool WaitForPort(int port, milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Each probe connection is closed at once without sending anything; retries every 5 ms.
    if (int fd = ConnectLoopback(port); fd >= 0) {
      close(fd);
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

HttpResponse HttpRaw(int port, std::string_view request, milliseconds timeout) {
  HttpResponse r;
  int fd = ConnectLoopback(port, timeout);
  if (fd < 0) return r;
  size_t sent = 0;
  // Sending stops at the first failed send; whatever the server answered is still read.
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += size_t(n);
  }
  std::string raw;
  char buf[8192];
  // Reads until the peer closes or the receive time-out ends a recv, so a server that keeps the
  // connection open costs the whole time-out.
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    raw.append(buf, size_t(n));
  }
  close(fd);

  size_t head_end = raw.find("\r\n\r\n");
  // Without a complete head or an HTTP/1.x status line, status stays 0.
  if (head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return r;
  std::string_view head(raw.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12) return r;
  // The code is the three characters after "HTTP/1.x ": "HTTP/1.1 404 Not Found" gives 404; a
  // status line shorter than 12 characters cannot hold them.
  r.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    // head excludes the final CRLF, so the last header line has no CRLF and runs to the end of
    // head.
    std::string_view h = head.substr(start, eol == std::string_view::npos ? eol : eol - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    // Lines without a colon are skipped; a multimap keeps every value of a repeated header.
    r.headers.emplace(Lower(h.substr(0, colon)), Trim(h.substr(colon + 1)));
  }
  std::string_view body = std::string_view(raw).substr(head_end + 4);
  // A chunked encoding wins over Content-Length.
  if (Lower(r.Header("transfer-encoding")) == "chunked") {
    r.body = DecodeChunked(body);
  } else if (auto cl = r.Header("content-length"); !cl.empty()) {
    // A Content-Length larger than the bytes received yields just the bytes that arrived.
    r.body = std::string(body.substr(0, std::strtoul(cl.c_str(), nullptr, 10)));
  } else {
    r.body = std::string(body);
  }
  return r;
}

HttpResponse HttpDo(int port, std::string_view method, std::string_view target,
                    std::string_view body, const std::vector<std::string>& headers,
                    milliseconds timeout) {
  std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  // Connection: close is always sent, since HttpRaw reads until the server closes.
  req += "Host: " + Loopback(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // An empty POST or PUT still carries Content-Length: 0.
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return HttpRaw(port, req, timeout);
}

HttpResponse HttpGet(int port, std::string_view target, milliseconds timeout) {
  return HttpDo(port, "GET", target, "", {}, timeout);
}

std::string ReadFile(const std::string& path) {
  // Plain reads: a file under /proc of a process that ends meanwhile fails its read, which a
  // file stream reports by throwing.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error drops what was read, so a failed read looks like an unreadable file.
    if (n < 0) out.clear();
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

Rows Query(const std::string& db, const std::string& sql) {
  Rows rows;
  sqlite3* h = nullptr;
  // sqlite3_open_v2 can return a handle even when it fails, so it is closed on that path too.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return rows;  // not created yet
  }
  // Waits up to 5 s while the server holds a lock instead of failing at once.
  sqlite3_busy_timeout(h, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(h);
  } else {
    // Stepping stops at the first result that is not a row, so an error part-way just ends the
    // rows.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); i++) {
        auto t = sqlite3_column_text(st, i);
        // A null column and the text "NULL" read the same.
        row.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  return rows;
}

}  // namespace tolvex::e2e
