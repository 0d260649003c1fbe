// The device port's framing, the same in both directions: a 1-byte type, a 16-bit
// little-endian payload length N, then N payload bytes. No preamble, checksum or version.
#pragma once

#include <cstdint>
#include <memory>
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

// Reads frames from a stream descriptor (a socket or a pipe). One reader per connection; its
// payload buffer is allocated once and reused for every frame.
class Reader {
 public:
  explicit Reader(int fd);

  // The next frame. Errors: the stream ended before a header byte (IsEOF), the stream ended
  // inside a frame ("unexpected EOF"), or the descriptor's own error.
  base::Result<Frame> Read();

 private:
  base::Status readFull(uint8_t* p, size_t n);

  int r_;
  uint8_t hdr_[kFrameHeader];
  std::unique_ptr<uint8_t[]> buf_;
};

inline Reader NewReader(int fd) { return Reader(fd); }

// True for the plain end of stream between frames.
bool IsEOF(const base::Error& e);

// The bytes of one frame; a payload longer than 65535 bytes is cut to its first 65535 bytes.
std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload);
std::vector<uint8_t> EncodeFrame(uint8_t type, std::string_view payload);

}  // namespace tolvex::ingest
