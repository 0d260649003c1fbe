/*
 * Serves files under a URL prefix from one root directory. StaticFiles builds a handler that
 * strips the prefix and rejects NUL bytes and ".." elements. It then resolves the root and the
 * requested path with realpath, redirects directories asked for without a final slash, and swaps a
 * directory for its index.html. ServeFile resolves the path again and checks containment with
 * Within. It then opens the file non-blocking, accepts only regular files, answers 304 through
 * NotModifiedSince, and otherwise streams the file with WriteFile. The root is resolved afresh on
 * every request.
 */
#include "tolvex/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

namespace tolvex {

namespace {

// On failure, errno is copied into err so that callers can answer EACCES with 403 and every other
// failure with 404.
std::optional<std::string> RealPath(const std::string& path, int& err) {
  char buf[PATH_MAX];
  if (realpath(path.c_str(), buf) == nullptr) {
    err = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// The character after the prefix must be '/'. For a root of "/srv/kiosk", "/srv/kiosk-other/x.txt"
// fails because '-' follows. The index is always in range, because starts_with without equality
// means path is longer than root.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.starts_with(root) && (root == "/" || path[root.size()] == '/'));
}

// Checks each slash-separated element whole: "a/../b" and ".." are caught, while "a..b" and "..."
// are not.
bool HasDotDot(std::string_view rel) {
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    if (rel.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// Whether the client's copy, of the time its If-Modified-Since names, is still current: the
// file has not changed since then (compared in whole seconds). Only GET and HEAD ask so, and
// If-None-Match takes the question over; a date that cannot be read asks nothing.
bool NotModifiedSince(const base::HttpServerRequest& req,
                      std::chrono::system_clock::time_point modified) {
  if (req.method != "GET" && req.method != "HEAD") return false;
  if (req.HasHeader("If-None-Match")) return false;  // it decides, and no tag ever matches
  // st_mtime has whole seconds, so a file changed at 08:49:37.5 compares as 08:49:37, and a client
  // date of 08:49:37 gets 304.
  auto since = base::ParseHttpDate(req.Header("If-Modified-Since"));
  return since && modified <= *since;
}

// Answers with the file at path after checking it is a regular file inside root.
void ServeFile(const std::string& root, const std::string& path,
               const base::HttpServerRequest& req, base::HttpResponseWriter& w) {
  int err = 0;
  auto real = RealPath(path, err);
  // A realpath failure covers both a missing file and a missing index.html; only a permission
  // error is told apart.
  if (!real) {
    if (err == EACCES) return base::HttpError(w, 403, "403 Forbidden");
    return base::HttpNotFound(w);
  }
  // Checking again here catches an index.html that is itself a link leading out of the root.
  if (!Within(*real, root)) return base::HttpNotFound(w);
  // Non-blocking, so that a FIFO cannot hold the request; only regular files are served.
  int fd = open(real->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES) return base::HttpError(w, 403, "403 Forbidden");
    return base::HttpNotFound(w);
  }
  struct stat st;
  // A directory, FIFO or device that got this far is answered like a missing file, and its
  // descriptor is closed first.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::HttpNotFound(w);
  }
  auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
  // The header is set before the conditional check, so 304 answers carry it too.
  w.SetHeader("Last-Modified", base::HttpDate(modified));
  if (NotModifiedSince(req, modified)) {
    close(fd);
    return w.WriteHeader(304);
  }
  // The type comes from the resolved name, so link-in.js is typed by the name of its target.
  w.SetHeader("Content-Type", ContentTypeFor(*real));
  w.WriteHeader(200);
  if (!w.WriteFile(fd, uint64_t(st.st_size))) {
    // The 200 header has already been written, so the writer is reset before the 500 is written in
    // its place.
    w.Reset();
    base::HttpError(w, 500, "500 Internal Server Error");
  }
}

}  // namespace

std::string ContentTypeFor(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // The last dot counts only when it lies after the last slash: "/a.d/noext" has no extension.
  // Matching is case-blind through a lower-cased copy, so ".CSS" finds ".css".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

base::HttpHandler StaticFiles(std::string root, std::string prefix) {
  return [root = std::move(root), prefix = std::move(prefix)](const base::HttpServerRequest& req,
                                                              base::HttpResponseWriter& w) {
    if (!req.path.starts_with(prefix)) return base::HttpNotFound(w);
    std::string rel = req.path.substr(prefix.size());
    // These checks run on the decoded relative path before the filesystem is touched.
    if (rel.find('\0') != std::string::npos || HasDotDot(rel)) return base::HttpNotFound(w);
    int err = 0;
    auto real_root = RealPath(root, err);
    if (!real_root) return base::HttpNotFound(w);

    // A relative path that starts with '/' (as in "/kiosk//app.js") gives a doubled slash, which
    // realpath collapses.
    std::string path = *real_root + "/" + rel;
    auto real = RealPath(path, err);
    struct stat st;
    // Only a resolved directory inside the root is redirected or given an index. Anything else
    // goes to ServeFile, which answers 404 where needed.
    if (real && Within(*real, *real_root) && stat(real->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      if (!req.path.ends_with('/')) {
        // The redirect is built from the raw target rather than the decoded path, so the client's
        // own encoding is kept. For example, "/kiosk/sub?x=1" becomes "/kiosk/sub/?x=1".
        std::string_view raw = req.target;
        raw = raw.substr(0, raw.find('?'));
        std::string location = std::string(raw) + "/";
        if (!req.RawQuery().empty()) location += "?" + std::string(req.RawQuery());
        return base::HttpRedirect(w, location, 301);
      }
      path = *real + "/index.html";
    }
    ServeFile(*real_root, path, req, w);
  };
}

}  // namespace tolvex
