// Test support of the device port (test binaries only), a shared fixture: a store in a temporary
// directory, a handler serving on 127.0.0.1 with a free port, a captured log, recorded hook calls
// and a small device client.
#pragma once

#ifndef TOLVEX_TESTING
#error "ingest/testing.h is test support: only test targets, which link tolvex_testing, include it"
#endif

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/file.h"
#include "base/log.h"
#include "base/testing.h"
#include "ingest/frame.h"
#include "ingest/listener.h"
#include "store/store.h"
#include "store/testing.h"

namespace tolvex::ingest::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string ReadFile(const std::string& path) { return base::ReadFile(path).value_or(""); }

// True when something accepts connections on 127.0.0.1:port.
inline bool CanConnect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

inline std::string Frame(uint8_t type, std::string_view payload = {}) {
  auto v = EncodeFrame(type, payload);
  return std::string(v.begin(), v.end());
}

// Deterministic audio-like bytes.
inline std::string Audio(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = char(x >> 24);
  }
  return s;
}

// Rows of a query on the database, each column as text.
inline store::testing::Rows Query(const std::string& db, const std::string& sql) {
  return store::testing::Raw(db).Query(sql);
}

// A device: frames out, frames in, with a receive time-out so a missing reply fails the test
// instead of hanging it.
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    reader_ = std::make_unique<Reader>(fd_);
  }
  ~Client() { Close(); }

  // "127.0.0.1:port" as the server sees this client.
  std::string Addr() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }

  bool Send(std::string_view bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += size_t(n);
    }
    return true;
  }
  void Control(std::string_view json) { Send(Frame(FrameControl, json)); }

  // The next frame's payload, which must be a control message; "" on failure.
  std::string Reply() {
    auto f = reader_->Read();
    if (!f) {
      ADD_FAILURE() << "no reply: " << f.error().message();
      return "";
    }
    EXPECT_EQ(f->type, FrameControl);
    return std::string(f->payload.begin(), f->payload.end());
  }
  // Every frame sent before has been handled once this returns.
  void Sync() { Control(R"({"type":"settings_get"})"), Reply(); }

  // True when the server closed the connection (after what it still had to send).
  bool ServerClosed() {
    for (;;) {
      auto f = reader_->Read();
      if (!f) return IsEOF(f.error()) || f.error().message().find("reset") != std::string::npos;
    }
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::unique_ptr<Reader> reader_;
};

class IngestFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.emplace();  // a fresh directory each time: tables of cases run SetUp again
    dir_ = tmp_->path();
    db_ = dir_ + "/tolvex.db";
    ctx_ = base::Context::Background().WithCancel();
    lines_.clear();
    calls_.clear();
    auto st = store::Open("file:" + db_);
    ASSERT_TRUE(st) << st.error().message();
    st_ = *st;
    opts_ = Options{.St = st_, .SessionsDir = dir_ + "/sessions", .Log = &log_};
    hooks_ = Hooks{
        .OnRecording = [this](int d) { Record("recording " + std::to_string(d)); },
        .OnControl = [this](const std::string&,
                            std::string payload) { Record("control " + payload); },
        .OnConsent =
            [this](const std::string& state, const std::string& text) {
              Record("consent " + state + (text.empty() ? "" : " " + text));
            },
    };
  }

  void TearDown() override {
    Stop();
    h_.reset();
    if (st_) (void)st_->Close();
    tmp_.reset();
  }

  // The handler, made from opts_ and hooks_ at its first use.
  Handler& H() {
    if (!h_) h_ = std::make_unique<Handler>(opts_, hooks_);
    return *h_;
  }

  // Starts serving on 127.0.0.1 with a free port; opts_ and hooks_ are set before this.
  void Start() {
    auto l = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(l) << l.error().message();
    port_ = l->port();
    serving_ = std::thread([this, &h = H(), l = std::move(*l)]() mutable {
      serveResult_ = h.Serve(ctx_, std::move(l));
    });
  }
  void Stop() {
    ctx_.Cancel();
    if (serving_.joinable()) serving_.join();
  }

  void Record(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Whether line holds every one of the parts.
  static bool HasAll(std::string_view line, std::initializer_list<std::string_view> parts) {
    return std::all_of(parts.begin(), parts.end(),
                       [&](std::string_view p) { return line.find(p) != line.npos; });
  }
  // The log lines holding every one of the parts, in order of writing.
  std::vector<std::string> LinesWith(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> out;
    for (const auto& l : Lines()) {
      if (HasAll(l, parts)) out.push_back(l);
    }
    return out;
  }
  // Waits (up to 10 s) until a log line holds every one of the parts; returns it.
  std::string WaitLog(std::initializer_list<std::string_view> parts) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& l : lines_) {
        if (HasAll(l, parts)) {
          found = l;
          return true;
        }
      }
      return false;
    });
    if (found.empty()) {
      std::string want;
      for (auto p : parts) want += std::string(p) + " ";
      ADD_FAILURE() << "no log line with " << want;
    }
    return found;
  }

  // The one session's directory.
  std::string OnlySessionDir() {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(opts_.SessionsDir)) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : dirs[0];
  }

  std::optional<base::testing::TempDir> tmp_;
  std::string dir_, db_;
  std::shared_ptr<store::Store> st_;
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_, calls_;
  base::Logger log_{[this](std::string_view line) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    cv_.notify_all();
  }};
  Options opts_;
  Hooks hooks_;
  std::unique_ptr<Handler> h_;
  uint16_t port_ = 0;
  std::thread serving_;
  base::Status serveResult_;
};

}  // namespace tolvex::ingest::testing
