#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tolvex::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background().WithCancel();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(root.Cancelled());
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(grandchild.Cancelled());
  EXPECT_EQ(grandchild.Err().code(), Code::kCancelled);
}

TEST(Context, DeadlineAndSleep) {
  Context c = Context::Background().WithTimeout(20ms);
  EXPECT_FALSE(c.SleepFor(10s));  // wakes at the deadline, not after 10 s
  EXPECT_EQ(c.Err().code(), Code::kDeadlineExceeded);
  EXPECT_FALSE(c.Check().has_value());

  Context root = Context::Background().WithCancel();
  std::jthread t([&] {
    std::this_thread::sleep_for(10ms);
    root.Cancel();
  });
  EXPECT_FALSE(root.SleepFor(10s));
  EXPECT_TRUE(Context::Background().SleepFor(1ms));

  // A time-out too large to add to the clock leaves the context without a deadline.
  Context far = Context::Background().WithTimeout(Context::Clock::duration::max());
  EXPECT_FALSE(far.Cancelled());
  EXPECT_FALSE(far.Deadline().has_value());
}

}  // namespace
}  // namespace tolvex::base
