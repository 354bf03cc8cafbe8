/*
 * Checks the token bucket's arithmetic with a hand-moved clock, its context handling in real time,
 * and its place in the REST client. Reserve takes a token and returns how long the caller must
 * wait, letting the balance go below zero, so the tests advance the clock between calls and
 * compare the waits. Wait is the blocking form, which a context can end.
 */
#include "kube/rate_limiter.h"

#include <gtest/gtest.h>

#include <cmath>

#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  // fn captures this, so a FakeClock must outlive the bucket built on it and must stay at the same
  // address.
  steady_clock::time_point t{hours(1)};
  TokenBucket::Clock fn() {
    return [this] { return t; };
  }
};

TEST(TokenBucketTest, BurstThenOneTokenPerInterval) {
  FakeClock clock;
  TokenBucket b(10, 3, clock.fn());
  struct Step {
    milliseconds advance;
    milliseconds want;
  };
  const std::vector<Step> steps = {
      {0ms, 0ms},     {0ms, 0ms},   {0ms, 0ms},  // the burst
      {0ms, 100ms},   {0ms, 200ms},              // then waits of 1/qps each, queued
      {200ms, 100ms},                            // 2 tokens came: -2 -> 0, this one waits again
      {10s, 0ms},     {0ms, 0ms},   {0ms, 0ms},  // refilled to the burst, no further
      {0ms, 100ms},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    clock.t += steps[i].advance;
    // duration_cast truncates, so the added half millisecond rounds to the nearest one: 99.9999 ms
    // counts as 100, not 99.
    EXPECT_EQ(duration_cast<milliseconds>(b.Reserve() + 500us), steps[i].want) << "step " << i;
  }
}

TEST(TokenBucketTest, UnreservedTokensGoBackAndZeroQpsIsNoLimit) {
  FakeClock clock;
  TokenBucket b(2, 1, clock.fn());
  EXPECT_EQ(b.Reserve(), 0ns);
  EXPECT_EQ(b.Reserve(), 500ms);
  b.Unreserve();
  // The balance goes 1, 0, -1, back to 0 by Unreserve and to -1 again; without the return this
  // wait would be 1000 ms.
  EXPECT_EQ(b.Reserve(), 500ms);

  TokenBucket none(0, 0, clock.fn());
  EXPECT_TRUE(none.Unlimited());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(none.Reserve(), 0ns);
}

// Rates that are no positive number are no limit; a tiny one waits its bounded time and
// never wraps round to no wait at all.
TEST(TokenBucketTest, OddRatesNeverLiftTheLimitByAccident) {
  FakeClock clock;
  struct Case {
    double qps;
    bool unlimited;
    seconds second_wait;
  } cases[] = {
      {std::nan(""), true, 0s}, {INFINITY, true, 0s}, {-1, true, 0s},
      {1e-12, false, 1000s},    {1e-3, false, 1000s}, {0.5, false, 2s},
  };
  for (const auto& c : cases) {
    TokenBucket b(c.qps, 1, clock.fn());
    EXPECT_EQ(b.Unlimited(), c.unlimited) << c.qps;
    EXPECT_EQ(b.Reserve(), 0ns) << c.qps;
    // At 1e-12 per second the true wait is 1e12 s, or 1e21 ns, past the range of a 64-bit
    // nanosecond count, hence the bound of 1000 s.
    EXPECT_EQ(duration_cast<seconds>(b.Reserve() + 500ms), c.second_wait) << c.qps;
  }
}

TEST(TokenBucketTest, AWaitEndsWithTheContext) {
  TokenBucket b(0.001, 1);  // one token, the next in 1000 s
  // Spends the only token, so the two waits below can end in time only through their contexts.
  EXPECT_TRUE(b.Wait(Context::Background()).ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  cancel();
  auto st = b.Wait(ctx);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), kContextCanceled);
  auto timed = b.Wait(Context::Background().WithTimeout(50ms));
  ASSERT_FALSE(timed.ok());
  EXPECT_EQ(timed.error().text(), kDeadlineExceeded);
}

TEST(TokenBucketTest, TheRestClientWaitsBeforeEachRequest) {
  fakes::KubeSim sim;
  ASSERT_TRUE(sim.Start().ok());
  RestConfig config;
  config.host = sim.url();
  config.qps = 0.001;
  config.burst = 2;
  auto client = RestClient::New(config);
  ASSERT_TRUE(client.ok());
  const GroupVersionResource namespaces{"", "v1", "namespaces"};
  auto ctx = Context::Background();
  EXPECT_TRUE((*client)->Get(ctx, namespaces, "", "default").ok());
  EXPECT_TRUE((*client)->List(ctx, namespaces, "").ok());
  // Get and List used up the burst of 2, so the next request would wait about 1000 s. Clearing the
  // log here lets the empty check below prove that it was not sent.
  sim.ClearRequests();
  auto limited = (*client)->Get(ctx.WithTimeout(100ms), namespaces, "", "default");
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error().text(), kDeadlineExceeded);
  EXPECT_TRUE(sim.Requests().empty());
}

}  // namespace
}  // namespace enactor::kube
