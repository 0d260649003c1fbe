#include "ingest/frame.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

namespace tolvex::ingest {

namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
constexpr std::string_view kTimeout = "i/o timeout";

// Waits until fd has bytes (or its end) to read, at most until the deadline.
base::Status WaitReadable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, PollTimeoutMs(deadline - std::chrono::steady_clock::now()));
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

// The first buffer, which takes any control message a device sends.
constexpr size_t kSmallBufferSize = 4096;
// The full buffer: room for one whole frame of the largest size plus as much read-ahead again.
constexpr size_t kBufferSize = 2 * (kFrameHeader + kMaxPayload);

Reader::Reader(int fd) : r_(fd) {}

void Reader::compact(size_t size) {
  size_t unread = end_ - begin_;
  if (size > size_) {
    // Not zeroed: the pages are touched only as the stream fills them.
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(size);
    if (unread > 0) std::memcpy(bigger.get(), buf_.get() + begin_, unread);
    buf_ = std::move(bigger);
    size_ = size;
  } else if (unread > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, unread);
  }
  begin_ = 0;
  end_ = unread;
}

base::Result<size_t> Reader::readSome(uint8_t* dst, size_t room, bool atStart) {
  for (;;) {
    ssize_t k = ::read(r_, dst, room);
    if (k > 0) return size_t(k);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return std::unexpected(base::ErrnoError("read", "", errno));
    if (atStart && end_ == begin_) return base::Fail(base::Code::kClosed, std::string(kEOF));
    return base::Fail(base::Code::kIO, std::string(kUnexpectedEOF));
  }
}

base::Status Reader::fill(size_t n, bool atStart,
                          std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (end_ - begin_ >= n) return {};
  if (buf_ && begin_ + n > size_) {
    // The frame does not fit behind the bytes read so far: they move to the front, into the
    // full buffer when the frame needs it.
    compact(n <= size_ ? size_ : kBufferSize);
  }
  while (end_ - begin_ < n) {
    if (deadline) TOLVEX_TRY(WaitReadable(r_, *deadline));
    if (!buf_) {
      // No buffer until the stream has something to read (or has ended): the first bytes, at
      // most a header, are read onto the stack.
      uint8_t first[kFrameHeader];
      auto k = readSome(first, std::min(n, sizeof first), atStart);
      if (!k) return std::unexpected(k.error());
      compact(n <= kSmallBufferSize ? kSmallBufferSize : kBufferSize);
      std::memcpy(buf_.get(), first, *k);
      end_ = *k;
      continue;
    }
    size_t room = size_ - end_;
    auto k = readSome(buf_.get() + end_, room, atStart);
    if (!k) return std::unexpected(k.error());
    end_ += *k;
    // The stream had more ready than fits: a device sending at full speed reads ahead into the
    // full buffer from now on.
    if (*k == room && size_ < kBufferSize) compact(kBufferSize);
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
