// `rde-enactor inspect NS/NAME --plan` on both Kubernetes backends (kube-sim and a real etcd
// and kube-apiserver): one small fixture whose objects get every verdict, as the
// RDEEnactor's ServiceAccount (which may write ConfigMaps only); the text and JSON forms;
// that nothing is written to Stratum or the cluster; and the dry runs themselves, where
// kube-sim must answer as the real server does.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/time.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "sims_env.h"
#include "support/objects.h"
#include "support/world.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;
using support::Backend;

constexpr const char* kPlanNs = "rde-plan";
constexpr const char* kCreatedBy = "enactor.tolvane.com/created-by";
const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

std::string Cm(const std::string& name, const std::string& value) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: " + kPlanNs +
         "\ndata:\n  key: \"" + value + "\"\n";
}

json ConfigMap(const std::string& name, const std::string& value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", kPlanNs}}},
          {"data", {{"key", value}}}};
}

using support::Op;

class PlanE2E : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    dir = ::testing::TempDir() + "plan-e2e-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(dir);
    stratumfake::Options so;
    so.secure_values = false;
    std::string err = world.Start(GetParam(), dir, {}, so, "config/default", {kPlanNs});
    ASSERT_TRUE(err.empty()) << err;
    world.AddTenant();
    ASSERT_TRUE(world.rest->Create(ctx, support::World::kSecrets, kPlanNs, support::CredentialsSecret(kPlanNs)).ok());
  }
  void TearDown() override {
    world.Stop();
    // A real control plane's files are large; those of a failed test stay for a look.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  // The ServiceAccount "deployer", which may get, create and patch ConfigMaps of kPlanNs only.
  void MakeDeployer() {
    if (world.real()) {
      std::string yaml = std::string("apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: deployer, namespace: ") +
                         kPlanNs +
                         "}\n---\napiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata: {name: cm-only, "
                         "namespace: " +
                         kPlanNs +
                         "}\nrules:\n- apiGroups: [\"\"]\n  resources: [configmaps]\n  verbs: [get, create, patch]\n"
                         "---\napiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: "
                         "cm-only, namespace: " +
                         kPlanNs +
                         "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: cm-only}\n"
                         "subjects:\n- {kind: ServiceAccount, name: deployer, namespace: " +
                         kPlanNs + "}\n";
      std::string file = dir + "/deployer.yaml";
      std::ofstream(file) << yaml;
      auto r = world.Kubectl({"apply", "-f", file});
      ASSERT_EQ(r.exit_code, 0) << r.output;
    } else {
      json sa = {{"apiVersion", "v1"},
                 {"kind", "ServiceAccount"},
                 {"metadata", {{"name", "deployer"}, {"namespace", kPlanNs}}}};
      ASSERT_TRUE(world.rest->Create(ctx, {"", "v1", "serviceaccounts"}, kPlanNs, sa).ok());
      world.sim->LimitImpersonatedWrites(Deployer(), {"configmaps"});
    }
  }
  static std::string Deployer() { return std::string("system:serviceaccount:") + kPlanNs + ":deployer"; }

  // The fixture: live objects, and an RDE whose next pass would give every verdict.
  //   capiYaml  cm-same (unchanged), cm-change (change .data.key), cm-new (create),
  //             cm-taken (conflict: another manager owns .data.key), a ClusterRole (forbidden)
  //   yamlSet   a document without a kind (invalid)
  //   retry     #2 due (cm-retry: create); #1 not due yet (absent from the plan)
  //   #3 create cm-made (create), cm-unmarked (conflict: exists without the mark),
  //             cm-marked (unchanged: this operation's mark)
  //   #4 delete (listed)
  // #1 and #2 are at or below lastAppliedSequence 2: not pending.
  void MakeFixture() {
    MakeDeployer();
    kube::ApplyOptions ours;  // as an earlier pass applied them
    for (const auto& [name, value] : std::map<std::string, std::string>{{"cm-same", "v"}, {"cm-change", "old"}}) {
      auto a = world.rest->Apply(ctx, kConfigMaps, kPlanNs, name, ConfigMap(name, value), ours);
      ASSERT_TRUE(a.ok()) << a.error().text();
    }
    for (const auto& name : {"cm-taken", "cm-unmarked"}) {
      auto c =
          world.rest->Create(ctx, kConfigMaps, kPlanNs, ConfigMap(name, "theirs"), kube::WriteOptions{"other-tool"});
      ASSERT_TRUE(c.ok()) << c.error().text();
    }
    json marked = ConfigMap("cm-marked", "v");
    marked["metadata"]["annotations"] = {{kCreatedBy, std::string(kRdeId) + "/3"}};
    ASSERT_TRUE(world.rest->Create(ctx, kConfigMaps, kPlanNs, marked).ok());

    const std::string cluster_role =
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: plan-not-allowed\n"
        "rules:\n- apiGroups: [\"\"]\n  resources: [pods]\n  verbs: [get]\n";
    support::RdeDocumentOptions o;
    o.capi_yaml = Cm("cm-same", "v") + "---\n" + Cm("cm-change", "new") + "---\n" + Cm("cm-new", "n") + "---\n" +
                  Cm("cm-taken", "ours") + "---\n" + cluster_role;
    o.operations =
        json::array({Op("apply", "first", "yamlString", 1, {Cm("cm-first", "1")}),
                     Op("apply", "second", "yamlString", 2, {Cm("cm-retry", "r")}),
                     Op("create", "third", "yamlString", 3,
                        {Cm("cm-made", "m") + "---\n" + Cm("cm-unmarked", "m") + "---\n" + Cm("cm-marked", "v")}),
                     Op("delete", "fourth", "k8sKind", 4, {"ConfigMap"})});
    const auto now = SystemNow();
    json retry = json::array(
        {{{"operation", o.operations[1]}, {"createTimeStamp", FormatStamp14(now - std::chrono::minutes(6))}},
         {{"operation", o.operations[0]}, {"createTimeStamp", FormatStamp14(now - std::chrono::minutes(3))}}});
    o.status_enactor = support::EnactorStatus(2, "0.7.2", retry);
    o.other_components = true;
    json doc = support::RdeDocument(std::move(o));
    doc["spec"]["yamlSet"] = json::array({"apiVersion: v1\nmetadata:\n  name: no-kind\n", ""});
    world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()});

    support::EnactorRefs refs;
    refs.rde_id = kRdeId;
    refs.site = world.stratum->BaseUrl();
    json obj = support::Enactor(kPlanNs, "c1", refs);
    obj["spec"]["serviceAccountName"] = "deployer";
    auto st = world.CreateServed(support::World::kEnactors, kPlanNs, obj);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  support::RunResult Inspect(std::vector<std::string> extra) {
    std::vector<std::string> args = {RDE_ENACTOR_BINARY, "inspect", std::string(kPlanNs) + "/c1", "--plan"};
    args.insert(args.end(), extra.begin(), extra.end());
    return support::RunProgram(args, {"KUBECONFIG=" + world.admin_kubeconfig, "HOME=" + dir}, std::chrono::seconds(60));
  }

  json PlanJson() {
    auto r = Inspect({"-o", "json"});
    EXPECT_EQ(r.exit_code, 0) << r.output;
    json j = json::parse(r.output, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("plan")) << r.output;
    return j.is_object() ? j["plan"] : json();
  }

  // The resourceVersion of every ConfigMap of kPlanNs, by name.
  std::map<std::string, std::string> ConfigMapVersions() {
    std::map<std::string, std::string> out;
    auto list = world.rest->List(ctx, kConfigMaps, kPlanNs);
    EXPECT_TRUE(list.ok());
    if (!list.ok()) return out;
    for (const auto& item : (*list)["items"]) {
      out[kube::StringField(item["metadata"], "name")] = kube::StringField(item["metadata"], "resourceVersion");
    }
    return out;
  }

  Context ctx = Context::Background();
  support::World world;
  std::string dir;
};

// Every verdict on the one fixture, in the order the pass would write.
TEST_P(PlanE2E, VerdictsOfEveryKind) {
  MakeFixture();
  json plan = PlanJson();
  ASSERT_TRUE(plan.is_object());
  EXPECT_EQ(plan["identity"], Deployer());
  EXPECT_EQ(plan["prune"], json::array());
  std::vector<std::string> order;
  std::map<std::string, json> rows;  // by name ("" rows by section)
  for (const auto& row : plan["objects"]) {
    std::string key = row["name"].get<std::string>();
    if (key.empty()) key = row["section"].get<std::string>();
    order.push_back(key + ":" + row["verdict"].get<std::string>());
    rows[key] = row;
  }
  const std::vector<std::string> want = {
      "cm-same:unchanged",          "cm-change:change",    "cm-new:create",   "cm-taken:conflict",
      "plan-not-allowed:forbidden", "yamlSet:invalid",     "cm-retry:create", "cm-made:create",
      "cm-unmarked:conflict",       "cm-marked:unchanged", "operation:delete"};
  EXPECT_EQ(order, want) << plan.dump(2);

  // Only the field the RDE changes, none the server maintains.
  EXPECT_EQ(rows["cm-change"]["changedFields"], json::array({".data.key"})) << rows["cm-change"].dump();
  EXPECT_EQ(rows["cm-same"]["changedFields"], json::array());
  // The conflict names the field and its manager, as the server's causes do.
  ASSERT_EQ(rows["cm-taken"]["conflicts"].size(), 1u) << rows["cm-taken"].dump();
  EXPECT_EQ(rows["cm-taken"]["conflicts"][0]["field"], ".data.key");
  EXPECT_NE(rows["cm-taken"]["conflicts"][0]["message"].get<std::string>().find("\"other-tool\""), std::string::npos);
  // The refusal in the server's words, naming the ServiceAccount.
  const std::string forbidden = rows["plan-not-allowed"]["detail"];
  EXPECT_NE(forbidden.find("forbidden"), std::string::npos) << forbidden;
  EXPECT_NE(forbidden.find(Deployer()), std::string::npos) << forbidden;
  EXPECT_NE(rows["yamlSet"]["detail"].get<std::string>().find("Object 'Kind' is missing"), std::string::npos);
  EXPECT_EQ(rows["cm-retry"]["section"], "retry");
  EXPECT_EQ(rows["cm-retry"]["sequence"], 2);
  EXPECT_EQ(rows["cm-made"]["write"], "create");
  EXPECT_EQ(rows["cm-made"]["sequence"], 3);
  EXPECT_NE(rows["cm-unmarked"]["detail"].get<std::string>().find(kCreatedBy), std::string::npos);
  EXPECT_EQ(rows["cm-new"]["namespace"], kPlanNs);
}

// The text report: the table, its verdicts and details, and the prune heading.
TEST_P(PlanE2E, TextTable) {
  MakeFixture();
  auto r = Inspect({});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string& out = r.output;
  auto line_with = [&](const std::string& a, const std::string& b) {
    for (std::size_t at = 0; at < out.size();) {
      std::size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      std::string l = out.substr(at, end - at);
      if (l.find(a) != std::string::npos && l.find(b) != std::string::npos) return l;
      at = end + 1;
    }
    return std::string();
  };
  EXPECT_NE(out.find("as " + Deployer()), std::string::npos) << out;
  EXPECT_NE(line_with("SECTION", "VERDICT"), "") << out;
  EXPECT_NE(line_with(std::string(kPlanNs) + "/cm-change", "changes .data.key"), "") << out;
  EXPECT_NE(line_with("cm-taken", ".data.key (conflict with \"other-tool\""), "") << out;
  EXPECT_NE(line_with("#3 create third", "cm-made"), "") << out;
  EXPECT_NE(line_with("retry #2 apply second", "cm-retry"), "") << out;
  EXPECT_NE(line_with("plan-not-allowed", "forbidden"), "") << out;
  EXPECT_LT(out.find("Prune:"), out.find("  nothing to prune")) << out;
}

// --plan writes nothing: no Stratum write (only the login POST, one entity GET), and in the
// cluster every object as it was, none made, and on kube-sim no write that is not a dry run.
TEST_P(PlanE2E, WritesNothing) {
  MakeFixture();
  const auto versions = ConfigMapVersions();
  const std::string before = world.stratum->EntityJson(kRdeId);
  world.stratum->ClearRequests();
  if (world.sim) world.sim->ClearRequests();
  const std::int64_t sim_version = world.sim ? world.sim->ResourceVersion() : 0;
  json plan = PlanJson();
  ASSERT_GT(plan["objects"].size(), 5u);

  EXPECT_EQ(ConfigMapVersions(), versions);
  EXPECT_FALSE(world.rest->Get(ctx, {"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "plan-not-allowed").ok());
  if (world.sim) {
    EXPECT_EQ(world.sim->ResourceVersion(), sim_version);
    int dry_runs = 0;
    for (const auto& q : world.sim->Requests()) {
      if (q.method == "GET") continue;
      EXPECT_NE(q.query.find("dryRun=All"), std::string::npos) << q.method << " " << q.path << "?" << q.query;
      ++dry_runs;
    }
    EXPECT_GE(dry_runs, 6);
  }
  int entity_reads = 0;
  for (const auto& q : world.stratum->Requests()) {
    if (q.method == "POST") {
      EXPECT_EQ(q.path, "/cloudapi/1.0.0/sessions") << "a POST other than the login: " << q.path;
    } else {
      EXPECT_EQ(q.method, "GET") << q.method << " " << q.path;
    }
    if (q.method == "GET" && q.path.rfind("/cloudapi/1.0.0/entities/", 0) == 0) ++entity_reads;
  }
  EXPECT_EQ(entity_reads, 1);
  EXPECT_EQ(world.stratum->EntityJson(kRdeId), before);
}

// A ServiceAccount that does not exist: every object says so (as the pass would fail), and
// without one the dry runs go as the caller, who may write everything.
TEST_P(PlanE2E, IdentityOfTheDryRuns) {
  MakeFixture();
  json obj = world.rest->Get(ctx, support::World::kEnactors, kPlanNs, "c1").value();
  obj["spec"]["serviceAccountName"] = "nobody";
  ASSERT_TRUE(world.rest->Update(ctx, support::World::kEnactors, kPlanNs, "c1", obj).ok());
  json plan = PlanJson();
  EXPECT_EQ(plan["identity"], std::string("system:serviceaccount:") + kPlanNs + ":nobody");
  for (const auto& row : plan["objects"]) {
    if (row["kind"] != "ConfigMap") continue;
    EXPECT_EQ(row["verdict"], "error") << row.dump();
    EXPECT_NE(row["detail"].get<std::string>().find("does not exist"), std::string::npos) << row.dump();
  }

  obj = world.rest->Get(ctx, support::World::kEnactors, kPlanNs, "c1").value();
  obj["spec"].erase("serviceAccountName");
  ASSERT_TRUE(world.rest->Update(ctx, support::World::kEnactors, kPlanNs, "c1", obj).ok());
  plan = PlanJson();
  EXPECT_EQ(plan["identity"], "");
  bool seen = false;
  for (const auto& row : plan["objects"]) {
    if (row["name"] != "plan-not-allowed") continue;
    seen = true;
    EXPECT_EQ(row["verdict"], "create") << row.dump();
  }
  EXPECT_TRUE(seen) << plan.dump(2);
  // --default-service-account stands in for a missing spec.serviceAccountName.
  auto r = Inspect({"-o", "json", "--default-service-account", "deployer"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(json::parse(r.output, nullptr, false)["plan"]["identity"], Deployer()) << r.output;
}

// What the plan leaves out, and says so: operations whose values the summary entity does not
// hold (the full entity is never asked for: no behaviour invocation on Stratum), and an object
// whose kind a CustomResourceDefinition earlier in the plan defines (a dry run installs none).
TEST_P(PlanE2E, WhatIsNotPlanned) {
  const std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: widgets.plan.example\n"
      "spec:\n  group: plan.example\n  scope: Namespaced\n  names: {plural: widgets, singular: widget, kind: Widget}\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n      openAPIV3Schema:\n"
      "        type: object\n        x-kubernetes-preserve-unknown-fields: true\n";
  support::RdeDocumentOptions o;
  o.capi_yaml =
      crd + "---\napiVersion: plan.example/v1\nkind: Widget\nmetadata:\n  name: w1\n  namespace: " + kPlanNs + "\n";
  json op = Op("apply", "secure", "yamlString", 1, nullptr);
  op.erase("values");
  o.operations = json::array({op});
  world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", support::RdeDocument(std::move(o)).dump()});
  support::EnactorRefs refs;
  refs.rde_id = kRdeId;
  refs.site = world.stratum->BaseUrl();
  ASSERT_TRUE(world.CreateServed(support::World::kEnactors, kPlanNs, support::Enactor(kPlanNs, "c1", refs)).ok());
  world.stratum->ClearRequests();
  json plan = PlanJson();
  ASSERT_EQ(plan["objects"].size(), 3u) << plan.dump(2);
  EXPECT_EQ(plan["objects"][0]["name"], "widgets.plan.example");
  EXPECT_EQ(plan["objects"][0]["verdict"], "create") << plan.dump(2);
  EXPECT_EQ(plan["objects"][1]["name"], "w1");
  EXPECT_EQ(plan["objects"][1]["verdict"], "skipped") << plan.dump(2);
  EXPECT_NE(plan["objects"][1]["detail"].get<std::string>().find("CustomResourceDefinition"), std::string::npos);
  EXPECT_EQ(plan["objects"][2]["operation"], "secure");
  EXPECT_EQ(plan["objects"][2]["verdict"], "skipped");
  EXPECT_NE(plan["objects"][2]["detail"].get<std::string>().find("full entity"), std::string::npos);
  for (const auto& q : world.stratum->Requests()) {
    if (q.method != "GET") {
      EXPECT_EQ(q.path, "/cloudapi/1.0.0/sessions") << q.method << " " << q.path;
    }
  }
  EXPECT_FALSE(world.rest->Get(ctx, support::World::kCRDs, "", "widgets.plan.example").ok());

  // A suspended RDEEnactor: its next pass writes nothing.
  json obj = world.rest->Get(ctx, support::World::kEnactors, kPlanNs, "c1").value();
  obj["spec"]["suspend"] = true;
  ASSERT_TRUE(world.rest->Update(ctx, support::World::kEnactors, kPlanNs, "c1", obj).ok());
  plan = PlanJson();
  EXPECT_EQ(plan["suspended"], true) << plan.dump(2);
  EXPECT_EQ(plan["objects"], json::array());
}

// Texts of the RDE reach the terminal escaped in the plan's table too: a kind and an
// operation name with terminal control sequences (the kind is not served: an error row that
// quotes it).
TEST_P(PlanE2E, HostileTextsAreEscaped) {
  support::RdeDocumentOptions o;
  o.capi_yaml = "apiVersion: v1\nkind: \"Config\\e[2JMap\"\nmetadata:\n  name: h1\n  namespace: rde-plan\n";
  o.operations = json::array({Op("apply", "op\x1b]0;owned\x07", "yamlString", 1, {Cm("cm-h", "1")})});
  world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", support::RdeDocument(std::move(o)).dump()});
  support::EnactorRefs refs;
  refs.rde_id = kRdeId;
  refs.site = world.stratum->BaseUrl();
  ASSERT_TRUE(world.CreateServed(support::World::kEnactors, kPlanNs, support::Enactor(kPlanNs, "c1", refs)).ok());
  auto r = Inspect({});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  for (const char* bad : {"\x1b", "\x07"}) EXPECT_EQ(r.output.find(bad), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Config\\x1b[2JMap"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("#1 apply op\\x1b]0;owned\\x07"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("cm-h"), std::string::npos) << r.output;
}

// The dry runs the plan stands on, straight to the server: the would-be object comes back
// (a new one with a uid and no resourceVersion, a changed one with the stored
// resourceVersion), nothing is stored, and a non-forced apply over another manager's field is
// a 409 whose causes name it. kube-sim must answer as the real server does.
TEST_P(PlanE2E, DryRunsAsTheServerAnswersThem) {
  kube::WriteOptions dry_create;
  dry_create.dry_run = true;
  auto created = world.rest->Create(ctx, kConfigMaps, kPlanNs, ConfigMap("dry-new", "1"), dry_create);
  ASSERT_TRUE(created.ok()) << created.error().text();
  EXPECT_FALSE(kube::StringField((*created)["metadata"], "uid").empty()) << created->dump();
  EXPECT_FALSE((*created)["metadata"].contains("resourceVersion")) << created->dump();
  EXPECT_FALSE(world.rest->Get(ctx, kConfigMaps, kPlanNs, "dry-new").ok());

  auto stored =
      world.rest->Create(ctx, kConfigMaps, kPlanNs, ConfigMap("dry-live", "theirs"), kube::WriteOptions{"other-tool"});
  ASSERT_TRUE(stored.ok()) << stored.error().text();
  const std::string rv = kube::StringField((*stored)["metadata"], "resourceVersion");
  kube::ApplyOptions dry_apply;
  dry_apply.dry_run = true;
  auto forced = world.rest->Apply(ctx, kConfigMaps, kPlanNs, "dry-live", ConfigMap("dry-live", "ours"), dry_apply);
  ASSERT_TRUE(forced.ok()) << forced.error().text();
  EXPECT_EQ((*forced)["data"]["key"], "ours");
  EXPECT_EQ(kube::StringField((*forced)["metadata"], "resourceVersion"), rv) << forced->dump();

  dry_apply.force = false;
  auto conflict = world.rest->Apply(ctx, kConfigMaps, kPlanNs, "dry-live", ConfigMap("dry-live", "ours"), dry_apply);
  ASSERT_FALSE(conflict.ok());
  const kube::ApiStatus* s = kube::ApiStatusOf(conflict.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 409);
  ASSERT_EQ(s->causes.size(), 1u);
  EXPECT_EQ(s->causes[0].reason, "FieldManagerConflict");
  EXPECT_EQ(s->causes[0].field, ".data.key");
  EXPECT_EQ(s->causes[0].message, "conflict with \"other-tool\" using v1");

  auto live = world.rest->Get(ctx, kConfigMaps, kPlanNs, "dry-live");
  ASSERT_TRUE(live.ok());
  EXPECT_EQ((*live)["data"]["key"], "theirs");
  EXPECT_EQ(kube::StringField((*live)["metadata"], "resourceVersion"), rv);
}

// What pruning the next pass would do, from the RDEEnactor's inventory: an orphan it would
// delete, one annotated prune: disabled and a Namespace it keeps; over maxDeletions, every
// deletion held with the digest that would approve it; and a pass whose apply fails prunes nothing.
TEST_P(PlanE2E, PruneRows) {
  kube::ApplyOptions ours;  // as an earlier pass applied them
  for (const auto& name : {"cm-keep", "cm-gone"}) {
    auto a = world.rest->Apply(ctx, kConfigMaps, kPlanNs, name, ConfigMap(name, "v"), ours);
    ASSERT_TRUE(a.ok()) << a.error().text();
  }
  json annotated = ConfigMap("cm-annotated", "v");
  annotated["metadata"]["annotations"] = {{"enactor.tolvane.com/prune", "disabled"}};
  ASSERT_TRUE(world.rest->Apply(ctx, kConfigMaps, kPlanNs, "cm-annotated", annotated, ours).ok());
  support::RdeDocumentOptions o;
  o.capi_yaml = Cm("cm-keep", "v");
  o.status_enactor = support::EnactorStatus(0, "0.7.2");
  o.other_components = true;
  world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", support::RdeDocument(o).dump()});
  support::EnactorRefs refs;
  refs.rde_id = kRdeId;
  refs.site = world.stratum->BaseUrl();
  json obj = support::Enactor(kPlanNs, "c1", refs);
  obj["spec"]["prune"] = {{"enabled", true}, {"maxDeletions", 5}};
  ASSERT_TRUE(world.CreateServed(support::World::kEnactors, kPlanNs, obj).ok());
  const std::string ns = kPlanNs;
  json inventory = {{"count", 4},
                    {"entries", json::array({{{"id", ns + "_cm-keep__ConfigMap"}, {"v", "v1"}, {"s", "capiYaml"}},
                                             {{"id", ns + "_cm-gone__ConfigMap"}, {"v", "v1"}, {"s", "capiYaml"}},
                                             {{"id", ns + "_cm-annotated__ConfigMap"}, {"v", "v1"}, {"s", "capiYaml"}},
                                             {{"id", "_" + ns + "__Namespace"}, {"v", "v1"}, {"s", "capiYaml"}}})}};
  auto set_status = [&] {
    json st = {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
               {"kind", "RDEEnactor"},
               {"metadata", {{"name", "c1"}, {"namespace", kPlanNs}}},
               {"status", {{"inventory", inventory}}}};
    kube::ApplyOptions as;
    as.field_manager = "rde-enactor";
    auto w = world.rest->ApplyStatus(ctx, support::World::kEnactors, kPlanNs, "c1", st, as);
    ASSERT_TRUE(w.ok()) << w.error().text();
  };
  set_status();
  auto rows_of = [&](const json& plan) {
    std::map<std::string, std::string> out;
    for (const auto& r : plan["prune"])
      out[r["kind"].get<std::string>() + " " + r["name"].get<std::string>()] =
          r["verdict"].get<std::string>() + ": " + r["detail"].get<std::string>();
    return out;
  };
  json plan = PlanJson();
  auto rows = rows_of(plan);
  EXPECT_EQ(rows.size(), 3u) << plan.dump(2);
  EXPECT_EQ(rows["ConfigMap cm-gone"], "delete: no longer carried by the RDE") << plan.dump(2);
  EXPECT_NE(rows["ConfigMap cm-annotated"].find("kept: it is annotated enactor.tolvane.com/prune: disabled"),
            std::string::npos)
      << plan.dump(2);
  EXPECT_NE(rows["Namespace " + ns].find("kept: a protected kind"), std::string::npos) << plan.dump(2);
  EXPECT_EQ(plan["pruneNote"], "");

  // Over maxDeletions: held, with the digest.
  auto patched = world.rest->MergePatch(ctx, support::World::kEnactors, kPlanNs, "c1",
                                        {{"spec", {{"prune", {{"maxDeletions", 1}}}}}});
  ASSERT_TRUE(patched.ok()) << patched.error().text();
  plan = PlanJson();
  rows = rows_of(plan);
  EXPECT_EQ(rows["ConfigMap cm-gone"], "held: PruneLimitExceeded") << plan.dump(2);
  EXPECT_NE(plan["pruneNote"].get<std::string>().find("enactor.tolvane.com/approve-prune="), std::string::npos)
      << plan.dump(2);

  // An apply the server would refuse: nothing is pruned.
  o.capi_yaml = Cm("cm-keep", "v") + "---\napiVersion: v1\nkind: NoSuchKind\nmetadata:\n  name: x\n";
  world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", support::RdeDocument(o).dump()});
  plan = PlanJson();
  EXPECT_NE(plan["pruneNote"].get<std::string>().find("did not complete"), std::string::npos) << plan.dump(2);
  for (const auto& r : plan["prune"]) EXPECT_NE(r["verdict"], "delete") << plan.dump(2);
  // Nothing was deleted by any of the plans.
  EXPECT_EQ(ConfigMapVersions().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PlanE2E, ::testing::Values(Backend::kSim, Backend::kReal), support::BackendName);

}  // namespace
}  // namespace enactor::e2e
