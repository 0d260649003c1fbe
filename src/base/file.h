// Whole-file reads.
#pragma once

#include <string>

#include "base/error.h"

namespace tolvex::base {

// The whole contents of the file at path. Errors: "open PATH: ..." (kNotFound when missing)
// or "read PATH: ..." (kIO).
Result<std::string> ReadFile(const std::string& path);

}  // namespace tolvex::base
