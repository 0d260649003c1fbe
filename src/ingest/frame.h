// The device port's framing, the same in both directions: a 1-byte type, a 16-bit
// little-endian payload length N, then N payload bytes. No preamble, checksum or version.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::ingest {

inline constexpr uint8_t FrameAudio = 0x01;    // device to server: raw PCM
inline constexpr uint8_t FrameStart = 0x02;    // device to server: start recording
inline constexpr uint8_t FrameStop = 0x03;     // device to server: stop recording
inline constexpr uint8_t FrameControl = 0x10;  // both ways: one JSON object with "type"

inline constexpr size_t kMaxPayload = 65535;
inline constexpr size_t kFrameHeader = 3;

struct Frame {
  uint8_t type = 0;
  // A view into the reader's buffer, valid until the next Read.
  std::span<const uint8_t> payload;
};

// Reads frames from a stream descriptor (a socket or a pipe). One reader per connection. Its
// buffer is allocated when the first bytes arrive, so a connection that never sends anything
// holds none; it starts small (control messages fit) and grows once to its full size when a
// frame does not fit or the stream has more ready than fits, and is reused for every frame. The
// reader reads ahead: one read call takes in as many frames as the stream has ready (up to the
// buffer's size), so a device sending at full speed costs about one read per buffer, not two
// per frame.
class Reader {
 public:
  explicit Reader(int fd);

  // The next frame. Errors: the stream ended before a header byte (IsEOF), the stream ended
  // inside a frame ("unexpected EOF"), or the descriptor's own error. With a time-out of 0 or
  // more milliseconds, Read waits at most that long for the stream and then gives up with an
  // error for which IsTimeout holds; the bytes of a frame read so far are kept for the next
  // Read. A negative time-out waits as long as it takes.
  base::Result<Frame> Read(int timeoutMs = -1);

 private:
  // Makes at least n unread bytes available; atStart tells whether the reader stands between
  // frames (so the stream may end there). Waits for the stream until the deadline, if any.
  base::Status fill(size_t n, bool atStart,
                    std::optional<std::chrono::steady_clock::time_point> deadline);

  // One read of at most room bytes into dst; the end of the stream is an error, told apart as
  // in fill.
  base::Result<size_t> readSome(uint8_t* dst, size_t room, bool atStart);
  // Moves the unread bytes to the front of a buffer of `size` bytes (a new one when it is
  // larger than the current one).
  void compact(size_t size);

  int r_;
  std::unique_ptr<uint8_t[]> buf_;
  size_t size_ = 0;             // buf_'s size; 0 before the first bytes arrived
  size_t begin_ = 0, end_ = 0;  // the unread bytes are buf_[begin_, end_)
};

inline Reader NewReader(int fd) { return Reader(fd); }

// The poll time-out for the time left: whole milliseconds rounded up, 0 when no time is left.
inline int PollTimeoutMs(std::chrono::nanoseconds left) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left);
  return int(std::clamp<int64_t>(ms.count(), 0, INT32_MAX));
}

// True for the plain end of stream between frames.
bool IsEOF(const base::Error& e);
// True when a Read gave up at its time-out.
bool IsTimeout(const base::Error& e);

// The bytes of one frame; a payload longer than 65535 bytes is cut to its first 65535 bytes.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeFrame(uint8_t type, std::string_view payload);

}  // namespace tolvex::ingest
