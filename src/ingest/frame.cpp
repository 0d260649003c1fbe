#include "ingest/frame.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tolvex::ingest {

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

}  // namespace

bool IsEOF(const base::Error& e) { return e.code() == base::Code::kClosed && e.message() == kEOF; }

// Room for one whole frame of the largest size plus as much read-ahead again.
constexpr size_t kBufferSize = 2 * (kFrameHeader + kMaxPayload);

Reader::Reader(int fd) : r_(fd), buf_(std::make_unique<uint8_t[]>(kBufferSize)) {}

base::Status Reader::fill(size_t n, bool atStart) {
  if (end_ - begin_ >= n) return {};
  if (begin_ + n > kBufferSize) {
    // Move the unread bytes of the frame in progress to the front.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    ssize_t k = ::read(r_, buf_.get() + end_, kBufferSize - end_);
    if (k < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::ErrnoError("read", "", errno));
    }
    if (k == 0) {
      if (atStart && end_ == begin_) return base::Fail(base::Code::kClosed, std::string(kEOF));
      return base::Fail(base::Code::kIO, std::string(kUnexpectedEOF));
    }
    end_ += size_t(k);
  }
  return {};
}

base::Result<Frame> Reader::Read() {
  if (auto s = fill(kFrameHeader, true); !s) return std::unexpected(s.error());
  const uint8_t* hdr = buf_.get() + begin_;
  Frame f;
  f.type = hdr[0];
  size_t n = size_t(hdr[1]) | size_t(hdr[2]) << 8;
  if (auto s = fill(kFrameHeader + n, false); !s) return std::unexpected(s.error());
  f.payload = std::span<const uint8_t>(buf_.get() + begin_ + kFrameHeader, n);
  begin_ += kFrameHeader + n;
  if (begin_ == end_) begin_ = end_ = 0;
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
  return EncodeFrame(type,
                     std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

}  // namespace tolvex::ingest
