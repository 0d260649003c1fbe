/*
 * Tests the WAV code against its own expectations and an outside reader. The file and in-memory
 * writers must give identical bytes with the canonical header fields, and header fields for other
 * formats must follow integer arithmetic. Conversion errors must leave no output, and FindWAVData
 * and ReadWAVData must agree on well-formed and malformed chunk layouts. WAVWriter must join
 * pieces, and an oversized PCM file must be refused. Files live in a TempDir per test or case, and
 * patterned bytes make any shift or truncation visible.
 */
#include "audio/wav.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "base/file.h"
#include "base/testing.h"

namespace tolvex::audio {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

// A binary stream, so every byte value passes through unchanged.
void WriteFile(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

// Byte i is (31i + 7) mod 256; 31 is odd, so each 256-byte run holds every value once and an
// offset error shows as a mismatch.
std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 31 + 7);
  return v;
}

// What an outside reader (Python's wave module) makes of a WAV file:
// "channels sampwidth framerate nframes".
std::string PythonWaveInfo(const std::string& path) {
  // stderr is merged into the output, so a parse failure shows up in the compared string instead
  // of as empty text.
  std::string cmd =
      "/usr/bin/python3 -c 'import sys,wave; w=wave.open(sys.argv[1]); "
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())' " +
      path + " 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  // Returned as the text itself, so the comparison fails with a readable message.
  if (!p) return "popen failed";
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// Little-endian read: bytes off+3 down to off are shifted in, highest first.
uint32_t Get32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(b[off + i]);
  return v;
}
uint16_t Get16(const std::string& b, size_t off) {
  // Each byte is cast to uint8_t before shifting, so values above 127 are not sign-extended.
  return uint16_t(uint8_t(b[off]) | (uint8_t(b[off + 1]) << 8));
}

TEST(WAV, BothWritersGiveTheCanonicalFile) {
  struct Case {
    size_t pcmBytes;
    const char* pythonSays;  // channels, sample width, rate, frames
  };
  // Frames are bytes / 2 for 16-bit mono, with a leftover byte ignored: 3201 bytes give 1600
  // frames, and 1 byte gives 0.
  const Case cases[] = {
      {0, "1 2 16000 0\n"},
      {1, "1 2 16000 0\n"},  // odd length: no pad byte
      {3201, "1 2 16000 1600\n"},
      {320000, "1 2 16000 160000\n"},  // 10 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pcmBytes);
    TempDir dir;
    auto pcm = Pattern(c.pcmBytes);
    WriteFile(dir.Sub("audio.pcm"), pcm);
    // The file writer, the vector overload and the string overload are compared byte for byte.
    ASSERT_TRUE(PCMToWAV(dir.Sub("audio.pcm"), dir.Sub("audio.wav"), 16000, 16, 1));
    std::string file = base::ReadFile(dir.Sub("audio.wav")).value_or("");
    auto mem = PCMBytesToWAV(pcm, 16000, 16, 1);
    EXPECT_EQ(std::string(mem.begin(), mem.end()), file);
    EXPECT_EQ(mem.capacity(), mem.size());  // one allocation of the final size
    std::string text(mem.begin(), mem.end());
    // The string overload gets the PCM part of the vector result, skipping its 44 header bytes.
    EXPECT_EQ(PCMBytesToWAV(std::string_view(text).substr(44), 16000, 16, 1), file);

    // The header fields are then checked one by one at their fixed offsets.
    ASSERT_EQ(file.size(), 44 + c.pcmBytes);
    EXPECT_EQ(file.substr(0, 4), "RIFF");
    // The RIFF size is the data length + 36, so 3201 bytes give 3237.
    EXPECT_EQ(Get32(file, 4), c.pcmBytes + 36);
    EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(Get32(file, 16), 16u);
    EXPECT_EQ(Get16(file, 20), 1);
    EXPECT_EQ(Get16(file, 22), 1);
    EXPECT_EQ(Get32(file, 24), 16000u);
    // Byte rate 16000 × 16 × 1 / 8 = 32000, and the block align at offset 32 is 2.
    EXPECT_EQ(Get32(file, 28), 32000u);
    EXPECT_EQ(Get16(file, 32), 2);
    EXPECT_EQ(Get16(file, 34), 16);
    EXPECT_EQ(file.substr(36, 4), "data");
    EXPECT_EQ(Get32(file, 40), c.pcmBytes);
    EXPECT_EQ(file.substr(44), std::string(pcm.begin(), pcm.end()));
    // The frame count the outside reader derives must match, odd byte counts included.
    EXPECT_EQ(PythonWaveInfo(dir.Sub("audio.wav")), c.pythonSays);
  }
}

TEST(WAV, OtherFormatsUseIntegerProducts) {
  uint8_t h[44];
  writeWAVHeader(h, 10, 44100, 12, 3);  // 44100*12*3/8 = 198450; 3*12/8 = 4 (remainder dropped)
  std::string s(reinterpret_cast<char*>(h), 44);
  EXPECT_EQ(Get16(s, 22), 3);
  EXPECT_EQ(Get32(s, 24), 44100u);
  EXPECT_EQ(Get32(s, 28), 198450u);
  EXPECT_EQ(Get16(s, 32), 4);
  EXPECT_EQ(Get16(s, 34), 12);
}

TEST(WAV, ConversionErrors) {
  TempDir dir;
  // A missing input fails in openForReading, before the output is created, hence no out.wav.
  auto missing = PCMToWAV(dir.Sub("none.pcm"), dir.Sub("out.wav"), 16000, 16, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);
  EXPECT_FALSE(fs::exists(dir.Sub("out.wav")));

  WriteFile(dir.Sub("a.pcm"), Pattern(10));
  // /dev/full accepts the open but fails every write with ENOSPC, so the header write is the first
  // failure.
  auto header = PCMToWAV(dir.Sub("a.pcm"), "/dev/full", 16000, 16, 1);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().message().rfind("write wav header: ", 0), 0u)
      << header.error().message();

  // Output in a directory that does not exist: open fails with ENOENT, reported as kNotFound.
  auto noDir = PCMToWAV(dir.Sub("a.pcm"), dir.Sub("no/out.wav"), 16000, 16, 1);
  ASSERT_FALSE(noDir);
  EXPECT_EQ(noDir.error().code(), base::Code::kNotFound);
}

// Four little-endian bytes as a string, for building chunk headers by hand.
std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

TEST(WAV, SamplesOfAnExistingFile) {
  TempDir dir;
  // A RIFF header whose size field is 0, a field findData never reads.
  const std::string riff = "RIFF" + le32(0) + "WAVE";
  struct Case {
    const char* name;
    std::optional<std::string> contents;  // nullopt: no file
    std::string want;                     // the samples, or the error text with PATH for the path
    uint64_t offset;                      // of the samples, when found
  } cases[] = {
      {"canonical", PCMBytesToWAV("abcd", 16000, 16, 1), "abcd", 44},
      {"odd chunk before data is padded",
       riff + "LIST" + le32(3) + "xyz" + std::string(1, '\0') + "data" + le32(2) + "hi", "hi", 32},
      {"declared size beyond the end", riff + "data" + le32(100) + "abc", "abc", 20},
      {"data shorter than declared, then more chunks", riff + "data" + le32(2) + "abJUNK", "ab",
       20},
      {"empty data", riff + "data" + le32(0), "", 20},
      {"no data chunk", riff + "fmt " + le32(2) + "ab", "no data chunk: PATH", 0},
      {"truncated chunk header", riff + "dat", "no data chunk: PATH", 0},
      {"short", "RIFF", "not a WAV: PATH", 0},
      {"not RIFF", "RIFX" + le32(0) + "WAVEdata" + le32(0), "not a WAV: PATH", 0},
      {"missing", std::nullopt, "open PATH: No such file or directory", 0},
  };
  // One path is reused, and each case removes the file first, so the missing case really has no
  // file.
  std::string path = dir.Sub("v.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.contents) std::ofstream(path, std::ios::binary) << *c.contents;
    auto found = FindWAVData(path);
    auto read = ReadWAVData(path);
    // offset also selects the branch: every success case has an offset of at least 20, and every
    // error case has 0.
    if (c.offset > 0) {
      ASSERT_TRUE(found) << found.error().message();
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(found->Offset, c.offset);
      EXPECT_EQ(found->Length, c.want.size());
      EXPECT_EQ(*read, c.want);
    } else {
      std::string want = c.want;
      // The PATH placeholder is replaced by the real path before comparing.
      want.replace(want.find("PATH"), 4, path);
      ASSERT_FALSE(found);
      ASSERT_FALSE(read);
      EXPECT_EQ(found.error().message(), want);
      EXPECT_EQ(read.error().message(), want);
    }
  }
}

TEST(WAV, WriterJoinsPiecesFromMemoryAndFiles) {
  TempDir dir;
  // 300000 bytes span three 128 KiB copy pieces, the last one partial.
  auto source = Pattern(300000);  // a few copy pieces
  WriteFile(dir.Sub("source"), source);
  std::string src(source.begin(), source.end());

  std::string out = dir.Sub("out.wav");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  WAVWriter w(fd, out);
  // The header declares 4 + 299990 bytes, which the two appends below fill exactly before the
  // failing copy adds more.
  ASSERT_TRUE(w.Header(4 + 299990, 16000, 16, 1));
  ASSERT_TRUE(w.Append("head"));
  // From offset 10, 299990 bytes reach exactly the last byte of the 300000-byte file.
  ASSERT_TRUE(w.AppendFile(dir.Sub("source"), 10, 299990));  // to the last byte
  // One byte more: all 299990 available bytes are appended, then the read at offset 300000 returns
  // 0 and the copy fails.
  auto past = w.AppendFile(dir.Sub("source"), 10, 299991);   // one byte too many
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(),
            "read " + dir.Sub("source") + ": file shrank during conversion");
  // A missing source fails at open and writes nothing.
  auto missing = w.AppendFile(dir.Sub("none"), 0, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), base::Code::kNotFound);
  ::close(fd);

  // The failed copy appended what it found before it ran out.
  std::string want = PCMBytesToWAV("head" + src.substr(10), 16000, 16, 1) + src.substr(10);
  // The expected bytes are the header for 299994, then "head", then the source from offset 10,
  // then that same tail again from the failed call.
  EXPECT_TRUE(base::ReadFile(out).value_or("") == want);
}

TEST(WAV, RecordingTooLargeForAHeaderIsRefused) {
  TempDir dir;
  // A sparse file: 4 GiB of length, no disk blocks.
  std::string big = dir.Sub("big.pcm");
  // ftruncate then sets the length to exactly kMaxWAVData + 1 without writing any data.
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0640);
  ASSERT_GE(fd, 0);
  // One byte past the limit is the smallest size PCMToWAV refuses.
  ASSERT_EQ(::ftruncate(fd, off_t(kMaxWAVData) + 1), 0);
  ::close(fd);
  auto r = PCMToWAV(big, dir.Sub("big.wav"), 16000, 16, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), base::Code::kInvalidArgument);
  EXPECT_NE(r.error().message().find("too large for wav"), std::string::npos);
  // The refusal happens before the output is opened, so no file appears.
  EXPECT_FALSE(fs::exists(dir.Sub("big.wav")));

  // The largest recording that fits still converts its header correctly (checked without
  // copying 4 GiB: the header alone).
  uint8_t h[44];
  // At the limit, the RIFF size dataLength + 36 is exactly 0xFFFFFFFF, the largest 32-bit value,
  // with no wrap.
  writeWAVHeader(h, uint32_t(kMaxWAVData), 16000, 16, 1);
  std::string s(reinterpret_cast<char*>(h), 44);
  EXPECT_EQ(Get32(s, 4), 0xFFFFFFFFu);
  EXPECT_EQ(Get32(s, 40), uint32_t(kMaxWAVData));
}

}  // namespace
}  // namespace tolvex::audio
