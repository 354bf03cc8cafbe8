// Two replicas with leader election: the leader is killed (SIGKILL) in the middle of a pass;
// the standby takes the lease once it expires and finishes the work, and every operation
// ends up recorded exactly once.
#include <gtest/gtest.h>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

class LeaderE2E : public SimsEnv {};

TEST_F(LeaderE2E, StandbyTakesOverFromAKilledLeaderAndLosesNoOperation) {
  constexpr int kOps = 6;
  json ops = json::array();
  for (int i = 1; i <= kOps; ++i) ops.push_back(ApplyOp("le-" + std::to_string(i), i));
  Put(Document(ops, 0));
  // Slow entity requests: a pass takes a few seconds, so that the kill lands inside one.
  fake->SetDelay("/cloudapi/1.0.0/entities/", milliseconds(300));
  RdeWatcher watcher(*fake);
  const std::vector<std::string> elect = {"--leader-elect", "--leader-election-namespace", "default"};
  auto a = StartEnactor("leader-a", elect);
  ASSERT_TRUE(a->WaitForOutput("successfully acquired lease")) << a->Output();
  auto b = StartEnactor("leader-b", elect);
  ASSERT_TRUE(b->WaitForOutput("attempting to acquire leader lease")) << b->Output();
  // Mid-pass: the leader has recorded some operations but not all.
  ASSERT_TRUE(Eventually([&] { return LastApplied() >= 1; })) << a->Output();
  ASSERT_LT(LastApplied(), kOps);
  a->Signal(SIGKILL);
  auto killed = steady_clock::now();
  EXPECT_EQ(a->Wait(), 128 + SIGKILL);
  // The lease runs out 15 s after the standby last saw it renewed. The standby sees a renewal
  // up to one jittered retry period (2 s + up to 2.4 s) late and looks again as often, so on a
  // loaded machine the takeover may take well over 20 s; only the wait below bounds it.
  ASSERT_TRUE(b->WaitForOutput("successfully acquired lease", seconds(45))) << b->Output();
  auto took = steady_clock::now() - killed;
  RecordProperty("takeover_ms", static_cast<int>(duration_cast<milliseconds>(took).count()));
  // Never before the lease could have run out: the leader renewed at most one retry period
  // (plus the renewal's own round trip) before it was killed.
  EXPECT_GE(took, seconds(15) - seconds(2) - milliseconds(500)) << duration_cast<milliseconds>(took).count();
  fake->SetDelay("/cloudapi/1.0.0/entities/", milliseconds(0));
  EXPECT_TRUE(
      Eventually([&] { return LastApplied() == kOps && Outcomes().size() == static_cast<size_t>(kOps); }, seconds(20)))
      << Stored().dump(1) << b->Output();
  for (const auto& [seq, output] : Outcomes()) EXPECT_EQ(output, "success") << seq;
  for (int i = 1; i <= kOps; ++i) EXPECT_TRUE(sim->Object("", "configmaps", "default", "le-" + std::to_string(i))) << i;
  watcher.Stop();
  for (const auto& p : watcher.Problems()) ADD_FAILURE() << p;
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0) << b->Output();
}

}  // namespace
}  // namespace enactor::e2e
