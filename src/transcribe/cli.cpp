#include "transcribe/cli.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio/session_files.h"
#include "base/file.h"
#include "base/json.h"
#include "base/process.h"
#include "base/utf8.h"
#include "transcribe/artifacts.h"

namespace tolvex::transcribe {

namespace {

constexpr size_t kQuotedOutput = 300;

// One entry of the result file's "transcription" list.
struct cliEntry {
  int64_t From = 0, To = 0;  // milliseconds
  std::string Text;
};

base::Error DecodeError(std::string what) {
  return base::Error(base::Code::kPeer, "decode whisper-cli json: " + what);
}

// An integer value into out; null leaves out as it is.
base::Status IntField(const base::OrderedJson& v, const std::string& where, int64_t* out) {
  if (v.is_null()) return {};
  bool too_large = v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX);
  if (!v.is_number_integer() || too_large) {
    return std::unexpected(
        DecodeError(fmt::format("{}: want an integer, got {}", where, base::Dump(v))));
  }
  *out = v.get<int64_t>();
  return {};
}

base::Result<cliEntry> DecodeEntry(const base::OrderedJson& e, const std::string& where) {
  cliEntry entry;
  if (e.is_null()) return entry;
  if (!e.is_object()) return std::unexpected(DecodeError(where + ": want an object"));
  for (auto it = e.begin(); it != e.end(); ++it) {
    const base::OrderedJson& v = it.value();
    if (it.key() == "offsets" && !v.is_null()) {
      if (!v.is_object()) return std::unexpected(DecodeError(where + ".offsets: want an object"));
      for (auto o = v.begin(); o != v.end(); ++o) {
        if (o.key() == "from") {
          TOLVEX_TRY(IntField(o.value(), where + ".offsets.from", &entry.From));
        } else if (o.key() == "to") {
          TOLVEX_TRY(IntField(o.value(), where + ".offsets.to", &entry.To));
        }
      }
    } else if (it.key() == "text" && !v.is_null()) {
      if (!v.is_string()) return std::unexpected(DecodeError(where + ".text: want a string"));
      entry.Text = v.get<std::string>();
    }
  }
  return entry;
}

// The "transcription" entries of whisper-cli's JSON result. Members are read in the order
// written: a key given again takes its later value, except that a later null leaves the
// earlier one.
base::Result<std::vector<cliEntry>> DecodeCLIJSON(std::string_view text) {
  auto doc = base::ParseEveryMember(text);
  if (!doc) return std::unexpected(DecodeError(doc.error().message()));
  // A result without its transcription list is not a result: never an empty success. The
  // value null holds no list either.
  auto no_list = [] { return std::unexpected(DecodeError("want a \"transcription\" list")); };
  if (doc->is_null()) return no_list();
  if (!doc->is_object()) return std::unexpected(DecodeError("want a JSON object"));
  std::optional<std::vector<cliEntry>> entries;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const base::OrderedJson& list = it.value();
    if (it.key() != "transcription" || list.is_null()) continue;
    if (!list.is_array()) return no_list();
    std::vector<cliEntry> read;
    read.reserve(list.size());
    for (size_t i = 0; i < list.size(); i++) {
      auto entry = DecodeEntry(list[i], fmt::format("transcription[{}]", i));
      if (!entry) return std::unexpected(entry.error());
      read.push_back(std::move(*entry));
    }
    entries = std::move(read);
  }
  if (!entries) return no_list();
  return std::move(*entries);
}

}  // namespace

base::Result<CLIResult> FinalTranscribe(const base::Context& ctx, const std::string& programPath,
                                        const std::string& modelPath, const std::string& wavPath,
                                        bool words) {
  // whisper-cli writes its result to the name given with "-of" plus ".json".
  constexpr std::string_view kSuffix = ".json";
  std::string json_path = audio::SessionFiles::TranscriptJSONFor(wavPath);
  std::string out_base = json_path.substr(0, json_path.size() - kSuffix.size());
  std::error_code ignored;
  std::filesystem::remove(json_path, ignored);  // never read a stale result

  base::Command cmd{
      .path = programPath,
      .args = {"-m", modelPath, "-f", wavPath, "-l", "en", "-oj", "-of", out_base, "--no-prints"},
      .combine_output = true,
      .max_output = 1u << 20,
  };
  if (words) cmd.args.insert(cmd.args.end(), {"-ml", "1", "-sow"});
  base::ProcessResult run = base::RunProcess(ctx, cmd);
  if (!run.status) {
    return base::Failf(run.status.error().code(), "whisper-cli failed: {}: {}",
                       run.status.error().message(),
                       base::CutRepaired(run.out, kQuotedOutput, "\u2026"));
  }

  auto raw = base::ReadFile(json_path);
  if (!raw) return base::Wrap("read whisper-cli json", raw.error());
  return decodeCLIOutput(std::move(*raw), words);
}

base::Result<CLIResult> decodeCLIOutput(std::string raw, bool words) {
  // Invalid UTF-8 from the recogniser is repaired once, for parsing and for the stored copy.
  std::string doc = base::ValidUTF8(raw) ? std::move(raw) : base::ToValidUTF8(raw);
  auto entries = DecodeCLIJSON(doc);
  if (!entries) return std::unexpected(entries.error());

  CLIResult res;
  res.Segments = std::move(doc);
  std::string text;
  for (const auto& e : *entries) {
    std::string clean(base::TrimSpace(StripBracketedArtifacts(e.Text)));
    if (clean.empty()) continue;
    if (!text.empty()) text += ' ';
    text += clean;
    if (words) {
      res.Words.push_back(
          {.Start = double(e.From) / 1000, .End = double(e.To) / 1000, .Text = " " + clean});
    }
  }
  res.Text = base::TrimSpace(text);
  if (IsArtifactText(res.Text)) {
    res.Text.clear();
    res.Words.clear();
  }
  return res;
}

}  // namespace tolvex::transcribe
