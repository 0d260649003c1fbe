#include "base/http_reader.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "base/http_text.h"

namespace tolvex::base::http {

namespace {

constexpr size_t kMaxLine = 8192;           // longest request line or header line
constexpr size_t kMaxChunkSizeLine = 4096;  // longest chunk-size line of a chunked body

// A method is a token: one or more visible characters other than the separators. Its name is
// compared exactly later on, so a method the server does not know is still a method.
bool IsToken(std::string_view s) {
  static constexpr std::string_view kOthers = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kOthers.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// "HTTP/1." and a minor version digit.
bool IsHTTP1(std::string_view v) {
  return v.size() == 8 && v.starts_with("HTTP/1.") && v[7] >= '0' && v[7] <= '9';
}

}  // namespace

RequestReader::State RequestReader::Parse(std::string& in) {
  State st = ParseSome(in);
  if (phase_ != Phase::kHead || st == State::kDone) {
    in.erase(0, pos_);
    pos_ = 0;
    scan_ = 0;
  }
  return st;
}

RequestReader::State RequestReader::ParseSome(std::string& in) {
  while (phase_ == Phase::kHead) {
    size_t nl = in.find('\n', scan_);
    if (nl == std::string::npos) {
      scan_ = in.size();
      if (in.size() - pos_ > kMaxLine) return Fail(method.empty() ? 414 : 431, "");
      if (in.size() > max_head_) return Fail(431, "");
      return State::kMore;
    }
    if (nl - pos_ > kMaxLine) return Fail(method.empty() ? 414 : 431, "");
    if (nl + 1 > max_head_) return Fail(431, "");
    std::string_view line(in.data() + pos_, nl - pos_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos_ = scan_ = nl + 1;
    if (method.empty()) {
      if (line.empty()) continue;  // a stray line ending before the request
      if (!RequestLine(line)) return Fail(400, "");
    } else if (line.empty()) {
      if (State st = EndHead(); st != State::kMore) return st;
    } else if (!Header(line)) {
      return Fail(400, "");
    }
  }
  for (;;) {
    switch (phase_) {
      case Phase::kHead:
        return State::kMore;  // not reached
      case Phase::kDone:
        return State::kDone;
      case Phase::kLength:
        if (in.size() - pos_ < need_) return State::kMore;
        body.assign(in, pos_, need_);
        pos_ += need_;
        phase_ = Phase::kDone;
        break;
      case Phase::kChunkSize: {
        std::optional<std::string_view> line = Line(in, kMaxChunkSizeLine);
        if (!line) return more_ ? State::kMore : BadBody();
        std::string_view hex = TrimBlanks(line->substr(0, line->find(';')));
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), n, 16);
        if (hex.empty() || ec != std::errc() || end != hex.data() + hex.size()) return BadBody();
        if (n == 0) {
          phase_ = Phase::kTrailer;
        } else if (n > max_body_ - body.size()) {
          return TooLarge();
        } else {
          need_ = size_t(n);
          phase_ = Phase::kChunkData;
        }
        break;
      }
      case Phase::kChunkData: {
        size_t k = std::min(need_, in.size() - pos_);
        body.append(in, pos_, k);
        pos_ += k;
        need_ -= k;
        if (need_ > 0) return State::kMore;
        phase_ = Phase::kChunkEnd;
        break;
      }
      case Phase::kChunkEnd: {
        std::optional<std::string_view> line = Line(in, 16);
        if (!line) return more_ ? State::kMore : BadBody();
        if (!line->empty()) return BadBody();
        phase_ = Phase::kChunkSize;
        break;
      }
      case Phase::kTrailer: {  // trailer fields are read and dropped, up to the empty line
        std::optional<std::string_view> line = Line(in, kMaxLine);
        if (!line) return more_ ? State::kMore : BadBody();
        if (line->empty()) phase_ = Phase::kDone;
        break;
      }
    }
  }
}

std::optional<std::string_view> RequestReader::Line(const std::string& in, size_t max) {
  size_t nl = in.find('\n', pos_);
  if (nl == std::string::npos || nl - pos_ > max + 1) {
    more_ = nl == std::string::npos && in.size() - pos_ <= max + 1;
    return std::nullopt;
  }
  std::string_view line(in.data() + pos_, nl - pos_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  pos_ = nl + 1;
  return line;
}

bool RequestReader::RequestLine(std::string_view line) {
  size_t a = line.find(' ');
  if (a == std::string_view::npos) return false;
  size_t b = line.find(' ', a + 1);
  if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos) {
    return false;
  }
  std::string_view m = line.substr(0, a), t = line.substr(a + 1, b - a - 1), v = line.substr(b + 1);
  if (!IsToken(m) || t.empty() || !IsHTTP1(v)) return false;
  for (unsigned char c : t) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  method = m;
  target = t;
  version = v;
  return true;
}

bool RequestReader::Header(std::string_view line) {
  if (IsBlank(line.front())) return false;
  size_t colon = line.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  std::string_view name = line.substr(0, colon);
  for (unsigned char c : name) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return false;
  headers.emplace_back(std::string(name), std::string(value));
  return true;
}

RequestReader::State RequestReader::EndHead() {
  std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
    return strcasecmp(a.first.c_str(), b.first.c_str()) < 0;
  });
  std::vector<std::string_view> te, cl;
  std::string_view connection;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Transfer-Encoding")) te.push_back(v);
    if (EqualFold(k, "Content-Length")) cl.push_back(v);
    if (EqualFold(k, "Connection") && connection.empty()) connection = v;
    if (EqualFold(k, "Expect") && EqualFold(v, "100-continue")) expects_continue_ = true;
  }
  if (version == "HTTP/1.0") {
    keep_alive_1_0_ = HasToken(connection, "keep-alive");
    close_ = !keep_alive_1_0_;
    expects_continue_ = false;
  }
  if (HasToken(connection, "close")) {
    close_ = true;
    keep_alive_1_0_ = false;
  }
  if (!te.empty()) {
    if (te.size() > 1 || !EqualFold(te[0], "chunked")) return BadBody();
    // With both, the length is not to be trusted, nor what follows the body.
    if (!cl.empty()) close_ = true;
    phase_ = Phase::kChunkSize;
    return State::kMore;
  }
  if (cl.empty()) {
    phase_ = Phase::kDone;
    expects_continue_ = false;
    return State::kDone;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(cl[0].data(), cl[0].data() + cl[0].size(), n);
  if (cl[0].empty() || ec != std::errc() || end != cl[0].data() + cl[0].size()) return BadBody();
  for (std::string_view other : cl) {
    if (other != cl[0]) return BadBody();
  }
  if (n > max_body_) return TooLarge();
  need_ = size_t(n);
  phase_ = Phase::kLength;
  if (n == 0) expects_continue_ = false;
  return State::kMore;
}

RequestReader::State RequestReader::Fail(int status, std::string_view text) {
  status_ = status;
  text_ = text;
  return State::kFailed;
}

}  // namespace tolvex::base::http
