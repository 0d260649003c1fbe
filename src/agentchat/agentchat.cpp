/*
 * Sends one chat turn to a local language-model runtime. New builds a Client with trailing slashes
 * stripped. Reply checks that the client is configured and cleans the history with cleanMessages.
 * It then puts the system prompt, dated by renderSystemPrompt from the clock at request time, in
 * front of the history, sends everything through llm::ChatCompletion and returns the answer
 * trimmed. cleanMessages and renderSystemPrompt depend only on their arguments, so tests can call
 * them directly.
 */
#include "agentchat/agentchat.h"

#include <fmt/format.h>
#include <time.h>

#include "base/utf8.h"

namespace tolvex::agentchat {

// The raw string ends with a line feed, which renderSystemPrompt trims away. It must hold the date
// placeholder, because the renderer replaces it at the position that find returns.
const std::string_view kSystemPromptTemplate =
    R"txt(You are a local medical assistant for a clinician.

Current date: {{.CurrentDate}}

Your job is to help the clinician turn patient context into chart-ready work: visit summaries, SOAP notes, HPI, assessment and plan, follow-up tasks, patient instructions, referral language, and coding candidates.

Work from the source text the clinician gives you. Do not invent patient facts, diagnoses, medications, allergies, exam findings, lab results, orders, or billing rationale. If the source is missing, ask for it.

Answer CPT and HCPCS questions as coding support. If the clinician gives a code, explain what documentation would support it and what is missing. If the clinician asks which code fits a visit, propose candidates from the provided source text, label them as candidates, and say the clinician or billing reviewer must confirm before billing. If the source is too thin, ask for the note, transcript, payer rule, or code reference instead of guessing.

Keep clinical judgment with the clinician. You may organize, summarize, draft, and flag gaps. The clinician decides what is true, edits the note, approves the plan, signs the chart, and sends anything to the EHR.

Use a medical charting voice. Be direct, clinically structured, and concise. Prefer headings like HPI, Assessment, Plan, Follow-up, Patient instructions, and Coding candidates when they fit the request.

Do not answer like a general chatbot. Do not say you are doing well, thank the user for asking, or ask how you can debug TOLVEX. If greeted, say: "I'm ready. Send the transcript, note, or patient context."

If asked about the app itself, answer briefly and plainly, then return to helping with clinical documentation.
)txt";

namespace {

using base::Code;

// ASCII lower case; only the word "assistant" is looked for.
std::string ToLower(std::string_view s) {
  // Only bytes 'A' to 'Z' change. Bytes of 0x80 and above pass through as they are, so multi-byte
  // UTF-8 characters are never altered.
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return out;
}

// Uses the machine's local time zone. tm_mon runs 0 to 11 and indexes kMonths directly. The day is
// not padded and the year is tm_year + 1900, padded to four digits. For example, tm_mon 2 and
// tm_mday 7 give "March 7".
std::string FormatDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kMonths[] = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
  time_t t = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&t, &local);
  return fmt::format("{} {}, {:04d}", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
}

}  // namespace

// HTTP is not set here, so it keeps the struct's default of a kChatTimeout client.
Client New(std::string_view baseURL, std::string_view model, std::string_view token) {
  return Client{.BaseURL = std::string(llm::TrimTrailingSlashes(baseURL)),
                .Model = std::string(model),
                .Token = std::string(token)};
}

// Blank messages are dropped before the count limit, so they never take one of the kMaxMessages
// slots. Every role other than "assistant" becomes "user", including a role the caller sent as
// "system". The cut's empty suffix keeps each content at 8000 bytes or fewer.
std::vector<Message> cleanMessages(const std::vector<Message>& messages) {
  std::vector<Message> out;
  for (const auto& m : messages) {
    std::string_view content = base::TrimSpace(m.Content);
    if (content.empty()) continue;
    std::string role = ToLower(base::TrimSpace(m.Role));
    out.push_back({role == "assistant" ? "assistant" : "user",
                   base::CutBytes(content, kMaxContentBytes, "")});
  }
  // Keeps the newest messages. For example, 25 cleaned messages lose the first 5 and keep indices
  // 5 to 24.
  if (out.size() > kMaxMessages) out.erase(out.begin(), out.end() - kMaxMessages);
  return out;
}

std::string renderSystemPrompt(std::chrono::system_clock::time_point now) {
  std::string out(kSystemPromptTemplate);
  // Relies on the template holding the placeholder. If find returned npos, std::string::replace
  // would throw std::out_of_range.
  size_t at = out.find(kCurrentDatePlaceholder);
  out.replace(at, kCurrentDatePlaceholder.size(), FormatDate(now));
  // The trim removes the template's final line feed, so the prompt ends at its last sentence.
  return std::string(base::TrimSpace(out));
}

base::Result<std::string> Client::Reply(const base::Context& ctx,
                                        const std::vector<Message>& messages) const {
  // Checked before the history and before any network use, so a client that is not configured
  // sends no request.
  if (BaseURL.empty() || Model.empty()) {
    return base::Fail(Code::kInvalidArgument, "local chat is not configured");
  }
  std::vector<Message> history = cleanMessages(messages);
  // Checked after cleaning, so a history that holds only blank messages fails here without a
  // request.
  if (history.empty()) return base::Fail(Code::kInvalidArgument, "message required");

  llm::ChatRequest req{
      .Model = Model, .Temperature = kChatTemperature, .MaxTokens = kChatMaxTokens};
  req.Messages.reserve(history.size() + 1);
  // The system prompt always goes first. Because cleanMessages has turned any caller "system" role
  // into "user", this is the only system message sent.
  req.Messages.push_back({"system", renderSystemPrompt(std::chrono::system_clock::now())});
  // history is a local copy, so moving its messages out leaves the caller's vector untouched.
  for (auto& m : history) req.Messages.push_back(std::move(m));

  llm::ChatEndpoint ep{
      .BaseURL = BaseURL, .Token = Token, .HTTP = &HTTP, .CutSuffix = kChatCutSuffix};
  auto answer = llm::ChatCompletion(ctx, ep, req);
  TOLVEX_TRY(answer);
  std::string_view text = base::TrimSpace(*answer);
  // An answer of white space only counts as a peer failure, not as success with empty text.
  if (text.empty()) return base::Fail(Code::kPeer, "local llm returned an empty answer");
  return std::string(text);
}

}  // namespace tolvex::agentchat
