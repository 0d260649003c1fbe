// A recording device of the crash campaign: speaks the device port's frame protocol over one
// connection and keeps exactly what it handed to the kernel, so that a recording can be
// checked against what its device sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvex::crash {

// How a device ends its visit.
enum class Ending {
  kStopConfirmed,  // a stop frame, then "settings_get": a reply means the stop was handled
  kStop,           // a stop frame, then the connection is closed at once
  kClose,          // no stop frame: the connection is closed after the audio
};

struct DevicePlan {
  std::string audio;      // the whole recording the device means to send
  size_t frame = 3200;    // audio payload per frame
  bool realtime = false;  // 32000 bytes a second; otherwise as fast as the socket takes them
  Ending ending = Ending::kStopConfirmed;
  std::chrono::milliseconds delay{0};  // before the device connects
};

struct DeviceResult {
  std::string local;           // "127.0.0.1:PORT": the device id the server records
  bool started = false;        // the start frame was handed to the kernel whole
  size_t sent = 0;             // audio bytes of the frames handed to the kernel whole
  bool stopConfirmed = false;  // the reply to "settings_get" after the stop arrived
  std::chrono::steady_clock::time_point confirmedAt;  // when it arrived
  std::string error;                                  // why the device gave up early, if it did
};

// Runs one visit against 127.0.0.1:port. abort ends it early (the connection is closed
// where it stands), as does any failure of the connection.
DeviceResult RunDevice(int port, const DevicePlan& plan, const std::atomic<bool>& abort);

// A unique mark put into the silence before the first word of a clip: runs far shorter than
// a coded byte, so the speech stand-ins hear nothing, yet no two devices send the same bytes.
std::string MarkAudio(std::string audio, uint32_t id);

}  // namespace tolvex::crash
