/*
 * Splits a transcript's timed words into doctor and patient turns. Each word takes the speaker of
 * the segment it overlaps most, or else of the nearest segment. Words sorted by start time then
 * run into one turn while the speaker stays the same. The distinct speaker ids get roles in order
 * of first appearance, and each non-blank turn is rendered as a labelled line.
 */
#include "jobs/merge.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "base/utf8.h"

namespace tolvex::jobs {

using transcribe::Word;

namespace {

// Word texts carry their own leading spaces, so they are concatenated with no separator and the
// ends trimmed: " a" and " b" give "a b".
std::string joinWords(const std::vector<Word>& words) {
  std::string out;
  for (const auto& w : words) out += w.Text;
  return std::string(base::TrimSpace(out));
}

// The length of the shared part of two spans; disjoint or merely touching spans give 0, e.g. [0,1]
// and [1,2].
double overlap(double a0, double a1, double b0, double b1) {
  double d = std::min(a1, b1) - std::max(a0, b0);
  return d > 0 ? d : 0;
}

double distanceToSpan(double t, double start, double end) {
  if (t < start) return start - t;
  if (t > end) return t - end;
  return 0;
}

// The speaker of the segment that overlaps the word most; when none overlaps it, of the
// segment nearest to its midpoint. Ties go to the segment listed first.
int64_t speakerForWord(const Word& w, const std::vector<diarize::Segment>& segs) {
  const diarize::Segment* best = nullptr;
  double best_ov = 0;
  for (const auto& s : segs) {
    double ov = overlap(w.Start, w.End, s.Start, s.End);
    // Strictly greater, so a later segment with an equal overlap never replaces an earlier one,
    // and a zero-length word never matches here.
    if (ov > best_ov) best = &s, best_ov = ov;
  }
  if (best) return best->Speaker;
  double mid = (w.Start + w.End) / 2;
  // Needs at least one segment; MergeTurns returns before calling this when there are none.
  best = &segs.front();
  double best_d = distanceToSpan(mid, best->Start, best->End);
  for (const auto& s : segs) {
    double d = distanceToSpan(mid, s.Start, s.End);
    if (d < best_d) best = &s, best_d = d;
  }
  return best->Speaker;
}

// Roles for the speaker ids, given in order of first appearance.
std::map<int64_t, std::string> rolesByFirstAppearance(const std::vector<int64_t>& ids) {
  std::map<int64_t, std::string> roles;
  // A doctor voiceprint id makes every other id a patient; otherwise a patient voiceprint id is a
  // patient and the first other id becomes the doctor; with neither, the first id is the doctor.
  // E.g. ids {3, patient id, 0}: 3 is the doctor, the rest patients.
  bool has_doctor = std::ranges::find(ids, diarize::doctorSpeakerID) != ids.end();
  bool has_patient = std::ranges::find(ids, diarize::patientSpeakerID) != ids.end();
  bool doctor_given = false;
  for (int64_t id : ids) {
    bool doctor;
    if (has_doctor) {
      doctor = id == diarize::doctorSpeakerID;
    } else if (has_patient && id == diarize::patientSpeakerID) {
      doctor = false;
    } else {
      doctor = !doctor_given;
    }
    doctor_given = doctor_given || doctor;
    roles[id] = doctor ? "doctor" : "patient";
  }
  return roles;
}

std::string_view personaLabel(std::string_view role) {
  return role == "doctor" ? "Doctor" : "Patient";
}

struct rawTurn {
  int64_t cluster;
  std::string b;
};

}  // namespace

MergedTurns MergeTurns(const std::vector<Word>& words,
                       const std::vector<diarize::Segment>& segments) {
  std::string fallback = joinWords(words);
  if (words.empty() || segments.empty()) return {{}, fallback, 0};

  std::vector<Word> sorted = words;
  std::ranges::stable_sort(sorted, {}, &Word::Start);

  std::vector<rawTurn> raw;
  for (const auto& w : sorted) {
    int64_t spk = speakerForWord(w, segments);
    // A new raw turn starts only when the speaker changes, so speakers 0, 0, 1 for " a", " b", "
    // c" give " a b" for 0 and " c" for 1.
    if (raw.empty() || raw.back().cluster != spk) raw.push_back({spk, ""});
    raw.back().b += w.Text;
  }

  // Ids are taken from every raw turn, blank ones included, so a speaker heard only in whitespace
  // still counts in Speakers and in role order.
  std::vector<int64_t> ids;
  for (const auto& r : raw) {
    if (std::ranges::find(ids, r.cluster) == ids.end()) ids.push_back(r.cluster);
  }
  auto roles = rolesByFirstAppearance(ids);

  std::vector<Turn> turns;
  std::string rendered;
  for (const auto& r : raw) {
    std::string text(base::TrimSpace(r.b));
    // A blank turn is dropped without joining its neighbours, so two turns of the same role may
    // follow each other.
    if (text.empty()) continue;
    const std::string& role = roles[r.cluster];
    rendered += fmt::format("{}: {}\n", personaLabel(role), text);
    turns.push_back({role, std::move(text)});
  }
  return {std::move(turns), std::string(base::TrimSpace(rendered)), int(ids.size())};
}

}  // namespace tolvex::jobs
