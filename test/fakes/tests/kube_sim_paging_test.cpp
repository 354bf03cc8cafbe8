// kube-sim as the API server behaves for CRDs that take a while to become Established,
// for lists in pages (limit, continue, expired continue tokens), streaming lists and for
// label selectors.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/http/client.h"
#include "fakes/kube/kube_sim.h"
#include "kube/api_error.h"
#include "kube/rest_client.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
// CRDs are cluster-scoped, which is why the calls on them pass an empty namespace.
const GroupVersionResource kCrds{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
const GroupVersionResource kEnactors{"enactor.tolvane.com", "v1alpha1", "rdeenactors"};

// Labels are given as nested pairs, which nlohmann::json turns into an object: {{"tier", "web"}}
// becomes {"tier": "web"}. The namespace is left to the client call.
json ConfigMap(const std::string& name, json labels = json::object()) {
  return {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"labels", std::move(labels)}}}};
}

json Enactor(const std::string& name) {
  return {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
          {"kind", "RDEEnactor"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"spec", {{"rdeId", "urn:x"}}}};
}

// Gives "" if there is no Established condition, so a check for either "True" or "False" then
// fails. The object must have status.conditions, since a const json cannot add a missing key on
// access.
std::string EstablishedStatus(const json& crd) {
  for (const auto& c : crd["status"]["conditions"]) {
    if (c["type"] == "Established") return c["status"].get<std::string>();
  }
  return "";
}

// A set drops the order and any repeats, so checks on the result say which objects were listed,
// not how they were sorted.
std::set<std::string> Names(const json& list) {
  std::set<std::string> out;
  for (const auto& o : list["items"]) out.insert(o["metadata"]["name"].get<std::string>());
  return out;
}

// The simulator is started by each test through StartSim, not in SetUp, because the tests need
// different options for CRD delay and token lifetime. ctx_ starts its 60 seconds when the fixture
// is built, so that time covers the whole test.
class KubeSimPagingTest : public ::testing::Test {
 protected:
  void StartSim(fakes::KubeSimOptions options) {
    sim_ = std::make_unique<fakes::KubeSim>(options);
    ASSERT_TRUE(sim_->Start().ok());
    RestConfig config;
    config.host = sim_->url();
    config.qps = 0;  // thousands of requests, as fast as they go
    auto c = RestClient::New(config);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    client_.reset();
    // sim_ is still null if a test ended before it called StartSim.
    if (sim_) sim_->Stop();
  }

  Context ctx_ = Context::Background().WithTimeout(60s);
  std::unique_ptr<fakes::KubeSim> sim_;
  std::unique_ptr<RestClient> client_;
};

// A streaming list (what kubectl wait and client-go's reflectors send): every object as an
// ADDED event, then a bookmark annotated as the end of the initial events, then changes; a
// request without resourceVersionMatch=NotOlderThan is refused as the real server refuses it.
TEST_F(KubeSimPagingTest, StreamingListSendsInitialEventsThenTheirEndBookmark) {
  StartSim({});
  for (const char* n : {"a", "b"}) ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap(n)).ok());
  http::Client http;
  // The request goes past RestClient so that the test sees the raw status and the event lines as
  // sent. timeoutSeconds=1 in each query ends the stream, and the body then holds all of it.
  auto get = [&](const std::string& query) {
    http::Request req;
    req.url = sim_->url() + "/api/v1/namespaces/default/configmaps?watch=true&" + query;
    return http.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
  };
  auto r = get("sendInitialEvents=true&resourceVersionMatch=NotOlderThan&allowWatchBookmarks=true&timeoutSeconds=1");
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(r->status, 200) << r->body;
  std::vector<json> events;
  std::istringstream in(r->body);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) events.push_back(json::parse(line));
  }
  // Two objects and the end bookmark make three events. More may follow before the watch times
  // out, so the count is a lower bound, while the order of the first three is fixed.
  ASSERT_GE(events.size(), 3u) << r->body;
  EXPECT_EQ(events[0]["type"], "ADDED");
  EXPECT_EQ(events[1]["type"], "ADDED");
  EXPECT_EQ(events[2]["type"], "BOOKMARK");
  EXPECT_EQ(events[2]["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
  // The bookmark must carry a resourceVersion, because that is where a client goes on watching
  // once it has the initial state.
  EXPECT_FALSE(events[2]["object"]["metadata"].value("resourceVersion", "").empty());

  r = get("sendInitialEvents=true&allowWatchBookmarks=true&timeoutSeconds=1");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 422) << r->body;
  EXPECT_NE(r->body.find("resourceVersionMatch"), std::string::npos) << r->body;
}

TEST_F(KubeSimPagingTest, ACrdNotYetEstablishedIsNotServed) {
  fakes::KubeSimOptions o;
  // An hour is far beyond the test's 60 seconds, so the CRD stays unestablished throughout and no
  // check races with the change.
  o.crd_establish_delay = std::chrono::hours(1);
  StartSim(o);
  auto crd = client_->Create(ctx_, kCrds, "", json::parse(fakes::kEnactorCrdJson));
  ASSERT_TRUE(crd.ok()) << crd.error().text();
  EXPECT_EQ(EstablishedStatus(*crd), "False");
  EXPECT_EQ(EstablishedStatus(*client_->Get(ctx_, kCrds, "", "rdeenactors.enactor.tolvane.com")), "False");

  // Until the CRD is established its group must be missing everywhere: the version's own path is
  // NotFound, the group list leaves it out, and creating an object of the kind is NotFound too.
  auto group = client_->GetPath(ctx_, "/apis/enactor.tolvane.com/v1alpha1");
  ASSERT_FALSE(group.ok());
  EXPECT_TRUE(IsNotFound(group.error()));
  auto groups = client_->GetPath(ctx_, "/apis");
  ASSERT_TRUE(groups.ok());
  for (const auto& g : (*groups)["groups"]) EXPECT_NE(g["name"], "enactor.tolvane.com");
  auto created = client_->Create(ctx_, kEnactors, "default", Enactor("a"));
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(IsNotFound(created.error())) << created.error().text();

  // An update of the waiting CRD does not cut the wait short.
  json changed = *crd;
  changed["metadata"]["labels"] = {{"x", "y"}};
  auto updated = client_->Update(ctx_, kCrds, "", "rdeenactors.enactor.tolvane.com", changed);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_EQ(EstablishedStatus(*updated), "False");
  EXPECT_FALSE(client_->List(ctx_, kEnactors, "default").ok());
}

TEST_F(KubeSimPagingTest, ACrdIsServedOnceEstablishedAndWatchersSeeTheChange) {
  fakes::KubeSimOptions o;
  o.crd_establish_delay = 200ms;
  StartSim(o);
  auto crd = client_->Create(ctx_, kCrds, "", json::parse(fakes::kEnactorCrdJson));
  ASSERT_TRUE(crd.ok()) << crd.error().text();
  ListOptions w;
  // Watching from the version of the create means that the MODIFIED event is delivered even if the
  // 200ms pass before the watch is open.
  w.resource_version = (*crd)["metadata"]["resourceVersion"].get<std::string>();
  json modified;
  // The callback returns true to keep watching and false to stop, and stopping this way still
  // gives an ok status. The object is copied out because it is needed after the callback returns.
  Status st = client_->Watch(ctx_, kCrds, "", w, [&](const WatchEvent& ev) {
    if (ev.type != "MODIFIED") return true;
    modified = *ev.object;
    return false;
  });
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(EstablishedStatus(modified), "True");
  // No retry is needed here: once a watcher has seen Established=True, discovery and creates must
  // already work.
  EXPECT_TRUE(client_->GetPath(ctx_, "/apis/enactor.tolvane.com/v1alpha1").ok());
  auto created = client_->Create(ctx_, kEnactors, "default", Enactor("a"));
  EXPECT_TRUE(created.ok()) << created.error().text();
}

TEST_F(KubeSimPagingTest, ListsInPagesWithContinueAndRemainingCount) {
  StartSim({});
  // Zero-padded names make the name order the same as the creation order, from cm-0000 to cm-1199.
  // "zz-late", added after the first page, sorts behind them all.
  for (int i = 0; i < 1200; ++i)
    ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap(fmt::format("cm-{:04}", i))).ok());
  ListOptions opts;
  opts.limit = 500;
  std::set<std::string> seen;
  std::vector<std::int64_t> remaining;
  std::set<std::string> versions;
  int pages = 0;
  // The cap of 10 pages keeps a server that always returns a continue token from looping the test
  // until its deadline.
  do {
    auto page = client_->List(ctx_, kConfigMaps, "default", opts);
    ASSERT_TRUE(page.ok()) << page.error().text();
    ++pages;
    auto names = Names(*page);
    EXPECT_LE(names.size(), 500u);
    seen.insert(names.begin(), names.end());
    json meta = (*page)["metadata"];
    versions.insert(meta["resourceVersion"].get<std::string>());
    // The last page has no continue key, which gives "" and ends the loop. remainingItemCount is
    // read only on pages that have a successor.
    opts.continue_token = meta.value("continue", "");
    if (!opts.continue_token.empty()) remaining.push_back(meta["remainingItemCount"].get<std::int64_t>());
    // A change between pages does not move the list's resource version.
    if (pages == 1) {
      ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("zz-late")).ok());
    }
  } while (!opts.continue_token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  // After page one, 1200 - 500 = 700 objects remain. "zz-late" then makes 1201, so after page two
  // 1201 - 1000 = 201 remain, and page three brings those. The late object is therefore seen
  // although the list keeps its first resourceVersion.
  EXPECT_EQ(remaining, (std::vector<std::int64_t>{700, 201}));
  EXPECT_EQ(versions.size(), 1u);
  EXPECT_EQ(seen.size(), 1201u);
}

TEST_F(KubeSimPagingTest, ExpiredAndMalformedContinueTokens) {
  StartSim({});
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap(fmt::format("cm-{}", i))).ok());
  ListOptions opts;
  opts.limit = 1;
  auto first = client_->List(ctx_, kConfigMaps, "default", opts);
  ASSERT_TRUE(first.ok());
  opts.continue_token = (*first)["metadata"]["continue"].get<std::string>();
  // Using the token once shows that it is good. The same token is sent again after
  // ExpireContinueTokens, so expiry is the only thing that has changed.
  ASSERT_TRUE(client_->List(ctx_, kConfigMaps, "default", opts).ok());

  sim_->ExpireContinueTokens();
  auto expired = client_->List(ctx_, kConfigMaps, "default", opts);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsGone(expired.error()));
  // The reason matters as well as the status: an expired token tells the client to start the list
  // again, while the malformed one below is a plain BadRequest.
  EXPECT_EQ(ReasonOf(expired.error()), "Expired");

  opts.continue_token = "not-a-token";
  auto bad = client_->List(ctx_, kConfigMaps, "default", opts);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(ReasonOf(bad.error()), "BadRequest");
}

TEST_F(KubeSimPagingTest, ContinueTokensExpireAfterTheirTimeToLive) {
  fakes::KubeSimOptions o;
  o.continue_ttl = 1ms;
  StartSim(o);
  for (int i = 0; i < 2; ++i)
    ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap(fmt::format("cm-{}", i))).ok());
  ListOptions opts;
  opts.limit = 1;
  auto first = client_->List(ctx_, kConfigMaps, "default", opts);
  ASSERT_TRUE(first.ok());
  opts.continue_token = (*first)["metadata"]["continue"].get<std::string>();
  // Sleeping 20ms against a lifetime of 1ms leaves a wide margin, so the token has expired even
  // with a coarse clock.
  ctx_.SleepFor(20ms);
  auto expired = client_->List(ctx_, kConfigMaps, "default", opts);
  ASSERT_FALSE(expired.ok());
  EXPECT_TRUE(IsGone(expired.error()));
}

TEST_F(KubeSimPagingTest, LabelSelectorsInListsAndWatches) {
  StartSim({});
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("a", {{"tier", "web"}, {"shard", "1"}})).ok());
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("b", {{"tier", "db"}, {"shard", "2"}})).ok());
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("c", {{"tier", "cache"}})).ok());
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("d")).ok());
  struct Case {
    std::string selector;
    std::set<std::string> want;
  };
  // The negative operators also match objects without the key: "d" has no labels and still meets
  // tier!=web. In the combined selector "b" falls out for shard 2, "d" for having no tier, and "c"
  // stays because it has no shard. The empty selector matches everything.
  const std::vector<Case> cases = {
      {"tier=web", {"a"}},
      {"tier==db", {"b"}},
      {"tier!=web", {"b", "c", "d"}},
      {"tier in (web, db)", {"a", "b"}},
      {"tier notin (web,db)", {"c", "d"}},
      {"shard", {"a", "b"}},
      {"!shard", {"c", "d"}},
      {"tier in (web,db,cache),shard notin (2)", {"a", "c"}},
      {"", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    ListOptions opts;
    opts.label_selector = c.selector;
    auto list = client_->List(ctx_, kConfigMaps, "default", opts);
    ASSERT_TRUE(list.ok()) << c.selector << ": " << list.error().text();
    EXPECT_EQ(Names(*list), c.want) << c.selector;
  }
  // One selector each for an unclosed set, an empty set and an unknown operator. They must be
  // refused, not read as a selector that matches nothing.
  for (std::string bad : {"tier in (web", "tier in ()", "tier maybe (x)"}) {
    ListOptions opts;
    opts.label_selector = bad;
    auto list = client_->List(ctx_, kConfigMaps, "default", opts);
    ASSERT_FALSE(list.ok()) << bad;
    EXPECT_EQ(ReasonOf(list.error()), "BadRequest") << bad;
  }
  // A watch from "now" sees only the later objects its selector matches.
  ListOptions w;
  w.label_selector = "tier in (web)";
  // The version is taken before "e" and "f" are created and the watch opens after, so both changes
  // are replayed to it. "e" comes first in time, so getting "f" first shows that the selector was
  // applied.
  w.resource_version = std::to_string(sim_->ResourceVersion());
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("e", {{"tier", "db"}})).ok());
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("f", {{"tier", "web"}})).ok());
  std::string first;
  ASSERT_TRUE(client_
                  ->Watch(ctx_, kConfigMaps, "default", w,
                          [&](const WatchEvent& ev) {
                            // Bookmarks only report progress and have no object name to check, so
                            // the watch goes on past them.
                            if (ev.type == "BOOKMARK") return true;
                            first = (*ev.object)["metadata"]["name"].get<std::string>();
                            return false;
                          })
                  .ok());
  EXPECT_EQ(first, "f");
}

}  // namespace
}  // namespace enactor::kube
