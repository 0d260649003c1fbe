// PCM to WAV: the canonical 44-byte RIFF/WAVE header followed by the PCM bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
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

// The header and then the PCM, in one allocation of the final size.
std::vector<uint8_t> PCMBytesToWAV(std::span<const uint8_t> pcm, int sampleRate, int bitsPerSample,
                                   int channels);

}  // namespace tolvex::audio
