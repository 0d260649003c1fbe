/*
 * Checks MergeTurns on a table of small cases covering role assignment, ties broken by segment
 * order, the nearest-segment fallback and sorting, then on a visit with overlapping segments and
 * words outside every segment, and finally checks the JSON form of a turn.
 */
#include "jobs/merge.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace tolvex::jobs {
namespace {

using diarize::doctorSpeakerID;
using diarize::patientSpeakerID;
using Seg = diarize::Segment;
using transcribe::Word;

// Words at one-second steps, each 0.5 s long: W({"a", "b"}) gives " a" at 0-0.5, " b" at 1-1.5.
std::vector<Word> W(std::initializer_list<const char*> texts) {
  std::vector<Word> out;
  double t = 0;
  for (const char* s : texts) {
    out.push_back({t, t + 0.5, std::string(" ") + s});
    t += 1;
  }
  return out;
}

// One segment per word above, with the given speakers.
std::vector<Seg> S(std::initializer_list<int64_t> speakers) {
  // The segments span exactly the words made by W, so each word overlaps only its own segment and
  // takes its speaker.
  std::vector<Seg> out;
  double t = 0;
  for (int64_t s : speakers) {
    out.push_back({t, t + 0.5, s});
    t += 1;
  }
  return out;
}

// The expected result, with turns as (speaker, text) pairs so they compare directly.
struct Want {
  std::vector<std::pair<std::string, std::string>> turns;
  std::string text;
  int speakers;
};

// Compares the turns, the rendered text and the speaker count, tagging each mismatch with the case
// name.
void Check(const std::vector<Word>& words, const std::vector<Seg>& segs, const Want& want,
           const char* name) {
  auto [turns, text, speakers] = MergeTurns(words, segs);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& t : turns) got.emplace_back(t.Speaker, t.Text);
  EXPECT_EQ(got, want.turns) << name;
  EXPECT_EQ(text, want.text) << name;
  EXPECT_EQ(speakers, want.speakers) << name;
}

// In "largest overlap wins", x (2.0-2.4) overlaps cluster 0 by 0.1 s and cluster 1 by 0.3 s. In
// "equal overlaps", both give 0.25 s and the first listed segment, cluster 1, wins. In "equal
// distances", b at 5.5 is 0.5 s from both segments and joins cluster 0's turn. In "zero-length
// word", b at 7 overlaps nothing but lies inside cluster 1's segment, at distance 0.
TEST(MergeTurns, Table) {
  struct Case {
    const char* name;
    std::vector<Word> words;
    std::vector<Seg> segs;
    Want want;
  } cases[] = {
      {"no words", {}, S({0}), {{}, "", 0}},
      {"no segments: words joined in given order",
       {{5, 6, " Hello"}, {0, 1, " there"}},
       {},
       {{}, "Hello there", 0}},
      {"one cluster",
       W({"How", "are", "you?"}),
       S({4, 4, 4}),
       {{{"doctor", "How are you?"}}, "Doctor: How are you?", 1}},
      {"clusters 0 0 1 1 0",
       W({"a", "b", "c", "d", "e"}),
       S({0, 0, 1, 1, 0}),
       {{{"doctor", "a b"}, {"patient", "c d"}, {"doctor", "e"}},
        "Doctor: a b\nPatient: c d\nDoctor: e",
        2}},
      {"patient voiceprint: first other id is the doctor",
       W({"a", "b", "c"}),
       S({3, patientSpeakerID, 0}),
       {{{"doctor", "a"}, {"patient", "b"}, {"patient", "c"}},
        "Doctor: a\nPatient: b\nPatient: c",
        3}},
      {"doctor voiceprint wins whatever comes first",
       W({"a", "b", "c"}),
       S({patientSpeakerID, 7, doctorSpeakerID}),
       {{{"patient", "a"}, {"patient", "b"}, {"doctor", "c"}},
        "Patient: a\nPatient: b\nDoctor: c",
        3}},
      {"doctor voiceprint alone",
       W({"a", "b"}),
       S({doctorSpeakerID, 2}),
       {{{"doctor", "a"}, {"patient", "b"}}, "Doctor: a\nPatient: b", 2}},
      {"blank turn skipped but counted",
       {{0, 1, " hi"}, {1, 2, " "}, {2, 3, " there"}},
       {{0, 1, 0}, {1, 2, 9}, {2, 3, 0}},
       {{{"doctor", "hi"}, {"doctor", "there"}}, "Doctor: hi\nDoctor: there", 2}},
      {"largest overlap wins",
       {{0, 1, " a"}, {2.0, 2.4, " x"}},
       {{0, 2.1, 0}, {2.1, 5, 1}},
       {{{"doctor", "a"}, {"patient", "x"}}, "Doctor: a\nPatient: x", 2}},
      {"equal overlaps: first listed",
       {{0, 1, " a"}, {2.0, 2.5, " x"}},
       {{2.25, 5, 1}, {0, 2.25, 0}},
       {{{"doctor", "a"}, {"patient", "x"}}, "Doctor: a\nPatient: x", 2}},
      {"nearest segment when none overlaps",
       {{0, 1, " a"}, {6.0, 6.2, " b"}},
       {{0, 5.0, 0}, {6.5, 9, 1}},
       {{{"doctor", "a"}, {"patient", "b"}}, "Doctor: a\nPatient: b", 2}},
      {"equal distances: first listed",
       {{0, 1, " a"}, {5.5, 5.5, " b"}},
       {{0, 5.0, 0}, {6.0, 9, 1}},
       {{{"doctor", "a b"}}, "Doctor: a b", 1}},
      {"zero-length word inside a segment",
       {{0, 1, " a"}, {7, 7, " b"}},
       {{0, 5, 0}, {6, 9, 1}},
       {{{"doctor", "a"}, {"patient", "b"}}, "Doctor: a\nPatient: b", 2}},
      {"sorted by start, equal starts keep their order",
       {{2, 2.5, " c"}, {0, 0.5, " a"}, {1, 1.2, " b1"}, {1, 1.5, " b2"}},
       {{0, 3, 0}},
       {{{"doctor", "a b1 b2 c"}}, "Doctor: a b1 b2 c", 1}},
  };
  // EXPECT checks do not stop the test, so one run reports every failing case by name.
  for (const auto& c : cases) Check(c.words, c.segs, c.want, c.name);
}

// A short visit as the speech programs report it: the diarizer's segments overlap each other,
// some words fall outside every segment, and the patient takes over in the middle of a
// sentence.
TEST(MergeTurns, VisitFixture) {
  // "Any" at 8.0-8.4 has its midpoint 0.7 s past the last segment (ending 7.5), so it goes to
  // cluster 2 and joins no one else's turn.
  std::vector<Word> words = {
      {0.10, 0.30, " Good"},  // before the first segment: nearest is cluster 2
      {0.40, 0.70, " morning."},
      {0.80, 1.00, " What"},
      {1.00, 1.20, " brings"},
      {1.20, 1.40, " you"},
      {1.40, 1.60, " in?"},
      {2.90, 3.10, " I've"},  // overlaps both: 0.1 s with cluster 2, 0.2 s with 5
      {3.10, 3.40, " had"},
      {3.40, 3.60, " this"},
      {3.60, 3.90, " cough"},
      {3.95, 4.40, " for"},
      {4.50, 4.80, " about"},  // the doctor cuts in mid-sentence
      {4.80, 5.10, " three"},
      {5.25, 5.55, " weeks."},  // in a gap: nearer to cluster 5 (0.2 s) than to 2 (0.25 s)
      {8.00, 8.40, " Any"},     // after the last segment
      {8.40, 8.80, " fever?"},
  };
  // The segments overlap at 2.9-3.0 and leave gaps at 5.15-5.6 and 6.0-6.5; only clusters 2 and 5
  // speak, and cluster 2, heard first, is expected to be the doctor.
  std::vector<Seg> segs = {
      {0.5, 3.0, 2}, {2.9, 4.45, 5}, {4.45, 5.15, 2}, {5.6, 6.0, 5}, {6.5, 7.5, 2},
  };
  Check(words, segs,
        {{{"doctor", "Good morning. What brings you in?"},
          {"patient", "I've had this cough for"},
          {"doctor", "about three"},
          {"patient", "weeks."},
          {"doctor", "Any fever?"}},
         "Doctor: Good morning. What brings you in?\n"
         "Patient: I've had this cough for\n"
         "Doctor: about three\n"
         "Patient: weeks.\n"
         "Doctor: Any fever?",
         2},
        "visit");
}

TEST(Turn, JsonForm) {
  base::OrderedJson j = std::vector<Turn>{{"doctor", "Hi <there>"}};
  EXPECT_EQ(base::Dump(j), R"([{"speaker":"doctor","text":"Hi \u003cthere\u003e"}])");
}

}  // namespace
}  // namespace tolvex::jobs
