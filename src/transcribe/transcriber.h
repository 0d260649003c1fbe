// How the job runner obtains a final transcript.
#pragma once

#include <string>

#include "transcribe/cli.h"

namespace tolvex::transcribe {

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // words asks for per-word timings (the job runner asks exactly when diarization is on).
  virtual base::Result<CLIResult> FinalTranscribe(const base::Context& ctx,
                                                  const std::string& wavPath, bool words) const = 0;
};

// The transcriber over whisper-cli.
class CLITranscriber final : public Transcriber {
 public:
  CLITranscriber() = default;
  CLITranscriber(std::string cli_path, std::string model_path)
      : CLIPath(std::move(cli_path)), ModelPath(std::move(model_path)) {}

  std::string CLIPath;    // the whisper-cli program
  std::string ModelPath;  // the model file handed to it

  base::Result<CLIResult> FinalTranscribe(const base::Context& ctx, const std::string& wavPath,
                                          bool words) const override;
};

}  // namespace tolvex::transcribe
