// Diarization through sherpa-onnx's offline speaker-diarization program, with voiceprint
// enrollment: known clips of the doctor and the patient are spliced in front of the visit, the
// clusters that cover them are found afterwards and relabelled with the two role ids.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "diarize/diarize.h"

namespace tolvex::diarize {

// One voiceprint spliced in front of the visit.
struct enrollmentClip {
  int64_t Role = 0;
  std::string Label;  // "doctor" or "patient"
  std::string PCM;    // 16-bit mono samples at 16000 Hz
  double Start = 0;   // place in the spliced audio, seconds
  double End = 0;
  int64_t Cluster = -1;  // the cluster found for it; -1 for none
};

class SherpaCLI final : public Diarizer {
 public:
  std::string Bin;       // the diarization program
  std::string SegModel;  // pyannote segmentation model
  std::string EmbModel;  // speaker-embedding model
  int NumThreads = 0;    // per model; 1 when zero or less
  int NumClusters = 0;   // fixed number of speakers when above zero
  double Threshold = 0;  // clustering threshold, used when NumClusters is zero or less
  std::string DoctorVoiceprint;
  // When empty, "patient_voiceprint.wav" beside the visit's WAV file.
  std::string PatientVoiceprint;
  base::Logger* Log = nullptr;  // receives the identity line; none when null

  // Segments of the visit, times relative to the start of wavPath. Cancelling ctx kills the
  // program. With no usable voiceprint the program's clusters are returned unchanged.
  base::Result<std::vector<Segment>> Diarize(const base::Context& ctx,
                                             const std::string& wavPath) const override;
  std::string Name() const override { return "sherpa-onnx"; }

  // The usable voiceprint clips, doctor first: a WAV file with at least one whole 16-bit
  // sample. Each is cut to whole samples.
  std::vector<enrollmentClip> enrollments(const std::string& wavPath) const;
  // One run of the program on the WAV file at path.
  base::Result<std::vector<Segment>> runDiarize(const base::Context& ctx,
                                                const std::string& path) const;
};

// The segments in the program's standard output: every line "START -- END speaker_N" (times
// in seconds), other lines skipped. A line longer than the bound is an error.
base::Result<std::vector<Segment>> parseDiarizationOutput(std::string_view out);

// The last line of text that is not blank, trimmed; empty when there is none.
std::string lastLine(std::string_view text);

}  // namespace tolvex::diarize
