// The manager's runnables that fail after they started, and its caches that never sync,
// against kube-sim: Start returns an error that names the runnable, and /readyz stays
// false until the caches are in.
#include "kube/runtime/manager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <thread>

#include "common/http/client.h"
#include "support/http_get.h"
#include "support/kube_sim_fixture.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using support::kRDEEnactorsGVR;

// Runs a Manager against the fixture's simulated API server and judges it by the status Start
// returns and, in some tests, by what its probe port answers. Start holds its caller until the
// manager ends, so whatever has to happen meanwhile runs on a second thread: the delayed failure,
// the socket shutdown, the probing, or Start itself in the last test. Caches and checks are
// registered before Start.
int HttpStatus(int port, const std::string& path) { return support::HttpGet(port, path).status; }

class ManagerTest : public support::KubeSimFixture {
 protected:
  // Port 0 lets the kernel pick free ports, overriding any addresses in `o`; tests read the real
  // one from ProbePort(). A failed New is recorded here and gives null, so callers assert on the
  // pointer before using it.
  std::unique_ptr<Manager> NewManager(ManagerOptions o = {}) {
    o.metrics_bind_address = "127.0.0.1:0";
    o.health_probe_bind_address = "127.0.0.1:0";
    auto m = Manager::New(config, o);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? std::move(*m) : nullptr;
  }
};

// A runnable that reports a failure some time after it started.
class FailsLater : public Runnable {
 public:
  std::string Name() const override { return "failing worker"; }
  Status Start(const Context&) override {
    // Failing from a thread lets Start return OK first, so the error can reach the manager only
    // through Failed.
    thread_ = std::thread([this] {
      std::this_thread::sleep_for(milliseconds(200));
      Failed(Error("the socket died"));
    });
    return OkStatus();
  }
  void Stop(StopMode) override {
    // Joinable is false if Start never ran or the thread was already joined; destroying a joinable
    // std::thread would terminate the process.
    if (thread_.joinable()) thread_.join();
    stopped = true;
  }
  bool stopped = false;

 private:
  std::thread thread_;
};

TEST_F(ManagerTest, ARunnableThatFailsAfterItStartedStopsTheManager) {
  auto m = NewManager();
  ASSERT_NE(m, nullptr);
  auto owned = std::make_unique<FailsLater>();
  // Ownership moves to the manager in Add, so this pointer is good only while `m` lives.
  FailsLater* r = owned.get();
  m->Add(std::move(owned));
  auto status = m->Start(ctx.WithTimeout(seconds(20)));
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(), "failing worker: the socket died");
  EXPECT_TRUE(r->stopped);
}

using support::ListeningSocket;

TEST_F(ManagerTest, AnEndpointWhoseSocketDiesStopsTheManager) {
  auto m = NewManager();
  ASSERT_NE(m, nullptr);
  m->NewCache(kRDEEnactorsGVR);
  std::thread killer([&] {
    // Status 0 counts as no answer yet; the socket is shut down after any other status, or after
    // 500 tries with 10ms pauses, about 5s plus request time.
    for (int i = 0; i < 500 && HttpStatus(m->ProbePort(), "/healthz") == 0; ++i) std::this_thread::sleep_for(10ms);
    ::shutdown(ListeningSocket(m->ProbePort()), SHUT_RDWR);
  });
  auto status = m->Start(ctx.WithTimeout(seconds(20)));
  killer.join();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text().rfind("health probe server: accept: ", 0), 0u) << status.error().text();
}

// A cache whose list is refused for ever: /readyz says not ready meanwhile, and when the
// sync time is up the manager stops with an error naming the cache and the last failure.
TEST_F(ManagerTest, ACacheThatNeverSyncsStopsTheManagerAndIsNotReady) {
  fakes::KubeFault forbidden;
  forbidden.method = "GET";
  forbidden.path_prefix = "/apis/enactor.tolvane.com/v1alpha1/rdeenactors";
  forbidden.status = 403;
  forbidden.message = "rdeenactors.enactor.tolvane.com is forbidden: User \"robot\" cannot list resource";
  sim->AddFault(forbidden);
  ManagerOptions o;
  // Well below the 30s context, so the sync timeout is what ends Start; it also appears as "2s" in
  // the expected text.
  o.cache_sync_timeout = seconds(2);
  auto m = NewManager(o);
  ASSERT_NE(m, nullptr);
  m->NewCache(kRDEEnactorsGVR);
  ASSERT_TRUE(m->AddReadyzCheck("readyz", m->CachesSyncedCheck()).ok());
  ASSERT_TRUE(m->AddHealthzCheck("healthz", Ping).ok());
  int ready = -1, healthy = -1;
  std::thread prober([&] {
    for (int i = 0; i < 500 && HttpStatus(m->ProbePort(), "/healthz") != 200; ++i) std::this_thread::sleep_for(10ms);
    healthy = HttpStatus(m->ProbePort(), "/healthz");
    ready = HttpStatus(m->ProbePort(), "/readyz");
  });
  auto start = steady_clock::now();
  auto status = m->Start(ctx.WithTimeout(seconds(30)));
  // Joining comes before the first ASSERT, whose early return would destroy a running thread, and
  // makes `healthy` and `ready` complete.
  prober.join();
  ASSERT_FALSE(status.ok());
  EXPECT_GE(steady_clock::now() - start, seconds(2));
  const std::string& text = status.error().text();
  EXPECT_EQ(
      text.rfind("cache of rdeenactors.enactor.tolvane.com: failed to wait for caches to sync: timed out after 2s; "
                 "last error: failed to list: ",
                 0),
      0u)
      << text;
  EXPECT_NE(text.find("forbidden"), std::string::npos) << text;
  EXPECT_EQ(healthy, 200);
  EXPECT_EQ(ready, 500);
}

TEST_F(ManagerTest, ReadyOnceTheCachesHaveSynced) {
  auto m = NewManager();
  ASSERT_NE(m, nullptr);
  Informer& cache = m->NewCache(kRDEEnactorsGVR);
  Check synced = m->CachesSyncedCheck();
  auto before = synced();
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "caches not synced yet: rdeenactors.enactor.tolvane.com");
  auto [run, stop] = ctx.WithCancel();
  std::thread t([&, r = run] { (void)m->Start(r); });
  // EXPECT rather than ASSERT: returning here would skip stop() and join().
  EXPECT_TRUE(cache.WaitForSync(ctx.WithTimeout(seconds(10))));
  EXPECT_TRUE(synced().ok());
  stop();
  t.join();
}

}  // namespace
}  // namespace enactor::kube
