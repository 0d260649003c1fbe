// Peak resident memory of diarizing a long visit with both voiceprints enrolled: the visit's WAV
// copy is spliced behind the voiceprint clips into a temporary WAV file, which the diarization
// program then reads. The program here is a small shell script that reports the checksum of the
// file it was given (so two builds can be compared byte for byte) and one speaker segment; its
// own memory is not counted, only this process's.
//
//   diarize_bench [minutes]     the visit's length, 60 by default
//
// The peak is the process's high-water mark (ru_maxrss), read after the files are written and
// again after the call.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio/wav.h"
#include "base/file.h"
#include "diarize/sherpa.h"

namespace {

namespace fs = std::filesystem;
using tolvex::base::Context;

constexpr int kRate = 16000;
constexpr size_t kBytesPerSecond = 2 * kRate;

double PeakMB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// A 16 kHz 16-bit mono WAV file of noise, written a megabyte at a time.
void WriteWAV(const fs::path& path, size_t dataBytes, uint32_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  uint8_t header[tolvex::audio::kWAVHeaderSize];
  tolvex::audio::writeWAVHeader(header, uint32_t(dataBytes), kRate, 16, 1);
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  std::mt19937 rng(seed);
  std::vector<char> buf(1 << 20);
  for (size_t left = dataBytes; left > 0;) {
    size_t n = std::min(left, buf.size());
    for (size_t i = 0; i < n; i++) buf[i] = char(rng());
    out.write(buf.data(), std::streamsize(n));
    left -= n;
  }
  if (!out) {
    fprintf(stderr, "write %s failed\n", path.c_str());
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = argc > 1 ? std::max(1, atoi(argv[1])) : 60;
  std::string tmpl = (fs::temp_directory_path() / "tolvex-diarize-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    perror("mkdtemp");
    return 1;
  }
  fs::path dir = tmpl;
  fs::create_directories(dir / "tmp");
  setenv("TMPDIR", (dir / "tmp").c_str(), 1);  // where the spliced file is made

  size_t visitBytes = size_t(minutes) * 60 * kBytesPerSecond;
  WriteWAV(dir / "session" / "audio.wav", visitBytes, 1);
  WriteWAV(dir / "session" / "patient_voiceprint.wav", 2 * kBytesPerSecond, 2);
  WriteWAV(dir / "voiceprints" / "doctor.wav", 3 * kBytesPerSecond, 3);

  fs::path bin = dir / "sherpa" / "bin" / "diar";
  fs::create_directories(bin.parent_path());
  {
    std::ofstream script(bin);
    script << "#!/bin/sh\n"
              "for wav; do :; done\n"
              "cksum < \"$wav\" > \"$(dirname \"$0\")/cksum\"\n"
              "echo '0.000 -- 1.000 speaker_00'\n";
  }
  fs::permissions(bin, fs::perms::owner_all);

  tolvex::diarize::SherpaCLI d;
  d.Bin = bin.string();
  d.SegModel = (dir / "seg.onnx").string();
  d.EmbModel = (dir / "emb.onnx").string();
  d.DoctorVoiceprint = (dir / "voiceprints" / "doctor.wav").string();

  double before = PeakMB();
  auto t0 = std::chrono::steady_clock::now();
  auto segs = d.Diarize(Context::Background(), (dir / "session" / "audio.wav").string());
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double after = PeakMB();
  if (!segs) {
    fprintf(stderr, "diarize: %s\n", segs.error().message().c_str());
    return 1;
  }
  std::string sum = tolvex::base::ReadFile((bin.parent_path() / "cksum").string()).value_or("?");
  while (!sum.empty() && sum.back() == '\n') sum.pop_back();

  fmt::print("visit of {} min: {} bytes of samples, voiceprints of 3 s and 2 s\n", minutes,
             visitBytes);
  fmt::print("peak resident memory: {:.1f} MB before the call, {:.1f} MB after (+{:.1f} MB)\n",
             before, after, after - before);
  fmt::print("diarize call: {:.2f} s; spliced file: cksum {}\n", seconds, sum);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
