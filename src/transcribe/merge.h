// Turn merge: words of the final pass and speaker segments of the diarizer become doctor and
// patient turns. A pure function, safe on any thread.
#pragma once

#include <string>
#include <tuple>
#include <vector>

#include "diarize/diarize.h"
#include "transcribe/cli.h"

namespace tolvex::transcribe {

struct Turn {
  std::string Speaker;  // "doctor" or "patient"
  std::string Text;
};

// {"speaker": ..., "text": ...}, the form of the "diarized_turns" artifact and the kiosk.
template <typename J>
void to_json(J& j, const Turn& t) {
  j = J{{"speaker", t.Speaker}, {"text", t.Text}};
}

// Returns the turns, the transcript rendered as one "Doctor: ..." or "Patient: ..." line per
// turn (no final line feed), and the number of distinct speaker ids among the turns. With no
// words or no segments: no turns, the words' texts joined, and 0.
std::tuple<std::vector<Turn>, std::string, int> MergeTurns(
    const std::vector<Word>& words, const std::vector<diarize::Segment>& segments);

}  // namespace tolvex::transcribe
