#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "kube/runtime/informer.h"
#include "kube/runtime/leader_election.h"
#include "kube/runtime/recover.h"
#include "support/kube_sim_fixture.h"
#include "support/process.h"
#include "unit/kube/scripted_api_server.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using support::Enactor;
using support::kRDEEnactorsGVR;

using support::Eventually;

class InformerTest : public support::KubeSimFixture {};

TEST_F(InformerTest, ListsWatchesAndRelistsAfterGone) {
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Enactor("ns1", "a")).ok());
  Informer inf(*rest, kRDEEnactorsGVR);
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
  EXPECT_TRUE(Eventually([&] { return !inf.Get("ns1", "a").has_value() && count("ns1/a") == 2; }));

  // A dropped watch whose resource version is gone by the time it reconnects: relist.
  sim->CompactHistory();
  fakes::KubeFault gone;
  gone.method = "GET";
  gone.path_prefix = "/apis/enactor.tolvane.com/v1alpha1/rdeenactors";
  gone.status = 410;
  gone.message = "too old resource version";
  gone.times = 1;
  sim->AddFault(gone);
  sim->DropWatches();
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns3", Enactor("ns3", "c")).ok());
  EXPECT_TRUE(Eventually([&] { return inf.Get("ns3", "c").has_value(); }));
  EXPECT_TRUE(inf.Get("ns2", "b").has_value());
  EXPECT_GE(inf.Relists(), 1);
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
  EXPECT_TRUE(Eventually([&] { return calls >= 3; }));
  stop();
  t.join();
}

// An informer over a scripted API server, for what a real one would not send.
class InformerScriptTest : public ::testing::Test {
 protected:
  using Reply = testing::ScriptedApiServer::Reply;

  // `qps` 0: no client-side limit, so that nothing but the informer's own waits paces it.
  void Start(testing::ScriptedApiServer::Handler handler, double qps = 20) {
    server = std::make_unique<testing::ScriptedApiServer>(std::move(handler));
    ASSERT_TRUE(server->ok());
    RestConfig cfg;
    cfg.host = server->url();
    cfg.qps = qps;
    auto rc = RestClient::New(cfg);
    ASSERT_TRUE(rc.ok());
    rest = std::move(*rc);
    informer = std::make_unique<Informer>(*rest, kRDEEnactorsGVR);
    auto [run, stop] = ctx.WithCancel();
    stop_ = stop;
    thread = std::thread([this, r = run] { informer->Run(r); });
  }
  void TearDown() override {
    if (stop_) stop_();
    stop_ = nullptr;
    if (thread.joinable()) thread.join();
    informer.reset();
    rest.reset();
    server.reset();
  }
  static bool IsWatch(const std::string& target) { return target.find("watch=true") != std::string::npos; }
  int Watches() const { return server->Count("/apis/enactor.tolvane.com/v1alpha1/rdeenactors", "watch=true"); }
  int Lists() const { return server->Count("/apis/enactor.tolvane.com/v1alpha1/rdeenactors") - Watches(); }

  Context ctx = Context::Background().WithTimeout(seconds(60));
  std::function<void()> stop_;
  std::unique_ptr<testing::ScriptedApiServer> server;
  std::unique_ptr<RestClient> rest;
  std::unique_ptr<Informer> informer;
  std::thread thread;
};

// Objects of the wrong shape are skipped, with a log line each, in lists and in watch
// events; the well-formed ones around them are cached, and only well-formed events move
// the resource version the next watch starts from.
TEST_F(InformerScriptTest, MalformedObjectsAreSkippedInListsAndWatches) {
  const std::string list = R"({"kind":"RDEEnactorList","metadata":{"resourceVersion":"10"},"items":[
    {"metadata":{"name":"a","namespace":"ns"}},
    7, "text", null, [], {"spec":{}}, {"metadata":"x"}, {"metadata":{"name":["a"]}},
    {"metadata":{"name":"b","namespace":5}}, {"metadata":{"name":"c","resourceVersion":11}},
    {"metadata":{"namespace":"ns"}}, {"metadata":{"name":""}}]})";
  const int kMalformedInList = 11;
  const std::string events = R"({"type":"ADDED","object":{"metadata":"x"}}
    {"type":"ADDED","object":7}
    {"type":"MODIFIED","object":{"metadata":{"name":{"x":1}}}}
    {"type":"DELETED","object":{}}
    {"type":"BOOKMARK","object":{"metadata":{"resourceVersion":12}}}
    {"type":"SURPRISE","object":{"metadata":{"name":"z","namespace":"ns"}}}
    {"type":"ADDED","object":{"metadata":{"name":"b","namespace":"ns","resourceVersion":"13"}}}
    {"type":"DELETED","object":{"metadata":{"name":"a","namespace":"ns","resourceVersion":"14"}}}
    {"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"15"}}}
    {"type":"MODIFIED","object":{"metadata":{"name":"c","namespace":"ns","resourceVersion":[16]}}})";
  const int kMalformedInWatch = 7;
  Start([&](const std::string&, const std::string& target) {
    if (!IsWatch(target)) return Reply{200, list};
    // The first watch ends after its events; the next one stays open and quiet.
    Reply r{200, target.find("resourceVersion=10") != std::string::npos ? events : ""};
    r.hold_open = r.body.empty();
    return r;
  });
  EXPECT_TRUE(Eventually([&] { return informer->Skipped() == kMalformedInList + kMalformedInWatch; }))
      << informer->Skipped();
  EXPECT_TRUE(Eventually([&] { return server->Count("/apis/", "resourceVersion=15") >= 1; }));
  EXPECT_TRUE(informer->HasSynced());
  EXPECT_EQ(informer->Keys(), std::vector<std::string>{"ns/b"});
  EXPECT_EQ(informer->Failures(), 0);
  EXPECT_EQ(ObjectKey(nlohmann::json::parse(R"({"metadata":"x"})")), "");
  EXPECT_EQ(ObjectKey(nlohmann::json::parse(R"([1])")), "");
}

// An ERROR event other than 410 Gone is a failed watch: it is logged and the next watch
// waits a back-off that doubles, rather than following at once as after a clean end.
// A 410 ERROR event relists.
TEST_F(InformerScriptTest, ErrorEventsAreFailedWatchesThatBackOff) {
  const std::string error = R"({"type":"ERROR","object":{"kind":"Status","code":500,"message":"internal trouble"}})";
  Start([&](const std::string&, const std::string& target) {
    if (!IsWatch(target)) return Reply{200, R"({"metadata":{"resourceVersion":"1"},"items":[]})"};
    Reply r{200, error};
    r.hold_open = true;  // the informer ends the watch itself
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return informer->Failures() >= 2; }));
  EXPECT_GE(informer->Backoff(), milliseconds(3200));
  EXPECT_LE(Watches(), informer->Failures() + 1);
  EXPECT_EQ(informer->Relists(), 0);
  EXPECT_EQ(Lists(), 1);
}

TEST_F(InformerScriptTest, AGoneErrorEventRelists) {
  std::atomic<int> watches{0};
  Start([&](const std::string&, const std::string& target) {
    if (!IsWatch(target)) return Reply{200, R"({"metadata":{"resourceVersion":"1"},"items":[]})"};
    Reply r{200, ++watches == 1 ? R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired"}})" : ""};
    r.hold_open = true;
    return r;
  });
  ASSERT_TRUE(Eventually([&] { return informer->Relists() == 1 && Lists() == 2 && Watches() == 2; }));
  EXPECT_EQ(informer->Failures(), 0);
}

// Watches that end at once, in each way a server can end them, are not sent again at once:
// each round waits the back-off (0.8 s, then 1.6 s, ...), with no client-side rate limit to
// hide a storm. By the third watch the waits before it were at least 0.8 s and 1.6 s, and
// no more than four watches and four lists were sent.
TEST_F(InformerScriptTest, WatchesThatEndAtOnceBackOff) {
  struct Case {
    const char* name;
    Reply watch;
    bool relists;
  };
  const std::vector<Case> cases = {
      {"empty 200", Reply{200, ""}, false},
      {"ERROR 410 event", Reply{200, R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired"}})"},
       true},
      {"HTTP 410", Reply{410, R"({"kind":"Status","code":410,"reason":"Gone","message":"too old resource version"})"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<steady_clock::time_point> sent;  // when each watch arrived
    Start(
        [&](const std::string&, const std::string& target) {
          if (!IsWatch(target)) return Reply{200, R"({"metadata":{"resourceVersion":"1"},"items":[]})"};
          std::lock_guard<std::mutex> lock(mu);
          sent.push_back(steady_clock::now());
          return c.watch;
        },
        0);
    auto arrivals = [&] {
      std::lock_guard<std::mutex> lock(mu);
      return sent;
    };
    if (!Eventually([&] { return arrivals().size() >= 3; })) {
      ADD_FAILURE() << "watches sent: " << Watches();
      TearDown();
      continue;
    }
    auto at = arrivals();
    // A wait may end a few milliseconds short of its time as the clock sees it.
    EXPECT_GE(at[1] - at[0], milliseconds(800 - 20));
    EXPECT_GE(at[2] - at[1], milliseconds(1600 - 20));
    EXPECT_GE(Watches(), 2);
    EXPECT_LE(Watches(), 4);
    EXPECT_LE(Lists(), 4);
    EXPECT_GE(informer->Backoff(), milliseconds(3200));
    if (c.relists) {
      EXPECT_GE(informer->Relists(), 1);
      EXPECT_EQ(informer->Failures(), 0);
    } else {
      EXPECT_EQ(Lists(), 1);
      EXPECT_GE(informer->Failures(), 2);
    }
    TearDown();
  }
}

// A handler that throws is reported and counted; the other handlers still hear of every
// change and the informer goes on.
TEST_F(InformerScriptTest, AThrowingHandlerDoesNotStopTheInformer) {
  const std::string list = R"({"metadata":{"resourceVersion":"1"},"items":[
    {"metadata":{"name":"a","namespace":"ns"}},{"metadata":{"name":"b","namespace":"ns"}}]})";
  double caught = CaughtExceptions("informer");
  std::atomic<int> heard{0};
  server = std::make_unique<testing::ScriptedApiServer>([&](const std::string&, const std::string& target) {
    Reply r{200, IsWatch(target) ? "" : list};
    r.hold_open = IsWatch(target);
    return r;
  });
  RestConfig cfg;
  cfg.host = server->url();
  rest = std::move(*RestClient::New(cfg));
  informer = std::make_unique<Informer>(*rest, kRDEEnactorsGVR);
  informer->AddHandler([](const std::string& key) {
    if (key == "ns/a") throw std::runtime_error("handler trouble");
  });
  informer->AddHandler([&](const std::string&) { ++heard; });
  auto [run, stop] = ctx.WithCancel();
  stop_ = stop;
  thread = std::thread([this, r = run] { informer->Run(r); });
  ASSERT_TRUE(Eventually([&] { return heard == 2; }));
  EXPECT_TRUE(informer->HasSynced());
  EXPECT_EQ(CaughtExceptions("informer"), caught + 1);
  EXPECT_TRUE(Eventually([&] { return Watches() == 1; }));
}

// A list that is not one fails like an unreachable server: logged, retried after a
// back-off, and the informer does not count as synced.
TEST_F(InformerScriptTest, AMalformedListIsAFailedList) {
  for (const char* body : {R"([])", R"({"metadata":"oops","items":[]})", R"({"items":{"a":1}})",
                           R"({"metadata":{"resourceVersion":5},"items":[]})", R"({"items":[}")"}) {
    SCOPED_TRACE(body);
    Start([&](const std::string&, const std::string& target) {
      Reply r{200, IsWatch(target) ? "" : body};
      r.hold_open = IsWatch(target);
      return r;
    });
    ASSERT_TRUE(Eventually([&] { return informer->Failures() >= 1; }));
    EXPECT_FALSE(informer->HasSynced());
    EXPECT_EQ(Watches(), 0);
    EXPECT_LE(Lists(), informer->Failures() + 1);
    TearDown();
  }
}

class LeaderElectionTest : public support::KubeSimFixture {
 protected:
  LeaderElectionConfig Config(const std::string& id) {
    return {
        "5c1e7a93.lease.enactor.tolvane.com", "default", id, milliseconds(1500), milliseconds(1000), milliseconds(100)};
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
  EXPECT_EQ((*lease)["spec"]["leaseTransitions"], 1);
}

TEST_F(LeaderElectionTest, AnExpiredLeaseIsTakenOverAndTheOldHolderLosesIt) {
  metrics::Registry reg_a, reg;  // each replica has its own registry
  LeaderElector a(*rest, Config("replica-a"), reg_a), b(*rest, Config("replica-b"), reg);
  ASSERT_TRUE(a.Acquire(ctx.WithTimeout(seconds(5))));
  // "a" stops renewing (as a killed process would); "b" takes over after the lease duration.
  ASSERT_TRUE(b.Acquire(ctx.WithTimeout(seconds(10))));
  EXPECT_TRUE(b.IsLeader());
  std::atomic<bool> lost{false};
  bool renewing = a.Renew(ctx.WithTimeout(seconds(10)), [&] { lost = true; });
  EXPECT_FALSE(renewing);
  EXPECT_TRUE(lost);
  EXPECT_FALSE(a.IsLeader());
  EXPECT_EQ(reg.Gauge("leader_election_master_status", "").Value({"5c1e7a93.lease.enactor.tolvane.com"}), 1);
  EXPECT_EQ(reg_a.Gauge("leader_election_master_status", "").Value({"5c1e7a93.lease.enactor.tolvane.com"}), 0);
}

}  // namespace
}  // namespace enactor::kube
