/*
 * Turns error codes into their names and errno values into Errors whose message names the
 * operation and, when given, the path.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace tolvex::base {

std::string_view CodeName(Code c) {
  switch (c) {
    case Code::kUnknown: return "Unknown";
    case Code::kNotFound: return "NotFound";
    case Code::kInvalidArgument: return "InvalidArgument";
    case Code::kCancelled: return "Cancelled";
    case Code::kDeadlineExceeded: return "DeadlineExceeded";
    case Code::kIO: return "IO";
    case Code::kClosed: return "Closed";
    case Code::kPeer: return "Peer";
    case Code::kUnavailable: return "Unavailable";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to Code; it is named
  // like kUnknown.
  return "Unknown";
}

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error ErrnoError(std::string_view op, std::string_view path, int err) {
  // An empty path drops the middle part: ("open", "", ENOENT) gives "open: No such file or
  // directory", and ("open", "/x", ENOENT) gives "open /x: No such file or directory".
  std::string msg = path.empty() ? fmt::format("{}: {}", op, ErrnoText(err))
                                 : fmt::format("{} {}: {}", op, path, ErrnoText(err));
  // Only ENOENT maps to kNotFound, so callers can tell a missing file apart; every other errno
  // becomes kIO.
  return Error(err == ENOENT ? Code::kNotFound : Code::kIO, std::move(msg));
}

}  // namespace tolvex::base
