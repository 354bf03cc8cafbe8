/*
 * Checks the record of applied objects and the decision which of them may be deleted once they are
 * no longer applied. An inventory is written to the status and read back, PlanPrune compares the
 * old one with what a pass applied, and NextInventory builds the one to store, with the remaining
 * orphans in it. OrphanGuard then judges an object by its own metadata. The tests work on plain
 * values, so the outcome depends on the arguments alone.
 */
#include "controllers/inventory.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace enactor::controllers {
namespace {

using nlohmann::json;

// The fields are positional: group, version, kind, namespace, name and the source text. The empty
// group is that of the core API.
InventoryEntry Cm(const std::string& name, const std::string& ns = "default") {
  return {"", "v1", "ConfigMap", ns, name, "capiYaml"};
}

// The count has to be taken before the move, which leaves the size of the argument unspecified.
Inventory Of(std::vector<InventoryEntry> entries) {
  Inventory inv;
  inv.count = entries.size();
  inv.entries = std::move(entries);
  return inv;
}

// Keeps the order, so comparisons of names also check how the entries are sorted.
std::vector<std::string> Names(const std::vector<InventoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

TEST(Inventory, RoundTripsThroughTheStatusAndDropsWhatDoesNotParse) {
  // A cluster-scoped object of the core group: both its namespace and its group are empty, which
  // leaves empty parts in the id "_apps__Namespace".
  InventoryEntry ns = {"", "v1", "Namespace", "", "apps", "yamlSet"};
  InventoryEntry dep = {"apps", "v1", "Deployment", "apps", "web", "capiYaml", true};
  Inventory inv = Of({ns, dep});
  json status = {{"inventory", InventoryToJson(inv)}};
  EXPECT_EQ(status["inventory"]["entries"][0], json({{"id", "_apps__Namespace"}, {"v", "v1"}, {"s", "yamlSet"}}));
  // Of the two entries just the Deployment was built with the orphan flag.
  EXPECT_EQ(status["inventory"]["orphans"], 1);
  Inventory back = InventoryFromStatus(status);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].Id(), "apps_web_apps_Deployment");
  EXPECT_TRUE(back.entries[1].orphan);
  EXPECT_EQ(back.entries[1].Text(), "Deployment.apps apps/web");
  EXPECT_EQ(back.entries[0].Text(), "Namespace apps");

  // An id has four parts and this one has five. Bad entries are dropped one by one, so after three
  // of them the two good ones are still read.
  status["inventory"]["entries"].push_back({{"id", "too_many_parts_here_x"}, {"v", "v1"}});
  status["inventory"]["entries"].push_back({{"id", "a_b__C"}});  // no version
  status["inventory"]["entries"].push_back(42);
  EXPECT_EQ(InventoryFromStatus(status).entries.size(), 2u);
  EXPECT_TRUE(InventoryFromStatus(json{{"inventory", "odd"}}).entries.empty());
  EXPECT_TRUE(InventoryFromStatus(json()).entries.empty());
}

// The apiVersion "apps/v1" is split at the slash, and ApiVersion joins it again. Without a name
// there is nothing to identify the object by, so no entry results.
TEST(Inventory, EntryOfAnAnswer) {
  auto e =
      EntryOf({{"apiVersion", "apps/v1"}, {"kind", "Deployment"}, {"metadata", {{"name", "w"}, {"namespace", "n"}}}},
              "yamlSet");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->group, "apps");
  EXPECT_EQ(e->ApiVersion(), "apps/v1");
  EXPECT_FALSE(EntryOf({{"apiVersion", "v1"}, {"kind", "ConfigMap"}}, "capiYaml")) << "no name";
  EXPECT_FALSE(EntryOf(json::array(), "capiYaml"));
}

TEST(Inventory, NextKeepsOrphansBoundsAndKeepsTheOldOneWhenIncomplete) {
  Inventory old_inv = Of({Cm("a"), Cm("b")});
  // The repeated a is recorded once, and the orphan b follows the applied objects. It gets its
  // flag here, as Cm does not set it.
  Inventory next = NextInventory(old_inv, {Cm("a"), Cm("a"), Cm("c")}, true, {Cm("b")});
  EXPECT_EQ(Names(next.entries), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_TRUE(next.entries[2].orphan);
  // After an incomplete apply the old two entries stay; recording z alone would lose track of a
  // and b.
  EXPECT_EQ(NextInventory(old_inv, {Cm("z")}, false, {}).entries.size(), 2u);

  std::vector<InventoryEntry> many;
  // The loop includes the limit itself, so it makes one entry too many. The list is then cut,
  // while count still tells the full number.
  for (std::size_t i = 0; i <= kInventoryLimit; ++i) many.push_back(Cm("cm-" + std::to_string(i)));
  next = NextInventory({}, many, true, {});
  EXPECT_EQ(next.entries.size(), kInventoryLimit);
  EXPECT_TRUE(next.truncated);
  EXPECT_EQ(next.count, kInventoryLimit + 1);
}

TEST(PlanPrune, Guards) {
  api::v1alpha1::PruneSpec on;
  on.Enabled = true;
  on.MaxDeletions = 2;
  // No row applies ns1 again, so it is an orphan wherever this inventory is used. It stays out of
  // deletable unless the spec lists its kind.
  const Inventory old_inv = Of({Cm("a"), Cm("b"), {"", "v1", "Namespace", "", "ns1", "capiYaml"}});
  struct Case {
    const char* what;
    Inventory old_inv;
    std::vector<InventoryEntry> applied;
    bool complete;
    api::v1alpha1::PruneSpec spec;
    // Empty when nothing holds the plan back; a held plan has no deletable entries.
    std::string held;
    std::vector<std::string> deletable;
  };
  api::v1alpha1::PruneSpec off = on;
  off.Enabled = false;
  api::v1alpha1::PruneSpec one = on;
  one.MaxDeletions = 1;
  api::v1alpha1::PruneSpec empty_ok = on;
  // With nothing applied, a and b are deletable. They are exactly the 2 that MaxDeletions allows,
  // so the protected ns1 does not count towards the limit.
  empty_ok.AllowEmpty = true;
  api::v1alpha1::PruneSpec namespaces = on;
  namespaces.Kinds = {"Namespace"};
  Inventory truncated = old_inv;
  truncated.truncated = true;
  const Case cases[] = {
      {"b is gone", old_inv, {Cm("a")}, true, on, "", {"b"}},
      {"nothing changed", old_inv, {Cm("a"), Cm("b")}, true, on, "", {}},
      {"an incomplete apply", old_inv, {Cm("a")}, false, on, kPruneApplyIncomplete, {}},
      {"pruning off", old_inv, {Cm("a")}, true, off, kPruneDisabled, {}},
      {"an empty apply", old_inv, {}, true, on, kPruneEmptySet, {}},
      {"an empty apply allowed", old_inv, {}, true, empty_ok, "", {"a", "b"}},
      {"over the bound", Of({Cm("a"), Cm("b"), Cm("c")}), {Cm("x")}, true, one, kPruneLimitExceeded, {}},
      {"a truncated inventory", truncated, {Cm("a")}, true, on, kPruneInventoryTruncated, {}},
      {"a Namespace listed in kinds", old_inv, {Cm("a"), Cm("b")}, true, namespaces, "", {"ns1"}},
  };
  for (const auto& c : cases) {
    // The empty last argument means that no digest was approved.
    PrunePlan plan = PlanPrune(c.old_inv, c.applied, c.complete, c.spec, "");
    EXPECT_EQ(plan.held_reason, c.held) << c.what << ": " << plan.held_message;
    EXPECT_EQ(Names(plan.deletable), c.deletable) << c.what;
  }
  // The Namespace is an orphan, but a protected one.
  PrunePlan plan = PlanPrune(old_inv, {Cm("a"), Cm("b")}, true, on, "");
  EXPECT_EQ(Names(plan.protected_kinds), std::vector<std::string>{"ns1"});
  EXPECT_TRUE(plan.deletable.empty());
}

TEST(PlanPrune, TheDigestApprovesThatOnePlanOnly) {
  api::v1alpha1::PruneSpec spec;
  spec.Enabled = true;
  spec.MaxDeletions = 1;
  const Inventory old_inv = Of({Cm("a"), Cm("b"), Cm("c")});
  // Applying just a leaves b and c as orphans, 2 against a limit of 1, so the plan is held and its
  // digest is offered for approval.
  PrunePlan held = PlanPrune(old_inv, {Cm("a")}, true, spec, "");
  ASSERT_EQ(held.held_reason, kPruneLimitExceeded);
  ASSERT_EQ(held.digest.size(), 16u);
  EXPECT_NE(held.held_message.find("2 objects would be pruned, more than spec.prune.maxDeletions (1)"),
            std::string::npos)
      << held.held_message;
  EXPECT_NE(held.held_message.find("enactor.tolvane.com/approve-prune=" + held.digest), std::string::npos);
  EXPECT_EQ(Names(PlanPrune(old_inv, {Cm("a")}, true, spec, held.digest).deletable),
            (std::vector<std::string>{"b", "c"}));
  // Another set of orphans has another digest: the old approval does not carry over.
  PrunePlan other = PlanPrune(old_inv, {Cm("b")}, true, spec, held.digest);
  EXPECT_EQ(other.held_reason, kPruneLimitExceeded);
  EXPECT_NE(other.digest, held.digest);
  // The order of the inventory does not change the digest.
  EXPECT_EQ(PlanPrune(Of({Cm("c"), Cm("b"), Cm("a")}), {Cm("a")}, true, spec, "").digest, held.digest);
}

// An empty result lets the deletion go ahead; otherwise it holds the reason against it. The
// annotated object keeps the managedFields of ours, so the annotation alone is enough to stop it.
TEST(OrphanGuard, AnnotationAndOwnership) {
  json ours = {{"metadata", {{"managedFields", json::array({{{"manager", "rdeEnactor"}, {"operation", "Apply"}}})}}}};
  EXPECT_FALSE(OrphanGuard(ours, "rdeEnactor"));
  json annotated = ours;
  annotated["metadata"]["annotations"] = {{"enactor.tolvane.com/prune", "disabled"}};
  EXPECT_NE(OrphanGuard(annotated, "rdeEnactor").value_or("").find("prune: disabled"), std::string::npos);
  json theirs = {{"metadata", {{"managedFields", json::array({{{"manager", "kubectl"}, {"operation", "Apply"}}})}}}};
  EXPECT_NE(OrphanGuard(theirs, "rdeEnactor").value_or("").find("took it over"), std::string::npos);
  EXPECT_TRUE(OrphanGuard(json::object(), "rdeEnactor")) << "no managedFields: not known to be ours";
}

TEST(NameObjects, NamesTheFirstFew) {
  EXPECT_EQ(NameObjects({Cm("a")}), "ConfigMap default/a");
  EXPECT_EQ(NameObjects({Cm("a"), Cm("b")}), "ConfigMap default/a and ConfigMap default/b");
  // Five objects are named and the rest counted, so seven end in "and 2 more".
  std::vector<InventoryEntry> seven;
  for (const char* n : {"a", "b", "c", "d", "e", "f", "g"}) seven.push_back(Cm(n));
  EXPECT_EQ(NameObjects(seven),
            "ConfigMap default/a, ConfigMap default/b, ConfigMap default/c, ConfigMap default/d, ConfigMap "
            "default/e and 2 more");
}

}  // namespace
}  // namespace enactor::controllers
