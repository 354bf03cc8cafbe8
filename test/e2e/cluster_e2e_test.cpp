// The controller binary against both Kubernetes backends: kube-sim, and a real etcd and
// kube-apiserver where the controller runs under its ServiceAccount's token and config/rbac,
// so that every request it makes goes through the real authorizer. One suite, one instance
// per backend (ctest labels e2e and realkube).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "api/v1alpha1/rdeenactor.h"
#include "common/http/client.h"
#include "sims_env.h"
#include "support/enactor_process.h"
#include "support/http_test_server.h"
#include "support/objects.h"
#include "support/world.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using support::Backend;

std::string ConfigMapYaml(const std::string& ns, const std::string& name, const std::string& value) {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: " + ns + "\ndata:\n  key: \"" +
         value + "\"\n";
}

using support::Op;

class ClusterFixture : public ::testing::Test {
 protected:
  virtual Backend WhichBackend() = 0;
  // What the real server gets installed, and the namespace of the RDEEnactors.
  virtual std::string Overlay() { return "config/default"; }
  virtual std::string Namespace() { return "default"; }

  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->name());
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    dir = ::testing::TempDir() + "cluster-e2e-" + std::to_string(getpid()) + "-" + name;
    std::filesystem::remove_all(dir);
    stratumfake::Options so;
    so.secure_values = false;
    ns_ = Namespace();
    std::vector<std::string> namespaces;
    if (ns_ != "default") namespaces.push_back(ns_);
    std::string err = world.Start(WhichBackend(), dir, {}, so, Overlay(), namespaces);
    ASSERT_TRUE(err.empty()) << err;
    world.AddTenant();
    world.stratum->SetTaskScript({0, "success", "task failed"});
    ASSERT_TRUE(world.rest->Create(ctx, support::World::kSecrets, ns_, support::CredentialsSecret(ns_)).ok());
  }

  void TearDown() override {
    enactors.clear();
    world.Stop();
    // The logs and the control plane's data stay for a test that failed.
    if (!HasFailure()) std::filesystem::remove_all(dir);
  }

  void CreateEnactor(const std::string& name = "c1", json spec_extra = json::object()) {
    support::EnactorRefs refs;
    refs.rde_id = kRdeId;
    refs.site = world.stratum->BaseUrl();
    json obj = support::Enactor(ns_, name, refs);
    obj["spec"].update(spec_extra);
    auto st = world.CreateServed(support::World::kEnactors, ns_, obj);
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  void Put(const json& doc) { world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()}); }
  json Stored() { return json::parse(world.stratum->EntityJson(kRdeId), nullptr, false); }
  int LastApplied() {
    auto doc = Stored();
    if (!doc.is_object()) return -1;
    const auto& v = doc["status"]["enactor"]["lastAppliedSequence"];
    return v.is_number_integer() ? v.get<int>() : -1;
  }
  std::map<int, std::string> Outcomes() {
    std::map<int, std::string> out;
    auto doc = Stored();
    if (!doc.is_object()) return out;
    const auto& ops = doc["status"]["enactor"]["operations"];
    if (!ops.is_array()) return out;
    for (const auto& op : ops) out[op.value("sequence", -1)] = op.value("output", "");
    return out;
  }
  std::string ErrorSet() {
    auto doc = Stored();
    if (!doc.is_object()) return "";
    return doc["status"]["enactor"]["errorSet"].dump();
  }

  // The controller, passes one second apart, as the backend's controller identity.
  // The ports of the last one started are in metrics_port and probe_port.
  Process& StartEnactor(const std::string& name, std::vector<std::string> extra = {}) {
    support::EnactorPorts ports;
    enactors.push_back(
        support::StartEnactor({world.enactor_kubeconfig, dir + "/" + name + ".log", "1", std::move(extra)}, &ports));
    metrics_port = ports.metrics;
    probe_port = ports.probes;
    EXPECT_TRUE(enactors.back()->started());
    return *enactors.back();
  }

  json Get(const kube::GroupVersionResource& gvr, const std::string& ns, const std::string& name) {
    auto o = world.rest->Get(ctx, gvr, ns, name);
    return o.ok() ? *o : json();
  }
  json Enactor() { return Get(support::World::kEnactors, ns_, "c1"); }
  // The object's status, an empty object while it has none.
  json EnactorStatus() {
    json o = Enactor();
    return o.is_object() && o.contains("status") && o["status"].is_object() ? o["status"] : json::object();
  }
  // status.inventory, an empty object while there is none.
  json InventoryStatus() {
    json s = EnactorStatus();
    return s.contains("inventory") && s["inventory"].is_object() ? s["inventory"] : json::object();
  }
  json Condition(const std::string& type) {
    auto o = Enactor();
    if (!o.is_object() || !o.contains("status") || !o["status"].contains("conditions")) return json::object();
    for (const auto& c : o["status"]["conditions"]) {
      if (c.value("type", "") == type) return c;
    }
    return json::object();
  }
  // Managers of an object's fields, with the operation each made ("rdeEnactor:Apply").
  std::set<std::string> Managers(const json& obj) {
    std::set<std::string> out;
    if (!obj.is_object()) return out;
    for (const auto& m : obj["metadata"].value("managedFields", json::array())) {
      out.insert(m.value("manager", "") + ":" + m.value("operation", ""));
    }
    return out;
  }

  // GET of the controller's metrics (HTTPS when `tls`, the certificate not verified: it is
  // the self-signed one made at start) or probes; status 0 when the request failed.
  std::pair<int, std::string> Scrape(const std::string& url, const std::string& authorization = "") {
    http::ClientOptions o;
    o.tls.insecure_skip_verify = true;
    o.proxy_from_environment = false;
    http::Client c(o);
    http::Request req;
    req.url = url;
    if (!authorization.empty()) req.headers.Set("Authorization", authorization);
    auto r = c.Do(Context::Background().WithTimeout(seconds(20)), req);
    if (!r.ok()) return {0, r.error().text()};
    return {r->status, r->body};
  }
  std::string MetricsUrl(const std::string& scheme) {
    return scheme + "://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  }
  std::string ProbeUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(probe_port) + path; }
  // The bearer token of a ServiceAccount (TokenRequest), on the real server.
  std::string ServiceAccountToken(const std::string& ns, const std::string& name) {
    std::string file = dir + "/" + name + ".kubeconfig";
    std::string err = world.plane->TokenKubeconfig(ns, name, file);
    EXPECT_TRUE(err.empty()) << err;
    auto cfg = kube::LoadKubeconfig({file}, "", true);
    EXPECT_TRUE(cfg.ok());
    return cfg.ok() ? cfg->bearer_token : "";
  }

  Context ctx = Context::Background();
  std::string ns_;
  support::World world;
  std::string dir;
  std::vector<std::unique_ptr<Process>> enactors;
  int metrics_port = 0, probe_port = 0;
};

class ClusterE2E : public ClusterFixture, public ::testing::WithParamInterface<Backend> {
 protected:
  Backend WhichBackend() override { return GetParam(); }
};

// A Lease that cannot be created (its namespace does not exist; on the real server the
// controller also has no right there) is said in the log, not waited on in silence.
TEST_P(ClusterE2E, LeaseThatCannotBeCreatedIsLogged) {
  CreateEnactor();
  auto& p = StartEnactor("enactor", {"--leader-elect", "--leader-election-namespace", "no-such-namespace"});
  ASSERT_TRUE(p.WaitForOutput("error initially creating leader election record", seconds(20))) << p.Output();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(LastApplied(), -1);
}

// --metrics-secure, with the flags config/default's Deployment gives: HTTPS, 401 without a
// token the API server knows, 403 for a user the API server does not let get /metrics, 200
// for one bound to rde-enactor-metrics-reader; plain HTTP to the port is refused; the probes
// stay plain HTTP. No token reaches the log.
TEST_P(ClusterE2E, SecureMetricsOnlyForTheirReaders) {
  std::string reader, stranger;
  if (world.real()) {
    std::string yaml =
        "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: reader, namespace: " + ns_ +
        "}\n---\napiVersion: v1\nkind: ServiceAccount\nmetadata: {name: stranger, namespace: " + ns_ +
        "}\n---\napiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRoleBinding\n"
        "metadata: {name: e2e-metrics-reader}\n"
        "roleRef: {apiGroup: rbac.authorization.k8s.io, kind: ClusterRole, name: rde-enactor-metrics-reader}\n"
        "subjects:\n- {kind: ServiceAccount, name: reader, namespace: " +
        ns_ + "}\n";
    std::ofstream(dir + "/metrics-readers.yaml") << yaml;
    auto r = world.Kubectl({"apply", "-f", dir + "/metrics-readers.yaml"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    reader = ServiceAccountToken(ns_, "reader");
    stranger = ServiceAccountToken(ns_, "stranger");
    ASSERT_FALSE(reader.empty() || stranger.empty());
  } else {
    reader = "e2e-reader-token";
    stranger = "e2e-stranger-token";
    std::string prefix = "system:serviceaccount:" + ns_ + ":";
    world.sim->AddTokenUser(reader, {prefix + "reader", "u-1", {"system:serviceaccounts", "system:authenticated"}, {}});
    world.sim->AddTokenUser(stranger,
                            {prefix + "stranger", "u-2", {"system:serviceaccounts", "system:authenticated"}, {}});
    world.sim->GrantNonResource(prefix + "reader", "/metrics", "get");
  }
  auto& p = StartEnactor("enactor",
                         {"--leader-elect", "--leader-election-namespace", "rde-enactor-system", "--metrics-secure"});
  ASSERT_TRUE(Eventually([&] { return Scrape(ProbeUrl("/readyz")).first == 200; }, seconds(30))) << p.Output();
  struct Case {
    const char* who;
    std::string authorization;
    int status;
  } cases[] = {
      {"no token", "", 401},
      {"a garbage token", "Bearer not-a-token", 401},
      {"a ServiceAccount with no binding", "Bearer " + stranger, 403},
      {"a ServiceAccount bound to rde-enactor-metrics-reader", "Bearer " + reader, 200},
  };
  for (const auto& c : cases) {
    auto [status, body] = Scrape(MetricsUrl("https"), c.authorization);
    EXPECT_EQ(status, c.status) << c.who << ": " << body << "\n" << p.Output();
    EXPECT_EQ(body.find("process_open_fds") != std::string::npos, c.status == 200) << c.who;
  }
  auto [plain, says] = Scrape(MetricsUrl("http"), "Bearer " + reader);
  EXPECT_EQ(plain, 400) << says;
  EXPECT_EQ(Scrape(MetricsUrl("https"), "Bearer " + reader).first, 200);
  EXPECT_EQ(Scrape(ProbeUrl("/healthz")).first, 200);
  EXPECT_TRUE(p.Running());
  EXPECT_NE(p.Output().find("\"secure\": true"), std::string::npos) << p.Output();
  for (const auto& token : {reader, stranger}) EXPECT_EQ(p.Output().find(token), std::string::npos) << "a token logged";
}

// The namespaced install (config/namespaced): the controller reads RDEEnactors, Secrets and
// Events only through a Role in the namespace it watches, and refuses references out of it.
class NamespacedE2E : public ClusterE2E {
 protected:
  std::string Overlay() override { return "config/namespaced"; }
  std::string Namespace() override { return "rde-clusters"; }
};

// Tests of what only a real API server decides: its authorizer, its storage.
class RealKube : public ClusterFixture {
 protected:
  Backend WhichBackend() override { return Backend::kReal; }
};

// capiYaml and yamlSet are server-side applied with the controller's field manager and
// forced ownership; a hand edit of an applied field is taken back on the next pass, while a
// field that only the hand edit set stays; create, apply (from a string and from a link) and
// delete operations all succeed under the controller's own rights.
TEST_P(ClusterE2E, ManifestsAndOperationsApplyWithOwnership) {
  enactor::support::HttpTestServer links;
  links->Get("/app.yaml", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ConfigMapYaml("e2e-apps", "linked", "from-link"), "application/yaml");
  });
  std::string capi = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: e2e-apps\n---\n" +
                     ConfigMapYaml("e2e-apps", "capi-cm", "v1");
  json doc =
      Document(json::array({Op("create", "created", "yamlString", 1, {ConfigMapYaml("e2e-apps", "created-cm", "one")}),
                            Op("apply", "updated", "yamlString", 2, {ConfigMapYaml("e2e-apps", "created-cm", "two")}),
                            Op("apply", "linked", "yamlLink", 3, {links.Url("/app.yaml")}),
                            Op("delete", "gone", "k8sKind", 4, {"ConfigMap/legacy"})}),
               0, "0.7.2", capi);
  doc["spec"]["yamlSet"] = json::array({ConfigMapYaml("e2e-apps", "set-cm", "s1")});
  Put(doc);
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 4; }, seconds(40))) << p.Output();
  std::map<int, std::string> want = {{1, "success"}, {2, "success"}, {3, "success"}, {4, "success"}};
  EXPECT_EQ(Outcomes(), want) << ErrorSet();

  const auto& cms = support::World::kConfigMaps;
  EXPECT_EQ(Get(cms, "e2e-apps", "created-cm")["data"]["key"], "two");
  EXPECT_EQ(Get(cms, "e2e-apps", "linked")["data"]["key"], "from-link");
  EXPECT_EQ(Get(cms, "e2e-apps", "set-cm")["data"]["key"], "s1");
  json capi_cm = Get(cms, "e2e-apps", "capi-cm");
  EXPECT_EQ(capi_cm["data"]["key"], "v1");
  EXPECT_TRUE(Managers(capi_cm).count("rdeEnactor:Apply")) << capi_cm.dump();
  // created-cm was created, then applied: both managers are recorded under one name.
  EXPECT_TRUE(Managers(Get(cms, "e2e-apps", "created-cm")).count("rdeEnactor:Apply"));

  // A hand edit: a field the controller applies and a field of the editor's own.
  auto r = world.Kubectl({"-n", "e2e-apps", "patch", "configmap", "capi-cm", "--type=merge", "-p",
                          R"({"data":{"key":"by-hand","mine":"kept"}})"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(Eventually([&] { return Get(cms, "e2e-apps", "capi-cm")["data"]["key"] == "v1"; }, seconds(20)))
      << Get(cms, "e2e-apps", "capi-cm").dump();
  capi_cm = Get(cms, "e2e-apps", "capi-cm");
  EXPECT_EQ(capi_cm["data"]["mine"], "kept");
  EXPECT_TRUE(Managers(capi_cm).count("kubectl-patch:Update")) << capi_cm.dump();
  EXPECT_TRUE(p.Running());
}

// A CRD and an object of its kind in one text: the object is applied once the server has
// established the CRD, on the first pass, with nothing in the error set.
TEST_P(ClusterE2E, CrdThenItsObjectOnTheFirstPass) {
  std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: widgets.e2e.example.com\nspec:\n  group: e2e.example.com\n  scope: Namespaced\n"
      "  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
      "      openAPIV3Schema:\n        type: object\n        properties:\n"
      "          spec: {type: object, x-kubernetes-preserve-unknown-fields: true}\n";
  std::string widget =
      "apiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: w1\n"
      "  namespace: default\nspec:\n  size: 3\n";
  Put(Document(json::array({Op("apply", "widgets", "yamlString", 1, {crd + "---\n" + widget})}), 0, "0.7.2",
               crd + "---\n" + widget));
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 1; }, seconds(60))) << p.Output();
  EXPECT_EQ(Outcomes()[1], "success") << ErrorSet();
  json w = Get({"e2e.example.com", "v1", "widgets"}, "default", "w1");
  EXPECT_EQ(w["spec"]["size"], 3) << w.dump();
  EXPECT_EQ(ErrorSet(), "null");
}

// The status subresource: Ready True after a good pass, `kubectl wait` sees it, and the
// Events the controller records are accepted by the server and shown for the object.
TEST_P(ClusterE2E, ReadyConditionKubectlWaitAndEvents) {
  Put(Document(json::array({ApplyOp("status-cm", 1)}), 0));
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  auto r = world.Kubectl({"-n", ns_, "wait", "--for=condition=Ready", "rdeenactor/c1", "--timeout=40s"}, seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.output << Enactor().dump() << p.Output();
  json ready = Condition("Ready");
  EXPECT_EQ(ready["status"], "True") << Enactor().dump();
  EXPECT_EQ(EnactorStatus().value("observedGeneration", 0), Enactor()["metadata"].value("generation", -1));
  ASSERT_TRUE(Eventually(
      [&] {
        auto ev =
            world.Kubectl({"-n", ns_, "get", "events", "--field-selector", "involvedObject.name=c1", "-o", "json"});
        auto list = json::parse(ev.output, nullptr, false);
        return ev.exit_code == 0 && list.is_object() && !list["items"].empty();
      },
      seconds(20)));
  // No Event was refused by the server.
  EXPECT_EQ(p.Output().find("Invalid value"), std::string::npos) << p.Output();
  EXPECT_EQ(p.Output().find("forbidden"), std::string::npos) << p.Output();
}

// Suspend stops the passes and says so in the status; resuming and the reconcile annotation
// each bring a pass, and the annotation's value is echoed in the status.
TEST_P(ClusterE2E, SuspendAndReconcileAnnotation) {
  Put(Document(json::array({ApplyOp("s-cm", 1)}), 0));
  CreateEnactor("c1", {{"suspend", true}});
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("reason", "") == "Suspended"; }, seconds(30)))
      << Enactor().dump() << p.Output();
  EXPECT_EQ(LastApplied(), 0);
  auto r =
      world.Kubectl({"-n", ns_, "patch", "rdeenactor", "c1", "--type=merge", "-p", R"({"spec":{"suspend":false}})"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 1; }, seconds(30))) << p.Output();
  r = world.Kubectl({"-n", ns_, "annotate", "--overwrite", "rdeenactor", "c1",
                     std::string(api::v1alpha1::kReconcileRequestedAt) + "=now-1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(Eventually([&] { return EnactorStatus().value("lastHandledReconcileAt", "") == "now-1"; }, seconds(30)))
      << Enactor().dump();
}

// How often status.enactor.operations holds an outcome of operation `seq`.
int OutcomesOf(const json& doc, int seq) {
  int n = 0;
  if (!doc.is_object()) return 0;
  const json& ops = doc["status"]["enactor"]["operations"];
  if (!ops.is_array()) return 0;
  for (const auto& op : ops) n += op.value("sequence", -1) == seq;
  return n;
}

// How many records of the RDE's event set quote `text`.
int EventsQuoting(const json& doc, const std::string& text) {
  int n = 0;
  if (!doc.is_object()) return 0;
  const json& events = doc["status"]["enactor"]["eventSet"];
  if (!events.is_array()) return 0;
  for (const auto& e : events) n += e.dump().find(text) != std::string::npos;
  return n;
}

// A create cut short after its objects went into the cluster (every RDE write is refused, so
// the outcome is never recorded) runs again on a later pass: the objects that this very
// operation made count as created, once, and the operation succeeds. An object made by
// another operation of the same RDE, or by another client, still fails the create.
TEST_P(ClusterE2E, ACreateCutShortCountsItsOwnObjectsAsCreated) {
  constexpr const char* kEntities = "/cloudapi/1.0.0/entities/";
  json theirs = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", "cut-theirs"}, {"namespace", ns_}}},
                 {"data", {{"key", "theirs"}}}};
  ASSERT_TRUE(world.rest->Create(ctx, support::World::kConfigMaps, ns_, theirs).ok());
  std::string three = ConfigMapYaml(ns_, "cut-a", "1") + "---\n" + ConfigMapYaml(ns_, "cut-b", "1") + "---\n" +
                      ConfigMapYaml(ns_, "cut-c", "1");
  Put(Document(json::array({Op("create", "three", "yamlString", 1, {three}),
                            Op("create", "again", "yamlString", 2, {ConfigMapYaml(ns_, "cut-a", "2")}),
                            Op("create", "theirs", "yamlString", 3, {ConfigMapYaml(ns_, "cut-theirs", "3")})}),
               0));
  world.stratum->ConflictNextEntityWrites(1000000);
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  const auto& cms = support::World::kConfigMaps;
  ASSERT_TRUE(Eventually([&] { return Get(cms, ns_, "cut-c").is_object(); }, seconds(40))) << p.Output();
  // The status write of that pass meets only stale tags and the pass ends; then Stratum heals.
  const size_t puts = world.stratum->CountRequests("PUT", kEntities);
  ASSERT_TRUE(Eventually([&] { return world.stratum->CountRequests("PUT", kEntities) >= puts + 12; }, seconds(40)));
  EXPECT_EQ(LastApplied(), 0);
  world.stratum->ConflictNextEntityWrites(0);
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 3; }, seconds(60))) << p.Output();

  auto outcomes = Outcomes();
  EXPECT_EQ(outcomes[1], "success") << ErrorSet();
  EXPECT_NE(outcomes[2].find("already exists"), std::string::npos) << outcomes[2];
  EXPECT_NE(outcomes[3].find("already exists"), std::string::npos) << outcomes[3];
  EXPECT_EQ(OutcomesOf(Stored(), 1), 1);
  for (const char* name : {"cut-a", "cut-b", "cut-c"}) {
    json cm = Get(cms, ns_, name);
    EXPECT_EQ(cm["data"]["key"], "1") << name;
    EXPECT_EQ(cm["metadata"]["annotations"].value("enactor.tolvane.com/created-by", ""), std::string(kRdeId) + "/1")
        << cm.dump();
  }
  EXPECT_EQ(Get(cms, ns_, "cut-theirs")["data"]["key"], "theirs");
  EXPECT_TRUE(p.Running());
}

// Writes that were stored but whose answers were lost (the RDE's event and status writes; on
// kube-sim also a create, and another create lost before it was stored) are found stored, or
// not, when read again: each operation's outcome and its event are recorded once, both
// objects exist, and nothing is recorded as an error.
TEST_P(ClusterE2E, WritesWhoseAnswersWereLostAreRecordedOnce) {
  constexpr const char* kEntities = "/cloudapi/1.0.0/entities/";
  Put(Document(json::array({Op("create", "lost", "yamlString", 1, {ConfigMapYaml(ns_, "lost-cm", "1")}),
                            Op("create", "never", "yamlString", 2, {ConfigMapYaml(ns_, "never-cm", "2")})}),
               0));
  world.stratum->StoreThenDropNext("PUT", kEntities, 2);
  if (world.sim) {
    const std::string creates = "/api/v1/namespaces/" + ns_ + "/configmaps";
    world.sim->AddFault(fakes::CreateStoredAnswerLost(creates));
    fakes::KubeFault dropped = fakes::CreateStoredAnswerLost(creates);
    dropped.drop = fakes::KubeFault::Drop::kBeforeServing;
    world.sim->AddFault(dropped);
  }
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 2; }, seconds(40))) << p.Output();
  json doc = Stored();
  EXPECT_EQ(Outcomes()[1], "success") << ErrorSet();
  EXPECT_EQ(Outcomes()[2], "success") << ErrorSet();
  EXPECT_EQ(OutcomesOf(doc, 1), 1) << doc["status"]["enactor"].dump();
  EXPECT_EQ(OutcomesOf(doc, 2), 1) << doc["status"]["enactor"].dump();
  EXPECT_TRUE(Get(support::World::kConfigMaps, ns_, "never-cm").is_object());
  EXPECT_EQ(EventsQuoting(doc, "Created all the objects under section named [lost]"), 1)
      << doc["status"]["enactor"]["eventSet"].dump();
  EXPECT_EQ(ErrorSet(), "null");
  EXPECT_TRUE(Get(support::World::kConfigMaps, ns_, "lost-cm").is_object());
  EXPECT_TRUE(p.Running());
}

// Health of what a pass applied: a ConfigMap, an established CRD and an object of its kind
// without status are current (Healthy True); once the object's status says Stalled, Healthy
// is False with Failed on the next pass, long before the timeout.
TEST_P(ClusterE2E, HealthyForCurrentObjectsAndFailedAtOnceWhenStalled) {
  std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: gadgets.e2e.example.com\nspec:\n  group: e2e.example.com\n  scope: Namespaced\n"
      "  names: {plural: gadgets, singular: gadget, kind: Gadget, listKind: GadgetList}\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
      "      openAPIV3Schema:\n        type: object\n        x-kubernetes-preserve-unknown-fields: true\n";
  std::string gadget = "apiVersion: e2e.example.com/v1\nkind: Gadget\nmetadata:\n  name: g1\n  namespace: " + ns_ +
                       "\nspec:\n  size: 3\n";
  Put(Document(json::array(), 0, "0.7.2", crd + "---\n" + gadget + "---\n" + ConfigMapYaml(ns_, "health-cm", "v")));
  CreateEnactor("c1", {{"health", {{"enabled", true}, {"timeout", "10m"}}}});
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return Condition("Healthy").value("status", "") == "True"; }, seconds(60)))
      << EnactorStatus().dump() << p.Output();
  json status = EnactorStatus();
  EXPECT_EQ(status["health"]["objects"], 3) << status.dump();
  EXPECT_EQ(status["health"]["current"], 3) << status.dump();
  EXPECT_EQ(Condition("Healthy")["reason"], "Healthy");

  auto r = world.Kubectl({"-n", ns_, "patch", "gadgets.e2e.example.com", "g1", "--type=merge", "-p",
                          R"({"status":{"conditions":[{"type":"Stalled","status":"True","reason":"OutOfParts",)"
                          R"("message":"no parts left"}]}})"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(Eventually([&] { return Condition("Healthy").value("status", "") == "False"; }, seconds(30)))
      << EnactorStatus().dump();
  json healthy = Condition("Healthy");
  EXPECT_EQ(healthy["reason"], "Failed");
  EXPECT_NE(healthy.value("message", "").find("Gadget.e2e.example.com " + ns_ + "/g1: stalled: OutOfParts"),
            std::string::npos)
      << healthy.dump();
  EXPECT_EQ(EnactorStatus()["health"]["failed"], 1);
  // Health never changes what Ready means.
  EXPECT_EQ(Condition("Ready").value("status", ""), "True");
  auto events = world.Kubectl({"-n", ns_, "get", "events", "--field-selector", "involvedObject.name=c1", "-o",
                               "jsonpath={range .items[*]}{.reason}{\"\\n\"}{end}"});
  EXPECT_NE(events.output.find("Unhealthy"), std::string::npos) << events.output;
  EXPECT_TRUE(p.Running());
}

// A Deployment that never rolls out (the test control plane runs no pods): Healthy is Unknown
// with Progressing, then False at the timeout; with passes a minute apart, the objects are
// read again between passes, without a request to Stratum.
TEST_P(ClusterE2E, ProgressingUntilTheTimeoutBetweenPasses) {
  std::string deployment = "apiVersion: apps/v1\nkind: Deployment\nmetadata:\n  name: web\n  namespace: " + ns_ +
                           "\nspec:\n  replicas: 1\n  selector:\n    matchLabels: {app: web}\n  template:\n"
                           "    metadata:\n      labels: {app: web}\n    spec:\n      containers:\n"
                           "      - name: web\n        image: registry.example.com/web:1\n";
  Put(Document(json::array(), 0, "0.7.2", deployment + "---\n" + ConfigMapYaml(ns_, "with-web", "v")));
  CreateEnactor("c1", {{"health", {{"enabled", true}, {"timeout", "6s"}}}});
  support::EnactorPorts ports;
  enactors.push_back(support::StartEnactor({world.enactor_kubeconfig, dir + "/enactor.log", "60", {}}, &ports));
  auto& p = *enactors.back();
  ASSERT_TRUE(Eventually([&] { return Condition("Healthy").value("reason", "") == "Progressing"; }, seconds(40)))
      << EnactorStatus().dump() << p.Output();
  EXPECT_EQ(Condition("Healthy").value("status", ""), "Unknown");
  EXPECT_EQ(EnactorStatus()["health"]["progressing"], 1) << EnactorStatus().dump();
  EXPECT_EQ(EnactorStatus()["health"]["current"], 1) << EnactorStatus().dump();
  const size_t stratum_requests = world.stratum->CountRequests("GET", "/cloudapi/");
  ASSERT_TRUE(Eventually([&] { return Condition("Healthy").value("status", "") == "False"; }, seconds(30)))
      << EnactorStatus().dump() << p.Output();
  json healthy = Condition("Healthy");
  EXPECT_EQ(healthy["reason"], "Progressing");
  EXPECT_NE(healthy.value("message", "").find("Deployment.apps " + ns_ + "/web"), std::string::npos) << healthy.dump();
  EXPECT_NE(healthy.value("message", "").find("after 6s"), std::string::npos) << healthy.dump();
  EXPECT_EQ(world.stratum->CountRequests("GET", "/cloudapi/"), stratum_requests) << "a pass ran between passes";
  auto inspect = support::RunProgram({RDE_ENACTOR_BINARY, "inspect", ns_ + "/c1"},
                                     {"KUBECONFIG=" + world.admin_kubeconfig, "HOME=" + dir}, seconds(60));
  EXPECT_EQ(inspect.exit_code, 0) << inspect.output;
  EXPECT_NE(inspect.output.find("objects by health: current=1 progressing=1 failed=0 unknown=0"), std::string::npos)
      << inspect.output;
  EXPECT_NE(inspect.output.find("Healthy"), std::string::npos) << inspect.output;
  EXPECT_TRUE(p.Running());
}

// The Pruned condition's message names the digest to approve a held prune with.
std::string ApprovalDigest(const std::string& message) {
  const std::string key = std::string(api::v1alpha1::kApprovePruneAnnotation) + "=";
  auto at = message.find(key);
  return at == std::string::npos ? "" : message.substr(at + key.size(), 16);
}

// An object taken out of capiYaml is pruned once the apply without it completed.
TEST_P(ClusterE2E, PruneDeletesWhatTheRdeNoLongerCarries) {
  if (world.real()) {
    auto r = world.Kubectl({"apply", "-f", std::string(SOURCE_DIR) + "/config/prune/prune_role.yaml"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  const auto& cms = support::World::kConfigMaps;
  Put(Document(json::array(), 0, "0.7.2",
               ConfigMapYaml(ns_, "keep-me", "1") + "---\n" + ConfigMapYaml(ns_, "drop-me", "1")));
  CreateEnactor("c1", {{"prune", {{"enabled", true}}}});
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return InventoryStatus().value("count", 0) == 2; }, seconds(40)))
      << EnactorStatus().dump() << p.Output();
  EXPECT_EQ(Condition("Pruned").value("reason", ""), "NoOrphans");
  json entries = EnactorStatus()["inventory"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << entries.dump();
  EXPECT_EQ(entries[0]["id"], ns_ + "_keep-me__ConfigMap");
  EXPECT_EQ(entries[0]["v"], "v1");
  EXPECT_EQ(entries[0]["s"], "capiYaml");

  Put(Document(json::array(), 0, "0.7.2", ConfigMapYaml(ns_, "keep-me", "2")));
  ASSERT_TRUE(Eventually([&] { return !Get(cms, ns_, "drop-me").is_object(); }, seconds(40)))
      << EnactorStatus().dump() << p.Output();
  ASSERT_TRUE(Eventually(
      [&] { return Condition("Pruned").value("reason", "") == "Pruned" || InventoryStatus().value("count", 0) == 1; },
      seconds(20)));
  EXPECT_EQ(Get(cms, ns_, "keep-me")["data"]["key"], "2");
  EXPECT_EQ(EnactorStatus()["inventory"]["entries"].size(), 1u) << EnactorStatus().dump();
  auto events = world.Kubectl({"-n", ns_, "get", "events", "--field-selector", "involvedObject.name=c1", "-o",
                               "jsonpath={range .items[*]}{.reason}: {.message}{\"\\n\"}{end}"});
  EXPECT_NE(events.output.find("Pruned: Pruned 1 orphan(s): ConfigMap " + ns_ + "/drop-me"), std::string::npos)
      << events.output;
  EXPECT_TRUE(p.Running());
}

// Every guard of pruning, one after another on one RDEEnactor: an RDE that cannot be read, a
// capiYaml that does not parse,
// an empty apply, more orphans than maxDeletions (Stalled until the plan's digest approves it),
// an object annotated prune: disabled, an object another manager took over, and a Namespace.
TEST_P(ClusterE2E, PruneGuardsHold) {
  if (world.real()) {
    auto r = world.Kubectl({"apply", "-f", std::string(SOURCE_DIR) + "/config/prune/prune_role.yaml"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  const auto& cms = support::World::kConfigMaps;
  const std::string nsyaml = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: prune-guarded\n";
  std::string kept = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: pg-annotated\n  namespace: " + ns_ +
                     "\n  annotations:\n    enactor.tolvane.com/prune: disabled\ndata:\n  key: \"1\"\n";
  std::string all = nsyaml + "---\n" + kept;
  for (const char* name : {"pg-1", "pg-2", "pg-3", "pg-taken"}) all += "---\n" + ConfigMapYaml(ns_, name, "1");
  Put(Document(json::array(), 0, "0.7.2", all));
  CreateEnactor("c1", {{"prune", {{"enabled", true}, {"maxDeletions", 2}}}});
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return InventoryStatus().value("count", 0) == 6; }, seconds(40)))
      << EnactorStatus().dump() << p.Output();
  auto all_there = [&] {
    for (const char* name : {"pg-annotated", "pg-1", "pg-2", "pg-3", "pg-taken"}) {
      if (!Get(cms, ns_, name).is_object()) return false;
    }
    return true;
  };

  // The RDE cannot be read (its next version would leave five orphans): nothing is pruned.
  world.stratum->FailNext("GET", "/cloudapi/1.0.0/entities/", 500, 1000000);
  Put(Document(json::array(), 0, "0.7.2", nsyaml));
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("reason", "") == "EntityReadFailed"; }, seconds(30)))
      << EnactorStatus().dump();
  EXPECT_TRUE(all_there());
  EXPECT_EQ(Condition("Pruned").value("reason", ""), "NoOrphans");
  EXPECT_EQ(InventoryStatus().value("orphans", -1), 0);
  world.stratum->ClearFailures();

  // A capiYaml that does not parse: the inventory is kept and nothing is pruned.
  Put(Document(json::array(), 0, "0.7.2", "kind: [unclosed\n"));
  ASSERT_TRUE(Eventually([&] { return Condition("Pruned").value("reason", "") == "ApplyIncomplete"; }, seconds(30)))
      << EnactorStatus().dump();
  EXPECT_EQ(Condition("Pruned").value("status", ""), "Unknown");
  EXPECT_TRUE(all_there());
  EXPECT_EQ(InventoryStatus().value("count", 0), 6);

  // An apply of nothing at all: held unless spec.prune.allowEmpty.
  Put(Document(json::array(), 0, "0.7.2", ""));
  ASSERT_TRUE(Eventually([&] { return Condition("Pruned").value("reason", "") == "EmptySet"; }, seconds(30)))
      << EnactorStatus().dump();
  EXPECT_TRUE(all_there());

  // Five orphans, more than maxDeletions: nothing is deleted, Stalled names the count.
  Put(Document(json::array(), 0, "0.7.2", nsyaml));
  ASSERT_TRUE(Eventually([&] { return Condition("Pruned").value("reason", "") == "PruneLimitExceeded"; }, seconds(30)))
      << EnactorStatus().dump();
  json stalled = Condition("Stalled");
  EXPECT_EQ(stalled.value("reason", ""), "PruneLimitExceeded") << EnactorStatus().dump();
  EXPECT_NE(stalled.value("message", "").find("5 objects would be pruned, more than spec.prune.maxDeletions (2)"),
            std::string::npos)
      << stalled.dump();
  EXPECT_EQ(Condition("Ready").value("status", ""), "True");
  EXPECT_TRUE(all_there());
  EXPECT_EQ(InventoryStatus().value("orphans", 0), 5) << EnactorStatus().dump();

  // Another manager takes pg-taken over while it is held; then the digest approves the plan.
  const std::string taken = ConfigMapYaml(ns_, "pg-taken", "theirs");  // a value of its own: it takes the field
  const std::string taken_file = dir + "/pg-taken.yaml";
  std::ofstream(taken_file) << taken;
  auto r = world.Kubectl(
      {"apply", "--server-side", "--force-conflicts", "--field-manager", "someone-else", "-f", taken_file});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string digest = ApprovalDigest(Condition("Pruned").value("message", ""));
  ASSERT_EQ(digest.size(), 16u) << Condition("Pruned").dump();
  r = world.Kubectl(
      {"-n", ns_, "annotate", "rdeenactor", "c1", std::string(api::v1alpha1::kApprovePruneAnnotation) + "=" + digest});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  ASSERT_TRUE(
      Eventually([&] { return !Get(cms, ns_, "pg-1").is_object() && !Get(cms, ns_, "pg-3").is_object(); }, seconds(30)))
      << EnactorStatus().dump() << p.Output();
  EXPECT_FALSE(Get(cms, ns_, "pg-2").is_object());
  EXPECT_TRUE(Get(cms, ns_, "pg-annotated").is_object());
  EXPECT_TRUE(Get(cms, ns_, "pg-taken").is_object());
  ASSERT_TRUE(Eventually([&] { return Condition("Pruned").value("reason", "") == "OrphansKept"; }, seconds(20)))
      << EnactorStatus().dump();
  std::string message = Condition("Pruned").value("message", "");
  EXPECT_NE(message.find("ConfigMap " + ns_ + "/pg-annotated: it is annotated enactor.tolvane.com/prune: disabled"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("ConfigMap " + ns_ + "/pg-taken: the field manager rdeEnactor no longer manages"),
            std::string::npos)
      << message;
  EXPECT_FALSE(Condition("Stalled").is_object() && Condition("Stalled").value("status", "") == "True");

  // The Namespace, taken out: a protected kind, kept while spec.prune.kinds does not list it.
  Put(Document(json::array(), 0, "0.7.2", ConfigMapYaml(ns_, "pg-new", "1")));
  ASSERT_TRUE(Eventually(
      [&] { return Condition("Pruned").value("message", "").find("Namespace prune-guarded") != std::string::npos; },
      seconds(30)))
      << EnactorStatus().dump();
  EXPECT_EQ(Condition("Pruned").value("reason", ""), "OrphansKept");
  EXPECT_TRUE(Get({"", "v1", "namespaces"}, "", "prune-guarded").is_object());
  auto inspect = support::RunProgram({RDE_ENACTOR_BINARY, "inspect", ns_ + "/c1"},
                                     {"KUBECONFIG=" + world.admin_kubeconfig, "HOME=" + dir}, seconds(60));
  EXPECT_EQ(inspect.exit_code, 0) << inspect.output;
  EXPECT_NE(inspect.output.find("inventory: 1 object(s), 1 orphan(s): Namespace prune-guarded"), std::string::npos)
      << inspect.output;
  EXPECT_TRUE(p.Running());
}

// Two replicas with leader election: one holds the Lease and runs passes; when it stops,
// the other takes the Lease over and carries on.
TEST_P(ClusterE2E, LeaderElectionHandsOver) {
  Put(Document(json::array({ApplyOp("l-cm", 1)}), 0));
  CreateEnactor();
  std::vector<std::string> le = {"--leader-elect", "--leader-election-namespace", "rde-enactor-system"};
  auto& a = StartEnactor("a", le);
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 1; }, seconds(40))) << a.Output();
  auto& b = StartEnactor("b", le);
  ASSERT_TRUE(b.WaitForOutput("attempting to acquire leader lease", seconds(20))) << b.Output();
  a.Signal(SIGTERM);
  ASSERT_EQ(a.Wait(seconds(20)), 0) << a.Output();
  ASSERT_TRUE(b.WaitForOutput("successfully acquired lease", seconds(40))) << b.Output();
  Put(Document(json::array({ApplyOp("l-cm", 1), ApplyOp("l-cm2", 2)}), 1));
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 2; }, seconds(40))) << b.Output();
}

// With one rule of config/rbac taken away (the binding that lets it apply the RDE's
// objects), the pass fails with the server's Forbidden in the Ready condition and in the
// RDE's error set, and the process keeps running.
TEST_F(RealKube, RbacRuleRemovedGivesForbidden) {
  auto r = world.Kubectl({"delete", "clusterrolebinding", "rde-enactor-manifests"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  Put(Document(json::array(), 0, "0.7.2", ConfigMapYaml("default", "denied-cm", "x")));
  CreateEnactor();
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "False"; }, seconds(40)))
      << Enactor().dump() << p.Output();
  std::string message = Condition("Ready").value("message", "");
  EXPECT_NE(message.find("forbidden"), std::string::npos) << message;
  EXPECT_NE(message.find("system:serviceaccount:rde-enactor-system:rde-enactor"), std::string::npos) << message;
  ASSERT_TRUE(Eventually([&] { return ErrorSet().find("forbidden") != std::string::npos; }, seconds(20)))
      << Stored().dump();
  EXPECT_NE(ErrorSet().find("PatchObjectError"), std::string::npos) << ErrorSet();
  EXPECT_TRUE(p.Running());
  EXPECT_EQ(Get(support::World::kConfigMaps, "default", "denied-cm"), json());
}

// A ServiceAccount that may write only ConfigMaps in the RDEEnactor's namespace, made by the
// admin: the RDE's ConfigMap goes through it, its ClusterRole is refused with the server's
// Forbidden naming the ServiceAccount, although the controller itself may write both.
class RealKubeImpersonation : public RealKube {
 protected:
  void MakeConfigMapWriter(const std::string& name) {
    std::string yaml =
        "apiVersion: v1\nkind: ServiceAccount\nmetadata: {name: " + name + ", namespace: " + ns_ +
        "}\n---\n"
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: Role\nmetadata: {name: cm-only, namespace: " +
        ns_ +
        "}\n"
        "rules:\n- apiGroups: [\"\"]\n  resources: [configmaps]\n  verbs: [get, create, patch]\n---\n"
        "apiVersion: rbac.authorization.k8s.io/v1\nkind: RoleBinding\nmetadata: {name: cm-only, namespace: " +
        ns_ +
        "}\nroleRef: {apiGroup: rbac.authorization.k8s.io, kind: Role, name: cm-only}\n"
        "subjects:\n- {kind: ServiceAccount, name: " +
        name + ", namespace: " + ns_ + "}\n";
    std::string file = dir + "/cm-writer.yaml";
    std::ofstream(file) << yaml;
    auto r = world.Kubectl({"apply", "-f", file});
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static std::string ClusterRoleYaml() {
    return "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: e2e-not-allowed\n"
           "rules:\n- apiGroups: [\"\"]\n  resources: [pods]\n  verbs: [get]\n";
  }
  // The RDE carries a ConfigMap and a ClusterRole; the controller runs with `flags`.
  void ExpectConfigMapOnly(json spec_extra, std::vector<std::string> flags) {
    MakeConfigMapWriter("cm-writer");
    Put(Document(json::array(), 0, "0.7.2", ConfigMapYaml(ns_, "sa-cm", "x") + "---\n" + ClusterRoleYaml()));
    CreateEnactor("c1", std::move(spec_extra));
    auto& p = StartEnactor("enactor", std::move(flags));
    ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "False"; }, seconds(40)))
        << Enactor().dump() << p.Output();
    json cm = Get(support::World::kConfigMaps, ns_, "sa-cm");
    ASSERT_TRUE(cm.is_object()) << p.Output();
    EXPECT_TRUE(Managers(cm).count("rdeEnactor:Apply")) << cm.dump();
    std::string message = Condition("Ready").value("message", "");
    EXPECT_EQ(Condition("Ready").value("reason", ""), "ManifestsFailed") << message;
    EXPECT_NE(message.find("forbidden"), std::string::npos) << message;
    EXPECT_NE(message.find("system:serviceaccount:" + ns_ + ":cm-writer"), std::string::npos) << message;
    ASSERT_TRUE(Eventually([&] { return ErrorSet().find("cm-writer") != std::string::npos; }, seconds(20)))
        << Stored().dump();
    EXPECT_EQ(Get({"rbac.authorization.k8s.io", "v1", "clusterroles"}, "", "e2e-not-allowed"), json());
    EXPECT_TRUE(p.Running());
    // Every request the controller made as the ServiceAccount carried its groups, which the
    // API server adds to a ServiceAccount impersonated without group headers.
    std::ifstream audit(world.plane->dir() + "/audit.log");
    ASSERT_TRUE(audit) << "no audit log";
    int impersonated = 0;
    const json groups = {"system:serviceaccounts", "system:serviceaccounts:" + ns_, "system:authenticated"};
    for (std::string line; std::getline(audit, line);) {
      auto ev = json::parse(line, nullptr, false);
      if (!ev.is_object() || !ev.contains("impersonatedUser")) continue;
      ++impersonated;
      EXPECT_EQ(ev["impersonatedUser"].value("username", ""), "system:serviceaccount:" + ns_ + ":cm-writer");
      EXPECT_EQ(ev["impersonatedUser"].value("groups", json::array()), groups) << line;
    }
    EXPECT_GT(impersonated, 0);
  }
};

TEST_F(RealKubeImpersonation, ServiceAccountOfTheObjectBoundsWhatApplies) {
  ExpectConfigMapOnly({{"serviceAccountName", "cm-writer"}}, {});
}

// Without the "apply anything" role (config/least-privilege), the default ServiceAccount
// takes the place of the one an object does not name.
class RealKubeLeastPrivilege : public RealKubeImpersonation {
 protected:
  std::string Overlay() override { return "config/least-privilege"; }
};

TEST_F(RealKubeLeastPrivilege, DefaultServiceAccountForObjectsNamingNone) {
  ExpectConfigMapOnly(json::object(), {"--default-service-account", "cm-writer"});
}

// A ServiceAccount that does not exist: nothing is applied, Ready says so, the RDE records it
// in its error set, and the process goes on.
TEST_F(RealKubeImpersonation, MissingServiceAccountIsSaid) {
  Put(Document(json::array(), 0, "0.7.2", ConfigMapYaml(ns_, "never-cm", "x")));
  CreateEnactor("c1", {{"serviceAccountName", "nobody"}});
  auto& p = StartEnactor("enactor");
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "False"; }, seconds(40)))
      << Enactor().dump() << p.Output();
  std::string message = Condition("Ready").value("message", "");
  EXPECT_NE(message.find("ServiceAccount \"nobody\" of namespace \"" + ns_ + "\""), std::string::npos) << message;
  EXPECT_NE(message.find("does not exist"), std::string::npos) << message;
  ASSERT_TRUE(Eventually([&] { return ErrorSet().find("does not exist") != std::string::npos; }, seconds(20)))
      << Stored().dump();
  EXPECT_EQ(Get(support::World::kConfigMaps, ns_, "never-cm"), json());
  EXPECT_TRUE(p.Running());
}

// A watch that outlives an etcd compaction: the server's history before the compaction is
// gone and kube-apiserver restarts with a fresh watch cache, so the controller's watch
// comes back to a resource version the server no longer has (410 Gone). It lists again
// and misses nothing: an RDEEnactor created meanwhile is handled.
TEST_F(RealKube, WatchOutlivesEtcdCompaction) {
  CreateEnactor("a", {{"suspend", true}});
  auto& p = StartEnactor("enactor");
  auto suspended = [&](const std::string& name) {
    auto o = Get(support::World::kEnactors, ns_, name);
    if (!o.is_object() || !o.contains("status")) return false;
    for (const auto& c : o["status"].value("conditions", json::array())) {
      if (c.value("type", "") == "Ready" && c.value("reason", "") == "Suspended") return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return suspended("a"); }, seconds(30))) << p.Output();
  // Later revisions the controller's watch never sees, then the compaction.
  for (int i = 0; i < 20; ++i) {
    json cm = {{"apiVersion", "v1"},
               {"kind", "ConfigMap"},
               {"metadata", {{"name", "noise-" + std::to_string(i)}, {"namespace", "default"}}}};
    ASSERT_TRUE(world.rest->Create(ctx, support::World::kConfigMaps, "default", cm).ok());
  }
  std::string err = world.plane->CompactEtcd();
  ASSERT_TRUE(err.empty()) << err;
  err = world.plane->RestartApiserver();
  ASSERT_TRUE(err.empty()) << err;
  CreateEnactor("b", {{"suspend", true}});
  ASSERT_TRUE(Eventually([&] { return suspended("b"); }, seconds(60))) << p.Output();
  EXPECT_TRUE(p.Running());
}

// 1,200 RDEEnactors: the cache lists them in pages with the server's own continue tokens,
// and every one of them is handled.
TEST_F(RealKube, PagedListOf1200) {
  constexpr int kCount = 1200;
  auto cfg = kube::LoadKubeconfig({world.admin_kubeconfig}, "", true);
  ASSERT_TRUE(cfg.ok());
  cfg->qps = 0;
  auto fast = kube::RestClient::New(*cfg);
  ASSERT_TRUE(fast.ok());
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = t; i < kCount; i += 8) {
        json obj = {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
                    {"kind", "RDEEnactor"},
                    {"metadata", {{"name", "p" + std::to_string(i)}, {"namespace", ns_}}},
                    {"spec",
                     {{"rdeId", "urn:x:" + std::to_string(i)},
                      {"site", "http://127.0.0.1:1"},
                      {"org", "acme"},
                      {"suspend", true}}}};
        if (!(*fast)->Create(ctx, support::World::kEnactors, ns_, obj).ok()) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  ASSERT_EQ(failures, 0);
  auto& p = StartEnactor("enactor", {"--kube-api-qps", "0", "--concurrent", "4"});
  auto handled = [&] {
    auto r = world.Kubectl({"-n", ns_, "get", "rdeenactors", "-o",
                            R"(jsonpath={range .items[*]}{.status.conditions[?(@.type=="Ready")].reason}{"\n"}{end})"});
    int n = 0;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) n += line == "Suspended";
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return handled() == kCount; }, seconds(120))) << handled() << "\n" << p.Output();
}

TEST_P(NamespacedE2E, PassesUnderTheNamespacedRole) {
  Put(Document(json::array({ApplyOp("ns-cm", 1)}), 0));
  CreateEnactor();
  auto& p = StartEnactor("enactor", {"--watch-namespace", ns_, "--no-cross-namespace-refs"});
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 1; }, seconds(40))) << p.Output();
  EXPECT_EQ(Outcomes()[1], "success") << ErrorSet();
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "True"; }, seconds(20)))
      << Enactor().dump();
  EXPECT_EQ(p.Output().find("forbidden"), std::string::npos) << p.Output();
}

// Every request the controller made of the real server in a full pass (manifests with a
// CRD, operations, Events, the Lease, its status), read from the server's audit log, is one
// that a rule of config/rbac grants for the reason its comment gives, and every one was
// allowed. The table below is that justification, rule by rule.
TEST_F(RealKube, EveryRequestIsOneTheRbacRulesJustify) {
  const std::map<std::string, std::string> justified = {
      {"list enactor.tolvane.com/rdeenactors", "the cache's list"},
      {"watch enactor.tolvane.com/rdeenactors", "the cache's watch"},
      {"patch enactor.tolvane.com/rdeenactors/status", "status written by server-side apply"},
      {"get /secrets", "the credentials Secret"},
      {"create /events", "Events"},
      {"patch /events", "a repeated Event's count"},
      {"get coordination.k8s.io/leases", "leader election"},
      {"create coordination.k8s.io/leases", "leader election"},
      {"update coordination.k8s.io/leases", "leader election"},
      {"get apiextensions.k8s.io/customresourcedefinitions", "the CRD wait"},
      {"patch /configmaps", "manifests: server-side apply"},
      {"create /configmaps", "manifests: create operations"},
      {"patch /namespaces", "manifests: server-side apply"},
      {"patch apiextensions.k8s.io/customresourcedefinitions", "manifests: server-side apply"},
      {"patch e2e.example.com/widgets", "manifests: server-side apply"},
      {"create authentication.k8s.io/tokenreviews", "--metrics-secure: a scrape's bearer token"},
      {"create authorization.k8s.io/subjectaccessreviews", "--metrics-secure: a scrape's right to /metrics"},
  };
  std::string crd =
      "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n"
      "  name: widgets.e2e.example.com\nspec:\n  group: e2e.example.com\n  scope: Namespaced\n"
      "  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}\n"
      "  versions:\n  - name: v1\n    served: true\n    storage: true\n    schema:\n"
      "      openAPIV3Schema:\n        type: object\n        x-kubernetes-preserve-unknown-fields: true\n";
  std::string capi = "apiVersion: v1\nkind: Namespace\nmetadata:\n  name: e2e-rbac\n---\n" + crd +
                     "---\napiVersion: e2e.example.com/v1\nkind: Widget\nmetadata:\n  name: w1\n"
                     "  namespace: e2e-rbac\n";
  Put(Document(json::array({Op("create", "created", "yamlString", 1, {ConfigMapYaml("e2e-rbac", "made", "1")}),
                            Op("apply", "applied", "yamlString", 2, {ConfigMapYaml("e2e-rbac", "made", "2")})}),
               0, "0.7.2", capi));
  CreateEnactor();
  auto& p = StartEnactor("enactor",
                         {"--leader-elect", "--leader-election-namespace", "rde-enactor-system", "--metrics-secure"});
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 2; }, seconds(60))) << p.Output();
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "True"; }, seconds(20)));
  // A scrape with the controller's own token: reviewed (and refused, it is no metrics reader).
  auto own = kube::LoadKubeconfig({world.enactor_kubeconfig}, "", true);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(Scrape(MetricsUrl("https"), "Bearer " + own->bearer_token).first, 403);
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(seconds(20)), 0) << p.Output();

  std::ifstream audit(world.plane->dir() + "/audit.log");
  ASSERT_TRUE(audit) << "no audit log";
  std::map<std::string, int> used;
  std::vector<std::string> refused;
  for (std::string line; std::getline(audit, line);) {
    auto ev = json::parse(line, nullptr, false);
    if (!ev.is_object() || ev["user"].value("username", "") != "system:serviceaccount:rde-enactor-system:rde-enactor") {
      continue;
    }
    const json& ref = ev.value("objectRef", json::object());
    if (ref.empty()) continue;  // discovery and other non-resource paths: open to every user
    std::string what = ev.value("verb", "") + " " + ref.value("apiGroup", "") + "/" + ref.value("resource", "") +
                       (ref.contains("subresource") ? "/" + ref.value("subresource", "") : "");
    ++used[what];
    int code = ev["responseStatus"].value("code", 0);
    // A Lease or CRD not there yet (404) and a lost race for the Lease (409) are answers,
    // not refusals.
    if (code >= 400 && code != 404 && code != 409) refused.push_back(what + " -> " + std::to_string(code));
  }
  std::string seen;
  for (const auto& [what, n] : used) {
    seen += what + " x" + std::to_string(n) + "\n";
    EXPECT_TRUE(justified.count(what)) << "a request no rule justifies: " << what;
  }
  EXPECT_TRUE(refused.empty()) << ::testing::PrintToString(refused);
  for (const char* must :
       {"list enactor.tolvane.com/rdeenactors", "watch enactor.tolvane.com/rdeenactors", "get /secrets",
        "create /events", "create coordination.k8s.io/leases", "patch enactor.tolvane.com/rdeenactors/status",
        "create authentication.k8s.io/tokenreviews", "create authorization.k8s.io/subjectaccessreviews"}) {
    EXPECT_TRUE(used.count(must)) << must << " was never asked for:\n" << seen;
  }
  std::cout << "requests of the controller:\n" << seen;
}

// The objects of an RDE go through the ServiceAccount its RDEEnactor names, or
// --default-service-account, by impersonation. On kube-sim every request on them carries
// Impersonate-User for that ServiceAccount and no Impersonate-Group, while the controller's
// own requests (its RDEEnactor and status, Events, the credentials Secret, the ServiceAccount
// check, the Lease) carry none; a write the ServiceAccount may not make is Forbidden in
// Ready, and the process goes on.
struct ImpersonationCase {
  const char* name;
  json spec_extra;
  std::vector<std::string> flags;
};

class SimImpersonation : public ClusterFixture, public ::testing::WithParamInterface<ImpersonationCase> {
 protected:
  Backend WhichBackend() override { return Backend::kSim; }
};

TEST_P(SimImpersonation, OnlyTheRdesObjectsGoThroughTheServiceAccount) {
  const std::string user = "system:serviceaccount:" + ns_ + ":deployer";
  json sa = {
      {"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", "deployer"}, {"namespace", ns_}}}};
  ASSERT_TRUE(world.rest->Create(ctx, {"", "v1", "serviceaccounts"}, ns_, sa).ok());
  world.sim->LimitImpersonatedWrites(user, {"configmaps"});
  std::string cluster_role =
      "apiVersion: rbac.authorization.k8s.io/v1\nkind: ClusterRole\nmetadata:\n  name: e2e-not-allowed\n"
      "rules:\n- apiGroups: [\"\"]\n  resources: [pods]\n  verbs: [get]\n";
  Put(Document(json::array({Op("create", "made", "yamlString", 1, {ConfigMapYaml(ns_, "op-cm", "1")})}), 0, "0.7.2",
               ConfigMapYaml(ns_, "sa-cm", "x") + "---\n" + cluster_role));
  CreateEnactor("c1", GetParam().spec_extra);
  std::vector<std::string> flags = {"--leader-elect", "--leader-election-namespace", "rde-enactor-system"};
  flags.insert(flags.end(), GetParam().flags.begin(), GetParam().flags.end());
  auto& p = StartEnactor("enactor", flags);
  ASSERT_TRUE(Eventually([&] { return Condition("Ready").value("status", "") == "False"; }, seconds(40)))
      << Enactor().dump() << p.Output();
  std::string message = Condition("Ready").value("message", "");
  EXPECT_EQ(Condition("Ready").value("reason", ""), "ManifestsFailed") << message;
  EXPECT_NE(message.find("forbidden"), std::string::npos) << message;
  EXPECT_NE(message.find(user), std::string::npos) << message;
  EXPECT_TRUE(world.sim->Object("", "configmaps", ns_, "sa-cm").has_value()) << p.Output();
  EXPECT_FALSE(world.sim->Object("rbac.authorization.k8s.io", "clusterroles", "", "e2e-not-allowed").has_value());
  // A later pass comes round to the same refusal: the process goes on.
  auto refusals = [&] {
    int n = 0;
    for (const auto& r : world.sim->Requests()) n += r.path.find("/clusterroles") != std::string::npos;
    return n;
  };
  int first = refusals();
  EXPECT_TRUE(Eventually([&] { return refusals() > first; }, seconds(20)));
  EXPECT_TRUE(p.Running()) << p.Output();

  auto contains = [](const std::string& path, std::initializer_list<const char*> parts) {
    for (const char* part : parts) {
      if (path.find(part) != std::string::npos) return true;
    }
    return false;
  };
  std::set<std::string> own_seen;
  int manifest_requests = 0;
  for (const auto& r : world.sim->Requests()) {
    std::string what = r.method + " " + r.path;
    bool own = contains(r.path, {"/rdeenactors", "/events", "/secrets", "/leases", "/serviceaccounts"});
    bool manifest = contains(r.path, {"/configmaps", "/clusterroles"});
    if (own) {
      EXPECT_EQ(r.impersonate_user, "") << what;
      for (const char* res : {"rdeenactors", "events", "secrets", "leases", "serviceaccounts"}) {
        if (r.path.find(std::string("/") + res) != std::string::npos) own_seen.insert(res);
      }
    }
    if (manifest) {
      ++manifest_requests;
      EXPECT_EQ(r.impersonate_user, user) << what;
    }
    if (!r.impersonate_user.empty()) {
      EXPECT_EQ(r.impersonate_user, user) << what;
      EXPECT_TRUE(r.impersonate_groups.empty()) << what;
      EXPECT_FALSE(own) << what;
    }
  }
  EXPECT_GT(manifest_requests, 0);
  EXPECT_EQ(own_seen, std::set<std::string>({"rdeenactors", "events", "secrets", "leases", "serviceaccounts"}));
}

INSTANTIATE_TEST_SUITE_P(
    Identities, SimImpersonation,
    ::testing::Values(ImpersonationCase{"ServiceAccountName", {{"serviceAccountName", "deployer"}}, {}},
                      ImpersonationCase{
                          "DefaultServiceAccount", json::object(), {"--default-service-account", "deployer"}}),
    [](const ::testing::TestParamInfo<ImpersonationCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Backends, NamespacedE2E, ::testing::Values(Backend::kSim, Backend::kReal),
                         support::BackendName);

INSTANTIATE_TEST_SUITE_P(Backends, ClusterE2E, ::testing::Values(Backend::kSim, Backend::kReal), support::BackendName);

}  // namespace
}  // namespace enactor::e2e
