// More than one worker and more than one replica: --concurrent passes overlap on the
// simulator; --watch-namespace and --watch-label-selector leave the other RDEEnactors alone,
// and two shards with different selectors each elect their own leader.
#include <gtest/gtest.h>

#include <set>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

class ShardE2E : public SimsEnv {
 protected:
  // An RDEEnactor `name` in `ns` with `labels`, for its own RDE whose one operation applies
  // ConfigMap "cm-<name>".
  void AddEnactor(const std::string& ns, const std::string& name, const json& labels) {
    const std::string id = RdeId(name);
    fake->PutEntity({id, kRdeType, name, "acme", Document(json::array({ApplyOp("cm-" + name, 1)}), 0).dump()});
    if (ns != "default") {
      json n = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      (void)rest->Create(ctx, {"", "v1", "namespaces"}, "", n);
    }
    support::EnactorRefs refs;
    refs.rde_id = id;
    refs.site = fake->BaseUrl();
    refs.secret_namespace = "default";
    json obj = support::Enactor(ns, name, refs);
    obj["metadata"]["labels"] = labels;
    ASSERT_TRUE(rest->Create(ctx, kEnactors, ns, obj).ok());
  }
  static std::string RdeId(const std::string& name) {
    std::string hex = std::to_string(std::hash<std::string>{}(name) % 1000000000000ULL);
    hex.insert(0, 12 - hex.size(), '0');
    return "urn:vcloud:entity:tolvane:trellisCluster:33333333-3333-4333-8333-" + hex;
  }
  bool Applied(const std::string& name) {
    auto doc = json::parse(fake->EntityJson(RdeId(name)), nullptr, false);
    return doc.is_object() && doc["status"]["enactor"]["lastAppliedSequence"] == 1;
  }
};

TEST_F(ShardE2E, TwoShardsEachHoldTheirOwnLeaseAndTouchOnlyTheirRDEEnactors) {
  Put(Document(json::array({ApplyOp("cm-c1", 1)}), 0));  // c1 carries no shard label
  AddEnactor("default", "a1", {{"shard", "a"}});
  AddEnactor("default", "b1", {{"shard", "b"}});
  AddEnactor("elsewhere", "a2", {{"shard", "a"}});  // shard a, but outside shard a's namespace
  const std::vector<std::string> elect = {"--leader-elect", "--leader-election-namespace", "default"};
  std::vector<std::string> a_args = elect, b_args = elect;
  for (const char* arg : {"--watch-label-selector", "shard=a", "--watch-namespace", "default"}) a_args.push_back(arg);
  for (const char* arg : {"--watch-label-selector", "shard in (b)"}) b_args.push_back(arg);
  auto a = StartEnactor("shard-a", a_args);
  auto b = StartEnactor("shard-b", b_args);
  // Neither waits for the other: each shard's Lease is its own.
  ASSERT_TRUE(a->WaitForOutput("successfully acquired lease")) << a->Output();
  ASSERT_TRUE(b->WaitForOutput("successfully acquired lease")) << b->Output();
  ASSERT_TRUE(Eventually([&] { return Applied("a1") && Applied("b1"); }, seconds(30))) << a->Output() << b->Output();
  // Both passes of every RDEEnactor they watch have run; the others were never touched.
  std::this_thread::sleep_for(seconds(2));
  EXPECT_FALSE(Applied("a2"));
  EXPECT_EQ(LastApplied(), 0);  // c1: no shard label
  EXPECT_FALSE(sim->Object("", "configmaps", "default", "cm-a2").has_value());
  auto leases = rest->List(ctx, {"coordination.k8s.io", "v1", "leases"}, "default", {});
  ASSERT_TRUE(leases.ok());
  std::set<std::string> names;
  for (const auto& l : (*leases)["items"]) names.insert(l["metadata"]["name"].get<std::string>());
  EXPECT_EQ(names.size(), 2u) << leases->dump();
  for (const auto& n : names) EXPECT_NE(n.find(".5c1e7a93.lease.enactor.tolvane.com"), std::string::npos) << n;
  a->Signal(SIGTERM);
  b->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0) << a->Output();
  EXPECT_EQ(b->Wait(), 0) << b->Output();
}

TEST_F(ShardE2E, ConcurrentPassesOverlapOnTheSimulator) {
  for (int i = 0; i < 6; ++i) AddEnactor("default", "p" + std::to_string(i), json::object());
  // Slow entity requests: a pass spends most of its time in them.
  fake->SetDelay("/cloudapi/1.0.0/entities/", milliseconds(200));
  auto p = StartEnactor("concurrent", {"--concurrent", "4"});
  ASSERT_TRUE(p->WaitForOutput("\"worker count\": 4")) << p->Output();
  EXPECT_TRUE(Eventually([&] { return fake->MostDelayedAtOnce() >= 4; }, seconds(30))) << fake->MostDelayedAtOnce();
  EXPECT_TRUE(Eventually(
      [&] {
        for (int i = 0; i < 6; ++i) {
          if (!Applied("p" + std::to_string(i))) return false;
        }
        return true;
      },
      seconds(30)));
  // Never more than four at once: one pass speaks to Stratum one request at a time.
  EXPECT_LE(fake->MostDelayedAtOnce(), 4);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

TEST_F(ShardE2E, ABadSelectorIsRefusedAtStart) {
  auto p = StartEnactor("bad-selector", {"--watch-label-selector", "shard in (a"});
  EXPECT_EQ(p->Wait(), 2);
  EXPECT_NE(p->Output().find("label selector \"shard in (a\": unbalanced parentheses"), std::string::npos)
      << p->Output();
}

}  // namespace
}  // namespace enactor::e2e
