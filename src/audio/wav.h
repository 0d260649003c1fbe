// WAV files: the canonical 44-byte RIFF/WAVE header followed by the PCM bytes, written from a PCM
// file, from memory or piece by piece into an open file; and where an existing WAV file keeps
// its samples.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::audio {

inline constexpr size_t kWAVHeaderSize = 44;
// The most PCM bytes a header can describe: the RIFF chunk size (data length + 36) is 32-bit.
inline constexpr uint64_t kMaxWAVData = 0xFFFFFFFFull - 36;

// Writes the header for dataLength bytes of PCM into out[0..44).
void writeWAVHeader(uint8_t* out, uint32_t dataLength, int sampleRate, int bitsPerSample,
                    int channels);

// Writes a complete WAV file from a PCM file, streaming with bounded memory, and fsyncs it.
// A PCM file larger than kMaxWAVData is refused before the WAV file is created.
base::Status PCMToWAV(const std::string& pcmPath, const std::string& wavPath, int sampleRate,
                      int bitsPerSample, int channels);

// The header and then the PCM, in one allocation of the final size. A PCM length beyond
// kMaxWAVData is written into the header as kMaxWAVData.
std::vector<uint8_t> PCMBytesToWAV(std::span<const uint8_t> pcm, int sampleRate, int bitsPerSample,
                                   int channels);
std::string PCMBytesToWAV(std::string_view pcm, int sampleRate, int bitsPerSample, int channels);

// Writes a WAV file into an open file piece by piece: the header first, for a sample count known
// in advance, then the samples, from memory or copied from other files in chunks of bounded size.
// The caller keeps the file open and closes it; nothing checks that the pieces add up to the
// count in the header.
class WAVWriter {
 public:
  // fd is the open file, path its name in errors.
  WAVWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  base::Status Header(uint32_t dataLength, int sampleRate, int bitsPerSample, int channels);
  base::Status Append(std::string_view bytes);
  // Appends length bytes of the file at path, starting at offset. A file that ends before them
  // is an error.
  base::Status AppendFile(const std::string& path, uint64_t offset, uint64_t length);

 private:
  int fd_;
  std::string path_;
};

// Where a WAV file keeps its samples: the bytes of its first "data" chunk, as many as the chunk
// declares or as the file holds after the chunk's header, whichever is fewer.
struct WAVData {
  uint64_t Offset = 0;  // of the first sample byte in the file
  uint64_t Length = 0;
};

// Finds the samples of the WAV file at path without reading them. Chunks before the "data"
// chunk are skipped (a chunk of odd size is followed by one pad byte). Neither the RIFF size nor
// the "fmt " chunk is read, so the format is not checked. Errors: "open PATH: ..." (kNotFound
// when missing), "read PATH: ...", "not a WAV: PATH" when the file does not start with a RIFF
// header of form "WAVE", "no data chunk: PATH".
base::Result<WAVData> FindWAVData(const std::string& path);
// The sample bytes of the WAV file at path, found as FindWAVData finds them.
base::Result<std::string> ReadWAVData(const std::string& path);

}  // namespace tolvex::audio
