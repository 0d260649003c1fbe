// Small file-system operations with errors as values.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/file.h"  // ReadFile

namespace tolvex::base {

// Creates the directory path and any missing parents with mode (as mkdir does, under the
// umask); directories that exist keep their mode. A non-directory in the way is an error.
Status MkdirAll(const std::string& path, mode_t mode);
// Replaces the file at path with data so that a crash leaves either the old file or the
// whole new one: a temporary file beside it with mode, written, fsynced and renamed into
// place, then the directory fsynced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace tolvex::base
