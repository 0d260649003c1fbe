// The chat-completions exchange with the local language-model runtime.
//
// Note drafting, the assistant chat and the consent classifier all speak to the runtime the same
// way: one non-streaming POST of a JSON request to BaseURL + "/v1/chat/completions", one JSON
// answer, of which only the first choice's text is used. The clients differ only in their
// model, messages, temperature, token limit, response schema, time-out and the suffix that
// marks a cut error body; ChatCompletion takes those and runs the exchange. It neither logs
// nor retries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"

namespace tolvex::llm {

inline constexpr std::string_view kChatCompletionsPath = "/v1/chat/completions";
// An error body longer than this is cut to at most this many bytes (never inside a character)
// and marked with the endpoint's suffix.
inline constexpr size_t kErrorBodyLimit = 300;

// One message of a conversation; the roles used are "system", "user" and "assistant".
struct ChatMessage {
  std::string Role;     // JSON "role"
  std::string Content;  // JSON "content"
  bool operator==(const ChatMessage&) const = default;
};

// What one client asks of the runtime. "stream" is always false.
struct ChatRequest {
  std::string Model;
  std::vector<ChatMessage> Messages;
  double Temperature = 0;
  int64_t MaxTokens = 0;
  // The JSON schema the answer must follow, as formatted JSON text; it goes on the wire in
  // compact form as "response_format": {"schema": ..., "type": "json_object"}. Empty: no
  // "response_format" key.
  std::string_view ResponseSchema;
};

// The answer record: each choice's message and the runtime's own error.
struct ChatResponse {
  std::vector<ChatMessage> Choices;  // each choice's "message"
  std::string ErrorMessage;          // "error"."message"
};

// Reads an answer body into the record (the lenient rules of llm/json_decode.h; invalid
// UTF-8 is repaired first). The error is the decoder's text.
base::Result<ChatResponse> decodeChatResponse(std::string_view body);

// Where the runtime is and how to reach it.
struct ChatEndpoint {
  std::string_view BaseURL;  // every trailing "/" is removed before the path is appended
  std::string_view Token;    // sent as "Authorization: Bearer <Token>"; never logged or quoted
  const base::HttpClient* HTTP = nullptr;  // required; carries the time-out of the exchange
  std::string_view CutSuffix;              // marks an error body that was cut
};

// The request body: compact JSON with the keys "model", "messages", "stream", "temperature"
// (shortest decimal form), "max_tokens" and, with a schema, "response_format". Fails only
// when the schema is not JSON.
base::Result<std::string> EncodeChatRequest(const ChatRequest& req);

// Runs one exchange and gives the first choice's content unchanged. Errors, in this order:
// the HTTP client's own (unusable URL, refused connection, time-out, cancellation), unchanged;
// "local llm <status>: <body>" for any status but 200, the body cut to kErrorBodyLimit bytes
// and marked with ep.CutSuffix when it is longer; "decode local llm json: <decoder text>";
// "local llm: <message>" for a non-empty "error" message; "local llm returned no choices".
base::Result<std::string> ChatCompletion(const base::Context& ctx, const ChatEndpoint& ep,
                                         const ChatRequest& req);

// url without its trailing "/" characters.
std::string_view TrimTrailingSlashes(std::string_view url);

}  // namespace tolvex::llm
