// The client for whisper.cpp's whisper-server: short WAV windows (live captions, the consent
// answer) are posted to its "/inference" path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tolvex::transcribe {

struct Segment {
  double Start = 0;  // seconds from the start of the posted WAV file
  double End = 0;
  std::string Text;
};

// The decoded answer. The text is not filtered: callers apply the caption filter.
struct Result {
  std::string Text;
  std::vector<Segment> Segments;
};

// Holds no mutable state; one client is shared by every caller for the life of the process.
struct Client {
  std::string BaseURL;    // scheme, host and port; "/inference" is appended as text
  base::HttpClient HTTP;  // carries the overall time-out

  // Posts a complete WAV file (header and samples). Errors: the transport's own error
  // unchanged (time-out, cancellation, connection); "live whisper <status>: <body>" for any status
  // other than 200; "decode live json: <decoder text>" for an answer that is not the expected JSON.
  base::Result<transcribe::Result> InferenceWAV(const base::Context& ctx,
                                                std::string_view wav) const;
};

// The "/inference" answer body: an object with an optional "text" and an optional list of
// "segments" ("start", "end", "text"), or null, which is an empty result. A key given twice
// takes its later value unless that is null. Invalid UTF-8 is repaired first. Errors:
// "decode live json: ...".
base::Result<transcribe::Result> decodeInferenceAnswer(std::string_view body);

}  // namespace tolvex::transcribe
