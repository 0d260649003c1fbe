#include "base/http_reader.h"

#include <arpa/inet.h>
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

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return HexDigit(c) >= 0; }
bool IsUnreserved(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

// What is inside the brackets of an IP literal: an IPv6 address, or "v", a hexadecimal
// version, "." and a text of its own.
bool IsIPLiteral(std::string_view s) {
  if (s.starts_with('v') || s.starts_with('V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    if (!std::all_of(s.begin() + 1, s.begin() + dot, IsHex)) return false;
    return std::all_of(s.begin() + dot + 1, s.end(),
                       [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; });
  }
  in6_addr addr;
  return inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// The host of an authority "host[:port]", or nothing when it is not one: the host a
// registered name (percent escapes allowed), an IPv4 address or an IP literal in brackets, the
// port decimal digits. The host may be empty.
std::optional<std::string_view> HostOf(std::string_view authority) {
  std::string_view host, port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || !IsIPLiteral(authority.substr(1, close - 1))) {
      return std::nullopt;
    }
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
  } else {
    host = authority.substr(0, authority.find(':'));
    port = authority.substr(host.size());
    for (size_t i = 0; i < host.size(); i++) {
      if (host[i] == '%' && i + 2 < host.size() && IsHex(host[i + 1]) && IsHex(host[i + 2])) {
        i += 2;
      } else if (!IsUnreserved(host[i]) && !IsSubDelim(host[i])) {
        return std::nullopt;
      }
    }
  }
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), IsDigit)) return std::nullopt;
  return host;
}

// The target as handlers see it: the origin form ("/path?query") and the asterisk form as
// sent, and the absolute form of an "http" or "https" URI made an origin form (its path, "/"
// when empty, and its query); under CONNECT any target as sent. Nothing for any other target.
std::optional<std::string> HandlerTarget(std::string_view method, std::string_view target) {
  if (target.starts_with('/') || target == "*" || method == "CONNECT") return std::string(target);
  size_t colon = target.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = target.substr(0, colon), rest = target.substr(colon + 1);
  if (!(EqualFold(scheme, "http") || EqualFold(scheme, "https")) || !rest.starts_with("//")) {
    return std::nullopt;
  }
  rest.remove_prefix(2);
  size_t end = std::min(rest.find_first_of("/?"), rest.size());
  std::optional<std::string_view> host = HostOf(rest.substr(0, end));
  if (!host || host->empty()) return std::nullopt;
  rest.remove_prefix(end);
  return rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);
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
  std::optional<std::string> handler_target = HandlerTarget(m, t);
  if (!handler_target) return false;
  method = m;
  target = std::move(*handler_target);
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
  std::vector<std::string_view> te, cl, host;
  bool close = false, keep_alive = false;  // asked for on any Connection line
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, "Transfer-Encoding")) te.push_back(v);
    if (EqualFold(k, "Content-Length")) cl.push_back(v);
    if (EqualFold(k, "Host")) host.push_back(v);
    if (EqualFold(k, "Connection")) {
      close = close || HasToken(v, "close");
      keep_alive = keep_alive || HasToken(v, "keep-alive");
    }
    if (EqualFold(k, "Expect") && EqualFold(v, "100-continue")) expects_continue_ = true;
  }
  // Every HTTP/1.1 request names its host once (an HTTP/1.0 one may leave it out). With an
  // absolute target, the target's host is the one that counts; the field is only checked.
  const bool http_1_0 = version == "HTTP/1.0";
  if (host.empty() && !http_1_0) return Fail(400, "missing Host header\n");
  if (host.size() > 1 || (!host.empty() && !HostOf(host[0]))) {
    return Fail(400, "bad Host header\n");
  }
  if (http_1_0) {
    keep_alive_1_0_ = keep_alive;
    close_ = !keep_alive;
    expects_continue_ = false;
  }
  if (close) {
    close_ = true;
    keep_alive_1_0_ = false;
  }
  if (!te.empty()) {
    if (te.size() > 1 || !EqualFold(te[0], "chunked")) return BadBody();
    // With a length as well, the length is not to be trusted, nor what follows the body; nor
    // is it when an HTTP/1.0 client sends a coding that its version does not have (whatever
    // stands between may have framed the body otherwise).
    if (!cl.empty() || http_1_0) close_ = true;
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
