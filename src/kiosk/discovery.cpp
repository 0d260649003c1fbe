/*
 * Finds the devices associated with the Wi-Fi interface and hands them to the broker. Each refresh
 * runs iw's station dump (through sudo -n, then directly) and parses it into stations. It reads
 * the leases file directly through a TimedReader, or else through sudo -n cat, and joins the two
 * by lower-cased MAC. Run refreshes once, then on every tick of a Ticker. pollDevices holds no
 * broker lock, and refreshDevices takes mu_ only to store the list and its stamp before
 * publishing.
 */
#include "kiosk/discovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <thread>

#include "base/process.h"
#include "base/utf8.h"
#include "kiosk/kiosk.h"

namespace tolvex::kiosk {

namespace {

// Only ASCII A to Z are folded and other bytes pass unchanged, so MACs from the dump and from the
// leases compare equal whatever case each tool prints.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// A decimal integer: an optional sign and digits, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // from_chars takes a leading '-' but not '+', so '+' is stripped by hand; a second sign after it
  // is refused, so "+7" gives 7 but "+-5" fails.
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Empty input, a value out of int64 range such as "99999999999999999999", and trailing text such
  // as "-4x" all give nullopt.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The whole lines among the first n bytes of s.
void KeepWholeLines(std::string& s, size_t n) {
  if (s.size() <= n) return;
  // Looks for the last line feed at index n-1 or before. For "line one\nline two\nline three\n"
  // with n 20 that is index 17, leaving the 18 bytes "line one\nline two\n"; with no line feed
  // there, nothing is kept.
  size_t nl = n == 0 ? std::string::npos : s.rfind('\n', n - 1);
  s.resize(nl == std::string::npos ? 0 : nl + 1);
}

template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  // A last line without a line feed is still passed, a trailing line feed adds no empty line, and
  // blank lines in the middle arrive as empty views.
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace

// ---- parsing ----

std::vector<station> parseStationDump(std::string_view out) {
  std::vector<station> stations;
  ForEachLine(out, [&](std::string_view line) {
    auto f = base::Fields(line);
    if (f.size() < 2) return;
    if (f[0] == "Station") {
      stations.push_back({Lower(f[1]), 0});
    } else if (f[0] == "signal:" && !stations.empty()) {
      if (auto v = ParseInt(f[1])) stations.back().Signal = *v;
    }
  });
  return stations;
}

std::map<std::string, lease> parseLeases(std::string_view content) {
  std::map<std::string, lease> leases;
  ForEachLine(content, [&](std::string_view line) {
    auto f = base::Fields(line);
    if (f.size() < 4) return;
    // Assigning through operator[] lets a later line for the same MAC replace the earlier one; the
    // expiry field and anything after the name are ignored.
    leases[Lower(f[1])] = lease{std::string(f[2]), std::string(f[3])};
  });
  return leases;
}

std::vector<Device> joinDevices(const std::vector<station>& stations,
                                const std::map<std::string, lease>& leases) {
  std::vector<Device> devices;
  devices.reserve(stations.size());
  for (const station& s : stations) {
    // Starts named by the MAC with no IP; the station's MAC is already lower case, matching the
    // lease keys.
    Device d{.Name = s.MAC, .IP = "", .MAC = s.MAC, .Signal = s.Signal};
    if (auto it = leases.find(s.MAC); it != leases.end()) {
      d.IP = it->second.IP;
      if (!it->second.Name.empty() && it->second.Name != "*") d.Name = it->second.Name;
    }
    devices.push_back(std::move(d));
  }
  return devices;
}

// ---- reading the leases file ----

base::Result<std::string> readRegularFile(const std::string& path, size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(base::ErrnoError("open", path, errno));
  // Closes the descriptor on every return below, error returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return std::unexpected(base::ErrnoError("stat", path, errno));
  // The check uses the opened descriptor, so the file tested is the file read; a FIFO, directory
  // or device is refused before any read.
  if (!S_ISREG(st.st_mode)) {
    return base::Failf(base::Code::kInvalidArgument, "read {}: not a regular file", path);
  }
  std::string out;
  char buf[65536];
  // Stops once the content passes max_bytes, so at most max_bytes plus one 64 KiB buffer is held;
  // end of file at or under the bound returns the content whole.
  while (out.size() <= max_bytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("read", path, errno));
    if (n == 0) return out;
    out.append(buf, size_t(n));
  }
  KeepWholeLines(out, max_bytes);  // longer than the bound
  return out;
}

// Shared by Read and its detached thread through shared_ptr, so it outlives whichever ends first;
// done and result change only under mu.
struct TimedReader::Call {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  base::Result<std::string> result;
};

TimedReader::TimedReader(ReadFn read, std::chrono::milliseconds timeout)
    : read_(std::move(read)), timeout_(timeout) {}

base::Result<std::string> TimedReader::Read(const std::string& path) {
  // While an abandoned read is still running, a new Read fails at once. Once it has finished, its
  // result is discarded and the slot cleared.
  if (stuck_) {
    std::lock_guard lock(stuck_->mu);
    if (!stuck_->done) {
      return base::Failf(base::Code::kUnavailable, "read {}: an earlier read has not returned",
                         path);
    }
  }
  stuck_.reset();
  auto call = std::make_shared<Call>();
  try {
    // The thread captures its own copies of read_, path and call, so it touches nothing owned by
    // this TimedReader after it is detached.
    std::thread([call, read = read_, path] {
      auto r = read(path);
      std::lock_guard lock(call->mu);
      call->result = std::move(r);
      call->done = true;
      call->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return base::Failf(base::Code::kUnavailable, "read {}: no thread: {}", path, e.what());
  }
  std::unique_lock lock(call->mu);
  // Returns false only if done is still unset when timeout_ passes; the call is then kept in
  // stuck_ so later reads can tell whether it came back.
  if (!call->cv.wait_for(lock, timeout_, [&] { return call->done; })) {
    stuck_ = call;
    return base::Failf(base::Code::kDeadlineExceeded, "read {}: timed out after {}", path,
                       base::FormatDuration(timeout_));
  }
  return std::move(call->result);
}

// ---- ticker ----

IntervalTicker::IntervalTicker(Clock::duration period, TimeSource time)
    : period_(period), time_(std::move(time)) {
  if (!time_.now) time_.now = [] { return Clock::now(); };
  if (!time_.sleepUntil) {
    time_.sleepUntil = [](const base::Context& ctx, Clock::time_point t) {
      return ctx.SleepFor(t - Clock::now());
    };
  }
  // The first tick falls one period after construction, not at once.
  next_ = time_.now() + period_;
}

bool IntervalTicker::Wait(const base::Context& ctx) {
  if (ctx.Cancelled()) return false;
  Clock::time_point now = time_.now();
  // With a 3 s period and next_ at 6 s, a wait that begins at 10 s returns at once and moves next_
  // through 9 s to 12 s, dropping the 9 s tick.
  if (now >= next_) {
    // The tick came while nobody waited: deliver it now, drop the ones missed after it.
    while (next_ <= now) next_ += period_;
    return true;
  }
  // A sleep cut short by ctx returns false and leaves next_ where it was.
  if (!time_.sleepUntil(ctx, next_)) return false;
  next_ += period_;
  return true;
}

// ---- the broker's discovery ----

void Broker::Run(const base::Context& ctx) {
  IntervalTicker ticker(std::chrono::seconds(3));
  Run(ctx, ticker);
}

void Broker::Run(const base::Context& ctx, Ticker& ticker) {
  // Refreshes once before the first tick, so devices show at once rather than a period later.
  refreshDevices();
  while (ticker.Wait(ctx)) refreshDevices();
}

void Broker::refreshDevices() {
  std::vector<Device> devices = pollDevices();  // without the lock: host programs take time
  {
    std::lock_guard lock(mu_);
    // The list and its stamp change together under mu_. publish takes mu_ itself, so it runs only
    // after this block closes.
    snap_.Devices = std::move(devices);
    snap_.UpdatedMs = now();
  }
  publish();
}

std::vector<Device> Broker::pollDevices() {
  // With no interface nothing runs and the list is empty, but refreshDevices still stamps and
  // publishes.
  if (opt_.iface.empty()) return {};
  std::vector<station> stations = associatedStations();
  return joinDevices(stations, readLeases());
}

base::Result<std::string> Broker::runTool(const std::string& program,
                                          const std::vector<std::string>& args) {
  // A refresh in progress is not cut short by shutdown; the time-out bounds it.
  base::ProcessResult r =
      base::RunProcess(base::Context::Background(), base::Command{.path = program,
                                                                  .args = args,
                                                                  .max_output = kMaxToolOutput,
                                                                  .timeout = opt_.toolTimeout});
  if (!r.status) return std::unexpected(r.status.error());
  // Output beyond the bound comes back as its beginning joined to its end; the line that
  // straddles the join would pair the fields of two lines, so only the beginning's whole
  // lines are used.
  if (r.out_truncated) KeepWholeLines(r.out, kMaxToolOutput / 2);
  return base::ToValidUTF8(r.out);
}

std::vector<station> Broker::associatedStations() {
  // sudo -n fails instead of asking for a password; any failure, including the time-out, falls
  // back to running iw directly.
  auto out = runTool("sudo", {"-n", "iw", "dev", opt_.iface, "station", "dump"});
  if (!out) out = runTool("iw", {"dev", opt_.iface, "station", "dump"});
  if (!out) {
    if (opt_.log != nullptr) opt_.log->Debug("iw station dump", {{"err", out.error()}});
    return {};
  }
  return parseStationDump(*out);
}

std::map<std::string, lease> Broker::readLeases() {
  if (opt_.leasesPath.empty()) return {};
  // The direct read is bounded by kMaxLeasesBytes and toolTimeout. Any failure, such as a refused
  // FIFO, a time-out or a still-stuck earlier read, falls back to sudo -n cat.
  auto content = leasesReader_.Read(opt_.leasesPath);
  if (!content) {
    auto viaSudo = runTool("sudo", {"-n", "cat", opt_.leasesPath});
    if (!viaSudo) {
      // Logs the direct read's error, not sudo's.
      if (opt_.log != nullptr) opt_.log->Debug("read leases", {{"err", content.error()}});
      return {};
    }
    return parseLeases(*viaSudo);
  }
  return parseLeases(base::ToValidUTF8(*content));
}

}  // namespace tolvex::kiosk
