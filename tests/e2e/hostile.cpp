/*
 * Raw-socket helpers for sending a server malformed or oversized input: a Socket owning one
 * loopback descriptor, handed over on move and closed by Close, random device bytes that never put
 * the frame start byte where a frame would begin, and HTTP requests above 1 MiB. Send may block up
 * to the 5 s socket time-out, while ClosedByPeer and ReadAvailable never block.
 */
#include "hostile.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <utility>

#include "harness.h"
#include "ingest/frame.h"

namespace tolvex::e2e {

// fd_ is -1 when the connection fails; Send and ReadAvailable then return false, and ClosedByPeer
// reports true.
Socket::Socket(int port) : fd_(ConnectLoopback(port, std::chrono::seconds(5))) {}

Socket::Socket(Socket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

// Closes its own descriptor before taking the other; moving onto itself changes nothing.
Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// True only when every byte was sent on an open socket.
bool Socket::Send(std::string_view data) {
  while (fd_ >= 0 && !data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return fd_ >= 0;
}

// Discards pending bytes without blocking; true on an orderly close or any error other than
// would-block, such as a reset.
bool Socket::ClosedByPeer() {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }
}

// Appends every byte available now; true when the connection is still open with nothing more
// waiting, false on close or error.
bool Socket::ReadAvailable(std::string& got) {
  char buf[4096];
  for (;;) {
    if (fd_ < 0) return false;
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      got.append(buf, size_t(n));
      continue;
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
  }
}

int Socket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

void Socket::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// Only the low byte of each rng() value is kept. The bytes are then walked as frames: the second
// and third header bytes give a little-endian length, so 0x10 then 0x01 means 272 bytes and a jump
// of kFrameHeader + 272. A byte equal to FrameStart at any frame position, the last short tail
// included, becomes 0x7f.
std::string RandomDeviceBytes(std::mt19937& rng, size_t n) {
  std::string b(n, '\0');
  for (char& c : b) c = char(rng());
  for (size_t i = 0; i < b.size();) {
    if (uint8_t(b[i]) == ingest::FrameStart) b[i] = char(0x7f);
    if (i + ingest::kFrameHeader > b.size()) break;
    size_t len = uint8_t(b[i + 1]) | size_t(uint8_t(b[i + 2])) << 8;
    i += ingest::kFrameHeader + len;
  }
  return b;
}

std::string LargestFrameHead(uint8_t type) {
  // Three bytes: the type, then kMaxPayload's low and high byte, announcing the largest payload
  // with none following.
  return {char(type), char(ingest::kMaxPayload & 0xff), char(ingest::kMaxPayload >> 8)};
}

std::vector<std::string> OversizedRequests() {
  // Each request carries 1 MiB + 4096 bytes: as a Content-Length body, as one chunk with its size
  // in hex, and as one header value.
  const std::string big((1 << 20) + 4096, 'b');
  const std::string head = "HTTP/1.1\r\nHost: flood\r\nConnection: close\r\n";
  return {
      "POST /api/chat " + head + "Content-Type: application/json\r\nContent-Length: " +
          std::to_string(big.size()) + "\r\n\r\n" + big,
      "POST /api/chat " + head + "Transfer-Encoding: chunked\r\n\r\n" +
          fmt::format("{:x}\r\n", big.size()) + big + "\r\n0\r\n\r\n",
      "GET /api/sessions " + head + "X-Big: " + big + "\r\n\r\n",
  };
}

}  // namespace tolvex::e2e
