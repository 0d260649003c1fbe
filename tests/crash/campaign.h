// The crash campaign: rounds of visits, jobs and exports against the built server, which is
// killed with SIGKILL at a random moment and restarted, and rounds of recordings through the
// device port in one process whose disk loses its power. After every round the data is
// checked; every broken promise is a violation, and any violation fails the campaign.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace tolvex::crash {

struct Options {
  int rounds = 50;       // server rounds (SIGKILL)
  int powerRounds = -1;  // power-cut rounds; -1: as many as rounds
  uint64_t seed = 0;     // 0: from the clock
  bool keep = false;     // keep the working directory
  bool verbose = false;  // a line per round
};

// The violations found, each with the round that found it.
class Violations {
 public:
  void Add(const std::string& where, const std::string& what);
  size_t Count() const;
  // Prints every violation (at most the first 50) to standard error.
  void Print() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> list_;
};

// What the server rounds saw.
struct ServerSummary {
  int rounds = 0;
  int kills = 0;
  int restartKills = 0;  // second kills, of a restarted server before it settled
  int visits = 0;        // sessions recorded
  int ready = 0;
  std::map<std::string, int> failed;  // by reason
  int recordingsComplete = 0;         // whole where the stop was confirmed
  int recordingsCut = 0;              // a proper prefix of what the device sent
  // What was in flight when the server was killed; a kill may count in several.
  int killRecording = 0, killTranscription = 0, killDrafting = 0, killExport = 0, killIdle = 0;
  int exports = 0;           // export rows, every one "done"
  int deliveries = 0;        // documents the EHR stand-in received
  int doubleDeliveries = 0;  // documents received twice: the kill fell after the EHR had the
                             // write and before its row recorded the answer
  int trails = 0;            // status trails checked
  double seconds = 0;
};

// What the power-cut rounds saw.
struct PowerSummary {
  int rounds = 0;
  int recordings = 0;
  int cutWhileRecording = 0;  // recordings still open at the cut
  int complete = 0;           // confirmed stops that kept every byte
  int64_t maxLost = 0;        // the most bytes one recording lost
  int64_t lostBytes = 0;      // all bytes lost, every recording together
  double seconds = 0;
};

void RunServerRounds(const Options& o, std::mt19937_64& rng, const std::string& dir,
                     ServerSummary& sum, Violations& v);
void RunPowerRounds(const Options& o, std::mt19937_64& rng, PowerSummary& sum, Violations& v);

// A uniform integer in [lo, hi].
inline int64_t Uniform(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}
inline bool Chance(std::mt19937_64& rng, double p) { return std::bernoulli_distribution(p)(rng); }

// True when file is a prefix of sent.
inline bool IsPrefix(const std::string& file, std::string_view sent) {
  return file.size() <= sent.size() && sent.substr(0, file.size()) == file;
}

}  // namespace tolvex::crash
