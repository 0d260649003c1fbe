// The assistant chat: the clinician's conversation so far goes to the local language-model
// runtime behind a dated system prompt, and the trimmed answer comes back. Nothing of the
// conversation is kept.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "llm/openai.h"

namespace tolvex::agentchat {

// One turn of the conversation, as the chat endpoint receives it and the runtime gets it.
using Message = llm::ChatMessage;

// The system-prompt template "agentchat-system" (1,696 bytes) with its one placeholder.
extern const std::string_view kSystemPromptTemplate;
inline constexpr std::string_view kCurrentDatePlaceholder = "{{.CurrentDate}}";

inline constexpr double kChatTemperature = 0.35;
inline constexpr int64_t kChatMaxTokens = 1200;
inline constexpr std::chrono::seconds kChatTimeout{120};
inline constexpr size_t kMaxMessages = 20;
inline constexpr size_t kMaxContentBytes = 8000;
// The suffix of a cut error body in chat errors.
inline constexpr std::string_view kChatCutSuffix = "...";

// A client for one chat request.
struct Client {
  std::string BaseURL;  // without trailing "/"
  std::string Model;
  std::string Token;  // bearer token for the runtime; never logged
  base::HttpClient HTTP{kChatTimeout};

  // The assistant's next answer to the conversation, trimmed. Errors: "local chat is not
  // configured" (no base URL or model), "message required" (no message with content), the
  // exchange's errors (llm/openai.h, cut error bodies marked "..."), and "local llm returned
  // an empty answer".
  base::Result<std::string> Reply(const base::Context& ctx,
                                  const std::vector<Message>& messages) const;
};

// A client for baseURL (every trailing "/" removed) and model, with a 120 s time-out.
Client New(std::string_view baseURL, std::string_view model, std::string_view token);

// The history as it is sent: roles and contents trimmed, empty contents dropped, every role but
// "assistant" (in any letter case) made "user", contents cut to at most 8000 bytes (never inside
// a character), the last 20 kept.
std::vector<Message> cleanMessages(const std::vector<Message>& messages);

// The system prompt with now's date in the local time zone ("March 7, 2025"), trimmed.
std::string renderSystemPrompt(std::chrono::system_clock::time_point now);

}  // namespace tolvex::agentchat
