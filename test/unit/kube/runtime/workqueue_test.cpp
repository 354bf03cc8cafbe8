#include "kube/runtime/workqueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace enactor::kube {
namespace {

using namespace std::chrono;

TEST(RateLimiterTest, PerItemBackoffDoublesToTheCapAndForgetResets) {
  RateLimiter rl(milliseconds(5), seconds(1000), 1e9, 1000000);  // bucket out of the way
  auto now = RateLimiter::Clock::now();
  std::vector<nanoseconds> got;
  for (int i = 0; i < 20; ++i) got.push_back(rl.When("a", now));
  EXPECT_EQ(got[0], milliseconds(5));
  EXPECT_EQ(got[1], milliseconds(10));
  EXPECT_EQ(got[7], milliseconds(640));
  EXPECT_EQ(got[19], seconds(1000));  // 5ms * 2^19 is past the cap
  EXPECT_EQ(rl.NumRequeues("a"), 20);
  EXPECT_EQ(rl.When("b", now), milliseconds(5));  // per key
  rl.Forget("a");
  EXPECT_EQ(rl.NumRequeues("a"), 0);
  EXPECT_EQ(rl.When("a", now), milliseconds(5));
}

TEST(RateLimiterTest, OverallBucketAllowsBurstThenTenPerSecond) {
  RateLimiter rl;  // 5ms..1000s, 10 qps, burst 100
  auto now = RateLimiter::Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(rl.When("k" + std::to_string(i), now), milliseconds(5)) << i;
  EXPECT_EQ(rl.When("k100", now), milliseconds(100));
  EXPECT_EQ(rl.When("k101", now), milliseconds(200));
  // A second later ten tokens are back.
  EXPECT_EQ(rl.When("k102", now + seconds(1)), milliseconds(5));
}

TEST(WorkQueueTest, DeduplicatesAndRequeuesAKeyAddedWhileProcessing) {
  metrics::Registry reg;
  WorkQueue q("test", reg);
  q.Add("a");
  q.Add("a");
  q.Add("b");
  EXPECT_EQ(q.Len(), 2u);
  auto first = q.Get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "a");
  q.Add("a");  // while "a" is processed
  EXPECT_EQ(q.Len(), 1u);
  q.Done("a");
  EXPECT_EQ(q.Len(), 2u);
  EXPECT_EQ(*q.Get(), "b");
  EXPECT_EQ(*q.Get(), "a");
  EXPECT_EQ(reg.Gauge("workqueue_depth", "").Value({"test"}), 0);
  EXPECT_EQ(reg.Counter("workqueue_adds_total", "").Value({"test"}), 3);  // the duplicate is not an add
}

TEST(WorkQueueTest, AddAfterKeepsTheEarliestAndShutDownWakesGetters) {
  metrics::Registry reg;
  WorkQueue q("test", reg);
  q.AddAfter("late", hours(1));
  q.AddAfter("soon", milliseconds(20));
  q.AddAfter("soon", hours(1));  // an earlier wake-up is already planned
  auto key = q.Get();            // blocks until "soon" is ready
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "soon");
  q.Done("soon");
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    q.ShutDown();
  });
  EXPECT_FALSE(q.Get().has_value());  // "late" never came; shut down ends the wait
  t.join();
  q.AddRateLimited("x");
  EXPECT_EQ(reg.Counter("workqueue_retries_total", "").Value({"test"}), 1);
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

// A key whose object is gone leaves nothing behind: no delayed add fires for it later and its
// failure count goes; a key queued now stays queued.
TEST(WorkQueueTest, DropForgetsDelayedAddsAndFailures) {
  metrics::Registry reg;
  WorkQueue q("drop", reg);
  q.AddAfter("gone", hours(1));
  q.AddAfter("kept", hours(1));
  q.AddRateLimited("gone");  // an earlier wake-up replaces the hour
  q.Add("queued");
  EXPECT_EQ(q.Waiting(), 2u);
  EXPECT_EQ(q.NumRequeues("gone"), 1);
  q.Drop("gone");
  q.Drop("queued");
  EXPECT_EQ(q.Waiting(), 1u);
  EXPECT_EQ(q.NumRequeues("gone"), 0);
  std::this_thread::sleep_for(milliseconds(50));  // past the rate-limited delay of 5 ms
  EXPECT_EQ(q.Len(), 1u);
  auto next = q.Get();
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, "queued");
  q.Done("queued");
  q.ShutDown();
}

}  // namespace
}  // namespace enactor::kube
