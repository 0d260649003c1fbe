// The device frame reader on an arbitrary byte stream. The stream is the input behind an
// optional run of well-formed audio frames (up to two full ones and one of a chosen size, told
// by the first three input bytes), so that short inputs also reach frames that straddle the
// reader's buffer. Every frame read must be the next frame of the stream, byte for byte, and
// the reader must end exactly where the stream ends: a plain EOF between frames, "unexpected
// EOF" inside one.
#include "ingest/frame.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "check.h"

using namespace tolvex;
using ingest::kFrameHeader;
using ingest::kMaxPayload;

namespace {

int StreamFd() {
  static int fd = ::memfd_create("frame-stream", MFD_CLOEXEC);
  return fd;
}

void AppendFrame(std::string& s, uint8_t type, size_t n) {
  s += char(type);
  s += char(n & 0xFF);
  s += char(n >> 8);
  for (size_t i = 0; i < n; i++) s += char(i * 7);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string stream;
  std::string_view in = fuzz::AsText(data, size);
  if (in.size() >= 3 && (in[0] & 0x80)) {
    size_t full = size_t(uint8_t(in[0]) & 0x03) % 3;
    size_t n = size_t(uint8_t(in[1])) | size_t(uint8_t(in[2])) << 8;
    for (size_t i = 0; i < full; i++) AppendFrame(stream, ingest::FrameAudio, kMaxPayload);
    AppendFrame(stream, ingest::FrameAudio, n);
    in.remove_prefix(3);
  }
  stream += in;

  int fd = StreamFd();
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::ftruncate(fd, 0) == 0);
  FUZZ_CHECK(::pwrite(fd, stream.data(), stream.size(), 0) == ssize_t(stream.size()));
  FUZZ_CHECK(::lseek(fd, 0, SEEK_SET) == 0);

  ingest::Reader reader(fd);
  size_t pos = 0;
  for (;;) {
    auto f = reader.Read();
    size_t left = stream.size() - pos;
    size_t want = left < kFrameHeader ? kFrameHeader
                                      : kFrameHeader + (size_t(uint8_t(stream[pos + 1])) |
                                                        size_t(uint8_t(stream[pos + 2])) << 8);
    if (!f) {
      if (left == 0) {
        FUZZ_CHECK(ingest::IsEOF(f.error()));
      } else {
        FUZZ_CHECK(left < want);
        FUZZ_CHECK(!ingest::IsEOF(f.error()));
        FUZZ_CHECK(f.error().message() == "unexpected EOF");
      }
      break;
    }
    FUZZ_CHECK(left >= want);
    FUZZ_CHECK(f->type == uint8_t(stream[pos]));
    FUZZ_CHECK(f->payload.size() == want - kFrameHeader);
    FUZZ_CHECK(
        std::memcmp(f->payload.data(), stream.data() + pos + kFrameHeader, f->payload.size()) == 0);
    // Encoding the frame again gives its bytes.
    std::vector<uint8_t> again = ingest::EncodeFrame(f->type, f->payload);
    FUZZ_CHECK(again.size() == want);
    FUZZ_CHECK(std::memcmp(again.data(), stream.data() + pos, want) == 0);
    pos += want;
  }

  // A payload longer than a frame can carry is cut to the longest one.
  std::vector<uint8_t> cut = ingest::EncodeFrame(ingest::FrameControl, stream);
  size_t n = std::min(stream.size(), kMaxPayload);
  FUZZ_CHECK(cut.size() == kFrameHeader + n);
  FUZZ_CHECK(cut[0] == ingest::FrameControl && (cut[1] | cut[2] << 8) == int(n));
  FUZZ_CHECK(std::memcmp(cut.data() + kFrameHeader, stream.data(), n) == 0);
  return 0;
}
