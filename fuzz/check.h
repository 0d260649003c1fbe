// What the fuzz targets share: a check that stops the run with a message, so that a broken
// invariant is a finding like a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvex::fuzz {

[[noreturn]] inline void Fail(const char* file, int line, const char* what) {
  std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what);
  std::abort();
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

}  // namespace tolvex::fuzz

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::tolvex::fuzz::Fail(__FILE__, __LINE__, #cond))
