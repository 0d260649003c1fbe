/*
 * Implements Transcriber by passing the stored program and model paths to the free
 * FinalTranscribe, unchanged.
 */
#include "transcribe/transcriber.h"

namespace tolvex::transcribe {

base::Result<CLIResult> CLITranscriber::FinalTranscribe(const base::Context& ctx,
                                                        const std::string& wavPath,
                                                        bool words) const {
  return transcribe::FinalTranscribe(ctx, CLIPath, ModelPath, wavPath, words);
}

}  // namespace tolvex::transcribe
