// The informer's lists in pages (and their restart when a continue token expired) and its
// namespace and label selector, against kube-sim.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/log/logger.h"
#include "kube/runtime/informer.h"
#include "support/kube_sim_fixture.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using support::Enactor;
using support::kRDEEnactorsGVR;

// Used both to aim faults and to pick out requests, so it must be the exact path of a list over
// all namespaces.
constexpr const char* kClusterPath = "/apis/enactor.tolvane.com/v1alpha1/rdeenactors";

nlohmann::json Labelled(const std::string& ns, const std::string& name, nlohmann::json labels) {
  auto o = Enactor(ns, name, "");
  o["metadata"]["labels"] = std::move(labels);
  return o;
}

// Runs an informer on a thread of its own until the test ends.
class RunningInformer {
 public:
  RunningInformer(RestClient& rest, InformerOptions opts, const Context& ctx)
      : inf(rest, kRDEEnactorsGVR, std::move(opts)) {
    auto [run, stop] = ctx.WithCancel();
    stop_ = stop;
    thread_ = std::thread([this, r = run] { inf.Run(r); });
  }
  ~RunningInformer() {
    // The order matters: `Run` goes on until its context is cancelled, so a join first would hang.
    // `inf` is destroyed only after this body, when the thread is gone.
    stop_();
    thread_.join();
  }
  Informer inf;

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

using support::Eventually;

class InformerPagesTest : public support::KubeSimFixture {
 protected:
  // n RDEEnactors spread over ns1..ns3, created without the client-side rate limit.
  void CreateEnactors(int n) {
    RestConfig unlimited = config;
    unlimited.qps = 0;
    auto fast = RestClient::New(unlimited);
    ASSERT_TRUE(fast.ok());
    for (int i = 0; i < n; ++i) {
      // i % 3 spreads the objects: 0 goes to ns1, 1 to ns2, 2 to ns3, and 1199 = 3 * 399 + 2 to
      // ns3 again. The zero-padded names sort as their numbers do.
      std::string ns = fmt::format("ns{}", 1 + i % 3);
      ASSERT_TRUE((*fast)->Create(ctx, kRDEEnactorsGVR, ns, Enactor(ns, fmt::format("e-{:04}", i), "")).ok());
    }
  }
  // The list requests kube-sim saw for the informer's path (watches left out).
  std::vector<std::string> ListQueries(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : sim->Requests()) {
      // The path has to match in full, so requests for a single namespace do not count here.
      // Results keep the order of the simulator's record, which the tests index into.
      if (r.method == "GET" && r.path == path && r.query.find("watch=true") == std::string::npos)
        out.push_back(r.query);
    }
    return out;
  }
};

// 1200 objects in pages of 500 take three requests: 500, 500 and 200.
TEST_F(InformerPagesTest, ListsInPagesOf500) {
  CreateEnactors(1200);
  sim->ClearRequests();
  RunningInformer r(*rest, {}, ctx);
  ASSERT_TRUE(r.inf.WaitForSync(ctx.WithTimeout(seconds(30))));
  EXPECT_EQ(r.inf.Keys().size(), 1200u);
  auto lists = ListQueries(kClusterPath);
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0], "limit=500");
  for (size_t i = 1; i < lists.size(); ++i) {
    // Later pages carry the token and the same limit but no resource version, which the Kubernetes
    // API refuses next to a continue token.
    EXPECT_EQ(lists[i].rfind("continue=", 0), 0u) << lists[i];
    EXPECT_NE(lists[i].find("&limit=500"), std::string::npos) << lists[i];
    EXPECT_EQ(lists[i].find("resourceVersion="), std::string::npos) << lists[i];
  }
}

TEST_F(InformerPagesTest, AnExpiredContinueTokenStartsTheListAgain) {
  CreateEnactors(1200);
  fakes::KubeFault expired;
  expired.method = "GET";
  expired.path_prefix = kClusterPath;
  // Only requests with a token match, and only one of them is refused, so the first page passes,
  // the second gets the 410, and the restarted list runs through.
  expired.query_contains = "continue=";
  expired.status = 410;
  expired.reason = "Expired";
  expired.message = "The provided continue parameter is too old to display a consistent list result.";
  expired.times = 1;
  sim->AddFault(expired);
  sim->ClearRequests();
  RunningInformer r(*rest, {}, ctx);
  ASSERT_TRUE(r.inf.WaitForSync(ctx.WithTimeout(seconds(30))));
  auto lists = ListQueries(kClusterPath);
  // First page, refused second page, then the three pages of a list from the start.
  ASSERT_EQ(lists.size(), 5u);
  EXPECT_EQ(lists[0], "limit=500");
  EXPECT_EQ(lists[2], "limit=500");
  EXPECT_EQ(r.inf.Failures(), 0);
  auto keys = r.inf.Keys();
  // The 500 objects of the abandoned first page come again with the new list; the cache must still
  // end with 1200 keys.
  ASSERT_EQ(keys.size(), 1200u);
  EXPECT_EQ(keys.front(), "ns1/e-0000");
  EXPECT_TRUE(r.inf.Get("ns3", "e-1199").has_value());
  // And the watch goes on from the list.
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns2", Enactor("ns2", "late", "")).ok());
  EXPECT_TRUE(Eventually([&] { return r.inf.Get("ns2", "late").has_value(); }));
}

// Of the first four objects only `mine` is in ns1 and has a shard in the selector; each of the
// others fails on one point.
TEST_F(InformerPagesTest, OnlyTheNamespaceAndLabelsAskedForAreCached) {
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Labelled("ns1", "mine", {{"shard", "a"}})).ok());
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Labelled("ns1", "other-shard", {{"shard", "b"}})).ok());
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Labelled("ns1", "no-label", nlohmann::json::object())).ok());
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns2", Labelled("ns2", "other-ns", {{"shard", "a"}})).ok());
  sim->ClearRequests();
  InformerOptions o;
  o.namespace_name = "ns1";
  o.label_selector = "shard in (a, c)";
  o.page_size = 2;
  RunningInformer r(*rest, o, ctx);
  ASSERT_TRUE(r.inf.WaitForSync(ctx.WithTimeout(seconds(10))));
  EXPECT_EQ(r.inf.Keys(), std::vector<std::string>{"ns1/mine"});

  // Objects added later come through the watch, which selects the same way.
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns2", Labelled("ns2", "later-other-ns", {{"shard", "a"}})).ok());
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Labelled("ns1", "later-other-shard", {{"shard", "b"}})).ok());
  // This one must be created last: once the watch has delivered it, the events of the two before
  // it would have been handled too, so the key check below needs no sleep.
  ASSERT_TRUE(rest->Create(ctx, kRDEEnactorsGVR, "ns1", Labelled("ns1", "later-mine", {{"shard", "c"}})).ok());
  ASSERT_TRUE(Eventually([&] { return r.inf.Get("ns1", "later-mine").has_value(); }));
  EXPECT_EQ(r.inf.Keys(), (std::vector<std::string>{"ns1/later-mine", "ns1/mine"}));

  const std::string ns_path = "/apis/enactor.tolvane.com/v1alpha1/namespaces/ns1/rdeenactors";
  int watches = 0;
  for (const auto& req : sim->Requests()) {
    // Creates are POSTs and are skipped; the GETs left are the informer's lists and watches, and
    // every one has to carry the namespace path and the escaped selector.
    if (req.method != "GET") continue;
    EXPECT_EQ(req.path, ns_path);
    EXPECT_NE(req.query.find("labelSelector=shard%20in%20%28a%2C%20c%29"), std::string::npos) << req.query;
    if (req.query.find("watch=true") != std::string::npos) ++watches;
  }
  EXPECT_GE(watches, 1);
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

using namespace std::chrono;

// A server whose list never ends: every page carries another continue token (or the same
// one). The list stops at its page bound (or at the repeated token), logs its progress,
// counts as failed and leaves the informer unsynced.
TEST_F(InformerPagesTest, AListWhoseContinueTokenNeverEndsIsBounded) {
  std::vector<std::string> lines;
  std::mutex lines_mu;
  log::Logger before = log::Root();
  log::SetRoot(log::Logger(log::NewSink(log::Options{}, [&](std::string_view l) {
    std::lock_guard<std::mutex> lock(lines_mu);
    lines.emplace_back(l);
  })));
  struct Case {
    const char* name;
    const char* token;
    size_t pages;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"new token every page", "t-{seq}", 1000, "the list did not end within 1000 pages"},
      {"the same token again", "same", 2, "the server answered page 2 with the continue token it was given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(lines_mu);
      lines.clear();
    }
    sim->ClearFaults();
    sim->ClearRequests();
    fakes::KubeFault endless;
    endless.method = "GET";
    endless.path_prefix = kClusterPath;
    // Matches every page, with or without a token, so no page ends the list.
    endless.query_contains = "limit=";
    endless.body = std::string(R"({"kind":"RDEEnactorList","apiVersion":"enactor.tolvane.com/v1alpha1",)") +
                   R"("metadata":{"resourceVersion":"5","continue":")" + c.token + R"("},"items":[]})";
    sim->AddFault(endless);
    RestConfig unlimited = config;
    // A thousand pages have to be requested within the 60 s below, so no client-side limit may
    // pace them.
    unlimited.qps = 0;
    auto fast = RestClient::New(unlimited);
    ASSERT_TRUE(fast.ok());
    RunningInformer r(**fast, {}, ctx);
    ASSERT_TRUE(Eventually([&] { return r.inf.Failures() >= 1; }, seconds(60)));
    EXPECT_FALSE(r.inf.HasSynced());
    // Exact only because a failed list waits a back-off before it is sent again. For the fixed
    // token the two requests are the first page and the one that returns the same token.
    EXPECT_EQ(ListQueries(kClusterPath).size(), c.pages);
    // Declared after `r`, so it is released before the destructor of `r` joins the informer
    // thread, which may be waiting for it in the sink.
    std::lock_guard<std::mutex> lock(lines_mu);
    std::string all;
    for (const auto& l : lines) all += l;
    EXPECT_NE(all.find(c.error), std::string::npos) << all.substr(0, 4000);
    // Only the 1000-page case lists long enough to report progress; the other ends at page 2.
    if (c.pages > 100) {
      EXPECT_NE(all.find("still listing"), std::string::npos);
      EXPECT_NE(all.find("\"pages\": 900"), std::string::npos) << all.substr(0, 4000);
    }
  }
  // Restored after the last informer thread has been joined, as the sink writes to this test's
  // locals.
  log::SetRoot(before);
}

}  // namespace
}  // namespace enactor::kube
