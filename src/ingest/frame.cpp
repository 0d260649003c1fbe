#include "ingest/frame.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tolvex::ingest {

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

}  // namespace

bool IsEOF(const base::Error& e) { return e.code() == base::Code::kClosed && e.message() == kEOF; }

Reader::Reader(int fd) : r_(fd), buf_(std::make_unique<uint8_t[]>(kMaxPayload + 1)) {}

base::Status Reader::readFull(uint8_t* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(r_, p + got, n - got);
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", "", errno));
    }
    if (k == 0) {
      if (got == 0) return base::Fail(base::Code::kClosed, std::string(kEOF));
      return base::Fail(base::Code::kIO, std::string(kUnexpectedEOF));
    }
    got += size_t(k);
  }
  return {};
}

base::Result<Frame> Reader::Read() {
  if (auto s = readFull(hdr_, kFrameHeader); !s) return std::unexpected(s.error());
  Frame f;
  f.type = hdr_[0];
  size_t n = size_t(hdr_[1]) | size_t(hdr_[2]) << 8;
  if (n == 0) return f;
  if (auto s = readFull(buf_.get(), n); !s) {
    // Inside a frame even the end of stream is unexpected.
    if (IsEOF(s.error())) return base::Fail(base::Code::kIO, std::string(kUnexpectedEOF));
    return std::unexpected(s.error());
  }
  f.payload = std::span<const uint8_t>(buf_.get(), n);
  return f;
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::span<const uint8_t> payload) {
  size_t n = std::min(payload.size(), kMaxPayload);
  std::vector<uint8_t> out;
  out.reserve(kFrameHeader + n);
  out.push_back(type);
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(n >> 8));
  out.insert(out.end(), payload.begin(), payload.begin() + n);
  return out;
}

std::vector<uint8_t> EncodeFrame(uint8_t type, std::string_view payload) {
  return EncodeFrame(type, std::span(reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size()));
}

}  // namespace tolvex::ingest
