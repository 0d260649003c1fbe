// The tolvex binary started, probed and stopped as an operator would.
#include <signal.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace tolvex::e2e {
namespace {

TEST(StartupE2E, StartsAndStopsOnSigterm) {
  TempDir dir;
  auto p = Tolvex::Start({"-data", dir.Sub("data"), "-sse", Loopback(FreePort()), "-ingest",
                          Loopback(FreePort())});
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitForLine("tolvex starting")) << p->Stdout() << p->Stderr();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->WaitExit(), 0);
  EXPECT_TRUE(p->FindLine("msg=\"tolvex stopped\""));
}

}  // namespace
}  // namespace tolvex::e2e
