/*
 * Builds the JSON body of a chat-completions request, posts it through the endpoint's HTTP client,
 * and reads the answer with the lenient decoders of llm/json_decode.h. ChatCompletion runs its
 * steps in a fixed order: encode, send, check the status, decode, then check the runtime's error
 * and the choices. The first failure ends the exchange.
 */
#include "llm/openai.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/utf8.h"
#include "llm/json_decode.h"

namespace tolvex::llm {

namespace {

using base::Code;

base::Status DecodeMessage(const JsonValue& v, std::string_view field, ChatMessage& m) {
  return DecodeObject(v, field, {"role", "content"}, [&](size_t i, const JsonValue& x) {
    // Index 0 is "role" and any other index is "content", following the order of the names list.
    return i == 0 ? DecodeString(x, "role", m.Role) : DecodeString(x, "content", m.Content);
  });
}

}  // namespace

base::Result<ChatResponse> decodeChatResponse(std::string_view body) {
  auto doc = ParsePeerJson(body);
  TOLVEX_TRY(doc);
  ChatResponse out;
  TOLVEX_TRY(DecodeObject(*doc, "", {"choices", "error"}, [&](size_t i, const JsonValue& v) {
    if (i == 0) {
      return DecodeList(v, "choices", out.Choices, [](const JsonValue& c, ChatMessage& m) {
        // A null choice calls nothing and leaves its message empty, so it yields empty content
        // rather than an error.
        return DecodeObject(c, "choices", {"message"}, [&](size_t, const JsonValue& msg) {
          return DecodeMessage(msg, "choices.message", m);
        });
      });
    }
    return DecodeObject(v, "error", {"message"}, [&](size_t, const JsonValue& msg) {
      return DecodeString(msg, "error.message", out.ErrorMessage);
    });
  }));
  return out;
}

base::Result<std::string> EncodeChatRequest(const ChatRequest& req) {
  base::OrderedJson body = base::OrderedJson::object();
  body["model"] = req.Model;
  auto& messages = body["messages"] = base::OrderedJson::array();
  for (const auto& m : req.Messages) {
    messages.push_back(base::OrderedJson{{"role", m.Role}, {"content", m.Content}});
  }
  body["stream"] = false;
  // A whole number is written without a fraction ("0", not "0.0").
  double t = req.Temperature;
  // The isfinite test sends NaN and infinities to the double branch, and the 1e15 bound keeps the
  // cast exact and within int64_t; 1.0 becomes 1, while 0.35 stays a double.
  if (std::isfinite(t) && t == std::trunc(t) && std::fabs(t) < 1e15) {
    body["temperature"] = int64_t(t);
  } else {
    body["temperature"] = t;
  }
  body["max_tokens"] = req.MaxTokens;
  if (!req.ResponseSchema.empty()) {
    auto schema = base::ParseOrdered(req.ResponseSchema);
    TOLVEX_TRY_WRAP("response schema", schema);
    body["response_format"] =
        base::OrderedJson{{"schema", std::move(*schema)}, {"type", "json_object"}};
  }
  return base::Dump(body);
}

base::Result<std::string> ChatCompletion(const base::Context& ctx, const ChatEndpoint& ep,
                                         const ChatRequest& req) {
  auto body = EncodeChatRequest(req);
  TOLVEX_TRY(body);
  base::HttpRequest hr{
      .method = "POST",
      .url = std::string(TrimTrailingSlashes(ep.BaseURL)) + std::string(kChatCompletionsPath),
      .headers = {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer " + std::string(ep.Token)}},
      .body = std::move(*body),
  };
  // Checked after encoding, so a schema that is not JSON is reported even when no client is set.
  if (ep.HTTP == nullptr) return base::Fail(Code::kInvalidArgument, "local llm: no http client");
  auto resp = ep.HTTP->Do(ctx, hr);
  TOLVEX_TRY(resp);
  // The status is checked before the body is decoded, so a valid completion sent with 201 is still
  // an error.
  if (resp->status != 200) {
    return base::Failf(Code::kPeer, "local llm {}: {}", resp->status,
                       base::CutBytes(resp->body, kErrorBodyLimit, ep.CutSuffix));
  }
  auto answer = decodeChatResponse(resp->body);
  if (!answer) {
    return base::Failf(Code::kPeer, "decode local llm json: {}", answer.error().message());
  }
  // The runtime's error outranks any choice that stands beside it.
  if (!answer->ErrorMessage.empty()) {
    return base::Failf(Code::kPeer, "local llm: {}", answer->ErrorMessage);
  }
  if (answer->Choices.empty()) return base::Fail(Code::kPeer, "local llm returned no choices");
  // Only the first choice is used; any others are decoded and then ignored.
  return std::move(answer->Choices.front().Content);
}

std::string_view TrimTrailingSlashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace tolvex::llm
