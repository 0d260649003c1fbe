// The response writer that handlers answer through, and the plain-text answers.
#include <string>
#include <string_view>
#include <utility>

#include "base/http_answer.h"
#include "base/http_server.h"
#include "base/http_text.h"

namespace tolvex::base {

using http::EqualFold;

HttpResponseWriter::HttpResponseWriter(Sink* sink, bool head) : sink_(sink), head_(head) {}
HttpResponseWriter::~HttpResponseWriter() = default;

void HttpResponseWriter::SetHeader(std::string_view name, std::string value) {
  // Deleting first drops every case-blind match, so one value remains, and it moves to the end of
  // the header list.
  DelHeader(name);
  headers_.emplace_back(std::string(name), std::move(value));
}

void HttpResponseWriter::AddHeader(std::string_view name, std::string value) {
  headers_.emplace_back(std::string(name), std::move(value));
}

void HttpResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const auto& h) { return EqualFold(h.first, name); });
}

std::string HttpResponseWriter::Header(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    // Only the first match is returned. An absent header gives an empty string, just as an empty
    // value does.
    if (EqualFold(k, name)) return v;
  }
  return "";
}

void HttpResponseWriter::WriteHeader(int status) {
  // The first status wins. Later calls, including the implicit 200 from Write and Flush, change
  // nothing.
  if (status_ == 0) status_ = status;
}

bool HttpResponseWriter::Write(std::string_view data) {
  WriteHeader(200);
  if (failed_) return false;
  // A body written in text replaces any file set earlier by WriteFile.
  file_.reset();
  body_.append(data);
  return true;
}

bool HttpResponseWriter::WriteFile(int fd, uint64_t size) {
  auto file = std::make_unique<http::FileBody>(fd, size);
  WriteHeader(200);
  if (failed_ || streaming_) return false;
  body_.clear();
  // With no sink there is nowhere to hand the descriptor, so the whole file is read into body_
  // instead.
  if (sink_ == nullptr) {
    auto all = file->ReadAll();
    if (!all) return false;
    body_ = std::move(*all);
    return true;
  }
  file_ = std::move(file);
  return true;
}

std::unique_ptr<http::FileBody> HttpResponseWriter::TakeFile() { return std::move(file_); }

bool HttpResponseWriter::StartStream() {
  if (failed_) return false;
  if (stream_) return true;
  if (sink_ != nullptr && !sink_->StartStream()) {
    // Status, headers and body are replaced by a 503. status_ is cleared so HttpError's status
    // takes effect. failed_ is set only after HttpError, because Write refuses once it is set.
    status_ = 0;
    body_.clear();
    HttpError(*this, 503, "too many open event streams");
    failed_ = true;
    return false;
  }
  stream_ = true;
  return true;
}

bool HttpResponseWriter::Flush() {
  WriteHeader(200);
  if (failed_) return false;
  if (sink_ == nullptr) return true;
  if (!streaming_) {
    if (!StartStream()) return false;
    streaming_ = true;
    // The head goes out only on the first flush. Later flushes send just the buffered body as
    // pieces, and a HEAD response sends no body.
    if (!sink_->SendHead(status_, headers_, head_)) failed_ = true;
  }
  if (!failed_ && !body_.empty() && !head_ && !sink_->SendPiece(body_)) failed_ = true;
  body_.clear();
  return !failed_;
}

void HttpResponseWriter::Reset() {
  // Once the head has been sent, nothing can be taken back.
  if (streaming_) return;
  status_ = 0;
  headers_.clear();
  body_.clear();
  file_.reset();
}

void HttpError(HttpResponseWriter& w, int status, std::string_view message) {
  // The body is replaced by the message, so any earlier length no longer fits.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(message);
  w.Write("\n");
}

void HttpNotFound(HttpResponseWriter& w) { HttpError(w, 404, "404 page not found"); }

void HttpRedirect(HttpResponseWriter& w, std::string_view location, int status) {
  w.SetHeader("Location", std::string(location));
  // No body is written, so the response carries only the status and the Location header.
  w.WriteHeader(status);
}

}  // namespace tolvex::base
