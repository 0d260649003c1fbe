// The end of the process.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define TOLVEX_EXIT_CHECKS_LEAKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TOLVEX_EXIT_CHECKS_LEAKS 1
#endif
#endif

namespace tolvex::base {

// Whether ExitProcess runs LeakSanitizer's check: in a build with AddressSanitizer.
#ifdef TOLVEX_EXIT_CHECKS_LEAKS
inline constexpr bool kExitChecksLeaks = true;
#else
inline constexpr bool kExitChecksLeaks = false;
#endif

// Ends the process at once with status: standard output and standard error are flushed, and
// neither destructors nor exit handlers run, so threads still running meet no torn-down state.
// Where kExitChecksLeaks, LeakSanitizer's check runs first (a plain exit would run it, an
// immediate one skips it): a leak ends the process with its report and a non-zero status.
[[noreturn]] void ExitProcess(int status);

}  // namespace tolvex::base
