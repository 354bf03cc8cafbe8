/*
 * Runs the informer and the leader elector against a simulated Kubernetes API server. The informer
 * tests run the informer on a thread of its own, change objects through the REST client, and poll
 * with Eventually until the cache or the handler calls show the change. The election tests let two
 * electors compete for one lease and read the outcome from return values, the stored lease and the
 * metrics.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kube/runtime/informer.h"
#include "kube/runtime/leader_election.h"
#include "kube_sim_fixture.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using testing::Enactor;
using testing::kRDEEnactorsGVR;

// Waits (bounded) until `pred` holds.
template <class F>
bool Eventually(F pred, milliseconds limit = seconds(10)) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last check after the deadline catches a condition that became true during the final sleep.
  return pred();
}

class InformerTest : public testing::KubeSimFixture {};

TEST_F(InformerTest, ListsWatchesAndRelistsAfterGone) {
  // Created before the informer starts, so this object has to come from the initial list and not
  // from a watch event.
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Enactor("ns1", "a")).ok());
  Informer inf(*rest, kRDEEnactorsGVR);
  // The handler can run on the informer's thread while the test counts, so both take the lock. A
  // multiset keeps repeated keys, which lets the test count calls per object.
  std::mutex mu;
  std::multiset<std::string> seen;
  inf.AddHandler([&](const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    seen.insert(key);
  });
  auto [run, stop] = ctx.WithCancel();
  std::thread t([&, r = run] { inf.Run(r); });
  ASSERT_TRUE(inf.WaitForSync(ctx.WithTimeout(seconds(10))));
  EXPECT_TRUE(inf.Get("ns1", "a").has_value());
  auto count = [&](const std::string& k) {
    std::lock_guard<std::mutex> lock(mu);
    return seen.count(k);
  };
  EXPECT_TRUE(Eventually([&] { return count("ns1/a") == 1; }));

  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns2", Enactor("ns2", "b")).ok());
  EXPECT_TRUE(Eventually([&] { return inf.Get("ns2", "b").has_value() && count("ns2/b") == 1; }));
  ASSERT_TRUE(rest->Delete(ctx, kRDEEnactorsGVR, "ns1", "a").ok());
  // The handler gets a key and no event type, so a deletion shows up as a second call for ns1/a,
  // and a lookup in the cache then finds nothing.
  EXPECT_TRUE(Eventually([&] { return !inf.Get("ns1", "a").has_value() && count("ns1/a") == 2; }));

  // A dropped watch whose resource version is gone by the time it reconnects: relist.
  sim->CompactHistory();
  fakes::KubeFault gone;
  gone.method = "GET";
  gone.path_prefix = "/apis/enactor.tolvane.com/v1alpha1/rdeenactors";
  gone.status = 410;
  gone.message = "too old resource version";
  gone.times = 1;
  // The fault must be in place before the watches are dropped, or the reconnect could succeed
  // without meeting it. It fires once, so the request after the 410 can go through.
  sim->AddFault(gone);
  sim->DropWatches();
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns3", Enactor("ns3", "c")).ok());
  EXPECT_TRUE(Eventually([&] { return inf.Get("ns3", "c").has_value(); }));
  EXPECT_TRUE(inf.Get("ns2", "b").has_value());
  EXPECT_GE(inf.Relists(), 1);
  // Cancel first, then join: the thread ends when its context does, and it must end before the
  // locals it refers to go away.
  stop();
  t.join();
}

TEST_F(InformerTest, ResyncHandsEveryObjectOverAgain) {
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Enactor("ns1", "a")).ok());
  Informer inf(*rest, kRDEEnactorsGVR, milliseconds(200));
  std::atomic<int> calls{0};
  inf.AddHandler([&](const std::string&) { ++calls; });
  auto [run, stop] = ctx.WithCancel();
  std::thread t([&, r = run] { inf.Run(r); });
  // One object that does not change accounts for a single call from the initial list, so reaching
  // three takes resyncs, here 200 ms apart.
  EXPECT_TRUE(Eventually([&] { return calls >= 3; }));
  stop();
  t.join();
}

class LeaderElectionTest : public testing::KubeSimFixture {
 protected:
  LeaderElectionConfig Config(const std::string& id) {
    // With times of 1.5 seconds at most, a lease can expire well inside the waits of the tests.
    return {"5c1e7a93.lease.enactor.tolvane.com", "default", id, milliseconds(1500), milliseconds(1000),
            milliseconds(100)};
  }
};

TEST_F(LeaderElectionTest, OneHolderAndAReleaseHandsOver) {
  metrics::Registry reg;
  // A lease far longer than any wait below: b can only get it in time through the release.
  auto long_lease = [&](const std::string& id) {
    auto c = Config(id);
    c.lease_duration = seconds(60);
    c.renew_deadline = seconds(40);
    return c;
  };
  LeaderElector a(*rest, long_lease("replica-a"), reg), b(*rest, long_lease("replica-b"), reg);
  ASSERT_TRUE(a.Acquire(ctx.WithTimeout(seconds(5))));
  EXPECT_FALSE(b.Acquire(ctx.WithTimeout(milliseconds(500))));  // the lease is held and fresh
  auto lease = sim->Object("coordination.k8s.io", "leases", "default", "5c1e7a93.lease.enactor.tolvane.com");
  ASSERT_TRUE(lease.has_value());
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "replica-a");
  a.Release();
  ASSERT_TRUE(b.Acquire(ctx.WithTimeout(seconds(20))));  // no wait for the lease to expire
  lease = sim->Object("coordination.k8s.io", "leases", "default", "5c1e7a93.lease.enactor.tolvane.com");
  EXPECT_EQ((*lease)["spec"]["holderIdentity"], "replica-b");
  // Two holders in a row make one transition: the handover counts, the first acquisition does not.
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
}

TEST_F(LeaderElectionTest, AnExpiredLeaseIsTakenOverAndTheOldHolderLosesIt) {
  // The gauge is labelled with the lease name, which both replicas share, so in a common registry
  // they would write to the same value.
  metrics::Registry reg_a, reg;  // each replica has its own registry
  LeaderElector a(*rest, Config("replica-a"), reg_a), b(*rest, Config("replica-b"), reg);
  ASSERT_TRUE(a.Acquire(ctx.WithTimeout(seconds(5))));
  // "a" stops renewing (as a killed process would); "b" takes over after the lease duration.
  ASSERT_TRUE(b.Acquire(ctx.WithTimeout(seconds(10))));
  EXPECT_TRUE(b.IsLeader());
  std::atomic<bool> lost{false};
  // The old holder learns of its loss on its next renewal, which calls the callback and returns
  // false.
  bool renewing = a.Renew(ctx.WithTimeout(seconds(10)), [&] { lost = true; });
  EXPECT_FALSE(renewing);
  EXPECT_TRUE(lost);
  EXPECT_FALSE(a.IsLeader());
  EXPECT_EQ(reg.Gauge("leader_election_master_status", "").Value({"5c1e7a93.lease.enactor.tolvane.com"}), 1);
  EXPECT_EQ(reg_a.Gauge("leader_election_master_status", "").Value({"5c1e7a93.lease.enactor.tolvane.com"}), 0);
}

}  // namespace
}  // namespace enactor::kube
