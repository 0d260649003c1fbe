/*
 * Builds RIFF/WAVE files around the 44-byte header and finds where an existing file keeps its
 * samples, working on raw POSIX descriptors. writeWAVHeader lays out the header bytes. PCMToWAV,
 * PCMBytesToWAV and WAVWriter each put that header first and the PCM after it; the file-based
 * paths stream through copyRange, which pairs readAt and writeAll over one fixed-size buffer.
 * FindWAVData and ReadWAVData take the file size from fstat and hand it to findData, which walks
 * the chunks from byte 12. FdCloser closes every descriptor opened here when it leaves scope, on
 * error returns too.
 */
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

// The size of the pieces a file is copied in.
constexpr size_t kCopyChunk = 128 * 1024;

// Little-endian, low byte first: put16(p, 0x1234) stores 0x34 then 0x12, and bits above 16 are
// dropped.
void put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

// Byte i takes bits 8i to 8i+7, so the value is stored little-endian as the header format
// requires.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// Inverse of put32: the bytes 0x10 0x00 0x00 0x00 read as 16.
uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes all of buf, retrying short writes.
Status writeAll(int fd, const uint8_t* buf, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, buf, n);
    // An interrupted call wrote nothing and is simply retried.
    if (w < 0 && errno == EINTR) continue;
    // A return of 0 for a nonzero request is reported as EIO, so the loop cannot spin without
    // making progress.
    if (w <= 0) return std::unexpected(ErrnoError("write", path, w < 0 ? errno : EIO));
    buf += w;
    n -= size_t(w);
  }
  return {};
}

// Reads up to n bytes at offset, retrying short reads; fewer only at the end of the file.
base::Result<size_t> readAt(int fd, uint8_t* buf, size_t n, uint64_t offset,
                            const std::string& path) {
  size_t got = 0;
  while (got < n) {
    // pread leaves the descriptor's own offset untouched, so the source fd can be read at any
    // position without seeking.
    ssize_t r = ::pread(fd, buf + got, n - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(ErrnoError("read", path, errno));
    // End of file returns the short count rather than an error; each caller decides whether that
    // is enough.
    if (r == 0) break;
    got += size_t(r);
  }
  return got;
}

// Copies exactly length bytes of in, from offset on, to the end of out.
Status copyRange(int in, const std::string& inPath, uint64_t offset, uint64_t length, int out,
                 const std::string& outPath) {
  // A heap buffer keeps the 128 KiB piece off the stack, and memory stays bounded however large
  // length is.
  auto buf = std::make_unique<uint8_t[]>(kCopyChunk);
  while (length > 0) {
    auto n = readAt(in, buf.get(), size_t(std::min<uint64_t>(kCopyChunk, length)), offset, inPath);
    if (!n) return std::unexpected(n.error());
    // Zero bytes before length is reached means the source ended early; the pieces already written
    // to out stay there.
    if (*n == 0) {
      return base::Failf(base::Code::kIO, "read {}: file shrank during conversion", inPath);
    }
    TOLVEX_TRY(writeAll(out, buf.get(), *n, outPath));
    offset += *n;
    length -= *n;
  }
  return {};
}

// A negative fd means there is nothing to close, which lets callers create it with -1 and fill in
// fd later.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The header, then the PCM, in a buffer of the final size.
template <typename Buffer>
Buffer withHeader(std::span<const uint8_t> pcm, int sampleRate, int bitsPerSample, int channels) {
  Buffer out;
  // Reserving the full size first means the insert below needs no further allocation.
  out.reserve(kWAVHeaderSize + pcm.size());
  // Zero-filled room for the header, which writeWAVHeader then overwrites in place.
  out.resize(kWAVHeaderSize);
  // In-memory windows are seconds long; a length beyond what the header can hold is capped
  // rather than wrapped.
  uint32_t len = uint32_t(std::min<uint64_t>(pcm.size(), kMaxWAVData));
  // data() is char* for std::string and uint8_t* for vector, and the cast serves both buffer
  // types.
  writeWAVHeader(reinterpret_cast<uint8_t*>(out.data()), len, sampleRate, bitsPerSample, channels);
  out.insert(out.end(), pcm.begin(), pcm.end());
  return out;
}

// Walks the chunks of the open WAV file fd of size bytes to its first "data" chunk.
base::Result<WAVData> findData(int fd, uint64_t size, const std::string& path) {
  uint8_t riff[12];
  // The 12-byte RIFF header: tag, a 32-bit size that is never read, and the form type.
  auto n = readAt(fd, riff, sizeof riff, 0, path);
  if (!n) return std::unexpected(n.error());
  // A file under 12 bytes reads short rather than failing, so it lands here as not a WAV.
  if (*n < sizeof riff || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    return base::Failf(base::Code::kInvalidArgument, "not a WAV: {}", path);
  }
  uint64_t pos = 12;
  // Each chunk needs its full 8-byte header inside the file; a shorter tail ends the walk with no
  // data chunk.
  while (pos + 8 <= size) {
    uint8_t chunk[8];
    auto got = readAt(fd, chunk, sizeof chunk, pos, path);
    if (!got) return std::unexpected(got.error());
    // A short chunk header ends the walk as if the chunks had run out.
    if (*got < sizeof chunk) break;
    uint64_t chunkSize = get32(chunk + 4);
    if (std::memcmp(chunk, "data", 4) == 0) {
      uint64_t start = pos + 8;
      // The declared size is clamped to the file: a data chunk declaring 100 bytes at offset 20 of
      // a 23-byte file gives Length 3.
      return WAVData{.Offset = start, .Length = std::min(start + chunkSize, size) - start};
    }
    // An odd size is followed by one pad byte: a 3-byte LIST chunk at 12 moves pos to 12 + 8 + 3 +
    // 1 = 24.
    pos += 8 + chunkSize + (chunkSize & 1);
  }
  return base::Failf(base::Code::kInvalidArgument, "no data chunk: {}", path);
}

// Opens the file at path for reading and finds its size.
base::Result<uint64_t> openForReading(const std::string& path, FdCloser& file) {
  // The fd goes into the caller's closer before any check, so it is closed on every return path.
  file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  struct stat st;
  if (::fstat(file.fd, &st) != 0) return std::unexpected(ErrnoError("stat", path, errno));
  // This is the size at this moment; readers treat a later short read as the end of the file.
  return uint64_t(st.st_size);
}

}  // namespace

void writeWAVHeader(uint8_t* out, uint32_t dataLength, int sampleRate, int bitsPerSample,
                    int channels) {
  // Integer products, remainder dropped: 16000 Hz, 16 bits and 1 channel give 32000 bytes per
  // second and a block align of 2; 3 channels of 12 bits give 36 / 8 = 4.
  int64_t byteRate = int64_t(sampleRate) * bitsPerSample * channels / 8;
  int64_t blockAlign = int64_t(channels) * bitsPerSample / 8;
  std::memcpy(out, "RIFF", 4);
  // The RIFF size counts everything after its own 8 bytes, that is the 36 remaining header bytes
  // plus the data; kMaxWAVData keeps the sum within 32 bits.
  put32(out + 4, dataLength + 36);
  std::memcpy(out + 8, "WAVE", 4);
  std::memcpy(out + 12, "fmt ", 4);
  // A fmt chunk of 16 bytes with format tag 1, integer PCM.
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
  FdCloser in{-1};
  auto size = openForReading(pcmPath, in);
  if (!size) return std::unexpected(size.error());
  // Checked before the output is opened, so a refused input leaves no WAV file behind.
  if (*size > kMaxWAVData) {
    return base::Failf(base::Code::kInvalidArgument,
                       "pcm {} too large for wav: {} bytes, at most {} fit a wav header", pcmPath,
                       *size, kMaxWAVData);
  }
  // The closers run in reverse order: the WAV file is closed before the PCM file.
  FdCloser out{::open(wavPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.fd < 0) return std::unexpected(ErrnoError("open", wavPath, errno));

  // The header goes through the same writer used for pieces, with *size as the data length.
  WAVWriter w(out.fd, wavPath);
  // On failure the error message begins with "write wav header: ".
  TOLVEX_TRY_WRAP("write wav header",
                  w.Header(uint32_t(*size), sampleRate, bitsPerSample, channels));
  // Exactly the length written into the header is copied, so the file always agrees with it.
  TOLVEX_TRY(copyRange(in.fd, pcmPath, 0, *size, out.fd, wavPath));
  // fsync makes success mean the bytes reached the disk, and a write error that surfaces only at
  // flush is reported.
  if (::fsync(out.fd) != 0) return std::unexpected(ErrnoError("sync", wavPath, errno));
  return {};
}

std::vector<uint8_t> PCMBytesToWAV(std::span<const uint8_t> pcm, int sampleRate, int bitsPerSample,
                                   int channels) {
  return withHeader<std::vector<uint8_t>>(pcm, sampleRate, bitsPerSample, channels);
}

std::string PCMBytesToWAV(std::string_view pcm, int sampleRate, int bitsPerSample, int channels) {
  // Views the characters as bytes without copying, so both overloads share withHeader.
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(pcm.data()), pcm.size());
  return withHeader<std::string>(bytes, sampleRate, bitsPerSample, channels);
}

// Writes the 44 bytes at the descriptor's current position, so it must come first on an empty file
// to land at offset 0.
Status WAVWriter::Header(uint32_t dataLength, int sampleRate, int bitsPerSample, int channels) {
  uint8_t hdr[kWAVHeaderSize];
  writeWAVHeader(hdr, dataLength, sampleRate, bitsPerSample, channels);
  return writeAll(fd_, hdr, sizeof hdr, path_);
}

Status WAVWriter::Append(std::string_view bytes) {
  return writeAll(fd_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), path_);
}

Status WAVWriter::AppendFile(const std::string& path, uint64_t offset, uint64_t length) {
  // Opened per call and closed on return; pread keeps its position independent of the output's.
  FdCloser in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  // A source that ends before offset + length fails after appending whatever bytes were there.
  return copyRange(in.fd, path, offset, length, fd_, path_);
}

base::Result<WAVData> FindWAVData(const std::string& path) {
  FdCloser file{-1};
  auto size = openForReading(path, file);
  if (!size) return std::unexpected(size.error());
  return findData(file.fd, *size, path);
}

base::Result<std::string> ReadWAVData(const std::string& path) {
  FdCloser file{-1};
  auto size = openForReading(path, file);
  if (!size) return std::unexpected(size.error());
  auto data = findData(file.fd, *size, path);
  if (!data) return std::unexpected(data.error());
  // Sized to the length findData reports, so the read fills it in place.
  std::string out(size_t(data->Length), '\0');
  auto n = readAt(file.fd, reinterpret_cast<uint8_t*>(out.data()), out.size(), data->Offset, path);
  if (!n) return std::unexpected(n.error());
  // Trims to what was actually read, in case the file shrank after findData sized it.
  out.resize(*n);
  return out;
}

}  // namespace tolvex::audio
