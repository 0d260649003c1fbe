// Static files under a URL prefix, from one directory and never from outside it.
#pragma once

#include <string>

#include "base/http_server.h"

namespace tolvex {

// A handler that answers a request for prefix + name with the file name under root: a
// regular file with a content type from its name and its Last-Modified time, or for a
// directory its "index.html" (a directory asked for without its final "/" is redirected there
// first). The file is sent from the file as the client reads it, never held whole in memory;
// HEAD gets its length without the body, and a GET or HEAD whose If-Modified-Since is not older
// than the file gets 304 without a body. Paths with a ".."
// element, a NUL byte, or a symbolic link that leads out of root are answered 404 like any
// missing file; directories are never listed.
base::HttpHandler StaticFiles(std::string root, std::string prefix);

// The content type for a file name, from its extension ("application/octet-stream" when
// unknown).
std::string ContentTypeFor(std::string_view name);

}  // namespace tolvex
