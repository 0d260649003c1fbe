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

#include "audio/session_files.h"
#include "audio/wav.h"
#include "base/process.h"
#include "base/utf8.h"

namespace tolvex::diarize {

namespace {

constexpr size_t kMaxLine = 4194304;      // 4 MiB
constexpr size_t kMaxOutput = 64u << 20;  // per stream
// Every WAV file here is taken to hold 16-bit mono samples at this rate.
constexpr int kRate = 16000;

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

// Creates "tolvex-diar-*.wav" in the temporary directory (owner read/write only) and writes the
// spliced WAV file into it: the header, the clips' samples, then the visit's samples, copied
// from the visit's WAV file in bounded chunks so that memory does not grow with the visit's
// length. temp holds the path as soon as the file exists.
base::Status writeSpliced(const std::vector<enrollmentClip>& clips, uint64_t clipBytes,
                          const std::string& wavPath, const audio::WAVData& visit, TempFile& temp) {
  const char* tmp = getenv("TMPDIR");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  std::string templ = (std::filesystem::path(dir) / "tolvex-diar-XXXXXX.wav").string();
  int fd = mkstemps(templ.data(), 4);
  if (fd < 0) return std::unexpected(base::ErrnoError("create", templ, errno));
  temp.path = templ;
  fchmod(fd, 0600);
  audio::WAVWriter out(fd, templ);
  auto written = [&]() -> base::Status {
    TOLVEX_TRY(out.Header(uint32_t(clipBytes + visit.Length), kRate, 16, 1));
    for (const auto& c : clips) TOLVEX_TRY(out.Append(c.PCM));
    return out.AppendFile(wavPath, visit.Offset, visit.Length);
  }();
  if (::close(fd) != 0 && written) {
    return std::unexpected(base::ErrnoError("close", templ, errno));
  }
  return written;
}

}  // namespace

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
    if (path.empty()) return;
    auto pcm = audio::ReadWAVData(path);
    if (!pcm) return;
    // Whole samples only: an odd byte would shift every later sample, the visit's included.
    pcm->resize(pcm->size() & ~size_t(1));
    if (pcm->size() < 2) return;
    clips.push_back({.Role = role, .Label = label, .PCM = std::move(*pcm)});
  };
  add(DoctorVoiceprint, doctorSpeakerID, "doctor");
  std::string patient = PatientVoiceprint;
  if (patient.empty()) {
    // The WAV copy lies in the session directory, beside the recording.
    patient = audio::SessionFiles::ForRecording(wavPath).PatientVoiceprint();
  }
  add(patient, patientSpeakerID, "patient");
  return clips;
}

base::Result<std::vector<Segment>> SherpaCLI::Diarize(const base::Context& ctx,
                                                      const std::string& wavPath) const {
  std::vector<enrollmentClip> clips = enrollments(wavPath);
  if (clips.empty()) return runDiarize(ctx, wavPath);
  auto visit = audio::FindWAVData(wavPath);
  if (!visit) return runDiarize(ctx, wavPath);

  double at = 0;
  uint64_t clipBytes = 0;
  for (auto& c : clips) {
    c.Start = at;
    c.End = at + double(c.PCM.size()) * 0.5 / kRate;
    at = c.End;
    clipBytes += c.PCM.size();
  }
  const double enroll = at;
  // The WAV header counts bytes in 32 bits; a longer splice could not be described.
  if (clipBytes + visit->Length > audio::kMaxWAVData) return runDiarize(ctx, wavPath);

  TempFile temp;
  if (!writeSpliced(clips, clipBytes, wavPath, *visit, temp)) return runDiarize(ctx, wavPath);

  auto segs = runDiarize(ctx, temp.path);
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

  return parseDiarizationOutput(r.out);
}

base::Result<std::vector<Segment>> parseDiarizationOutput(std::string_view out) {
  static const RE2 kLine(
      R"(^\s*([0-9]+(?:\.[0-9]+)?)\s+--\s+([0-9]+(?:\.[0-9]+)?)\s+speaker_([0-9]+)\s*$)",
      RE2::Latin1);
  std::vector<Segment> segs;
  std::string_view rest = out;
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
