#include "live/live.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <optional>
#include <system_error>

#include "audio/wav.h"
#include "base/json.h"
#include "transcribe/artifacts.h"

namespace tolvex::live {

namespace {

constexpr std::chrono::milliseconds kDefaultTick{3000};
// The speech request of a tick may take the tick plus this long.
constexpr std::chrono::seconds kRequestSlack{2};

// The cleaned text of an answer's piece, or "" when nothing but a non-speech caption is left.
std::string speechText(std::string_view text) {
  std::string stripped = transcribe::StripBracketedArtifacts(text);
  if (stripped.empty() || transcribe::IsArtifactText(stripped)) return "";
  return stripped;
}

// Seconds from the start of the posted window as whole ms, truncated toward zero. Values far
// outside any recording are held at a bound instead of overflowing.
int64_t wholeMs(double seconds) {
  double ms = std::trunc(seconds * 1000);
  if (std::isnan(ms)) return 0;
  return int64_t(std::clamp(ms, -1e15, 1e15));
}

// The trailing window of a file of size bytes: its start offset and its length.
struct Window {
  int64_t start = 0;
  int64_t length = 0;
};
Window trailingWindow(int64_t size, int64_t windowSeconds) {
  // A window longer than a WAV header can describe is cut to what it can.
  int64_t most = int64_t(std::min<uint64_t>(audio::kMaxWAVData, uint64_t(INT64_MAX)));
  int64_t length = windowSeconds > size / kBytesPerSecond ? size : windowSeconds * kBytesPerSecond;
  length = std::min(length, most);
  return {size - length, length};
}

// Reads exactly length bytes at offset into out (bytes beyond the end of the file stay zero);
// false on a read error.
bool readAt(int fd, int64_t offset, char* out, int64_t length) {
  int64_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, out + done, size_t(length - done), off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;  // end of file: the rest stays zero
    done += n;
  }
  return true;
}

}  // namespace

std::chrono::milliseconds TickOf(int64_t tickMilliseconds) {
  constexpr int64_t kDay = int64_t(24) * 3600 * 1000;
  if (tickMilliseconds <= 0) return kDefaultTick;
  return std::chrono::milliseconds(std::min(tickMilliseconds, kDay));
}

std::string liveResultText(const transcribe::Result* result) {
  if (result == nullptr) return "";
  std::string whole = speechText(result->Text);
  if (!whole.empty()) return whole;
  std::string joined;
  for (const auto& seg : result->Segments) {
    std::string text = speechText(seg.Text);
    if (text.empty()) continue;
    if (!joined.empty()) joined += ' ';
    joined += text;
  }
  return joined;
}

std::vector<bubbles::Segment> liveBubbleSegments(const transcribe::Result* result, int64_t offsetMs,
                                                 int64_t windowEndMs) {
  std::vector<bubbles::Segment> out;
  if (result == nullptr) return out;
  for (const auto& seg : result->Segments) {
    std::string text = speechText(seg.Text);
    if (text.empty()) continue;
    int64_t start = std::max(wholeMs(seg.Start) + offsetMs, offsetMs);
    int64_t end = std::min(wholeMs(seg.End) + offsetMs, windowEndMs);
    if (start < end) out.push_back({start, end, std::move(text)});
  }
  return out;
}

std::string livePayload(const std::string& text, int64_t windowEndMs,
                        const std::vector<bubbles::Bubble>& bubbles) {
  base::OrderedJson doc;
  doc["text"] = text;
  doc["window_end_ms"] = windowEndMs;
  if (!bubbles.empty()) doc["live_bubbles"] = bubbles;
  return base::Dump(doc);
}

Manager::Manager(Config config) : cfg_(std::move(config)) {}

Manager::~Manager() {
  std::list<Loop> loops;
  {
    std::lock_guard lock(mu);
    loops.swap(loops_);
    sessions.clear();
  }
  for (auto& l : loops) l.ctx.Cancel();
  for (auto& l : loops) l.thread.join();
}

void Manager::Start(const base::Context& ctx, const std::string& sessionID,
                    const std::string& pcmPath) {
  std::list<Loop> finished;
  std::lock_guard lock(mu);
  // Threads of loops that have ended are joined here, so they do not add up over the visits.
  for (auto it = loops_.begin(); it != loops_.end();) {
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), loops_, it);
    it = next;
  }
  for (auto& l : finished) l.thread.join();
  if (sessions.contains(sessionID)) return;
  base::Context loopCtx = ctx.WithCancel();
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread t([this, loopCtx, sessionID, pcmPath, done] {
      try {
        run(loopCtx, sessionID, pcmPath);
      } catch (const std::exception& e) {
        cfg_.log->Error("live loop failed", {{"session", sessionID}, {"err", e.what()}});
      } catch (...) {
        cfg_.log->Error("live loop failed", {{"session", sessionID}, {"err", "unknown fault"}});
      }
      done->store(true);
    });
    loops_.push_back({std::move(t), loopCtx, done});
    sessions.emplace(sessionID, loopCtx);
  } catch (const std::system_error& e) {
    // No thread to be had: this recording goes without live captions.
    cfg_.log->Warn("live: start loop", {{"session", sessionID}, {"err", e.what()}});
  }
}

void Manager::Stop(const std::string& sessionID) {
  std::optional<base::Context> loopCtx;
  {
    std::lock_guard lock(mu);
    auto it = sessions.find(sessionID);
    if (it == sessions.end()) return;
    loopCtx = std::move(it->second);
    sessions.erase(it);
  }
  loopCtx->Cancel();
}

void Manager::publish(const std::string& sessionID, const std::string& text,
                      const std::vector<bubbles::Bubble>& bubbles, int64_t windowEndMs) {
  cfg_.hub->Publish(sessionID, livePayload(text, windowEndMs, bubbles));
}

void Manager::run(const base::Context& ctx, const std::string& sessionID,
                  const std::string& pcmPath) {
  int fd = ::open(pcmPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    cfg_.log->Warn("live: open pcm",
                   {{"session", sessionID}, {"err", base::ErrnoError("open", pcmPath, errno)}});
    return;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  const int64_t windowSeconds = std::max<int64_t>(cfg_.window.count(), 0);
  const std::chrono::milliseconds tick = TickOf(cfg_.tick.count());
  std::unique_ptr<Ticker> ticker =
      cfg_.newTicker ? cfg_.newTicker(tick) : std::make_unique<ClockTicker>(SystemClock(), tick);
  bubbles::Segmenter segmenter = bubbles::NewSegmenter("doctor");
  std::string lastText;

  while (ticker->Wait(ctx)) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) continue;
    const int64_t size = st.st_size;
    const Window win = trailingWindow(size, windowSeconds);

    // The window as a WAV file, read straight behind its header.
    std::string wav(audio::kWAVHeaderSize + size_t(win.length), '\0');
    audio::writeWAVHeader(reinterpret_cast<uint8_t*>(wav.data()), uint32_t(win.length), 16000, 16,
                          1);
    if (!readAt(fd, win.start, wav.data() + audio::kWAVHeaderSize, win.length)) continue;

    base::Context reqCtx = ctx.WithTimeout(tick + kRequestSlack);
    auto answer = cfg_.client->InferenceWAV(reqCtx, wav);
    reqCtx.Cancel();
    if (!answer) {
      cfg_.log->Debug("live tick", {{"session", sessionID}, {"err", answer.error()}});
      continue;
    }

    const int64_t offsetMs = win.start / kBytesPerMs;
    const int64_t windowEndMs = size / kBytesPerMs;

    // Timed pieces make the bubbles and their text; without any, the answer's text is shown.
    std::string text;
    std::vector<bubbles::Bubble> shown;
    std::vector<bubbles::Segment> pieces = liveBubbleSegments(&*answer, offsetMs, windowEndMs);
    if (!pieces.empty()) {
      bubbles::AddResult added = segmenter.Add(pieces);
      if (!added.Changed || added.Bubbles.empty()) continue;
      shown = std::move(added.Bubbles);
      text = bubbles::Text(shown);
    } else {
      text = liveResultText(&*answer);
    }
    if (text.empty() || text == lastText) continue;

    if (auto st = cfg_.store->UpsertLiveTranscript(ctx, sessionID, cfg_.model, text, windowEndMs);
        !st) {
      cfg_.log->Debug("live upsert", {{"err", st.error()}});
    }
    publish(sessionID, text, shown, windowEndMs);
    if (!shown.empty() && cfg_.BubbleSink) {
      cfg_.BubbleSink(sessionID, shown);
    } else if (cfg_.Sink) {
      cfg_.Sink(sessionID, text);
    }
    lastText = std::move(text);
  }
}

}  // namespace tolvex::live
