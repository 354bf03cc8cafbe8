// What health and the inventory cost a pass: nothing more for objects that are current and an
// inventory without orphans; and a pass that prunes deletes only the orphan it read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "controllers/enactor_metrics.h"
#include "pass_fixture.h"

namespace enactor::testing {
namespace {

using nlohmann::json;

class HealthPassTest : public PassFixture {
 public:
  // Patches the RDEEnactor's spec and waits until the cache holds the change.
  void PatchSpec(const json& spec) {
    auto patched = rest->MergePatch(ctx, api::v1alpha1::kRDEEnactors, "default", "c1", {{"spec", spec}});
    ASSERT_TRUE(patched.ok()) << patched.error().text();
    const std::string rv = (*patched)["metadata"].value("resourceVersion", "");
    ASSERT_TRUE(support::Eventually([&] {
      auto o = client->GetRDEEnactorObject("default", "c1");
      return o && (*o)["metadata"].value("resourceVersion", "") == rv;
    }));
  }
  // Kubernetes requests of one pass, those of the status subresource left out (a pass writes
  // the status when it changed, whatever asked for it).
  size_t ObjectRequests() {
    size_t n = 0;
    for (const auto& r : sim->Requests()) {
      if (r.path.find("/rdeenactors/") == std::string::npos) ++n;
    }
    return n;
  }
  json EnactorStatus() {
    auto o = client->GetRDEEnactorObject("default", "c1");
    return o && o->contains("status") ? (*o)["status"] : json::object();
  }
};

TEST_F(HealthPassTest, CurrentObjectsAndAnInventoryWithoutOrphansCostNoRequest) {
  std::string capi;
  for (int i = 0; i < 20; ++i) capi += (i ? "---\n" : "") + ConfigMap("cm-" + std::to_string(i));
  Put(Document(json::array(), Status(0), capi));
  ASSERT_TRUE(RunPass().ok()) << logs->All();
  sim->ClearRequests();
  ASSERT_TRUE(RunPass().ok());
  const size_t off = ObjectRequests();

  PatchSpec({{"health", {{"enabled", true}}}, {"prune", {{"enabled", true}}}});
  ASSERT_TRUE(RunPass().ok());  // the first pass with them records the inventory
  sim->ClearRequests();
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(ObjectRequests(), off);
  ASSERT_TRUE(support::Eventually([&] { return EnactorStatus().contains("health"); })) << EnactorStatus().dump();
  json status = EnactorStatus();
  EXPECT_EQ(status["health"]["current"], 20) << status.dump();
  EXPECT_EQ(status["inventory"]["count"], 20) << status.dump();
  EXPECT_GT(controllers::ObjectSeries("default", "c1"), 0);
}

TEST_F(HealthPassTest, PruneReadsAndDeletesOnlyTheOrphanUnderPreconditions) {
  PatchSpec({{"prune", {{"enabled", true}}}});
  Put(Document(json::array(), Status(0), ConfigMap("stays") + "---\n" + ConfigMap("goes")));
  ASSERT_TRUE(RunPass().ok()) << logs->All();
  ASSERT_TRUE(support::Eventually([&] {
    return EnactorStatus().value("inventory", json::object()).value("count", 0) == 2;
  })) << EnactorStatus().dump();
  Put(Document(json::array(), Status(0), ConfigMap("stays")));
  sim->ClearRequests();
  ASSERT_TRUE(RunPass().ok()) << logs->All();
  EXPECT_FALSE(ConfigMapObject("goes"));
  EXPECT_TRUE(ConfigMapObject("stays"));
  std::vector<std::string> reads, deletes;
  for (const auto& r : sim->Requests()) {
    if (r.path.find("/configmaps/") == std::string::npos) continue;
    if (r.method == "GET") reads.push_back(r.path);
    if (r.method == "DELETE") {
      deletes.push_back(r.path);
      json body = json::parse(r.body, nullptr, false);
      EXPECT_EQ(body.value("propagationPolicy", ""), "Background") << r.body;
      EXPECT_FALSE(body["preconditions"].value("uid", "").empty()) << r.body;
      EXPECT_FALSE(body["preconditions"].value("resourceVersion", "").empty()) << r.body;
    }
  }
  EXPECT_EQ(reads, std::vector<std::string>{"/api/v1/namespaces/default/configmaps/goes"});
  EXPECT_EQ(deletes, std::vector<std::string>{"/api/v1/namespaces/default/configmaps/goes"});
  EXPECT_TRUE(logs->Has("pruned 1 orphan(s) of the inventory: ConfigMap default/goes")) << logs->All();
}

}  // namespace
}  // namespace enactor::testing
