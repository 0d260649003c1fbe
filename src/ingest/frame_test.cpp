/*
 * Tests the frame codec and Reader over a Unix socket pair. The cases cover: the header bytes and
 * the cut at 65535 bytes; one stream read back whole however it is split on the wire; the plain
 * end of stream versus one inside a frame; a descriptor error; and a partly read frame kept across
 * a time-out. Each case builds its own Pipe and Reader, so no buffered bytes carry over.
 */
#include "ingest/frame.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tolvex::ingest {
namespace {

// A connected pair: the test writes raw bytes on one end (from a thread, so large writes do
// not block) and reads frames from the other.
struct Pipe {
  int fds[2];
  Pipe() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0); }
  ~Pipe() {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  // Writes bytes in pieces of `piece` bytes, then closes the writing end.
  std::jthread Feed(std::string bytes, size_t piece = 1 << 20) {
    int w = fds[1];
    // The end now belongs to the thread, so the destructor skips it; the thread's close is what
    // lets the reader see end of stream.
    fds[1] = -1;
    return std::jthread([w, bytes = std::move(bytes), piece] {
      for (size_t off = 0; off < bytes.size(); off += piece) {
        size_t n = std::min(piece, bytes.size() - off);
        // A short or failed write stops feeding early, so the reader then sees the stream end
        // sooner.
        if (write(w, bytes.data() + off, n) != ssize_t(n)) break;
      }
      close(w);
    });
  }
};

std::string Enc(uint8_t type, std::string_view payload) {
  auto v = EncodeFrame(type, payload);
  return std::string(v.begin(), v.end());
}

std::string Text(std::span<const uint8_t> p) { return std::string(p.begin(), p.end()); }

TEST(Frame, Encode) {
  EXPECT_EQ(Enc(FrameStart, ""), std::string("\x02\x00\x00", 3));
  EXPECT_EQ(Enc(FrameControl, "{}"), std::string("\x10\x02\x00{}", 5));
  std::string big(70000, 'x');
  std::string f = Enc(FrameAudio, big);
  // 70000 bytes in gives a 3-byte header plus only the first 65535 payload bytes.
  ASSERT_EQ(f.size(), 3u + 65535u);  // cut to the first 65535 bytes
  // The length 65535 is 0xffff, written low byte first after the type byte.
  EXPECT_EQ(f.substr(0, 3), std::string("\x01\xff\xff", 3));
}

TEST(Frame, ReadsFramesWhateverTheirSplitOnTheWire) {
  std::string big(65535, '\0');
  // Multiplying by 7 makes neighbouring bytes differ, so a payload read from a wrong offset does
  // not compare equal.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 7);
  std::string stream = Enc(FrameStart, "ignored") + Enc(FrameAudio, "") + Enc(FrameAudio, big) +
                       Enc(0xff, "abc") + Enc(FrameControl, R"({"type":"settings_get"})");
  // Pieces of 1 byte make each header byte arrive in its own read; 1 MiB delivers the whole stream
  // at once, so the big frame needs the full buffer.
  for (size_t piece : {size_t(1), size_t(2), size_t(1000), size_t(1) << 20}) {
    SCOPED_TRACE(piece);
    Pipe p;
    auto feeder = p.Feed(stream, piece);
    Reader r(p.fds[0]);
    auto f = r.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameStart);
    EXPECT_EQ(Text(f->payload), "ignored");
    f = r.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameAudio);
    EXPECT_TRUE(f->payload.empty());
    f = r.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(Text(f->payload), big);
    f = r.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, 0xff);
    EXPECT_EQ(Text(f->payload), "abc");
    f = r.Read();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, FrameControl);
    EXPECT_EQ(Text(f->payload), R"({"type":"settings_get"})");
    f = r.Read();
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsEOF(f.error()));
  }
}

TEST(Frame, StreamEndingInsideAFrame) {
  struct Case {
    const char* name;
    std::string bytes;
    bool eof;  // the plain end of stream, else "unexpected EOF"
  };
  // Each header below declares a 16-byte payload (0x10, 0x00), so any case after "nothing" ends
  // inside a frame.
  const Case cases[] = {
      {"nothing", "", true},
      {"one header byte", std::string("\x01", 1), false},
      {"two header bytes", std::string("\x01\x10", 2), false},
      {"header without payload", std::string("\x01\x10\x00", 3), false},
      {"half a payload", std::string("\x01\x10\x00", 3) + std::string(8, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    auto feeder = p.Feed(c.bytes);
    Reader r(p.fds[0]);
    auto f = r.Read();
    ASSERT_FALSE(f);
    EXPECT_EQ(IsEOF(f.error()), c.eof);
    if (!c.eof) {
      EXPECT_EQ(f.error().message(), "unexpected EOF");
    }
  }
}

TEST(Frame, DescriptorErrorIsReturned) {
  // Descriptor -1 makes read fail with EBADF, which reaches the caller as the descriptor's own
  // error, not as end of stream.
  Reader r(-1);
  auto f = r.Read();
  ASSERT_FALSE(f);
  EXPECT_FALSE(IsEOF(f.error()));
  EXPECT_NE(f.error().message().find("Bad file descriptor"), std::string::npos);
}

// A read that times out, between frames or inside one, keeps what it has read: the next read
// goes on with the same frame.
TEST(Frame, ReadTimeOutKeepsThePartOfAFrameReadSoFar) {
  const std::string frame = Enc(FrameAudio, "payload");
  // 0 bytes sent times out between frames, 2 inside the header, and 5 after the header and two
  // payload bytes.
  for (size_t sent : {size_t(0), size_t(2), size_t(5)}) {
    SCOPED_TRACE(sent);
    Pipe p;
    ASSERT_EQ(write(p.fds[1], frame.data(), sent), ssize_t(sent));
    Reader r(p.fds[0]);
    // A zero time-out takes the bytes already sent, then gives up at the next poll.
    auto f = r.Read(0);
    ASSERT_FALSE(f);
    EXPECT_TRUE(IsTimeout(f.error())) << f.error().message();
    EXPECT_FALSE(IsEOF(f.error()));
    ASSERT_EQ(write(p.fds[1], frame.data() + sent, frame.size() - sent),
              ssize_t(frame.size() - sent));
    // The kept bytes stay buffered, so this read only needs the rest of the frame.
    f = r.Read(1000);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->type, FrameAudio);
    EXPECT_EQ(Text(f->payload), "payload");
  }
}

}  // namespace
}  // namespace tolvex::ingest
