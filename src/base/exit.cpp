/*
 * Ends the process at once after flushing the standard streams, running LeakSanitizer's check
 * first in sanitizer builds.
 */
#include "base/exit.h"

#include <cstdio>
#include <cstdlib>

#ifdef TOLVEX_EXIT_CHECKS_LEAKS
#include <sanitizer/lsan_interface.h>
#endif

namespace tolvex::base {

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
#ifdef TOLVEX_EXIT_CHECKS_LEAKS
  __lsan_do_leak_check();
#endif
  std::_Exit(status);
}

}  // namespace tolvex::base
