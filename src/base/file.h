// Whole-file reads and writes, directories.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::base {

// The whole contents of the file at path. Errors: "open PATH: ..." (kNotFound when missing)
// or "read PATH: ..." (kIO).
Result<std::string> ReadFile(const std::string& path);

// Creates the directory path and any missing parents with mode (as mkdir does, under the
// umask); directories that exist keep their mode. A non-directory in the way is an error:
// "mkdir PATH: ...".
Status MkdirAll(const std::string& path, mode_t mode);

// Replaces the file at path with data so that a crash leaves either the old file or the
// whole new one: a temporary file beside it with mode, written, fsynced and renamed into
// place, then the directory fsynced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tolvex::base
