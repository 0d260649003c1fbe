// Wi-Fi device discovery: which recording devices are associated with the appliance's access
// point, joined with the DHCP leases for their names and addresses.
//
// The host's `iw` lists the stations of the Wi-Fi interface ("sudo -n iw dev IFACE station
// dump", then "iw dev IFACE station dump"), and the DHCP server's leases file (dnsmasq's
// format: expiry, MAC, IP, host name or "*", client id) names them. Every host program runs
// with a time-out that ends its whole process group, and the leases file is read so that a
// FIFO or a hung mount never holds up the loop.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::kiosk {

// One station associated with the access point.
struct station {
  std::string MAC;     // lower case
  int64_t Signal = 0;  // dBm as the tool reports it; 0 until a "signal:" line is read
  bool operator==(const station&) const = default;
};

// One DHCP lease.
struct lease {
  std::string IP;
  std::string Name;  // the host name as the file has it, "*" when the client gave none
  bool operator==(const lease&) const = default;
};

// A device on the display (JSON keys "name", "ip", "mac", "signal" in this order).
struct Device {
  std::string Name;  // the DHCP host name, else the MAC address
  std::string IP;    // empty when no lease is known
  std::string MAC;   // lower case
  int64_t Signal = 0;
  bool operator==(const Device&) const = default;
};

// The stations of a station dump, in the order listed. A "Station MAC ..." line starts a
// station; a "signal: N ..." line inside a station sets its signal when N is a decimal
// integer; every other line is ignored.
std::vector<station> parseStationDump(std::string_view out);
// The leases by lower-cased MAC address: from every line with at least four fields, the
// second field (MAC), third (IP) and fourth (name); a later line for a MAC replaces an earlier.
std::map<std::string, lease> parseLeases(std::string_view content);
// One device per station, in station order, named and addressed by its lease when it has one
// (a lease name that is empty or "*" leaves the MAC as the name).
std::vector<Device> joinDevices(const std::vector<station>& stations,
                                const std::map<std::string, lease>& leases);

// Bound on the leases file that is read.
inline constexpr size_t kMaxLeasesBytes = 1 << 20;
// Bound on what a host program may print; of longer output the whole lines within the first
// half of the bound are used.
inline constexpr size_t kMaxToolOutput = 1 << 20;

// The whole content of a regular file of at most max_bytes (a longer file gives its first
// max_bytes cut after the last line feed). The file is opened without waiting for a writer,
// so a FIFO or a device is refused at once ("read PATH: not a regular file").
base::Result<std::string> readRegularFile(const std::string& path, size_t max_bytes);

// Runs a read on a helper thread and waits for it at most `timeout`. A read that has not
// returned by then is abandoned (its result is dropped) and, while it stays stuck, later
// reads fail at once instead of piling up further threads.
class TimedReader {
 public:
  using ReadFn = std::function<base::Result<std::string>(const std::string& path)>;
  TimedReader(ReadFn read, std::chrono::milliseconds timeout);

  base::Result<std::string> Read(const std::string& path);

 private:
  struct Call;
  ReadFn read_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<Call> stuck_;  // the abandoned read, if any
};

// The beat of the discovery loop.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Waits for the next tick; false when ctx ended first.
  virtual bool Wait(const base::Context& ctx) = 0;
};

// Ticks every period from its creation. A tick that comes while nobody waits is kept (one at
// most): a wait that begins late returns at once, and ticks missed beyond that one are
// dropped, so a slow caller is never made up for with a burst.
class IntervalTicker : public Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  // now and sleepUntil replace the steady clock and the context's sleep (tests).
  struct TimeSource {
    std::function<Clock::time_point()> now;
    // Sleeps until t; false when ctx ended first.
    std::function<bool(const base::Context& ctx, Clock::time_point t)> sleepUntil;
  };

  explicit IntervalTicker(Clock::duration period, TimeSource time = {});
  bool Wait(const base::Context& ctx) override;

 private:
  Clock::duration period_;
  TimeSource time_;
  Clock::time_point next_;
};

}  // namespace tolvex::kiosk
