// The final transcription pass: whisper.cpp's whisper-cli run once over a visit's WAV file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::transcribe {

// One recognised word; times in seconds from the start of the WAV file.
struct Word {
  double Start = 0;
  double End = 0;
  std::string Text;  // with exactly one leading space, e.g. " Hello"
};

struct CLIResult {
  std::string Text;         // one line; empty when the visit held no speech
  std::string Segments;     // the JSON document whisper-cli wrote
  std::vector<Word> Words;  // only when words were asked for and the text is not blank
};

// Runs programPath on wavPath with modelPath and reads the JSON result it writes beside the
// WAV file (audio::SessionFiles::TranscriptJSONFor). words asks for one timed entry per word.
// Cancelling ctx kills the program. Non-speech captions are removed from the text.
base::Result<CLIResult> FinalTranscribe(const base::Context& ctx, const std::string& programPath,
                                        const std::string& modelPath, const std::string& wavPath,
                                        bool words);

// The result from the JSON document that whisper-cli wrote (raw, as read from its file): the
// document repaired to valid UTF-8, its transcription entries, the text and, with words, the
// timed words. Errors: "decode whisper-cli json: ..." for a document of another shape.
base::Result<CLIResult> decodeCLIOutput(std::string raw, bool words);

}  // namespace tolvex::transcribe
