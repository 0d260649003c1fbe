#include "base/exit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace tolvex::base {
namespace {

// Blocks that nothing points to once the function has returned.
[[gnu::noinline]] void Leak() {
  for (int i = 0; i < 8; i++) {
    volatile char* p = new char[100];
    p[0] = 1;
  }
}

TEST(ExitProcess, EndsWithTheStatusAndChecksForLeaks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitProcess(3), ::testing::ExitedWithCode(3), "");
  if (!kExitChecksLeaks) {
    EXPECT_EXIT(
        {
          Leak();
          ExitProcess(0);
        },
        ::testing::ExitedWithCode(0), "");
    return;
  }
  const char* asan = getenv("ASAN_OPTIONS");
  if (asan && std::string(asan).find("detect_leaks=0") != std::string::npos) {
    GTEST_SKIP() << "leak detection is switched off";
  }
  // A leak turns status 0 into LeakSanitizer's report and a failure.
  EXPECT_DEATH(
      {
        Leak();
        ExitProcess(0);
      },
      "LeakSanitizer: detected memory leaks");
}

}  // namespace
}  // namespace tolvex::base
