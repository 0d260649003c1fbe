#include "diarize/sherpa.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "audio/wav.h"
#include "base/file.h"
#include "base/json.h"
#include "peers/speech_peers.h"

namespace tolvex::diarize {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CodedSpeech;
using testing::ScopedEnv;

void WriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A 16 kHz 16-bit mono WAV file of pcm.
std::string wavBytes(std::string_view pcm) { return audio::PCMBytesToWAV(pcm, 16000, 16, 1); }

std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += (i ? " " : "") + s;
  return out;
}

constexpr int kDoctorVoice = 2, kPatientVoice = 0;

class SherpaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tolvex-diar-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "tmp");
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", (dir_ / "tmp").string());
    record_ =
        std::make_unique<ScopedEnv>("SHERPA_DIAR_STUB_RECORD", (dir_ / "record.jsonl").string());
    copy_ = std::make_unique<ScopedEnv>("SHERPA_DIAR_STUB_COPY", (dir_ / "input.wav").string());

    // The program as installed: bin/ with lib/ beside it.
    fs::create_directories(dir_ / "sherpa" / "bin");
    fs::create_symlink(testing::PeerPath("sherpa_diarization.py"),
                       dir_ / "sherpa" / "bin" / "diar");
    WriteFile(dir_ / "models" / "seg.onnx", "seg");
    WriteFile(dir_ / "models" / "emb.onnx", "emb");

    // 3 s of the doctor, 2 s of the patient whose words run to the end of the clip.
    doctor_pcm_ = CodedSpeech("doctor sample", kDoctorVoice);
    doctor_pcm_.resize(96000, '\0');
    patient_pcm_ = CodedSpeech("abcdefghijklmnopqrst", kPatientVoice, 1200);
    ASSERT_EQ(patient_pcm_.size(), 64000u);
    // The visit: the patient speaks for 4 s from the start, then, after a pause, the doctor.
    visit_pcm_ = CodedSpeech(Repeat("abcdefghijklmnop", 5), kPatientVoice) +
                 CodedSpeech("Any fever", kDoctorVoice, 1000);
    wav_ = (dir_ / "session" / "audio.wav").string();
    WriteFile(wav_, wavBytes(visit_pcm_));

    d_.Bin = (dir_ / "sherpa" / "bin" / "diar").string();
    d_.SegModel = (dir_ / "models" / "seg.onnx").string();
    d_.EmbModel = (dir_ / "models" / "emb.onnx").string();
    d_.NumThreads = 4;
    d_.NumClusters = 0;
    d_.Threshold = 0.5;
    d_.DoctorVoiceprint = (dir_ / "voiceprints" / "doctor.wav").string();
    d_.Log = &log_;
  }
  void TearDown() override {
    tmpdir_.reset();
    record_.reset();
    copy_.reset();
    fs::remove_all(dir_);
  }

  void WriteDoctor(std::string_view pcm) { WriteFile(d_.DoctorVoiceprint, wavBytes(pcm)); }
  void WritePatient(std::string_view pcm) {
    WriteFile(dir_ / "session" / "patient_voiceprint.wav", wavBytes(pcm));
  }
  std::vector<base::Json> Records() {
    std::vector<base::Json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(*base::Parse(line));
    return out;
  }
  std::string LastInput() {
    auto recs = Records();
    return recs.empty() ? "" : recs.back()["argv"].back().get<std::string>();
  }
  bool TempDirEmpty() { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  std::unique_ptr<ScopedEnv> tmpdir_, record_, copy_;
  std::string doctor_pcm_, patient_pcm_, visit_pcm_, wav_;
  std::vector<std::string> lines_;
  base::Logger log_{[this](std::string_view l) { lines_.emplace_back(l); }};
  SherpaCLI d_;
};

struct WantSeg {
  double start, end;
  int64_t speaker;
};

void ExpectSegments(const std::vector<Segment>& got, const std::vector<WantSeg>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_NEAR(got[i].Start, want[i].start, 1e-9) << i;
    EXPECT_NEAR(got[i].End, want[i].end, 1e-9) << i;
    EXPECT_EQ(got[i].Speaker, want[i].speaker) << i;
  }
}

TEST_F(SherpaTest, WithoutVoiceprintsTheProgramsClustersStand) {
  auto segs = d_.Diarize(base::Context::Background(), wav_);
  ASSERT_TRUE(segs) << segs.error().message();
  ExpectSegments(*segs, {{0, 4.0, 0}, {5.0, 5.52, 1}});
  EXPECT_EQ(LastInput(), wav_);  // the visit itself, nothing spliced
  EXPECT_TRUE(lines_.empty());   // no identity line
}

TEST_F(SherpaTest, VoiceprintsSplicedInFrontAndRelabelled) {
  WriteDoctor(doctor_pcm_);
  WritePatient(patient_pcm_);
  auto segs = d_.Diarize(base::Context::Background(), wav_);
  ASSERT_TRUE(segs) << segs.error().message();
  // In the spliced file the patient's segment runs from 4.2 s (inside the clip) to 9.0 s: it
  // starts at 0 in visit time. The doctor's clip segment ends before the visit and is dropped.
  ExpectSegments(*segs, {{0, 4.0, patientSpeakerID}, {5.0, 5.52, doctorSpeakerID}});

  // The program read the clips, then the visit, in one WAV file in the temporary directory,
  // which is gone now.
  std::string input = LastInput();
  EXPECT_TRUE(fs::path(input).filename().string().starts_with("tolvex-diar-")) << input;
  EXPECT_TRUE(input.ends_with(".wav"));
  EXPECT_EQ(fs::path(input).parent_path(), dir_ / "tmp");
  EXPECT_FALSE(fs::exists(input));
  EXPECT_TRUE(TempDirEmpty());
  auto copy = base::ReadFile((dir_ / "input.wav").string());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == wavBytes(doctor_pcm_ + patient_pcm_ + visit_pcm_));

  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(
      lines_[0].find(" level=INFO msg=\"diarization identity\" engine=sherpa-onnx "
                     "enrollments=\"[map[cluster:0 duration_s:3 role:doctor] "
                     "map[cluster:1 duration_s:2 role:patient]]\" enroll_sec=5 visit_segments=2\n"),
      std::string::npos)
      << lines_[0];
}

TEST_F(SherpaTest, BothVoiceprintsInOneClusterMakeItTheDoctors) {
  WriteDoctor(doctor_pcm_);
  std::string same_voice = CodedSpeech("also the doctor", kDoctorVoice);
  same_voice.resize(64000, '\0');
  WritePatient(same_voice);
  auto segs = d_.Diarize(base::Context::Background(), wav_);
  ASSERT_TRUE(segs) << segs.error().message();
  // The patient's voice in the visit is a new cluster (1) that nobody claims.
  ExpectSegments(*segs, {{0, 4.0, 1}, {5.0, 5.52, doctorSpeakerID}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(lines_[0].find("map[cluster:0 duration_s:3 role:doctor] "
                           "map[cluster:0 duration_s:2 role:patient]"),
            std::string::npos)
      << lines_[0];
}

TEST_F(SherpaTest, SilentVoiceprintFindsNoCluster) {
  WriteDoctor(std::string(32000, '\0'));  // one second of silence
  auto segs = d_.Diarize(base::Context::Background(), wav_);
  ASSERT_TRUE(segs) << segs.error().message();
  ExpectSegments(*segs, {{0, 4.0, 0}, {5.0, 5.52, 1}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_NE(
      lines_[0].find("enrollments=\"[map[cluster:-1 duration_s:1 role:doctor]]\" enroll_sec=1"),
      std::string::npos)
      << lines_[0];
}

TEST_F(SherpaTest, OddLengthClipIsCutToWholeSamples) {
  // A voiceprint whose data chunk has an odd byte count: appending it whole would shift every
  // sample of the visit by one byte.
  std::string odd = doctor_pcm_.substr(0, 32000) + '\x01';
  WriteDoctor(odd);
  auto segs = d_.Diarize(base::Context::Background(), wav_);
  ASSERT_TRUE(segs) << segs.error().message();
  ExpectSegments(*segs, {{0, 4.0, 1}, {5.0, 5.52, doctorSpeakerID}});
  auto copy = base::ReadFile((dir_ / "input.wav").string());
  ASSERT_TRUE(copy);
  EXPECT_TRUE(*copy == wavBytes(odd.substr(0, 32000) + visit_pcm_));
}

TEST_F(SherpaTest, UsableVoiceprints) {
  std::string riff_no_data = "RIFF\x04\0\0\0WAVE";
  struct Case {
    const char* name;
    std::optional<std::string> doctor;                 // file contents; nullopt: no file
    std::optional<std::string> patient;                // at the default place beside the visit
    std::string explicit_patient;                      // PatientVoiceprint, when set
    std::vector<std::pair<std::string, size_t>> want;  // label and byte count
  } cases[] = {
      {"none", std::nullopt, std::nullopt, "", {}},
      {"both", wavBytes("abcd"), wavBytes("ef"), "", {{"doctor", 4}, {"patient", 2}}},
      {"one byte of samples", wavBytes("a"), std::nullopt, "", {}},
      {"three bytes cut to two", wavBytes("abc"), std::nullopt, "", {{"doctor", 2}}},
      {"not a WAV file", "just text, no header", wavBytes("ef"), "", {{"patient", 2}}},
      {"no data chunk", riff_no_data, std::nullopt, "", {}},
      {"explicit patient path wins", std::nullopt, wavBytes("ef"), "elsewhere.wav", {}},
  };
  for (const auto& c : cases) {
    fs::remove(d_.DoctorVoiceprint);
    fs::remove(dir_ / "session" / "patient_voiceprint.wav");
    if (c.doctor) WriteFile(d_.DoctorVoiceprint, *c.doctor);
    if (c.patient) WriteFile(dir_ / "session" / "patient_voiceprint.wav", *c.patient);
    SherpaCLI d = d_;
    d.PatientVoiceprint = c.explicit_patient.empty() ? "" : (dir_ / c.explicit_patient).string();
    std::vector<std::pair<std::string, size_t>> got;
    for (const auto& clip : d.enrollments(wav_)) {
      got.emplace_back(clip.Label, clip.PCM.size());
      EXPECT_EQ(clip.Cluster, -1);
      EXPECT_EQ(clip.Role, clip.Label == "doctor" ? doctorSpeakerID : patientSpeakerID);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(SherpaTest, CommandLineAndLibraryPath) {
  struct Case {
    const char* name;
    int threads, clusters;
    double threshold;
    std::optional<std::string> ld_path;  // the server's LD_LIBRARY_PATH; nullopt: unset
    std::vector<std::string> want_args;  // the first five
    std::string want_ld;
  } cases[] = {
      {"threshold, threads 0, no library path",
       0,
       0,
       0.5,
       std::nullopt,
       {"--segmentation.num-threads=1", "--embedding.num-threads=1",
        "--clustering.cluster-threshold=0.500"},
       (dir_ / "sherpa" / "lib").string()},
      {"fixed clusters, old path kept after a colon",
       4,
       2,
       0.5,
       "/opt/other/lib",
       {"--segmentation.num-threads=4", "--embedding.num-threads=4", "--clustering.num-clusters=2"},
       (dir_ / "sherpa" / "lib").string() + ":/opt/other/lib"},
      {"empty old path adds no empty entry",
       -3,
       -1,
       0.25,
       "",
       {"--segmentation.num-threads=1", "--embedding.num-threads=1",
        "--clustering.cluster-threshold=0.250"},
       (dir_ / "sherpa" / "lib").string()},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "record.jsonl");
    std::optional<ScopedEnv> ld;
    if (c.ld_path)
      ld.emplace("LD_LIBRARY_PATH", *c.ld_path);
    else
      unsetenv("LD_LIBRARY_PATH");
    SherpaCLI d = d_;
    d.NumThreads = c.threads;
    d.NumClusters = c.clusters;
    d.Threshold = c.threshold;
    ASSERT_TRUE(d.runDiarize(base::Context::Background(), wav_)) << c.name;
    auto recs = Records();
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(recs[0]["argv"].get<std::vector<std::string>>(),
              (std::vector<std::string>{"--segmentation.pyannote-model=" + d_.SegModel,
                                        c.want_args[0], "--embedding.model=" + d_.EmbModel,
                                        c.want_args[1], c.want_args[2], wav_}))
        << c.name;
    EXPECT_EQ(recs[0]["ld_library_path"], c.want_ld) << c.name;
  }
}

TEST_F(SherpaTest, Failures) {
  WriteDoctor(doctor_pcm_);  // so every run below goes through the temporary file
  struct Case {
    const char* name;
    std::string mode;
    std::string bin;        // empty: the stand-in
    std::string seg_model;  // empty: the fixture's
    std::string error;
    base::Code code;
  } cases[] = {
      {"exit status, blank lines after the error", "exit=1", "", "",
       "sherpa diarization: exit status 1: error: stand-in told to fail", base::Code::kPeer},
      {"model missing", "", "", "/nonexistent/seg.onnx",
       "sherpa diarization: exit status 1: error: model not found: /nonexistent/seg.onnx",
       base::Code::kPeer},
      {"error output not UTF-8", "nonutf8", "", "",
       "sherpa diarization: exit status 1: error: bad bytes \uFFFD\uFFFD here", base::Code::kPeer},
      {"program missing", "", "/nonexistent/diar", "",
       "sherpa diarization: start /nonexistent/diar: No such file or directory: ",
       base::Code::kNotFound},
      {"line over 4 MiB", "longline", "", "", "read sherpa output: line longer than 4194304 bytes",
       base::Code::kPeer},
  };
  for (const auto& c : cases) {
    ScopedEnv mode("SHERPA_DIAR_STUB", c.mode);
    SherpaCLI d = d_;
    if (!c.bin.empty()) d.Bin = c.bin;
    if (!c.seg_model.empty()) d.SegModel = c.seg_model;
    auto r = d.Diarize(base::Context::Background(), wav_);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
    EXPECT_TRUE(TempDirEmpty()) << c.name;
  }
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SherpaTest, DeadlineKillsTheProgram) {
  WriteDoctor(doctor_pcm_);
  ScopedEnv mode("SHERPA_DIAR_STUB", "hang");
  std::string ready = (dir_ / "ready").string();
  ScopedEnv readyEnv("SHERPA_DIAR_STUB_READY", ready);
  // The error quotes the last line the program wrote, so the deadline must pass after the
  // stand-in has written its banner. On a loaded machine it may not have been ready in time:
  // such a run is repeated with a longer deadline.
  auto timeout = std::chrono::milliseconds(300);
  for (int attempt = 1;; attempt++) {
    SCOPED_TRACE(attempt);
    fs::remove(ready);
    auto r = d_.Diarize(base::Context::Background().WithTimeout(timeout), wav_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), base::Code::kDeadlineExceeded);
    EXPECT_TRUE(r.error().message().starts_with("sherpa diarization: context deadline exceeded: "))
        << r.error().message();
    EXPECT_TRUE(TempDirEmpty());
    if (fs::exists(ready)) {
      EXPECT_EQ(r.error().message(),
                "sherpa diarization: context deadline exceeded: loading models");
      break;
    }
    ASSERT_LT(attempt, 7) << "the stand-in never wrote its banner";
    timeout *= 2;
  }
}

// The visit's samples reach the spliced file exactly as its WAV copy holds them, whatever chunks
// surround them; the copy goes in pieces much smaller than a visit.
TEST_F(SherpaTest, SplicedFileHoldsTheVisitsSamplesExactly) {
  WriteDoctor(doctor_pcm_);
  WritePatient(patient_pcm_);
  const std::string riff = "RIFF" + le32(0) + "WAVE";
  std::string longVisit;  // over a megabyte: many copy pieces
  for (int i = 0; i < 8; i++) longVisit += visit_pcm_;
  struct Case {
    const char* name;
    std::string file;     // the visit's WAV copy
    std::string samples;  // what the spliced file holds after the clips
  } cases[] = {
      {"canonical", wavBytes(visit_pcm_), visit_pcm_},
      {"long", wavBytes(longVisit), longVisit},
      {"chunks around the samples",
       riff + "LIST" + le32(3) + "xyz" + std::string(1, '\0') + "data" +
           le32(uint32_t(visit_pcm_.size())) + visit_pcm_ + "junk" + le32(4) + "abcd",
       visit_pcm_},
      {"declared size beyond the end",
       riff + "data" + le32(uint32_t(visit_pcm_.size()) + 1000) + visit_pcm_, visit_pcm_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(wav_, c.file);
    fs::remove(dir_ / "input.wav");
    auto segs = d_.Diarize(base::Context::Background(), wav_);
    ASSERT_TRUE(segs) << segs.error().message();
    auto copy = base::ReadFile((dir_ / "input.wav").string());
    ASSERT_TRUE(copy);
    EXPECT_TRUE(*copy == wavBytes(doctor_pcm_ + patient_pcm_ + c.samples));
    EXPECT_TRUE(TempDirEmpty());
  }
}

TEST_F(SherpaTest, OutputWithoutUsableSegments) {
  {
    ScopedEnv mode("SHERPA_DIAR_STUB", "nosegments");
    auto r = d_.Diarize(base::Context::Background(), wav_);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  {
    // Lines that only look like segments are skipped, the real ones kept.
    ScopedEnv mode("SHERPA_DIAR_STUB", "garbage");
    auto r = d_.Diarize(base::Context::Background(), wav_);
    ASSERT_TRUE(r) << r.error().message();
    ExpectSegments(*r, {{0, 4.0, 0}, {5.0, 5.52, 1}});
  }
}

TEST_F(SherpaTest, FallsBackToAPlainRun) {
  WriteDoctor(doctor_pcm_);
  {
    // No temporary file can be created: the visit goes to the program as it is.
    ScopedEnv tmp("TMPDIR", (dir_ / "missing-dir").string());
    auto r = d_.Diarize(base::Context::Background(), wav_);
    ASSERT_TRUE(r) << r.error().message();
    ExpectSegments(*r, {{0, 4.0, 0}, {5.0, 5.52, 1}});
    EXPECT_EQ(LastInput(), wav_);
  }
  {
    // The visit is not a WAV file: plain run, whose failure is the program's.
    std::string bad = (dir_ / "session" / "bad.wav").string();
    WriteFile(bad, "not a wav");
    auto r = d_.Diarize(base::Context::Background(), bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(LastInput(), bad);
    EXPECT_TRUE(
        r.error().message().starts_with("sherpa diarization: exit status 1: error: cannot read"))
        << r.error().message();
  }
  EXPECT_TRUE(lines_.empty());
}

TEST(LastLine, Table) {
  EXPECT_EQ(lastLine("banner\nerror: model not found\n\n  \n"), "error: model not found");
  EXPECT_EQ(lastLine("  only  "), "only");
  EXPECT_EQ(lastLine("\n\n \t\n"), "");
  EXPECT_EQ(lastLine(""), "");
  EXPECT_EQ(lastLine("a\r\nb\r\n"), "b");
}

TEST(Disabled, NoSegmentsNoError) {
  Disabled d;
  const Diarizer& iface = d;
  auto r = iface.Diarize(base::Context::Background(), "/nonexistent.wav");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(iface.Name(), "disabled");
  EXPECT_EQ(SherpaCLI().Name(), "sherpa-onnx");
}

}  // namespace
}  // namespace tolvex::diarize
