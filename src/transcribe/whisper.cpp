/*
 * Posts WAV windows to whisper-server's "/inference" path and decodes the answers. InferenceWAV
 * sends a multipart form with the file, temperature 0.0 and response format verbose_json. Any
 * status other than 200 becomes a kPeer error quoting at most 200 bytes of the body; a 200 body
 * goes to decodeInferenceAnswer. The decoder repairs UTF-8 first, then parses while keeping every
 * member in order. The getters skip null values, so a repeated key ends with its last non-null
 * value.
 */
#include "transcribe/whisper.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace tolvex::transcribe {

namespace {

// The most body bytes quoted in a status error. CutRepaired cuts first and then repairs, and adds
// the ellipsis only when something was cut.
constexpr size_t kQuotedBody = 200;

base::Error DecodeError(std::string what) {
  return base::Error(base::Code::kPeer, "decode live json: " + what);
}

// The answer's texts and numbers: null (like a missing key) leaves the field as it is.
base::Status GetString(const base::OrderedJson& v, std::string_view where, std::string* out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(DecodeError(std::string(where) + ": want a string"));
  *out = v.get<std::string>();
  return {};
}

base::Status GetNumber(const base::OrderedJson& v, std::string_view where, double* out) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(DecodeError(std::string(where) + ": want a number"));
  *out = v.get<double>();
  return {};
}

base::Result<Segment> DecodeSegment(const base::OrderedJson& s, const std::string& where) {
  Segment seg;
  // A null list entry gives an all-zero segment, which is still kept in the list.
  if (s.is_null()) return seg;
  if (!s.is_object()) return std::unexpected(DecodeError(where + ": want an object"));
  // Unknown keys are ignored. Because every member is visited in order, a later occurrence of a
  // key overwrites an earlier one.
  for (auto it = s.begin(); it != s.end(); ++it) {
    if (it.key() == "start") {
      TOLVEX_TRY(GetNumber(it.value(), where + ".start", &seg.Start));
    } else if (it.key() == "end") {
      TOLVEX_TRY(GetNumber(it.value(), where + ".end", &seg.End));
    } else if (it.key() == "text") {
      TOLVEX_TRY(GetString(it.value(), where + ".text", &seg.Text));
    }
  }
  return seg;
}

}  // namespace

base::Result<Result> decodeInferenceAnswer(std::string_view body) {
  // The recogniser may emit invalid UTF-8 inside its text; it is repaired before parsing. The
  // members are read in the order written: a key given again takes its later value, except that
  // a later null leaves the earlier one.
  auto doc =
      base::ParseEveryMember(base::ValidUTF8(body) ? std::string(body) : base::ToValidUTF8(body));
  if (!doc) return std::unexpected(DecodeError(doc.error().message()));
  Result res;
  if (doc->is_null()) return res;  // no value: an empty result
  if (!doc->is_object()) return std::unexpected(DecodeError("want a JSON object"));
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const base::OrderedJson& v = it.value();
    if (it.key() == "text") {
      TOLVEX_TRY(GetString(v, "text", &res.Text));
    } else if (it.key() == "segments" && !v.is_null()) {
      if (!v.is_array()) return std::unexpected(DecodeError("segments: want a list"));
      std::vector<Segment> segs;
      segs.reserve(v.size());
      for (size_t i = 0; i < v.size(); i++) {
        auto seg = DecodeSegment(v[i], fmt::format("segments[{}]", i));
        if (!seg) return std::unexpected(seg.error());
        segs.push_back(std::move(*seg));
      }
      res.Segments = std::move(segs);
    }
  }
  return res;
}

base::Result<Result> Client::InferenceWAV(const base::Context& ctx, std::string_view wav) const {
  base::HttpRequest req{.method = "POST", .url = BaseURL + "/inference"};
  req.multipart = {
      {.name = "file",
       .data = std::string(wav),
       .filename = "window.wav",
       .content_type = "application/octet-stream"},
      {.name = "temperature", .data = "0.0"},
      {.name = "response_format", .data = "verbose_json"},
  };
  auto resp = HTTP.Do(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  // Every other status, including another 2xx such as 204, is an error.
  if (resp->status != 200) {
    return base::Failf(base::Code::kPeer, "live whisper {}: {}", resp->status,
                       base::CutRepaired(resp->body, kQuotedBody, "\u2026"));
  }
  return decodeInferenceAnswer(resp->body);
}

}  // namespace tolvex::transcribe
