/*
 * Tests the settings loader through the in-memory form of Load, which takes an argument list and
 * an Env map, so no test touches the real command line or environment. The tests cover the
 * built-in defaults, the order flag over variable over default, paths derived from DataDir, flag
 * syntax, how the two boolean variables read their text, number forms, and the exits for a bad
 * command line or help. They also check that the flag listing shows defaults built from the
 * environment while hiding secret values, and how JoinPath cleans paths.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

namespace tolvex::config {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// On a failed load this records the failure together with the parser's output, then returns a
// default Config so that the case's remaining checks still run instead of crashing.
Config MustLoad(const std::vector<std::string>& args, const Env& env) {
  auto c = Load(args, env);
  EXPECT_TRUE(c) << (c ? "" : c.error().output);
  return c ? *c : Config{};
}

TEST(ConfigTest, DefaultsWithoutFlagsOrVariables) {
  // Both the argument list and the environment are empty, so every value below comes from the
  // built-in defaults or is derived from them.
  Config c = MustLoad({}, {});
  EXPECT_EQ(c.IngestAddr, "0.0.0.0:9444");
  EXPECT_EQ(c.DataDir, "/var/lib/tolvex");
  // DBPath is not set directly here: it is JoinPath of the default DataDir and "tolvex.db".
  EXPECT_EQ(c.DBPath, "/var/lib/tolvex/tolvex.db");
  EXPECT_EQ(c.WhisperCLI, "/opt/whisper.cpp/build/bin/whisper-cli");
  EXPECT_EQ(c.FinalModel, "/opt/whisper.cpp/models/ggml-large-v3-turbo-q5_0.bin");
  EXPECT_EQ(c.WhisperModel, "ggml-large-v3-turbo-q5_0");
  EXPECT_FALSE(c.Diarize);
  EXPECT_EQ(c.DiarBin, "/opt/sherpa-onnx/bin/sherpa-onnx-offline-speaker-diarization");
  EXPECT_EQ(c.DiarSegModel,
            "/opt/sherpa-onnx/models/sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
  EXPECT_EQ(c.DiarEmbModel, "/opt/sherpa-onnx/models/wespeaker_en_voxceleb_resnet34_LM.onnx");
  EXPECT_EQ(c.DiarNumThreads, 4);
  EXPECT_EQ(c.DiarNumClusters, 2);
  // An exact comparison works here because 0.5 is exactly representable as a double.
  EXPECT_EQ(c.DiarThreshold, 0.5);
  EXPECT_EQ(c.DiarTimeoutSec, 900);
  EXPECT_EQ(c.LiveWhisperURL, "http://127.0.0.1:8081");
  EXPECT_EQ(c.LiveModel, "ggml-base.en-q5_1");
  EXPECT_EQ(c.LiveWindowSec, 10);
  EXPECT_EQ(c.LiveTickMS, 3000);
  EXPECT_EQ(c.SSEAddr, "0.0.0.0:9445");
  EXPECT_EQ(c.DraftRuntime, "openai");
  EXPECT_EQ(c.DraftURL, "http://127.0.0.1:11436");
  EXPECT_EQ(c.DraftModel, "tolvex-medgemma");
  EXPECT_EQ(c.ChatModel, "tolvex-medgemma");
  EXPECT_EQ(c.LLMToken, "quorn-bypath");
  EXPECT_EQ(c.WifiIface, "wlP1p1s0");
  EXPECT_EQ(c.LeasesPath, "/var/lib/NetworkManager/dnsmasq-wlP1p1s0.leases");
  EXPECT_EQ(c.KioskDir, "");
  EXPECT_EQ(c.FsyncEveryBytes, 65536);
  EXPECT_EQ(c.FsyncEveryMS, 1000);
  EXPECT_EQ(c.GraceSeconds, 15);
  // Derived the same way as DBPath, from DataDir plus "keys/ehr-backend.key".
  EXPECT_EQ(c.EHRKeyPath, "/var/lib/tolvex/keys/ehr-backend.key");
  EXPECT_TRUE(c.EHRExportDryRun);
  EXPECT_FALSE(c.PrintEHRKey);
  EXPECT_EQ(c.EHRCanvasClientSecret, "");
  EXPECT_EQ(c.EHREpicTokenURL, "https://fhir.epic.com/interconnect-fhir-oauth/oauth2/token");
  EXPECT_EQ(c.EHREpicFHIRBase, "https://fhir.epic.com/interconnect-fhir-oauth/api/FHIR/R4");
  EXPECT_EQ(c.SessionsDir(), "/var/lib/tolvex/sessions");
}

TEST(ConfigTest, LoadRules) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"data flag moves both derived paths",
       {"-data", "/d"},
       {},
       [](const Config& c) {
         // All three paths follow the DataDir given by the flag, because they are derived only
         // after parsing ends.
         EXPECT_EQ(c.DBPath, "/d/tolvex.db");
         EXPECT_EQ(c.EHRKeyPath, "/d/keys/ehr-backend.key");
         EXPECT_EQ(c.SessionsDir(), "/d/sessions");
       }},
      {"explicit db variable is kept",
       {"-data", "/d"},
       {{"TOLVEX_DB", "/x/y.db"}},
       [](const Config& c) {
         // A DB path set by its variable wins over the derived one, while the key path is still
         // derived from the flag's DataDir.
         EXPECT_EQ(c.DBPath, "/x/y.db");
         EXPECT_EQ(c.EHRKeyPath, "/d/keys/ehr-backend.key");
       }},
      {"explicit key flag is kept",
       {"-ehr-key", "rel/k.pem"},
       {},
       [](const Config& c) { EXPECT_EQ(c.EHRKeyPath, "rel/k.pem"); }},
      {"flag over variable over default",
       {"--data=/f"},
       {{"TOLVEX_DATA", "/e"}, {"TOLVEX_SSE", ":1"}},
       [](const Config& c) {
         EXPECT_EQ(c.DataDir, "/f");
         // The flag value "/f" beats TOLVEX_DATA="/e", and DBPath is derived from that final
         // DataDir. The SSE address below still comes from its variable, since no flag sets it.
         EXPECT_EQ(c.DBPath, "/f/tolvex.db");
         EXPECT_EQ(c.SSEAddr, ":1");
       }},
      {"variable moves derived paths",
       {},
       {{"TOLVEX_DATA", "/e/"}},
       [](const Config& c) { EXPECT_EQ(c.DBPath, "/e/tolvex.db"); }},
      {"empty data makes relative paths",
       {"-data="},
       {},
       [](const Config& c) {
         // An explicitly empty DataDir drops out of JoinPath, so both derived paths come out
         // relative.
         EXPECT_EQ(c.DBPath, "tolvex.db");
         EXPECT_EQ(c.EHRKeyPath, "keys/ehr-backend.key");
       }},
      {"empty variable counts as unset",
       {},
       {{"TOLVEX_INGEST", ""}, {"TOLVEX_KIOSK_DIR", ""}},
       [](const Config& c) { EXPECT_EQ(c.IngestAddr, "0.0.0.0:9444"); }},
      {"diarize false text switches on",
       {},
       {{"TOLVEX_DIARIZE", "false"}},
       [](const Config& c) { EXPECT_TRUE(c.Diarize); }},
      {"diarize 0 stays off",
       {},
       {{"TOLVEX_DIARIZE", "0"}},
       [](const Config& c) { EXPECT_FALSE(c.Diarize); }},
      {"diarize empty stays off",
       {},
       {{"TOLVEX_DIARIZE", ""}},
       [](const Config& c) { EXPECT_FALSE(c.Diarize); }},
      {"dry run off only by 0",
       {},
       {{"TOLVEX_EHR_DRYRUN", "0"}},
       [](const Config& c) { EXPECT_FALSE(c.EHRExportDryRun); }},
      {"dry run no stays on",
       {},
       {{"TOLVEX_EHR_DRYRUN", "no"}},
       [](const Config& c) { EXPECT_TRUE(c.EHRExportDryRun); }},
      {"dry run flag beats variable",
       {"-ehr-dry-run=false"},
       {{"TOLVEX_EHR_DRYRUN", "1"}},
       [](const Config& c) { EXPECT_FALSE(c.EHRExportDryRun); }},
      {"draft model variable feeds chat",
       {},
       {{"TOLVEX_DRAFT_MODEL", "A"}},
       [](const Config& c) {
         // Only the TOLVEX_DRAFT_MODEL variable feeds the fallback for ChatModel; the case after
         // this one shows that the flag does not.
         EXPECT_EQ(c.DraftModel, "A");
         EXPECT_EQ(c.ChatModel, "A");
       }},
      {"draft model flag does not feed chat",
       {"-draft-model", "B"},
       {},
       [](const Config& c) {
         EXPECT_EQ(c.DraftModel, "B");
         EXPECT_EQ(c.ChatModel, "tolvex-medgemma");
       }},
      {"chat variable first",
       {},
       {{"TOLVEX_DRAFT_MODEL", "A"}, {"TOLVEX_CHAT_MODEL", "C"}},
       [](const Config& c) { EXPECT_EQ(c.ChatModel, "C"); }},
      {"token from variable",
       {},
       {{"TOLVEX_LLM_TOKEN", "t0k"}},
       [](const Config& c) { EXPECT_EQ(c.LLMToken, "t0k"); }},
      {"secret from variable",
       {},
       {{"TOLVEX_CANVAS_CLIENT_SECRET", "s3cr3t"}},
       [](const Config& c) { EXPECT_EQ(c.EHRCanvasClientSecret, "s3cr3t"); }},
      {"one or two dashes, = or next argument",
       {"-sse=a", "--ingest", "b", "--kiosk-dir=c", "-leases", "d"},
       {},
       [](const Config& c) {
         // Both dash counts and both value forms are mixed freely in one command line.
         EXPECT_EQ(c.SSEAddr, "a");
         EXPECT_EQ(c.IngestAddr, "b");
         EXPECT_EQ(c.KioskDir, "c");
         EXPECT_EQ(c.LeasesPath, "d");
       }},
      {"value after = may hold =",
       {"-data=/a=b"},
       {},
       [](const Config& c) { EXPECT_EQ(c.DataDir, "/a=b"); }},
      {"next argument is taken even with a dash",
       {"-data", "-x"},
       {},
       [](const Config& c) { EXPECT_EQ(c.DataDir, "-x"); }},
      {"boolean alone is true",
       {"-diarize", "--print-ehr-key"},
       {},
       [](const Config& c) {
         // A boolean flag given alone sets true and does not consume the next argument.
         EXPECT_TRUE(c.Diarize);
         EXPECT_TRUE(c.PrintEHRKey);
       }},
      {"boolean forms after =",
       {"-diarize=T", "-ehr-dry-run=FALSE", "-print-ehr-key=0"},
       {},
       [](const Config& c) {
         // Boolean text after "=" is read without regard to case, as the "T" and "FALSE" here
         // show.
         EXPECT_TRUE(c.Diarize);
         EXPECT_FALSE(c.EHRExportDryRun);
         EXPECT_FALSE(c.PrintEHRKey);
       }},
      {"boolean with a separate false stops parsing",
       {"-diarize", "false", "-sse", "x"},
       {},
       [](const Config& c) {
         // The separate "false" is not taken as the boolean's value. It is the first non-flag
         // argument, so parsing stops there and "-sse x" is never read.
         EXPECT_TRUE(c.Diarize);
         EXPECT_EQ(c.SSEAddr, "0.0.0.0:9445");
       }},
      {"first non-flag stops parsing",
       {"-sse", "a", "run", "-sse", "b", "-nope"},
       {},
       [](const Config& c) { EXPECT_EQ(c.SSEAddr, "a"); }},
      {"double dash stops parsing",
       {"--", "-sse", "b"},
       {},
       [](const Config& c) { EXPECT_EQ(c.SSEAddr, "0.0.0.0:9445"); }},
      {"single dash stops parsing",
       {"-", "-sse", "b"},
       {},
       [](const Config& c) { EXPECT_EQ(c.SSEAddr, "0.0.0.0:9445"); }},
      {"integers and floats",
       {"-diar-threads=0x10", "-diar-clusters", "-3", "-grace", "017", "-fsync-bytes",
        "9223372036854775807", "-diar-threshold", "1e-1", "-live-tick-ms=+250"},
       {},
       [](const Config& c) {
         // "0x10" is read as hex (16), "017" as octal (1*8+7 = 15), and "-3" as a negative value
         // even though it starts with a dash. INT64_MAX is accepted exactly at the limit, and a
         // leading "+" is allowed.
         EXPECT_EQ(c.DiarNumThreads, 16);
         EXPECT_EQ(c.DiarNumClusters, -3);
         EXPECT_EQ(c.GraceSeconds, 15);
         EXPECT_EQ(c.FsyncEveryBytes, INT64_MAX);
         // DOUBLE_EQ is used because 1e-1 and 0.1 are compared as doubles that 0.1 cannot
         // represent exactly.
         EXPECT_DOUBLE_EQ(c.DiarThreshold, 0.1);
         EXPECT_EQ(c.LiveTickMS, 250);
       }},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure with the case's name, since all cases run inside this one
    // test.
    SCOPED_TRACE(c.name);
    c.check(MustLoad(c.args, c.env));
  }
}

// Every case must end the process: status 2 for a parse error, 0 for a help request. The check
// compares only the first line of output and requires the flag listing in every case.
TEST(ConfigTest, BadCommandLinesAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"--nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-diar-threads", "x"}, 2, "invalid value \"x\" for flag -diar-threads: parse error"},
      {{"-diar-threads=1.5"}, 2, "invalid value \"1.5\" for flag -diar-threads: parse error"},
      {{"-grace=99999999999999999999"},
       2,
       "invalid value \"99999999999999999999\" for flag -grace: value out of range"},
      {{"-diar-threshold", "abc"},
       2,
       "invalid value \"abc\" for flag -diar-threshold: parse error"},
      {{"-diar-threshold", " 1"}, 2, "invalid value \" 1\" for flag -diar-threshold: parse error"},
      {{"-diarize=maybe"}, 2, "invalid boolean value \"maybe\" for -diarize: parse error"},
      {{"-sse"}, 2, "flag needs an argument: -sse"},
      {{"---sse=x"}, 2, "bad flag syntax: ---sse=x"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
      {{"-h"}, 0, "Usage of tolvex:"},
      {{"--help"}, 0, "Usage of tolvex:"},
      {{"-sse", "x", "-help"}, 0, "Usage of tolvex:"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.args, {});
    ASSERT_FALSE(r) << c.first_line;
    EXPECT_EQ(r.error().status, c.status) << c.first_line;
    // When there is no newline, find returns npos and substr keeps the whole output.
    EXPECT_EQ(r.error().output.substr(0, r.error().output.find('\n')), c.first_line);
    // The listing starts with -canvas-client-id right after the header line.
    EXPECT_THAT(r.error().output, HasSubstr("Usage of tolvex:\n  -canvas-client-id string\n"));
  }
}

TEST(ConfigTest, ListingShowsDefaultsFromEnvironmentButNeverSecrets) {
  Env env = {{"TOLVEX_CANVAS_CLIENT_SECRET", "topsecret-value"},
             {"TOLVEX_LLM_TOKEN", "llm-secret-value"},
             {"TOLVEX_INGEST", "10.0.0.1:9000"}};
  // The listing's defaults are built from this env, so the ingest default shows the variable's
  // value.
  std::string usage = Usage(env);
  EXPECT_THAT(usage, Not(HasSubstr("topsecret-value")));
  EXPECT_THAT(usage, Not(HasSubstr("llm-secret-value")));
  // A secret that is set appears only as a note that it is set, never as its value.
  EXPECT_THAT(usage, HasSubstr("  -canvas-client-secret string\n    \tCanvas Medical system app "
                               "client secret (set, value not shown)\n"));
  EXPECT_THAT(usage, HasSubstr("  -ingest string\n    \tTCP listen addr for the VINTREL audio "
                               "stream (default \"10.0.0.1:9000\")\n"));
  EXPECT_THAT(usage, HasSubstr("  -diar-threads int\n    \tONNX runtime CPU threads for "
                               "diarization (default 4)\n"));
  EXPECT_THAT(usage, HasSubstr("  -diar-threshold float\n    \tclustering threshold when "
                               "diar-clusters<=0 (default 0.5)\n"));
  EXPECT_THAT(usage, HasSubstr("  -diarize\n    \trun the sherpa-onnx speaker-diarization pass "
                               "into doctor/patient turns\n"));
  EXPECT_THAT(usage, HasSubstr("overrides it (default true)\n  -ehr-key string\n"));
  EXPECT_THAT(usage, HasSubstr("  -sse string\n    \thttp listen for the live-charting SSE "
                               "endpoint (default \"0.0.0.0:9445\")\n"));
  // The listing never shows the built-in default of the language-model token, even when no
  // variable is set.
  EXPECT_THAT(Usage({}), Not(HasSubstr("quorn-bypath")));
  // A bad command line prints the same listing.
  auto bad = Load({"-nope"}, env);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().output, Not(HasSubstr("topsecret-value")));
  int flags = 0;
  // Each flag's line begins with a newline, two spaces and a dash. The first flag follows the
  // header's newline, so it is counted as well.
  for (size_t p = usage.find("\n  -"); p != std::string::npos; p = usage.find("\n  -", p + 1)) {
    flags++;
  }
  // 45 matches the number of fields in Config, one flag per field.
  EXPECT_EQ(flags, 45);
}

TEST(ConfigTest, JoinPathCleans) {
  struct Case {
    std::initializer_list<std::string_view> elems;
    std::string want;
  } cases[] = {
      {{"/var/lib/tolvex", "sessions"}, "/var/lib/tolvex/sessions"},
      {{"/var/lib/tolvex/", "tolvex.db"}, "/var/lib/tolvex/tolvex.db"},
      {{"", "tolvex.db"}, "tolvex.db"},
      {{"./data//x", "keys", "k"}, "data/x/keys/k"},
      {{"/a/../..", "b"}, "/b"},
      {{"../a", "b"}, "../a/b"},
      {{"", ""}, ""},
  };
  // Empty elements are skipped, "./" and doubled slashes are cleaned away, and a ".." that reaches
  // the root is dropped. For example, "/a/../.." then "b" gives "/b".
  for (const auto& c : cases) EXPECT_EQ(JoinPath(c.elems), c.want);
}

}  // namespace
}  // namespace tolvex::config
