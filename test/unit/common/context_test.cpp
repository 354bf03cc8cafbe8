#include "common/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace enactor {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenAndWakesSleepers) {
  auto [parent, cancel] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(child.SleepFor(60s));  // woken by the parent's cancel, not the timer
  t.join();
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->text(), "context canceled");
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineEndsSleepAndIsReported) {
  Context ctx = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(ctx.SleepFor(60s));
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_EQ(ctx.Err()->text(), "context deadline exceeded");
  EXPECT_TRUE(Context::Background().SleepFor(1ms));
}

TEST(ContextTest, ChildOfCancelledParentStartsCancelled) {
  auto [parent, cancel] = Context::Background().WithCancel();
  cancel();
  auto [child, unused] = parent.WithCancel();
  EXPECT_TRUE(child.Done());
}

}  // namespace
}  // namespace enactor
