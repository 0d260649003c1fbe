// Errors as values: every fallible operation returns base::Result<T>.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace tolvex::base {

enum class Code {
  kUnknown,
  kNotFound,          // a looked-up row or file is missing
  kInvalidArgument,   // the caller's input is malformed
  kCancelled,         // the context was cancelled
  kDeadlineExceeded,  // the context's deadline or a time-out passed
  kIO,                // the operating system refused (files, sockets)
  kClosed,            // the component was closed
  kPeer,              // an outside program or service failed or answered badly
  kUnavailable,       // a resource is busy or not ready; trying again may help
};

std::string_view CodeName(Code c);

class Error {
 public:
  Error() = default;
  Error(Code code, std::string message) : code_(code), message_(std::move(message)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  bool Is(Code c) const { return code_ == c; }

  // "prefix: message", keeping the code.
  Error Wrap(std::string_view prefix) const {
    return Error(code_, fmt::format("{}: {}", prefix, message_));
  }

 private:
  Code code_ = Code::kUnknown;
  std::string message_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Code code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}

template <typename... Args>
std::unexpected<Error> Failf(Code code, fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(code, fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& e) {
  return std::unexpected(e.Wrap(prefix));
}

// Returns the error of a Result or Status expression from the enclosing function, which returns
// a Result or Status itself. A temporary's value is dropped; a named Result is neither copied
// nor moved, so the caller goes on to use its value:
//   TOLVEX_TRY(file.Sync());
//   auto body = Encode(req);
//   TOLVEX_TRY(body);
//   Send(*body);
#define TOLVEX_TRY(expr)                                                                \
  do {                                                                                  \
    if (auto&& tolvex_try_ = (expr); !tolvex_try_)                                      \
      return std::unexpected(std::forward<decltype(tolvex_try_)>(tolvex_try_).error()); \
  } while (0)

// The same with a prefix: the error is returned as "prefix: message", keeping its code.
#define TOLVEX_TRY_WRAP(prefix, expr)                           \
  do {                                                          \
    if (auto&& tolvex_try_ = (expr); !tolvex_try_)              \
      return std::unexpected(tolvex_try_.error().Wrap(prefix)); \
  } while (0)

// The text of errno as the C library gives it, e.g. "No such file or directory".
std::string ErrnoText(int err);
// "op path: errno text" with code kNotFound for ENOENT, kIO otherwise.
Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace tolvex::base
