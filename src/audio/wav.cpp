#include "audio/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/file.h"

namespace tolvex::audio {

using base::ErrnoError;
using base::Status;

namespace {

void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void writeWAVHeader(uint8_t* out, uint32_t dataLength, int sampleRate, int bitsPerSample,
                    int channels) {
  int64_t byteRate = int64_t(sampleRate) * bitsPerSample * channels / 8;
  int64_t blockAlign = int64_t(channels) * bitsPerSample / 8;
  std::memcpy(out, "RIFF", 4);
  put32(out + 4, dataLength + 36);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  put32(out + 16, 16);
  put16(out + 20, 1);
  put16(out + 22, uint32_t(channels));
  put32(out + 24, uint32_t(sampleRate));
  put32(out + 28, uint32_t(byteRate));
  put16(out + 32, uint32_t(blockAlign));
  put16(out + 34, uint32_t(bitsPerSample));
  std::memcpy(out + 36, "data", 4);
  put32(out + 40, dataLength);
}

Status PCMToWAV(const std::string& pcmPath, const std::string& wavPath, int sampleRate,
                int bitsPerSample, int channels) {
  FdCloser in{::open(pcmPath.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(ErrnoError("open", pcmPath, errno));
  struct stat st;
  if (::fstat(in.fd, &st) != 0) return std::unexpected(ErrnoError("stat", pcmPath, errno));
  uint64_t size = uint64_t(st.st_size);
  if (size > kMaxWAVData) {
    return base::Failf(base::Code::kInvalidArgument,
                       "pcm {} too large for wav: {} bytes, at most {} fit a wav header", pcmPath,
                       size, kMaxWAVData);
  }
  // Released in reverse order: the WAV file is closed before the PCM file.
  auto out = base::OSFiles()->Create(wavPath, 0666);
  if (!out) return std::unexpected(out.error());

  uint8_t hdr[kWAVHeaderSize];
  writeWAVHeader(hdr, uint32_t(size), sampleRate, bitsPerSample, channels);
  TOLVEX_TRY_WRAP("write wav header", (*out)->Write(hdr, nullptr));

  // Exactly the length written into the header is copied, so the file always agrees with it.
  constexpr size_t kChunk = 128 * 1024;
  auto buf = std::make_unique<uint8_t[]>(kChunk);
  uint64_t left = size;
  while (left > 0) {
    ssize_t n = ::read(in.fd, buf.get(), size_t(std::min<uint64_t>(kChunk, left)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(ErrnoError("read", pcmPath, errno));
    if (n == 0) {
      return base::Failf(base::Code::kIO, "read {}: file shrank during conversion", pcmPath);
    }
    TOLVEX_TRY((*out)->Write(std::span(buf.get(), size_t(n)), nullptr));
    left -= uint64_t(n);
  }
  return (*out)->Sync();
}

std::vector<uint8_t> PCMBytesToWAV(std::span<const uint8_t> pcm, int sampleRate, int bitsPerSample,
                                   int channels) {
  std::vector<uint8_t> out;
  out.reserve(kWAVHeaderSize + pcm.size());
  out.resize(kWAVHeaderSize);
  // In-memory windows are seconds long; a length beyond what the header can hold is capped
  // rather than wrapped.
  uint32_t len = uint32_t(std::min<uint64_t>(pcm.size(), kMaxWAVData));
  writeWAVHeader(out.data(), len, sampleRate, bitsPerSample, channels);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

}  // namespace tolvex::audio
