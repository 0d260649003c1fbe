// Hostile traffic for the programs that attack the built server's two ports (the flood test and
// the soak benchmark): a client connection that never hangs its caller, and the bytes and
// requests of the attacks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::e2e {

// A TCP connection to 127.0.0.1, closed on destruction. Sends and reads give up after 5 s, so
// a client the server stops reading never hangs its caller.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int port);
  Socket(Socket&& o) noexcept;
  Socket& operator=(Socket&& o) noexcept;
  ~Socket() { Close(); }

  bool ok() const { return fd_ >= 0; }
  // False when the server closed the connection or stopped reading.
  bool Send(std::string_view data);
  bool Send(const std::vector<uint8_t>& bytes) {
    return Send(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // True once the server has closed its side (what it sent before is read and dropped).
  bool ClosedByPeer();
  // Appends what has arrived to got, without waiting; false once the server has closed the
  // connection (or it failed).
  bool ReadAvailable(std::string& got);
  int LocalPort() const;

 private:
  void Close();
  int fd_ = -1;
};

// n random bytes for the device port that never spell a start frame, so the flood records
// nothing: every type byte at a frame's start that would begin a recording is changed.
std::string RandomDeviceBytes(std::mt19937& rng, size_t n);

// The first bytes of a frame that announces the largest payload.
std::string LargestFrameHead(uint8_t type);

// Requests beyond the HTTP server's caps (1 MiB each): a declared body, a chunked body and a
// header line.
std::vector<std::string> OversizedRequests();

}  // namespace tolvex::e2e
