#include "transcribe/whisper.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"

namespace tolvex::transcribe {

namespace {

constexpr size_t kQuotedBody = 200;

base::Error DecodeError(std::string what) {
  return base::Error(base::Code::kPeer, "decode live json: " + what);
}

base::Status GetString(const base::Json& obj, const char* key, const std::string& where,
                       std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return std::unexpected(DecodeError(where + key + ": want a string"));
  *out = it->get<std::string>();
  return {};
}

base::Status GetNumber(const base::Json& obj, const char* key, const std::string& where,
                       double* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number()) return std::unexpected(DecodeError(where + key + ": want a number"));
  *out = it->get<double>();
  return {};
}

}  // namespace

base::Result<Result> decodeInferenceAnswer(std::string_view body) {
  // The recogniser may emit invalid UTF-8 inside its text; it is repaired before parsing.
  auto doc = base::Parse(base::ValidUTF8(body) ? std::string(body) : base::ToValidUTF8(body));
  if (!doc) return std::unexpected(DecodeError(doc.error().message()));
  if (!doc->is_object()) return std::unexpected(DecodeError("want a JSON object"));
  Result res;
  TOLVEX_TRY(GetString(*doc, "text", "", &res.Text));
  auto segs = doc->find("segments");
  if (segs == doc->end() || segs->is_null()) return res;
  if (!segs->is_array()) return std::unexpected(DecodeError("segments: want a list"));
  for (size_t i = 0; i < segs->size(); i++) {
    const base::Json& s = (*segs)[i];
    std::string where = fmt::format("segments[{}].", i);
    Segment seg;
    if (!s.is_null()) {
      if (!s.is_object()) return std::unexpected(DecodeError(where + ": want an object"));
      TOLVEX_TRY(GetNumber(s, "start", where, &seg.Start));
      TOLVEX_TRY(GetNumber(s, "end", where, &seg.End));
      TOLVEX_TRY(GetString(s, "text", where, &seg.Text));
    }
    res.Segments.push_back(std::move(seg));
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
  if (resp->status != 200) {
    return base::Failf(base::Code::kPeer, "live whisper {}: {}", resp->status,
                       base::CutRepaired(resp->body, kQuotedBody, "\u2026"));
  }
  return decodeInferenceAnswer(resp->body);
}

}  // namespace tolvex::transcribe
