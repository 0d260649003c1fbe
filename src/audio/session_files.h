// The names of the files a recorded visit keeps in its session directory. Every package that
// reads or writes one of them takes its path from here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tolvex::audio {

class SessionFiles {
 public:
  // The files of the session directory dir.
  explicit SessionFiles(std::string dir) : dir_(std::move(dir)) {}
  // The files of the session whose recording is recordingPath (the directory holding it).
  static SessionFiles ForRecording(std::string_view recordingPath) {
    return SessionFiles(std::filesystem::path(recordingPath).parent_path().string());
  }

  const std::string& Dir() const { return dir_; }
  // The raw recording: 16 kHz mono 16-bit little-endian PCM, appended while the visit runs.
  std::string Recording() const { return Join("audio.pcm"); }
  // The patient's accepted spoken consent, raw PCM like the recording.
  std::string ConsentSample() const { return Join("patient_consent.pcm"); }
  // The patient's voiceprint for diarization, made from the consent sample.
  std::string PatientVoiceprint() const { return Join("patient_voiceprint.wav"); }

  // The WAV copy of a recording: a final ".pcm" replaced by ".wav", else ".wav" appended.
  static std::string WAVFor(std::string_view recordingPath) {
    if (recordingPath.ends_with(".pcm")) {
      return std::string(recordingPath.substr(0, recordingPath.size() - 4)) + ".wav";
    }
    return std::string(recordingPath) + ".wav";
  }
  // The whisper-cli result beside a WAV file: the path without a final ".wav", plus ".json".
  static std::string TranscriptJSONFor(std::string_view wavPath) {
    std::string_view stem = wavPath.ends_with(".wav") ? wavPath.substr(0, wavPath.size() - 4)
                                                      : wavPath;
    return std::string(stem) + ".json";
  }

 private:
  std::string Join(std::string_view name) const {
    return (std::filesystem::path(dir_) / name).string();
  }

  std::string dir_;
};

}  // namespace tolvex::audio
