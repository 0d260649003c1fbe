#include "transcribe/cli.h"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>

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

// An integer member of obj, or 0 when it is missing or null.
base::Result<int64_t> IntField(const base::Json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  bool too_large = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX);
  if (it->is_number_integer() && !too_large) return it->get<int64_t>();
  return std::unexpected(
      DecodeError(fmt::format("{}.{}: want an integer, got {}", where, key, base::Dump(*it))));
}

// The "transcription" entries of whisper-cli's JSON result.
base::Result<std::vector<cliEntry>> DecodeCLIJSON(std::string_view text) {
  auto doc = base::Parse(text);
  if (!doc) return std::unexpected(DecodeError(doc.error().message()));
  if (!doc->is_object()) return std::unexpected(DecodeError("want a JSON object"));
  auto list = doc->find("transcription");
  // A result without its transcription list is not a result: never an empty success.
  if (list == doc->end() || !list->is_array()) {
    return std::unexpected(DecodeError("want a \"transcription\" list"));
  }
  std::vector<cliEntry> entries;
  entries.reserve(list->size());
  for (size_t i = 0; i < list->size(); i++) {
    const base::Json& e = (*list)[i];
    std::string where = fmt::format("transcription[{}]", i);
    if (e.is_null()) {
      entries.emplace_back();
      continue;
    }
    if (!e.is_object()) return std::unexpected(DecodeError(where + ": want an object"));
    cliEntry entry;
    if (auto off = e.find("offsets"); off != e.end() && !off->is_null()) {
      if (!off->is_object())
        return std::unexpected(DecodeError(where + ".offsets: want an object"));
      auto from = IntField(*off, "from", where + ".offsets");
      if (!from) return std::unexpected(from.error());
      auto to = IntField(*off, "to", where + ".offsets");
      if (!to) return std::unexpected(to.error());
      entry.From = *from;
      entry.To = *to;
    }
    if (auto t = e.find("text"); t != e.end() && !t->is_null()) {
      if (!t->is_string()) return std::unexpected(DecodeError(where + ".text: want a string"));
      entry.Text = t->get<std::string>();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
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
