#include "transcribe/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "audio/wav.h"
#include "base/file.h"
#include "base/json.h"
#include "base/utf8.h"
#include "peers/speech_peers.h"
#include "transcribe/transcriber.h"

namespace tolvex::transcribe {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CodedSpeech;
using testing::PeerPath;
using testing::ScopedEnv;

// Writes in binary mode and replaces any earlier file. The stream is a temporary, so it is flushed
// and closed before the call returns, which matters when the file is a script or fixture that is
// used straight away.
void WriteFile(const fs::path& p, std::string_view data) {
  std::ofstream(p, std::ios::binary) << data;
}

class FinalTranscribeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so parallel test processes and the tests of
    // one run each get their own directory.
    dir_ = fs::temp_directory_path() /
           ("tolvex-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    model_ = (dir_ / "ggml-model.bin").string();
    WriteFile(model_, "model");
    wav_ = (dir_ / "audio.wav").string();
    // The speech holds the caption "(coughing)", which the tests expect to be removed from Text
    // and from the words.
    WriteFile(wav_,
              audio::PCMBytesToWAV(CodedSpeech("Hello there (coughing) doctor."), 16000, 16, 1));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An empty wav means the fixture's audio.wav. The default context is never cancelled.
  base::Result<CLIResult> Run(bool words, const std::string& wav = "",
                              const base::Context& ctx = base::Context::Background()) {
    return FinalTranscribe(ctx, PeerPath("whisper_cli.py"), model_, wav.empty() ? wav_ : wav,
                           words);
  }

  // A whisper-cli that writes the given JSON as its result file (argument 9 is the base).
  std::string FakeCLI(std::string_view json) {
    fs::path fixture = dir_ / "fixture.json";
    WriteFile(fixture, json);
    fs::path prog = dir_ / "fake-cli";
    // The base is the ninth argument, after -m, model, -f, wav, -l, en, -oj and -of. So "$9.json"
    // is the path FinalTranscribe reads. The fixture path is single-quoted for the shell.
    WriteFile(prog, "#!/bin/sh\ncp '" + fixture.string() + "' \"$9.json\"\n");
    // owner_all includes execute permission, so the script can be started directly through its #!
    // line.
    fs::permissions(prog, fs::perms::owner_all);
    return prog.string();
  }

  fs::path dir_;
  std::string model_, wav_;
};

// The three runs each append one JSON line to the record file, and the lines are read back in
// order. Asking for words adds "-ml 1 -sow". The -of base is the WAV path with a trailing ".wav"
// dropped.
TEST_F(FinalTranscribeTest, CommandLineAndResultFile) {
  std::string record = (dir_ / "record.jsonl").string();
  ScopedEnv rec("WHISPER_CLI_STUB_RECORD", record);
  std::string odd = (dir_ / "visit.WAV").string();
  fs::copy_file(wav_, odd);

  ASSERT_TRUE(Run(true));
  ASSERT_TRUE(Run(false));
  // odd is a copy of the audio whose ending is upper-case.
  ASSERT_TRUE(Run(false, odd));

  std::vector<std::vector<std::string>> want = {
      {"-m", model_, "-f", wav_, "-l", "en", "-oj", "-of", (dir_ / "audio").string(), "--no-prints",
       "-ml", "1", "-sow"},
      {"-m", model_, "-f", wav_, "-l", "en", "-oj", "-of", (dir_ / "audio").string(),
       "--no-prints"},
      // only a lower-case ".wav" ending is removed: the base is the whole path
      {"-m", model_, "-f", odd, "-l", "en", "-oj", "-of", odd, "--no-prints"},
  };
  std::ifstream in(record);
  std::string line;
  for (const auto& w : want) {
    ASSERT_TRUE(std::getline(in, line));
    auto j = base::Parse(line);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["argv"].get<std::vector<std::string>>(), w);
  }
  // The result file is not deleted after a successful read.
  EXPECT_TRUE(fs::exists(dir_ / "audio.json"));  // left in place beside the WAV file
  EXPECT_TRUE(fs::exists(odd + ".json"));
}

TEST_F(FinalTranscribeTest, WordsFromTheStandIn) {
  auto r = Run(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "Hello there doctor.");
  ASSERT_EQ(r->Words.size(), 3u);
  struct W {
    double start, end;
    const char* text;
  } want[] = {{0, 0.2, " Hello"}, {0.4, 0.6, " there"}, {1.4, 1.68, " doctor."}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_DOUBLE_EQ(r->Words[i].Start, want[i].start) << i;
    EXPECT_DOUBLE_EQ(r->Words[i].End, want[i].end) << i;
    EXPECT_EQ(r->Words[i].Text, want[i].text) << i;
  }
  auto file = base::ReadFile((dir_ / "audio.json").string());
  ASSERT_TRUE(file);
  // Segments must equal the result file byte for byte, not a re-serialised document.
  EXPECT_EQ(r->Segments, *file);

  auto plain = Run(false);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Text, "Hello there doctor.");
  // Without words, Words stays empty even though the text is the same.
  EXPECT_TRUE(plain->Words.empty());

  // The same call made through the Transcriber interface shows that CLITranscriber passes on its
  // two paths and the words flag.
  CLITranscriber t(PeerPath("whisper_cli.py"), model_);
  const Transcriber& iface = t;
  auto via = iface.FinalTranscribe(base::Context::Background(), wav_, true);
  ASSERT_TRUE(via);
  EXPECT_EQ(via->Words.size(), 3u);
}

// Each case goes through a full run with FakeCLI. Offsets are whole milliseconds divided by 1000,
// so 1230 becomes 1.23. An entry with empty text gives no word. Missing or null keys read as zero
// or empty. Error messages are compared by prefix, because the parser's own wording may follow.
TEST_F(FinalTranscribeTest, ResultFileParsing) {
  struct Case {
    const char* name;
    std::string json;
    bool words;
    std::string text;
    std::vector<Word> want_words;
    std::string error;  // empty: success
  } cases[] = {
      {"empty entry skipped, offsets in ms",
       R"j({"transcription":[{"offsets":{"from":0,"to":500},"text":" Hello"},
           {"offsets":{"from":500,"to":600},"text":""},
           {"offsets":{"from":1230,"to":1870},"text":" world."}]})j",
       true,
       "Hello world.",
       {{0, 0.5, " Hello"}, {1.23, 1.87, " world."}},
       ""},
      {"captions removed inside entries",
       R"j({"transcription":[{"offsets":{"from":0,"to":900},"text":" (water running)"},
           {"offsets":{"from":900,"to":2000},"text":" Okay (coughing) yes"}]})j",
       true,
       "Okay yes",
       {{0.9, 2.0, " Okay yes"}},
       ""},
      {"only captions",
       R"j({"transcription":[{"text":" [MUSIC]"},{"text":" (coughing)"}]})j",
       true,
       "",
       {},
       ""},
      {"joined text is a caption", R"j({"transcription":[{"text":" Music."}]})j", true, "", {}, ""},
      {"no words unless asked",
       R"j({"transcription":[{"offsets":{"from":0,"to":5},"text":" a"}]})j",
       false,
       "a",
       {},
       ""},
      {"missing keys read as zero",
       R"j({"transcription":[{"text":" hi"},{},null]})j",
       true,
       "hi",
       {{0, 0, " hi"}},
       ""},
      {"empty list is silence", R"j({"transcription":[]})j", true, "", {}, ""},
      {"a key given again: the later value, unless that is null",
       R"j({"transcription":[{"text":" one"}],
           "transcription":[{"offsets":{"from":5,"to":9},"text":" two","text":null}],
           "transcription":null})j",
       true,
       "two",
       {{0.005, 0.009, " two"}},
       ""},
      {"the value null holds no list",
       "null",
       true,
       "",
       {},
       "decode whisper-cli json: want a \"transcription\" list"},
      {"offset not an integer",
       R"j({"transcription":[{"offsets":{"from":"12","to":1}}]})j",
       true,
       "",
       {},
       "decode whisper-cli json: transcription[0].offsets.from: want an integer, got \"12\""},
      {"offset a fraction",
       R"j({"transcription":[{"offsets":{"from":1,"to":1e3}}]})j",
       true,
       "",
       {},
       "decode whisper-cli json: transcription[0].offsets.to: want an integer, got 1000.0"},
      {"text not a string",
       R"j({"transcription":[{"text":5}]})j",
       true,
       "",
       {},
       "decode whisper-cli json: transcription[0].text: want a string"},
      {"no transcription list",
       R"j({"result":{"language":"en"}})j",
       true,
       "",
       {},
       "decode whisper-cli json: want a \"transcription\" list"},
      {"not an object", "[]", true, "", {}, "decode whisper-cli json: want a JSON object"},
      {"truncated",
       R"j({"transcription":[{"text":" he)j",
       true,
       "",
       {},
       "decode whisper-cli json: "},
      {"empty file", "", true, "", {}, "decode whisper-cli json: "},
  };
  for (const auto& c : cases) {
    // A new script and fixture are written for every case, replacing the previous ones.
    auto r = FinalTranscribe(base::Context::Background(), FakeCLI(c.json), model_, wav_, c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with(c.error))
          << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->Text, c.text) << c.name;
    // Segments equals the fixture as written because every fixture here is already valid UTF-8, so
    // the repair leaves it unchanged.
    EXPECT_EQ(r->Segments, c.json) << c.name;
    ASSERT_EQ(r->Words.size(), c.want_words.size()) << c.name;
    for (size_t i = 0; i < c.want_words.size(); i++) {
      EXPECT_DOUBLE_EQ(r->Words[i].Start, c.want_words[i].Start) << c.name;
      EXPECT_DOUBLE_EQ(r->Words[i].End, c.want_words[i].End) << c.name;
      EXPECT_EQ(r->Words[i].Text, c.want_words[i].Text) << c.name;
    }
  }
}

// Every case must fail. The whole message is compared unless prefix is set, in which case the JSON
// parser's wording follows the prefix.
TEST_F(FinalTranscribeTest, Failures) {
  std::string json_path = (dir_ / "audio.json").string();
  // The repeated phrase gives at least 1000 bytes, from which the expected 300-byte cuts are
  // taken.
  std::string spew;
  while (spew.size() < 1000) spew += "whisper-cli stand-in output ";
  // Output whose 300th byte is inside a two-byte character.
  std::string accented = (dir_ / "accented-cli").string();
  // printf pads 0 to 299 zeros and then prints the two bytes of one character, starting at byte
  // 300. The expected message therefore stops at the 299 zeros before the ellipsis.
  WriteFile(accented, "#!/bin/sh\nprintf '%0299d\\303\\251 more' 0\nexit 1\n");
  fs::permissions(accented, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::string mode;
    std::string program;  // empty: the stand-in
    std::string model;    // empty: the fixture's model
    std::string error;    // the whole message, or its start when prefix is set
    bool prefix;
  } cases[] = {
      {"exit status", "exit=3", "", "",
       "whisper-cli failed: exit status 3: error: whisper-cli stand-in told to fail with status "
       "3\n",
       false},
      {"long output cut to 300 bytes", "spew=1000", "", "",
       "whisper-cli failed: exit status 1: " + spew.substr(0, 300) + "\u2026", false},
      {"the cut never splits a character", "", accented, "",
       "whisper-cli failed: exit status 1: " + std::string(299, '0') + "\u2026", false},
      {"missing program", "", "/nonexistent/whisper-cli", "",
       "whisper-cli failed: start /nonexistent/whisper-cli: No such file or directory: ", false},
      {"model missing", "", "", "/nonexistent/model.bin",
       "whisper-cli failed: exit status 1: error: failed to load model '/nonexistent/model.bin'\n",
       false},
      {"no result file", "nojson", "", "",
       "read whisper-cli json: open " + json_path + ": No such file or directory", false},
      {"truncated result file", "truncated", "", "", "decode whisper-cli json: ", true},
      {"offset not an integer", "badoffsets", "", "",
       "decode whisper-cli json: transcription[0].offsets.from: want an integer, got 12.5", false},
      {"no transcription", "notranscription", "", "",
       "decode whisper-cli json: want a \"transcription\" list", false},
      // The output is cut to its limit first and only then repaired, so output within the limit
      // is quoted whole however much its repair adds.
      {"output within the limit quoted whole, repaired", "spew=299 nonutf8", "", "",
       "whisper-cli failed: exit status 1: \uFFFD\uFFFD" + spew.substr(2, 297), false},
      {"longer output cut, then repaired", "spew=1000 nonutf8", "", "",
       "whisper-cli failed: exit status 1: \uFFFD\uFFFD" + spew.substr(2, 298) + "\u2026", false},
  };
  // Every case writes the same json_path beside wav_. The "no result file" case then shows that
  // the stale file was deleted, not read.
  for (const auto& c : cases) {
    // A stale result of an earlier attempt is removed before the run, never read.
    WriteFile(json_path, R"({"transcription":[{"text":" stale"}]})");
    // The mode applies to this case only. Cases that run their own program, or a missing one, do
    // not use it.
    ScopedEnv mode("WHISPER_CLI_STUB", c.mode);
    auto r = FinalTranscribe(base::Context::Background(),
                             c.program.empty() ? PeerPath("whisper_cli.py") : c.program,
                             c.model.empty() ? model_ : c.model, wav_, true);
    ASSERT_FALSE(r) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(r.error().message().starts_with(c.error))
          << c.name << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(FinalTranscribeTest, CancelKillsTheProgram) {
  ScopedEnv mode("WHISPER_CLI_STUB", "hang");
  base::Context ctx = base::Context::Background().WithCancel();
  // The lambda holds a copy of ctx. The test relies on copies of a Context sharing one
  // cancellation with the Context passed to Run.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto r = Run(true, "", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), base::Code::kCancelled);
  EXPECT_TRUE(r.error().message().starts_with("whisper-cli failed: context canceled: "))
      << r.error().message();
}

TEST_F(FinalTranscribeTest, InvalidUTF8IsRepaired) {
  ScopedEnv mode("WHISPER_CLI_STUB", "nonutf8");
  auto r = Run(true);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Text, "Hello\uFFFD\uFFFD there doctor.");
  EXPECT_EQ(r->Words[0].Text, " Hello\uFFFD\uFFFD");
  EXPECT_TRUE(base::ValidUTF8(r->Segments));
  EXPECT_TRUE(base::IsValidJson(r->Segments));
}

}  // namespace
}  // namespace tolvex::transcribe
