// tolvex-devsim: plays a recording device against the device port.
//
//   tolvex-devsim -addr 127.0.0.1:9444 settings consent-begin start stream=visit.wav stop
//
// Steps run in order on one connection. Every control message the server sends is printed on
// standard output as its JSON text, one per line; progress goes to standard error.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "ingest/frame.h"

namespace {

using namespace tolvex;
using Clock = std::chrono::steady_clock;

// Printed for -h, and appended to usage errors.
constexpr const char* kUsage = R"(usage: tolvex-devsim [options] STEP...

options:
  -addr HOST:PORT   the device port (default 127.0.0.1:9444)
  -frame BYTES      audio payload per frame, 1 to 65535 (default 3200, 100 ms)
  -realtime         send audio at its own pace (32000 bytes a second); default full speed
  -timeout MS       how long to wait for a reply (default 5000)

steps, in order on one connection:
  settings          send {"type":"settings_get"} and print the reply
  consent-begin     send {"type":"consent_begin"} and print the reply
  consent-cancel    send {"type":"consent_cancel"} and print the reply
  control=JSON      send JSON as a control message and print the reply
  button=NAME       press a menu button (toggle, next, prev, select): send
                    {"type":"menu_NAME"} and print the reply
  start             send a start frame
  stop              send a stop frame
  stream=FILE       send the audio of FILE: raw PCM, or the data of a 16 kHz 16-bit mono WAV
  tone=BYTES        send BYTES of a generated 440 Hz tone
  wait=TYPE         wait for a control message whose "type" is TYPE and print it
  sleep=MS          pause
  drop              send the header and half the payload of an audio frame, then close
)";

struct Options {
  std::string addr = "127.0.0.1:9444";
  // 3200 bytes is 100 ms of 16 kHz 16-bit mono audio (32000 bytes a second).
  size_t frame = 3200;
  bool realtime = false;
  int timeoutMS = 5000;
  std::vector<std::string> steps;
};

// Exit code 2 marks usage errors and 1 all other failures.
[[noreturn]] void Die(const std::string& msg, int code = 1) {
  fprintf(stderr, "tolvex-devsim: %s\n", msg.c_str());
  exit(code);
}

// Splits at the last colon, so "[::1]:9444" keeps the IPv6 colons before the brackets are
// stripped; an empty host means 127.0.0.1. Resolved addresses are tried in order, and the first
// that connects wins.
int Connect(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) Die("address without port: " + addr, 2);
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) Die("resolve " + addr + ": " + gai_strerror(rc));
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    if (fd >= 0) close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  // errno comes from the last failed attempt.
  if (fd < 0) Die("connect " + addr + ": " + strerror(errno));
  return fd;
}

// The connection: frames out, and a reader thread that collects the server's control messages.
class Device {
 public:
  // reader_ is declared last, so fd_, mu_, cv_, queue_ and closed_ are all initialized before the
  // thread starts using them.
  explicit Device(int fd) : fd_(fd), reader_([this] { readLoop(); }) {}
  ~Device() {
    // shutdown makes the reader's blocking read end so that join returns; the fd is closed only
    // after join, so the reader never reads a closed or reused descriptor.
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    if (fd_ >= 0) close(fd_);
  }

  void Send(const std::vector<uint8_t>& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      // MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE. The call is
      // retried on EINTR, and partial sends loop until every byte is out.
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die(std::string("send: ") + strerror(errno));
      off += size_t(n);
    }
  }
  void SendFrame(uint8_t type, std::string_view payload) {
    Send(ingest::EncodeFrame(type, payload));
  }

  // The next control message whose type matches (any type when empty); exits on time-out.
  std::string WaitControl(const std::string& type, int timeoutMS) {
    std::unique_lock lock(mu_);
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMS);
    for (;;) {
      // Messages of other types are consumed here, so a later wait cannot find them.
      while (!queue_.empty()) {
        std::string msg = std::move(queue_.front());
        queue_.pop_front();
        if (type.empty() || TypeOf(msg) == type) return msg;
        printf("%s\n", msg.c_str());  // another message on the way: shown, not waited for
      }
      // The queue is drained before this check, so messages that arrived before the close are
      // still delivered.
      if (closed_) Die("connection closed by the server");
      // The deadline is fixed once, so wake-ups for other types do not extend it; only a timeout
      // with nothing queued ends the program.
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && queue_.empty()) {
        Die("no reply" + (type.empty() ? std::string() : " of type " + type) + " within " +
            std::to_string(timeoutMS) + " ms");
      }
    }
  }

  // Closes at once, without waiting for anything more from the server.
  void Drop() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  static std::string TypeOf(const std::string& json) {
    // The server writes compact JSON with sorted keys; "type" is a plain string value.
    size_t at = json.find("\"type\":\"");
    if (at == std::string::npos) return "";
    // 8 is the length of the "type":" prefix; for {"a":1,"type":"x"} the result is "x", and JSON
    // without it gives "".
    at += 8;
    return json.substr(at, json.find('"', at) - at);
  }

  void readLoop() {
    // A failed Read (end of stream or error) marks the connection closed and wakes any waiter.
    ingest::Reader r(fd_);
    for (;;) {
      auto f = r.Read();
      // The lock is taken only after Read returns, so the blocking read never holds mu_.
      std::lock_guard lock(mu_);
      if (!f) {
        closed_ = true;
        cv_.notify_all();
        return;
      }
      if (f->type == ingest::FrameControl) {
        queue_.emplace_back(f->payload.begin(), f->payload.end());
      } else {
        // Frames other than control frames are only logged.
        fprintf(stderr, "tolvex-devsim: frame of type %d with %zu bytes\n", f->type,
                f->payload.size());
      }
      cv_.notify_all();
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool closed_ = false;
  std::thread reader_;
};

// The PCM of a file: a WAV's data chunk (16 kHz, 16-bit, mono), or the whole file.
std::string LoadPCM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Die("open " + path + ": " + strerror(errno));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // A file whose first 12 bytes are not RIFF....WAVE is sent unchanged as raw PCM.
  if (all.size() < 12 || all.compare(0, 4, "RIFF") != 0 || all.compare(8, 4, "WAVE") != 0) {
    return all;
  }
  // Little-endian readers for the WAV header fields.
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(all[at + i]);
    return v;
  };
  auto u16 = [&](size_t at) { return uint16_t(uint8_t(all[at]) | uint8_t(all[at + 1]) << 8); };
  // The walk starts after the 12-byte RIFF header; each chunk is a 4-byte id, a 4-byte size and a
  // body.
  size_t at = 12;
  bool fmtOK = false;
  while (at + 8 <= all.size()) {
    std::string id = all.substr(at, 4);
    size_t size = u32(at + 4);
    size_t body = at + 8;
    if (id == "fmt " && body + 16 <= all.size()) {
      // fmt fields: format 1 (PCM) at offset 0, channels at 2, sample rate at 4 and bits per
      // sample at 14.
      fmtOK =
          u16(body) == 1 && u16(body + 2) == 1 && u32(body + 4) == 16000 && u16(body + 14) == 16;
      if (!fmtOK) Die(path + ": not 16 kHz 16-bit mono PCM");
    } else if (id == "data") {
      if (!fmtOK) Die(path + ": data before a usable fmt chunk");
      // The length is clamped to the file's end, so a truncated data chunk sends what is there.
      return all.substr(body, std::min(size, all.size() - body));
    }
    // Bodies are padded to an even length: a 5-byte chunk at 12 leads to the next at 12+8+5+1 =
    // 26.
    at = body + size + (size & 1);
  }
  Die(path + ": no data chunk");
}

// 16-bit little-endian samples of a 440 Hz sine at 16 kHz with amplitude 8000; with an odd BYTES
// the last byte stays zero.
std::string Tone(size_t bytes) {
  std::string pcm(bytes, '\0');
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    auto s = int16_t(8000 * std::sin(2 * 3.141592653589793 * 440 * double(i / 2) / 16000));
    pcm[i] = char(uint16_t(s) & 0xff);
    pcm[i + 1] = char(uint16_t(s) >> 8);
  }
  return pcm;
}

// The PCM is cut into o.frame-byte frames with a shorter last one: 3200 bytes at -frame 1000 go as
// 1000, 1000, 1000 and 200.
void Stream(Device& dev, const std::string& pcm, const Options& o) {
  auto t0 = Clock::now();
  size_t frames = 0;
  for (size_t off = 0; off < pcm.size(); off += o.frame) {
    if (o.realtime) {
      // Each frame leaves when the audio before it has played: 32 bytes a millisecond.
      std::this_thread::sleep_until(t0 + std::chrono::microseconds(off * 1000 / 32));
    }
    dev.SendFrame(ingest::FrameAudio, std::string_view(pcm).substr(off, o.frame));
    frames++;
  }
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  fprintf(stderr, "tolvex-devsim: streamed %zu bytes in %zu frames in %.3f s\n", pcm.size(), frames,
          secs);
}

// Options and steps may be mixed. A std::stol or std::stoi failure becomes "bad number" with code
// 2.
Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die("missing value for " + a, 2);
      return argv[++i];
    };
    try {
      if (a == "-h" || a == "-help" || a == "--help") {
        fputs(kUsage, stdout);
        exit(0);
      } else if (a == "-addr") {
        o.addr = value();
      } else if (a == "-frame") {
        long n = std::stol(value());
        // The range check uses ingest::kMaxPayload, while the message text says 65535.
        if (n < 1 || n > long(ingest::kMaxPayload)) Die("-frame must be 1 to 65535", 2);
        o.frame = size_t(n);
      } else if (a == "-realtime") {
        o.realtime = true;
      } else if (a == "-timeout") {
        o.timeoutMS = std::stoi(value());
      } else if (!a.empty() && a[0] == '-') {
        Die("unknown option " + a + "\n" + kUsage, 2);
      } else {
        o.steps.push_back(a);
      }
    } catch (const std::exception&) {
      Die("bad number for " + a, 2);
    }
  }
  if (o.steps.empty()) Die(std::string("no steps\n") + kUsage, 2);
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = Parse(argc, argv);
  // Line buffering flushes each printed JSON line at once, even into a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  Device dev(Connect(o.addr));
  // Sends a control message and prints the next control message of any type as its reply.
  auto reply = [&](const std::string& json) {
    dev.SendFrame(ingest::FrameControl, json);
    printf("%s\n", dev.WaitControl("", o.timeoutMS).c_str());
  };
  // The split is at the first '=', so control={"a":"b=c"} keeps everything after it.
  for (const std::string& step : o.steps) try {
      size_t eq = step.find('=');
      std::string name = step.substr(0, eq);
      std::string arg = eq == std::string::npos ? "" : step.substr(eq + 1);
      if (name == "settings") {
        reply(R"({"type":"settings_get"})");
      } else if (name == "consent-begin") {
        reply(R"({"type":"consent_begin"})");
      } else if (name == "consent-cancel") {
        reply(R"({"type":"consent_cancel"})");
      } else if (name == "control") {
        reply(arg);
      } else if (name == "button") {
        reply(base::Dump(base::Json{{"type", "menu_" + arg}}));
      } else if (name == "start") {
        dev.SendFrame(ingest::FrameStart, "");
      } else if (name == "stop") {
        dev.SendFrame(ingest::FrameStop, "");
      } else if (name == "stream") {
        Stream(dev, LoadPCM(arg), o);
      } else if (name == "tone") {
        Stream(dev, Tone(std::stoul(arg)), o);
      } else if (name == "wait") {
        printf("%s\n", dev.WaitControl(arg, o.timeoutMS).c_str());
      } else if (name == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
      } else if (name == "drop") {
        // Builds a whole audio frame, then cuts it to the header and half the payload before
        // closing; the remaining steps are skipped and the exit code is 0.
        auto frame = ingest::EncodeFrame(ingest::FrameAudio, std::string(o.frame, '\0'));
        frame.resize(ingest::kFrameHeader + o.frame / 2);
        dev.Send(frame);
        dev.Drop();
        fprintf(stderr, "tolvex-devsim: dropped the connection inside a frame\n");
        return 0;
      } else {
        Die("unknown step " + step + "\n" + kUsage, 2);
      }
    } catch (const std::exception&) {
      Die("bad number in step " + step, 2);
    }
  return 0;
}
