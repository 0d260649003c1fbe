// Speaker diarization: which speaker talks when in a visit's WAV file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tolvex::diarize {

// Role ids given to the clusters recognised from the doctor's and the patient's voiceprints.
inline constexpr int64_t doctorSpeakerID = 1048576;   // 2^20
inline constexpr int64_t patientSpeakerID = 1048577;  // 2^20 + 1

// One stretch of one speaker; times in seconds from the start of the visit's WAV file.
struct Segment {
  double Start = 0;
  double End = 0;
  int64_t Speaker = 0;  // the program's cluster number, or one of the two role ids
};

// What the job runner drives. Implementations hold no mutable state.
class Diarizer {
 public:
  virtual ~Diarizer() = default;
  virtual base::Result<std::vector<Segment>> Diarize(const base::Context& ctx,
                                                     const std::string& wavPath) const = 0;
  // The engine's name, stored as the model of the "diarized_turns" artifact.
  virtual std::string Name() const = 0;
};

// Used when diarization is off or a required file is missing: no segments, no error.
class Disabled final : public Diarizer {
 public:
  base::Result<std::vector<Segment>> Diarize(const base::Context&,
                                             const std::string&) const override {
    return std::vector<Segment>{};
  }
  std::string Name() const override { return "disabled"; }
};

}  // namespace tolvex::diarize
