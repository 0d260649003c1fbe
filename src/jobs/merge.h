// Turn merge: the words of the final pass and the diarizer's speaker segments become doctor and
// patient turns. Pure functions, safe on any thread.
#pragma once

#include <string>
#include <vector>

#include "diarize/diarize.h"
#include "transcribe/cli.h"

namespace tolvex::jobs {

struct Turn {
  std::string Speaker;  // "doctor" or "patient"
  std::string Text;
};

// {"speaker": ..., "text": ...}, the form of the "diarized_turns" artifact and the kiosk.
template <typename J>
void to_json(J& j, const Turn& t) {
  j = J{{"speaker", t.Speaker}, {"text", t.Text}};
}

struct MergedTurns {
  std::vector<Turn> Turns;
  std::string Text;  // one "Doctor: ..." or "Patient: ..." line per turn, no final line feed
  int Speakers = 0;  // the number of distinct speaker ids among the turns
};

// With no words or no segments: no turns, the words' texts joined, and no speakers.
MergedTurns MergeTurns(const std::vector<transcribe::Word>& words,
                       const std::vector<diarize::Segment>& segments);

}  // namespace tolvex::jobs
