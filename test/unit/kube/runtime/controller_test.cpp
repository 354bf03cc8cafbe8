// The controller's workers and its predicate, against kube-sim.
#include "kube/runtime/controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "common/log/logger.h"
#include "kube/runtime/informer.h"
#include "kube/runtime/predicate.h"
#include "support/kube_sim_fixture.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using support::Enactor;

// Holds every reconcile until `hold` of them run at once (or 10 s pass), and records how
// many ran at once overall and per key.
class GatheringReconciler : public Reconciler {
 public:
  // A `hold` of 1 is met by the first run itself; with 4, the first three runs sleep until a
  // fourth arrives.
  explicit GatheringReconciler(int hold) : hold_(hold) {}
  Result<ReconcileResult> Reconcile(const Context&, const Request& req) override {
    // The lock covers the whole body except while `wait_for` sleeps, so the wait is the only place
    // where runs can overlap. The counters are therefore raised before it and lowered after it.
    std::unique_lock<std::mutex> lock(mu_);
    const std::string key = req.String();
    max_per_key_ = std::max(max_per_key_, ++active_[key]);
    max_at_once_ = std::max(max_at_once_, ++in_flight_);
    ++runs_[key];
    // Called before the wait, while this key still counts as active. The callback must not call
    // `Runs` or `TotalRuns`: the mutex is held and is not recursive.
    if (on_first_ && runs_[key] == 1) on_first_(key);
    cv_.notify_all();
    cv_.wait_for(lock, seconds(10), [&] { return in_flight_ >= hold_ || released_; });
    // Must stay set: when the first of four leaves, `in_flight_` drops to 3, and a run that has
    // not yet rechecked its condition would find 3 >= 4 false and sleep on.
    released_ = true;  // once the workers met, the rest run freely
    --in_flight_;
    --active_[key];
    cv_.notify_all();
    return ReconcileResult{};
  }
  int Runs(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_[key];
  }
  int TotalRuns() {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& [k, v] : runs_) n += v;
    return n;
  }
  bool WaitForRuns(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    // Runs are counted when they start, so the total alone could reach `n` with the last ones
    // still going; `in_flight_ == 0` waits for them to leave. The result is false if that takes
    // over 20 s.
    return cv_.wait_for(lock, seconds(20), [&] {
      int total = 0;
      for (const auto& [k, v] : runs_) total += v;
      return total >= n && in_flight_ == 0;
    });
  }

  std::function<void(const std::string&)> on_first_;  // called under the lock
  // Read by the tests without the lock, so only after the controller has stopped.
  int max_at_once_ = 0;
  int max_per_key_ = 0;

 private:
  const int hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> active_, runs_;
  int in_flight_ = 0;
  bool released_ = false;
};

class ControllerTest : public support::KubeSimFixture {
 protected:
  // `n` RDEEnactors in ns1 and a running cache of them.
  void StartWith(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(rest->Create(ctx, support::kRDEEnactorsGVR, "ns1", Enactor("ns1", "e" + std::to_string(i))).ok());
    }
    cache = std::make_unique<Informer>(*rest, support::kRDEEnactorsGVR);
    ASSERT_TRUE(running.Start(*cache));
  }
  void TearDown() override {
    // The informer works through the fixture's REST client, so it stops before the fixture is torn
    // down.
    running.Stop();
    KubeSimFixture::TearDown();
  }
  std::unique_ptr<Informer> cache;
  support::RunningInformer running;
};

// Eight objects meet four workers, and the reconciler holds the first runs until four overlap.
// Each object then runs twice, once from the watch and once from the key its first run added.
TEST_F(ControllerTest, WorkersReconcileDifferentObjectsAtOnceButOneObjectNeverTwice) {
  StartWith(8);
  GatheringReconciler reconciler(4);
  ControllerOptions o;
  o.name = "concurrency";
  o.workers = 4;
  metrics::Registry registry;
  Controller c(o, reconciler, registry);
  // The first run of every object queues that object again while it is being reconciled:
  // the queue must hold it back until the running reconcile is done.
  reconciler.on_first_ = [&](const std::string& key) { c.Queue().Add(key); };
  c.Watch(*cache, GenerationOrMetadataChanged());
  ASSERT_TRUE(c.Start(ctx).ok());
  ASSERT_TRUE(reconciler.WaitForRuns(16));
  c.Stop(StopMode::kGraceful);

  EXPECT_EQ(reconciler.max_at_once_, 4);
  EXPECT_EQ(reconciler.max_per_key_, 1);
  // Exactly 2: the callback adds a key only on its first run, so the second adds nothing, and 8 x
  // 2 gives the 16 waited for above.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(reconciler.Runs("ns1/e" + std::to_string(i)), 2) << i;
  EXPECT_EQ(registry.Gauge("controller_runtime_max_concurrent_reconciles", "").Value({"concurrency"}), 4);
}

TEST_F(ControllerTest, OneWorkerReconcilesOneObjectAtATime) {
  StartWith(3);
  GatheringReconciler reconciler(1);
  ControllerOptions o;
  o.name = "single";
  metrics::Registry registry;
  Controller c(o, reconciler, registry);
  c.Watch(*cache, GenerationOrMetadataChanged());
  ASSERT_TRUE(c.Start(ctx).ok());
  ASSERT_TRUE(reconciler.WaitForRuns(3));
  c.Stop(StopMode::kGraceful);
  EXPECT_EQ(reconciler.max_at_once_, 1);
}

// A reconciler that throws fails its pass like one that returns an error: counted as a
// panic and an error, the key retried with back-off, and the worker goes on with the others.
class ThrowingReconciler : public Reconciler {
 public:
  Result<ReconcileResult> Reconcile(const Context&, const Request& req) override {
    std::lock_guard<std::mutex> lock(mu);
    // Counted before the throw, so failed passes show in `Runs` too; the guard frees the mutex as
    // the exception unwinds.
    ++runs[req.String()];
    if (req.Name == "e0") throw std::runtime_error("nil map access");
    return ReconcileResult{};
  }
  int Runs(const std::string& key) {
    std::lock_guard<std::mutex> lock(mu);
    return runs[key];
  }
  std::mutex mu;
  std::map<std::string, int> runs;
};

TEST_F(ControllerTest, AnExceptionInTheReconcilerIsAFailedPass) {
  StartWith(3);
  ThrowingReconciler reconciler;
  ControllerOptions o;
  o.name = "throwing";
  metrics::Registry registry;
  Controller c(o, reconciler, registry);
  c.Watch(*cache, GenerationOrMetadataChanged());
  ASSERT_TRUE(c.Start(ctx).ok());
  auto until = steady_clock::now() + seconds(10);
  // Polls because this reconciler signals nothing. Three runs of e0 mean at least two retries, and
  // e2 shows that the failing key does not hold up the rest.
  while (steady_clock::now() < until && (reconciler.Runs("ns1/e0") < 3 || reconciler.Runs("ns1/e2") < 1)) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  c.Stop(StopMode::kGraceful);
  EXPECT_GE(reconciler.Runs("ns1/e0"), 3);  // retried with back-off
  EXPECT_EQ(reconciler.Runs("ns1/e1"), 1);
  EXPECT_EQ(reconciler.Runs("ns1/e2"), 1);
  // Read after the stop. Every throw has to appear in both counters, and the number of retries
  // varies, so they are compared with each other and not with a fixed number.
  double panics = registry.Counter("controller_runtime_reconcile_panics_total", "").Value({"throwing"});
  EXPECT_GE(panics, 3);
  EXPECT_EQ(registry.Counter("controller_runtime_reconcile_errors_total", "").Value({"throwing"}), panics);
  EXPECT_EQ(registry.Counter("controller_runtime_reconcile_total", "").Value({"throwing", "success"}), 2);
}

// A reconcile that runs long shows as workqueue_longest_running_processor_seconds growing
// and as a log line naming the object; both end when it does.
TEST_F(ControllerTest, ALongRunningReconcileIsShownByAMetricAndALogLine) {
  StartWith(1);
  std::vector<std::string> lines;
  std::mutex lines_mu;
  // The new root's sink writes to `lines` in this test, so the old root has to be back before the
  // test's locals go.
  log::Logger before = log::Root();
  log::SetRoot(log::Logger(log::NewSink(log::Options{}, [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(l);
  })));
  // Runs until the controller cancels it.
  struct Blocking : Reconciler {
    Result<ReconcileResult> Reconcile(const Context& ctx, const Request&) override {
      // 30 s outlasts the 8 s of polling below, so the reconcile is still running while the
      // metrics are checked; cancelling `ctx` ends the sleep early.
      ctx.SleepFor(seconds(30));
      return ReconcileResult{};
    }
  } reconciler;
  ControllerOptions o;
  o.name = "slow";
  o.long_running_after = milliseconds(300);
  metrics::Registry registry;
  Controller c(o, reconciler, registry);
  c.Watch(*cache, GenerationOrMetadataChanged());
  ASSERT_TRUE(c.Start(ctx).ok());
  auto longest = [&] { return registry.Gauge("workqueue_longest_running_processor_seconds", "").Value({"slow"}); };
  auto until = steady_clock::now() + seconds(8);
  while (steady_clock::now() < until && longest() < 1.0) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_GE(longest(), 1.0);
  EXPECT_GE(registry.Gauge("workqueue_unfinished_work_seconds", "").Value({"slow"}), 1.0);
  {
    // The block frees `lines_mu` before the stop below: a thread logging while the controller
    // stops needs it in the sink.
    std::lock_guard<std::mutex> lock(lines_mu);
    std::string all;
    for (const auto& l : lines) all += l;
    EXPECT_NE(all.find("a reconcile is taking long; its worker may be stuck"), std::string::npos) << all;
    EXPECT_NE(all.find("\"name\": \"e0\""), std::string::npos) << all;
  }
  c.StopWithin(nanoseconds(0));
  log::SetRoot(before);
  EXPECT_EQ(longest(), 0);
}

TEST(PredicateTest, GenerationOrMetadataChangedPassesWhatAPersonEdits) {
  // `phase` also serves as the resource version, so the two change together, as on a status
  // update, while generation and label are set separately.
  auto obj = [](int generation, const char* label, const char* phase) {
    return nlohmann::json{
        {"metadata", {{"generation", generation}, {"labels", {{"l", label}}}, {"resourceVersion", phase}}},
        {"status", {{"phase", phase}}}};
  };
  struct Case {
    const char* what;
    std::optional<nlohmann::json> obj;
    Informer::Change change;
    bool passes;
  };
  const Case cases[] = {
      {"created", obj(1, "a", "1"), Informer::Change::kObject, true},
      {"status and resource version changed", obj(1, "a", "2"), Informer::Change::kObject, false},
      {"resync of an unchanged object", obj(1, "a", "2"), Informer::Change::kResync, true},
      {"label changed", obj(1, "b", "3"), Informer::Change::kObject, true},
      {"generation changed", obj(2, "b", "4"), Informer::Change::kObject, true},
      {"nothing changed", obj(2, "b", "4"), Informer::Change::kObject, false},
      {"deleted", std::nullopt, Informer::Change::kObject, true},
      {"created again", obj(2, "b", "5"), Informer::Change::kObject, true},
  };
  // One predicate serves all rows, which share a key, so each row is judged against what the rows
  // before it left and their order matters. "created again" has the generation and label last seen
  // before the deletion and still passes, so a deletion has to clear what is remembered.
  Predicate p = GenerationOrMetadataChanged();
  for (const auto& c : cases) EXPECT_EQ(p("ns/x", c.obj, c.change), c.passes) << c.what;
  // Keys are told apart.
  EXPECT_TRUE(p("ns/y", obj(2, "b", "5"), Informer::Change::kObject));
}

}  // namespace
}  // namespace enactor::kube
