// A whole device connection through the real handler: the input is the byte stream a device
// sends on one connection to a handler with a store and a sessions directory of its own (made
// once per process, on a memory file system where there is one). The connection is a local
// socket pair whose one end the handler serves as it serves an accepted device connection, so
// that no input leaves a closed TCP connection behind (the device closes first, so each one
// would wait out TIME_WAIT on a loopback port, and the ports would run out within a minute).
// After the device has sent everything and closed its side, the handler must close the
// connection; every control reply must be one well-formed control frame holding a JSON object
// with its "type", one for each control message that has a type or none, in order; every
// recording must hold exactly the audio sent between its start and its stop (or the end of the
// stream) and be finalized in the store; and nothing may be logged as an error.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/log.h"
#include "check.h"
#include "ingest/frame.h"
#include "ingest/listener.h"
#include "store/store.h"

using namespace tolvex;
namespace fs = std::filesystem;

namespace {

struct Server {
  std::string dir;
  std::shared_ptr<store::Store> st;
  std::mutex mu;
  std::vector<std::string> errors;  // ERROR lines logged since the last input began
  int controls = 0;                 // calls of the hook for other control messages
  base::Logger log{[this](std::string_view line) {
    // The first level field is the line's own; a logged value cannot come before it.
    if (!line.substr(line.find(" level=")).starts_with(" level=ERROR ")) return;
    std::lock_guard lock(mu);
    errors.emplace_back(line);
  }};
  std::unique_ptr<ingest::Handler> h;
  base::Context ctx = base::Context::Background().WithCancel();
};

std::string MakeTempDir() {
  std::string root = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
  std::string tmpl = root + "/tolvex-fuzz-XXXXXX";
  FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  return tmpl;
}

Server& TheServer() {
  static Server* s = [] {
    auto* s = new Server;
    s->dir = MakeTempDir();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(TheServer().dir, ec);
    });
    auto st = store::Open(s->dir + "/tolvex.db");
    FUZZ_CHECK(st.has_value());
    s->st = *st;
    s->h = std::make_unique<ingest::Handler>(
        ingest::Options{
            .St = s->st, .SessionsDir = s->dir + "/sessions", .FsyncBytes = 4096, .Log = &s->log},
        ingest::Hooks{.OnControl = [s](const std::string&, std::string) {
          std::lock_guard lock(s->mu);
          s->controls++;
        }});
    return s;
  }();
  return *s;
}

// What the handler must do with a stream: the types of its replies, in order, the calls of
// the control hook, and the audio of each recording.
struct Expected {
  std::vector<std::string> replies;
  int controls = 0;
  std::vector<std::string> recordings;
};

Expected Model(std::string_view in) {
  Expected e;
  bool recording = false;
  size_t pos = 0;
  while (in.size() - pos >= ingest::kFrameHeader) {
    size_t n = size_t(uint8_t(in[pos + 1])) | size_t(uint8_t(in[pos + 2])) << 8;
    if (in.size() - pos - ingest::kFrameHeader < n) break;
    uint8_t type = uint8_t(in[pos]);
    std::string_view payload = in.substr(pos + ingest::kFrameHeader, n);
    pos += ingest::kFrameHeader + n;
    if (type == ingest::FrameAudio && recording) {
      e.recordings.back() += payload;
    } else if (type == ingest::FrameStart && !recording) {
      recording = true;
      e.recordings.emplace_back();
    } else if (type == ingest::FrameStop) {
      recording = false;
    } else if (type == ingest::FrameControl) {
      auto j = base::Parse(payload);
      if (!j || !(j->is_object() || j->is_null())) continue;
      std::string t;
      if (j->is_object()) {
        auto it = j->find("type");
        if (it != j->end() && it->is_string()) {
          t = it->get<std::string>();
        } else if (it != j->end() && !it->is_null()) {
          continue;
        }
      }
      if (t == "settings_get") {
        e.replies.push_back("settings");
      } else if (t == "consent_begin") {
        e.replies.push_back("consent_ready");
      } else if (t == "consent_cancel") {
        e.replies.push_back("consent_cancelled");
      } else {
        e.controls++;
        e.replies.push_back("settings");
      }
    }
  }
  return e;
}

// A new connection served by the handler; the device's end, non-blocking.
int Connect(Server& s) {
  int ends[2];
  FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  FUZZ_CHECK(::fcntl(ends[0], F_SETFL, O_NONBLOCK) == 0);
  s.h->ServeConnection(s.ctx, ends[1]);
  return ends[0];
}

// Sends everything, closes the sending side and reads until the handler closes; what it sent.
std::string Exchange(int fd, std::string_view out) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::seconds(20);
  std::string in;
  size_t sent = 0;
  bool closedWrite = false;
  for (;;) {
    if (sent == out.size() && !closedWrite) {
      ::shutdown(fd, SHUT_WR);
      closedWrite = true;
    }
    pollfd p{fd, short(POLLIN | (closedWrite ? 0 : POLLOUT)), 0};
    int left =
        int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    FUZZ_CHECK(left > 0);  // the handler neither read everything nor closed in time
    if (::poll(&p, 1, left) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      FUZZ_CHECK(n > 0 || errno == EAGAIN || errno == EINTR);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0) return in;
      FUZZ_CHECK(n > 0 || errno == EAGAIN || errno == EINTR);
      if (n > 0) in.append(buf, size_t(n));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& s = TheServer();
  std::string_view stream = fuzz::AsText(data, size);
  Expected want = Model(stream);
  {
    std::lock_guard lock(s.mu);
    s.errors.clear();
    s.controls = 0;
  }

  int fd = Connect(s);
  std::string replies = Exchange(fd, stream);
  ::close(fd);

  // The replies: whole control frames, each one JSON object with a text "type".
  std::vector<std::string> types;
  for (size_t pos = 0; pos < replies.size();) {
    FUZZ_CHECK(replies.size() - pos >= ingest::kFrameHeader);
    size_t n = size_t(uint8_t(replies[pos + 1])) | size_t(uint8_t(replies[pos + 2])) << 8;
    FUZZ_CHECK(uint8_t(replies[pos]) == ingest::FrameControl);
    FUZZ_CHECK(replies.size() - pos - ingest::kFrameHeader >= n);
    std::string_view payload = std::string_view(replies).substr(pos + ingest::kFrameHeader, n);
    auto j = base::Parse(payload);
    FUZZ_CHECK(j && j->is_object());
    FUZZ_CHECK(base::Dump(*j) == payload);
    auto t = j->find("type");
    FUZZ_CHECK(t != j->end() && t->is_string());
    types.push_back(t->get<std::string>());
    pos += ingest::kFrameHeader + n;
  }
  FUZZ_CHECK(types == want.replies);

  // The recordings: every one finalized with exactly its audio.
  std::vector<std::string> got;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(s.dir + "/sessions", ec)) {
    std::string id = d.path().filename().string();
    auto audio = base::ReadFile((d.path() / "audio.pcm").string());
    FUZZ_CHECK(audio.has_value());
    got.push_back(*audio);
    auto detail = s.st->GetSession(base::Context::Background(), id);
    FUZZ_CHECK(detail.has_value());
    FUZZ_CHECK(detail->Status == "finalizing");
    fs::remove_all(d.path(), ec);
  }
  std::sort(got.begin(), got.end());
  std::sort(want.recordings.begin(), want.recordings.end());
  FUZZ_CHECK(got == want.recordings);

  std::lock_guard lock(s.mu);
  FUZZ_CHECK(s.controls == want.controls);
  for (const auto& e : s.errors) std::fprintf(stderr, "%s", e.c_str());
  FUZZ_CHECK(s.errors.empty());
  return 0;
}
