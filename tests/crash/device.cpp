/*
 * Simulates one recording device over the loopback device port. RunDevice waits out the plan's
 * delay and connects, then sends a start frame and the audio in frame-sized chunks, paced at 32000
 * bytes a second when real-time. It then ends the way the plan asks. Each result field is set only
 * after SendAll has handed the matching frame to the kernel whole. The abort flag is polled while
 * sleeping and between frames, any failure ends the visit, and the socket is closed in one place
 * after run returns.
 */
#include "device.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "harness.h"
#include "ingest/frame.h"

namespace tolvex::crash {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sends all of bytes; false when the connection failed first.
bool SendAll(int fd, const std::vector<uint8_t>& bytes, std::string& error) {
  // Loops over short writes, retrying on EINTR; a send of 0 bytes is reported as EPIPE, and
  // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("send: ") + std::strerror(n < 0 ? errno : EPIPE);
      return false;
    }
    off += size_t(n);
  }
  return true;
}

// Sleeps until t unless abort is set first; false when aborted.
bool SleepUntil(Clock::time_point t, const std::atomic<bool>& abort) {
  // Slices of at most 10 ms bound how late an abort is noticed; the final check catches an abort
  // set during the last slice.
  while (Clock::now() < t) {
    if (abort) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(t - Clock::now(), 10ms));
  }
  return !abort;
}

}  // namespace

// Writes 32 little-endian 16-bit samples from byte 320, with magnitude 7 where a bit of id is set
// and 3 where it is clear, and alternating sign. For id 5 this gives 7, -3, 7, -3, then 3, -3 and
// so on. A clip shorter than 384 bytes gets only the samples that fit.
std::string MarkAudio(std::string audio, uint32_t id) {
  // 32 samples of small values, each run one sample long, after 10 ms of the clip's silence.
  constexpr size_t kAt = 320;
  for (size_t i = 0; i < 32 && kAt + 2 * i + 1 < audio.size(); i++) {
    int16_t v = int16_t(((id >> (i % 32)) & 1 ? 7 : 3) * (i % 2 ? -1 : 1));
    audio[kAt + 2 * i] = char(uint16_t(v) & 0xff);
    audio[kAt + 2 * i + 1] = char(uint16_t(v) >> 8);
  }
  return audio;
}

DeviceResult RunDevice(int port, const DevicePlan& plan, const std::atomic<bool>& abort) {
  DeviceResult r;
  if (!SleepUntil(Clock::now() + plan.delay, abort)) return r;
  int fd = e2e::ConnectLoopback(port);
  if (fd < 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    return r;
  }
  sockaddr_in self{};
  socklen_t len = sizeof self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
  r.local = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));
  // Send and receive timeouts of 10 s make a stalled server fail the device instead of blocking
  // its thread forever.
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);

  auto run = [&] {
    if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameStart, ""), r.error)) return;
    r.started = true;
    auto t0 = Clock::now();
    std::string_view audio = plan.audio;
    for (size_t off = 0; off < audio.size(); off += plan.frame) {
      // A real-time device sends each frame once the audio before it has played.
      if (plan.realtime && !SleepUntil(t0 + std::chrono::microseconds(off * 1000 / 32), abort)) {
        return;
      }
      // Devices that are not real-time never sleep, so abort is also checked here.
      if (abort) return;
      std::string_view chunk = audio.substr(off, plan.frame);
      if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameAudio, chunk), r.error)) return;
      // Counted only after the whole frame went out, so sent never includes a partly sent frame.
      r.sent += chunk.size();
    }
    if (plan.ending == Ending::kClose) return;
    if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameStop, ""), r.error)) return;
    if (plan.ending == Ending::kStop) return;
    if (!SendAll(fd, ingest::EncodeFrame(ingest::FrameControl, R"({"type":"settings_get"})"),
                 r.error)) {
      return;
    }
    ingest::Reader reader(fd);
    auto f = reader.Read(10000);
    if (!f) {
      r.error = "no reply after stop: " + f.error().message();
      return;
    }
    std::string_view reply(reinterpret_cast<const char*>(f->payload.data()), f->payload.size());
    if (f->type == ingest::FrameControl && reply.find(R"("type":"settings")") != reply.npos) {
      r.stopConfirmed = true;
      // This time is later compared with the moment of a power cut.
      r.confirmedAt = Clock::now();
    } else {
      r.error = "unexpected reply after stop: " + std::string(reply);
    }
  };
  run();
  ::close(fd);
  return r;
}

}  // namespace tolvex::crash
