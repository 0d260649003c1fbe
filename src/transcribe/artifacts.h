// Non-speech captions: the recogniser writes "(water running)", "[MUSIC]", "(coughing)" and the
// like for sounds that are not speech. One shared filter keeps them out of final transcripts,
// live captions and consent answers. Pure functions, safe on any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tolvex::transcribe {

// The caption phrases, lower case, in the order they are removed.
inline constexpr std::array<std::string_view, 19> artifactPhrases = {
    "water running",
    "water is running",
    "running water",
    "water splashing",
    "water splashes",
    "water flowing",
    "water noise",
    "water sound",
    "water sounds",
    "sound of water",
    "background noise",
    "noise",
    "silence",
    "coughing",
    "cough",
    "breathing",
    "music",
    "applause",
    "laughter",
};

// True when text is empty after normalisation or consists only of caption phrases.
bool IsArtifactText(std::string_view text);

// Replaces every parenthesised caption, "(" + 1 to 80 characters without ")" + ")", whose
// inside IsArtifactText accepts, by white space; then collapses all white space to single
// spaces with none at either end. Other characters are never changed.
std::string StripBracketedArtifacts(std::string_view text);

// Lower-cases text (Unicode), turns every run of characters other than a-z, 0-9 and the
// ASCII white space " \t\n\f\r" into one space, and joins the words with single spaces.
std::string normalizeArtifactText(std::string_view text);

}  // namespace tolvex::transcribe
