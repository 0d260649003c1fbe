#include "diarize/sherpa.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <map>

#include "base/file.h"
#include "base/process.h"
#include "base/utf8.h"

namespace tolvex::diarize {

namespace {

constexpr size_t kMaxLine = 4194304;      // 4 MiB
constexpr size_t kMaxOutput = 64u << 20;  // per stream

uint32_t LE32(std::string_view b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
         uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out += char((v >> (8 * i)) & 0xFF);
}

// The canonical 44-byte header of a PCM WAV file with data_len bytes of samples.
std::string WavHeader(size_t data_len, int rate, int bits, int channels) {
  std::string out;
  out += "RIFF";
  PutLE(out, uint32_t(36 + data_len), 4);
  out += "WAVEfmt ";
  PutLE(out, 16, 4);
  PutLE(out, 1, 2);  // PCM
  PutLE(out, uint32_t(channels), 2);
  PutLE(out, uint32_t(rate), 4);
  PutLE(out, uint32_t(rate * bits * channels / 8), 4);
  PutLE(out, uint32_t(channels * bits / 8), 2);
  PutLE(out, uint32_t(bits), 2);
  out += "data";
  PutLE(out, uint32_t(data_len), 4);
  return out;
}

// The program's library directory: "lib" beside the directory that holds the program.
std::string LibraryDir(const std::string& bin) {
  std::filesystem::path dir = std::filesystem::path(bin).parent_path();
  return (dir / ".." / "lib").lexically_normal().string();
}

// The cluster that overlaps the clip most, or -1 when none overlaps it at all. Among equal
// totals the cluster seen first wins.
int64_t dominantCluster(const enrollmentClip& clip, const std::vector<Segment>& segs) {
  std::vector<std::pair<int64_t, double>> totals;
  for (const auto& s : segs) {
    double ov = std::min(s.End, clip.End) - std::max(s.Start, clip.Start);
    if (ov <= 0) continue;
    auto it = std::find_if(totals.begin(), totals.end(),
                           [&](const auto& t) { return t.first == s.Speaker; });
    if (it == totals.end())
      totals.emplace_back(s.Speaker, ov);
    else
      it->second += ov;
  }
  int64_t best = -1;
  double best_total = 0;
  for (const auto& [cluster, total] : totals) {
    if (total > best_total) best = cluster, best_total = total;
  }
  return best;
}

// The value of the identity line's `enrollments` key.
std::string enrollmentLog(const std::vector<enrollmentClip>& clips) {
  std::string out = "[";
  for (size_t i = 0; i < clips.size(); i++) {
    const auto& c = clips[i];
    out += fmt::format("{}map[cluster:{} duration_s:{} role:{}]", i ? " " : "", c.Cluster,
                       c.End - c.Start, c.Label);
  }
  return out + "]";
}

// A temporary file that is removed when this goes out of scope.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Creates "tolvex-diar-*.wav" in the temporary directory (owner read/write only) and writes
// data into it in one go. Returns the path, or empty when anything failed (nothing is left).
std::string WriteTemp(const std::string& data, TempFile& guard) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string templ = (std::filesystem::path(dir) / "tolvex-diar-XXXXXX.wav").string();
  int fd = mkstemps(templ.data(), 4);
  if (fd < 0) return "";
  guard.path = templ;
  fchmod(fd, 0600);
  size_t off = 0;
  bool ok = true;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    off += size_t(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok ? templ : "";
}

}  // namespace

base::Result<std::string> readWAVPCM(const std::string& path) {
  if (path.empty()) return base::Fail(base::Code::kInvalidArgument, "no voiceprint path");
  auto data = base::ReadFile(path);
  if (!data) return std::unexpected(data.error());
  std::string_view b = *data;
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return base::Failf(base::Code::kInvalidArgument, "not a WAV: {}", path);
  }
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    std::string_view id = b.substr(pos, 4);
    uint64_t size = LE32(b, pos + 4);
    if (id == "data") {
      size_t start = pos + 8;
      size_t end = std::min<uint64_t>(start + size, b.size());
      return std::string(b.substr(start, end - start));
    }
    pos += 8 + size + (size & 1);
  }
  return base::Failf(base::Code::kInvalidArgument, "no data chunk: {}", path);
}

std::string wavBytes(std::string_view pcm, int rate, int bits, int channels) {
  std::string out = WavHeader(pcm.size(), rate, bits, channels);
  out.append(pcm);
  return out;
}

std::string lastLine(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.rfind('\n');
    std::string_view piece = nl == std::string_view::npos ? text : text.substr(nl + 1);
    if (auto t = base::TrimSpace(piece); !t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    text = text.substr(0, nl);
  }
  return "";
}

std::vector<enrollmentClip> SherpaCLI::enrollments(const std::string& wavPath) const {
  std::vector<enrollmentClip> clips;
  auto add = [&](const std::string& path, int64_t role, const char* label) {
    auto pcm = readWAVPCM(path);
    if (!pcm) return;
    // Whole samples only: an odd byte would shift every later sample, the visit's included.
    pcm->resize(pcm->size() & ~size_t(1));
    if (pcm->size() < 2) return;
    clips.push_back({.Role = role, .Label = label, .PCM = std::move(*pcm)});
  };
  add(DoctorVoiceprint, doctorSpeakerID, "doctor");
  std::string patient = PatientVoiceprint;
  if (patient.empty()) {
    patient = (std::filesystem::path(wavPath).parent_path() / "patient_voiceprint.wav").string();
  }
  add(patient, patientSpeakerID, "patient");
  return clips;
}

base::Result<std::vector<Segment>> SherpaCLI::Diarize(const base::Context& ctx,
                                                      const std::string& wavPath) const {
  std::vector<enrollmentClip> clips = enrollments(wavPath);
  if (clips.empty()) return runDiarize(ctx, wavPath);
  auto visit = readWAVPCM(wavPath);
  if (!visit) return runDiarize(ctx, wavPath);

  double at = 0;
  size_t clip_bytes = 0;
  for (auto& c : clips) {
    c.Start = at;
    c.End = at + double(c.PCM.size()) * 0.5 / 16000;
    at = c.End;
    clip_bytes += c.PCM.size();
  }
  const double enroll = at;
  // The WAV header counts bytes in 32 bits; a longer splice could not be described.
  if (clip_bytes + visit->size() > UINT32_MAX - 36) return runDiarize(ctx, wavPath);

  // Header, clips and visit in one buffer, written with one write.
  std::string spliced = WavHeader(clip_bytes + visit->size(), 16000, 16, 1);
  spliced.reserve(spliced.size() + clip_bytes + visit->size());
  for (const auto& c : clips) spliced += c.PCM;
  spliced += *visit;
  visit->clear();
  visit->shrink_to_fit();
  TempFile temp;
  std::string path = WriteTemp(spliced, temp);
  spliced.clear();
  spliced.shrink_to_fit();
  if (path.empty()) return runDiarize(ctx, wavPath);

  auto segs = runDiarize(ctx, path);
  if (!segs) return std::unexpected(segs.error());

  std::map<int64_t, int64_t> role_of;
  for (auto& c : clips) {
    int64_t cluster = dominantCluster(c, *segs);
    if (cluster < 0) continue;
    c.Cluster = cluster;
    auto it = role_of.find(cluster);
    if (it == role_of.end() || it->second != doctorSpeakerID) role_of[cluster] = c.Role;
  }

  std::vector<Segment> out;
  for (const auto& s : *segs) {
    if (!(s.End > enroll)) continue;
    auto it = role_of.find(s.Speaker);
    out.push_back({.Start = std::max(0.0, s.Start - enroll),
                   .End = s.End - enroll,
                   .Speaker = it == role_of.end() ? s.Speaker : it->second});
  }
  if (Log) {
    Log->Info("diarization identity", {{"engine", "sherpa-onnx"},
                                       {"enrollments", enrollmentLog(clips)},
                                       {"enroll_sec", enroll},
                                       {"visit_segments", out.size()}});
  }
  return out;
}

base::Result<std::vector<Segment>> SherpaCLI::runDiarize(const base::Context& ctx,
                                                         const std::string& path) const {
  int threads = NumThreads > 0 ? NumThreads : 1;
  base::Command cmd{
      .path = Bin,
      .args = {"--segmentation.pyannote-model=" + SegModel,
               fmt::format("--segmentation.num-threads={}", threads),
               "--embedding.model=" + EmbModel, fmt::format("--embedding.num-threads={}", threads),
               NumClusters > 0 ? fmt::format("--clustering.num-clusters={}", NumClusters)
                               : fmt::format("--clustering.cluster-threshold={:.3f}", Threshold),
               path},
      .max_output = kMaxOutput,
  };
  // The program's shared libraries sit in "lib" beside its directory. An empty entry in the
  // search path would mean the working directory, so the old value is kept only when set.
  std::string lib = LibraryDir(Bin);
  const char* old = getenv("LD_LIBRARY_PATH");
  cmd.env.push_back("LD_LIBRARY_PATH=" + lib + (old && *old ? ":" + std::string(old) : ""));

  base::ProcessResult r = base::RunProcess(ctx, cmd);
  if (!r.status) {
    return base::Failf(r.status.error().code(), "sherpa diarization: {}: {}",
                       r.status.error().message(), base::ToValidUTF8(lastLine(r.err)));
  }
  if (r.out_truncated) {
    return base::Failf(base::Code::kPeer, "read sherpa output: output larger than {} bytes",
                       kMaxOutput);
  }

  static const RE2 kLine(
      R"(^\s*([0-9]+(?:\.[0-9]+)?)\s+--\s+([0-9]+(?:\.[0-9]+)?)\s+speaker_([0-9]+)\s*$)",
      RE2::Latin1);
  std::vector<Segment> segs;
  std::string_view rest = r.out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return base::Failf(base::Code::kPeer, "read sherpa output: line longer than {} bytes",
                         kMaxLine);
    }
    re2::StringPiece a, b, c;
    if (!RE2::FullMatch(re2::StringPiece(line.data(), line.size()), kLine, &a, &b, &c)) continue;
    Segment s;
    auto fa = std::from_chars(a.data(), a.data() + a.size(), s.Start);
    auto fb = std::from_chars(b.data(), b.data() + b.size(), s.End);
    auto fc = std::from_chars(c.data(), c.data() + c.size(), s.Speaker);
    if (fa.ec != std::errc() || fb.ec != std::errc() || fc.ec != std::errc()) continue;
    segs.push_back(s);
  }
  return segs;
}

}  // namespace tolvex::diarize
