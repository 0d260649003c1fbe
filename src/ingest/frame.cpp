#include "ingest/frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace tolvex::ingest {

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kTimeout = "i/o timeout";

// Waits until fd has bytes (or its end) to read, at most until the deadline.
base::Status WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, int(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (n > 0) return {};
    if (n == 0) return base::Fail(base::Code::kDeadlineExceeded, std::string(kTimeout));
    if (errno != EINTR) return std::unexpected(base::ErrnoError("poll", "", errno));
  }
}

}  // namespace

bool IsEOF(const base::Error& e) { return e.code() == base::Code::kClosed && e.message() == kEOF; }

bool IsTimeout(const base::Error& e) {
  return e.code() == base::Code::kDeadlineExceeded && e.message() == kTimeout;
}

// Room for one whole frame of the largest size plus as much read-ahead again.
constexpr size_t kBufferSize = 2 * (kFrameHeader + kMaxPayload);

Reader::Reader(int fd) : r_(fd), buf_(std::make_unique<uint8_t[]>(kBufferSize)) {}

base::Status Reader::fill(size_t n, bool atStart,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (end_ - begin_ >= n) return {};
  if (begin_ + n > kBufferSize) {
    // Move the unread bytes of the frame in progress to the front.
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < n) {
    if (deadline) TOLVEX_TRY(WaitReadable(r_, *deadline));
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

base::Result<Frame> Reader::Read(int timeoutMs) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs >= 0) {
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  }
  TOLVEX_TRY(fill(kFrameHeader, true, deadline));
  const uint8_t* hdr = buf_.get() + begin_;
  Frame f;
  f.type = hdr[0];
  size_t n = size_t(hdr[1]) | size_t(hdr[2]) << 8;
  TOLVEX_TRY(fill(kFrameHeader + n, false, deadline));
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
