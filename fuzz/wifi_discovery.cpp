// What the Wi-Fi tools answer: the station dump of `iw` and the DHCP leases file. Parsing
// never crashes; MAC addresses come out lower-cased; there is one device per station; and the
// display's snapshot holding those devices is valid UTF-8 JSON whatever bytes they held.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "base/json.h"
#include "base/utf8.h"
#include "check.h"
#include "kiosk/discovery.h"
#include "kiosk/kiosk.h"

using namespace tolvex;

namespace {

bool NoUpper(std::string_view s) {
  for (char c : s) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string dump = in.ConsumeRandomLengthString(4096);
  std::string leasesFile = in.ConsumeRemainingBytesAsString();

  auto stations = kiosk::parseStationDump(dump);
  auto leases = kiosk::parseLeases(leasesFile);
  for (const auto& s : stations) FUZZ_CHECK(NoUpper(s.MAC));
  for (const auto& [mac, l] : leases) FUZZ_CHECK(NoUpper(mac));
  auto devices = kiosk::joinDevices(stations, leases);
  FUZZ_CHECK(devices.size() == stations.size());
  for (size_t i = 0; i < devices.size(); i++) {
    FUZZ_CHECK(devices[i].MAC == stations[i].MAC && devices[i].Signal == stations[i].Signal);
  }

  kiosk::Snapshot snap;
  snap.Devices = devices;
  std::string json = kiosk::Encode(snap);
  FUZZ_CHECK(base::ValidUTF8(json));
  auto j = base::Parse(json);
  FUZZ_CHECK(j && j->is_object());
  FUZZ_CHECK(devices.empty() ? (*j)["devices"].is_null()
                             : (*j)["devices"].size() == devices.size());
  return 0;
}
