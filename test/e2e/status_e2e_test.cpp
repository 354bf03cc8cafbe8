// The RDEEnactor's state as kubectl shows it, with the real process against both simulators:
// Ready and its reasons in `kubectl get`, Events in `kubectl describe`, `kubectl wait`, a pass
// forced by annotation, suspend and resume, and status writes that start no pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "sims_env.h"
#include "support/kube_bins.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr const char* kLogins = "/cloudapi/1.0.0/sessions";

class StatusE2E : public SimsEnv {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(support::KubectlPath())) << support::MissingKubeBins();
    SimsEnv::SetUp();
  }
  // kubectl against kube-sim; its exit status and output.
  std::pair<int, std::string> Kubectl(std::vector<std::string> args, seconds limit = seconds(60)) {
    std::vector<std::string> all = {support::KubectlPath(), "--kubeconfig", kubeconfig};
    all.insert(all.end(), args.begin(), args.end());
    Process p(all, dir + "kubectl-" + std::to_string(++runs_) + ".log");
    int rc = p.Wait(limit);
    return {rc, p.Output()};
  }
  json Object() {
    auto o = rest->Get(ctx, kEnactors, "default", "c1");
    return o.ok() ? *o : json();
  }
  std::string Ready(const char* field = "status") {
    json o = Object();
    if (!o.is_object() || !o["status"].is_object() || !o["status"]["conditions"].is_array()) return "";
    for (const auto& c : o["status"]["conditions"]) {
      if (c.is_object() && c.value("type", "") == "Ready") return c.value(field, "");
    }
    return "";
  }
  // The process with passes `interval` seconds apart; its metrics port goes to `metrics`.
  std::unique_ptr<Process> Start(const std::string& name, const std::string& interval, int* metrics = nullptr) {
    support::EnactorPorts ports;
    auto process = support::StartEnactor({kubeconfig, dir + name + ".log", interval}, &ports);
    if (metrics) *metrics = ports.metrics;
    return process;
  }
  // The Events about c1: reason -> how many times it was recorded (repeats raise an Event's count).
  std::map<std::string, int> EventCounts() {
    std::map<std::string, int> out;
    auto list = rest->List(ctx, {"", "v1", "events"}, "default");
    if (!list.ok()) return out;
    for (const auto& e : (*list)["items"]) {
      if (e["involvedObject"].value("name", "") == "c1") out[e.value("reason", "")] += e.value("count", 1);
    }
    return out;
  }
  std::vector<std::string> EventMessages() {
    std::vector<std::string> out;
    auto list = rest->List(ctx, {"", "v1", "events"}, "default");
    if (!list.ok()) return out;
    for (const auto& e : (*list)["items"]) out.push_back(e.value("message", ""));
    return out;
  }
  int runs_ = 0;
};

TEST_F(StatusE2E, ReadyWaitDescribeAndNoPassFromStatusWrites) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("ready", "60");
  auto [rc, out] = Kubectl({"wait", "--for=condition=Ready", "--timeout=30s", "rdeenactor/c1"});
  EXPECT_EQ(rc, 0) << out << proc->Output();
  auto [grc, table] = Kubectl({"get", "rdeenactors"});
  EXPECT_EQ(grc, 0);
  EXPECT_NE(table.find("READY"), std::string::npos) << table;
  EXPECT_NE(table.find("True"), std::string::npos) << table;
  EXPECT_NE(table.find("LAST SEQ"), std::string::npos) << table;
  // Our own status writes, and a status changed by someone else, start no pass: no login in 3 s
  // after the first pass (whose logins are counted once it is Ready). A pass that a watch event
  // starts logs in within moments of the event, so 3 s leave a wide margin on a slow machine.
  size_t logins = fake->CountRequests("POST", kLogins);
  EXPECT_GT(logins, 0u);
  json obj = Object();
  obj["status"]["pendingOperations"] = 99;
  ASSERT_TRUE(rest->UpdateStatus(ctx, kEnactors, "default", "c1", obj).ok());
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(fake->CountRequests("POST", kLogins), logins) << proc->Output();
  auto [drc, described] = Kubectl({"describe", "rdeenactor", "c1"});
  EXPECT_EQ(drc, 0);
  EXPECT_NE(described.find("OperationSucceeded"), std::string::npos) << described;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

TEST_F(StatusE2E, MissingSecretThenFixedAndAnnotatedRecovers) {
  ASSERT_TRUE(rest->Delete(ctx, kSecrets, "default", "creds").ok());
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("recover", "60");
  EXPECT_TRUE(Eventually([&] { return Ready("reason") == "CredentialsNotFound"; }, seconds(30))) << proc->Output();
  EXPECT_EQ(Ready(), "False");
  auto [rc, described] = Kubectl({"describe", "rdeenactor", "c1"});
  EXPECT_NE(described.find("Warning"), std::string::npos) << described;
  EXPECT_NE(described.find("CredentialsNotFound"), std::string::npos) << described;
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                 {"data", SecretData()}};
  ASSERT_TRUE(rest->Create(ctx, kSecrets, "default", secret).ok());
  auto [arc, annotated] =
      Kubectl({"annotate", "--overwrite", "rdeenactor/c1", "enactor.tolvane.com/reconcile-requested-at=now-1"});
  EXPECT_EQ(arc, 0) << annotated;
  EXPECT_TRUE(
      Eventually([&] { return Ready() == "True" && Object()["status"].value("lastHandledReconcileAt", "") == "now-1"; },
                 seconds(30)))
      << Object().dump() << proc->Output();
  auto [rc2, described2] = Kubectl({"describe", "rdeenactor", "c1"});
  EXPECT_NE(described2.find("Recovered"), std::string::npos) << described2;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

TEST_F(StatusE2E, SuspendSendsNothingAndResumeStartsAPass) {
  json obj = Object();
  obj["spec"]["suspend"] = true;
  ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", obj).ok());
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("suspend", "60");
  EXPECT_TRUE(Eventually([&] { return Ready("reason") == "Suspended"; }, seconds(30))) << proc->Output();
  EXPECT_EQ(fake->Requests().size(), 0u);  // nothing went to Stratum
  EXPECT_FALSE(sim->Object("", "configmaps", "default", "cm-1"));
  auto [rc, patched] = Kubectl({"patch", "rdeenactor", "c1", "--type", "merge", "-p", R"({"spec":{"suspend":false}})"});
  EXPECT_EQ(rc, 0) << patched;
  EXPECT_TRUE(Eventually([&] { return Ready() == "True" && LastApplied() == 1; }, seconds(30))) << proc->Output();
  auto [drc, described] = Kubectl({"describe", "rdeenactor", "c1"});
  EXPECT_NE(described.find("Resumed"), std::string::npos) << described;
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// Passes that change nothing write no status and record no Event.
TEST_F(StatusE2E, SteadyStatePassesWriteNothingToTheCluster) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("steady", "1");
  ASSERT_TRUE(Eventually([&] { return Ready() == "True"; }, seconds(30))) << proc->Output();
  auto writes = [&] {
    size_t n = 0;
    for (const auto& r : sim->Requests()) {
      bool status = r.path.size() > 7 && r.path.compare(r.path.size() - 7, 7, "/status") == 0;
      bool event = r.path.find("/events") != std::string::npos;
      n += (status || event) && r.method != "GET";
    }
    return n;
  };
  // Every pass starts by reading the versions: once the second pass has started, the first
  // has ended and had a whole interval to write its Events.
  size_t versions = fake->CountRequests("GET", "/api/versions");
  ASSERT_TRUE(Eventually([&] { return fake->CountRequests("GET", "/api/versions") > versions; }, seconds(20)));
  size_t before = writes();
  // Three more passes start: three whole passes ran since the count above.
  versions = fake->CountRequests("GET", "/api/versions");
  EXPECT_TRUE(Eventually([&] { return fake->CountRequests("GET", "/api/versions") >= versions + 3; }, seconds(30)));
  EXPECT_EQ(writes(), before);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// Bad input from whoever edits the object: a 100 KB site, a 10 KB annotation, a status edited by
// hand into nonsense. The process keeps running and writes a valid status that says what is wrong.
TEST_F(StatusE2E, HostileObjectGetsAValidStatus) {
  json obj = Object();
  obj["spec"]["site"] = "https://" + std::string(100 * 1024, 's') + ".example";
  obj["metadata"]["annotations"] = {{"enactor.tolvane.com/reconcile-requested-at", std::string(10 * 1024, 'a')}};
  ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", obj).ok());
  obj = Object();
  obj["status"] = {{"conditions", "nonsense"}, {"lastAppliedSequence", {{"x", 1}}}};
  ASSERT_TRUE(rest->UpdateStatus(ctx, kEnactors, "default", "c1", obj).ok());
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("hostile-object", "60");
  EXPECT_TRUE(Eventually([&] { return Ready() == "False"; }, seconds(30))) << proc->Output().substr(0, 4000);
  json status = Object()["status"];
  EXPECT_TRUE(status["conditions"].is_array());
  EXPECT_TRUE(status["lastAppliedSequence"].is_number_integer());
  EXPECT_LE(Ready("message").size(), 1200u);
  EXPECT_EQ(status["lastHandledReconcileAt"].get<std::string>().size(), 10u * 1024);
  EXPECT_TRUE(proc->Running());
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// A deleted RDEEnactor takes its series with it (the retry-set gauge's alert resolves) and is
// not reconciled again.
TEST_F(StatusE2E, ADeletedObjectLeavesNoSeries) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  int m = 0;
  auto proc = Start("deleted", "1", &m);
  ASSERT_TRUE(Eventually([&] { return Ready() == "True"; }, seconds(30))) << proc->Output();
  auto series = [&] {
    std::string text = HttpGet(m, "/metrics").body;
    int n = 0;
    for (const char* family :
         {"rde_enactor_retry_set_size{", "rde_enactor_ready{", "rde_enactor_consecutive_failures{"}) {
      n += text.find(std::string(family) + "namespace=\"default\",name=\"c1\"}") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return series() == 3; }, seconds(10))) << HttpGet(m, "/metrics").body;
  ASSERT_TRUE(rest->Delete(ctx, kEnactors, "default", "c1").ok());
  EXPECT_TRUE(Eventually([&] { return series() == 0; }, seconds(10))) << HttpGet(m, "/metrics").body;
  size_t logins = fake->CountRequests("POST", kLogins);
  std::this_thread::sleep_for(seconds(2));  // two requeue intervals
  EXPECT_EQ(fake->CountRequests("POST", kLogins), logins);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// Another writer's condition in the status survives the controller's passes, and passes that
// change nothing write nothing.
TEST_F(StatusE2E, AnotherWritersConditionStays) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("other-writer", "1");
  ASSERT_TRUE(Eventually([&] { return Ready() == "True"; }, seconds(30))) << proc->Output();
  json obj = Object();
  obj["status"]["conditions"].push_back({{"type", "BackedUp"},
                                         {"status", "True"},
                                         {"reason", "Done"},
                                         {"message", "by the backup tool"},
                                         {"lastTransitionTime", "2026-01-01T00:00:00Z"}});
  ASSERT_TRUE(rest->UpdateStatus(ctx, kEnactors, "default", "c1", obj).ok());
  size_t versions = fake->CountRequests("GET", "/api/versions");
  EXPECT_TRUE(Eventually([&] { return fake->CountRequests("GET", "/api/versions") >= versions + 3; }, seconds(20)));
  bool kept = false;
  json now = Object();
  for (const auto& c : now["status"]["conditions"]) kept |= c.value("type", "") == "BackedUp";
  EXPECT_TRUE(kept) << now["status"].dump();
  EXPECT_EQ(Ready(), "True");
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// Suspend set and cleared again and again: each change the controller acts on gives one Event,
// so Suspended and Resumed alternate and end equal in number.
TEST_F(StatusE2E, RapidSuspendTogglingGivesOneEventPerChange) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("toggle", "60");
  ASSERT_TRUE(Eventually([&] { return Ready() == "True"; }, seconds(30))) << proc->Output();
  for (int i = 0; i < 6; ++i) {
    json obj = Object();
    obj["spec"]["suspend"] = i % 2 == 0;
    ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", obj).ok());
    std::this_thread::sleep_for(milliseconds(150));
  }
  EXPECT_TRUE(Eventually([&] { return Ready("reason") == "Succeeded"; }, seconds(30))) << proc->Output();
  std::this_thread::sleep_for(seconds(2));  // the Events are written
  auto counts = EventCounts();
  EXPECT_GE(counts["Suspended"], 1) << proc->Output();
  EXPECT_EQ(counts["Suspended"], counts["Resumed"]);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// Texts cut to 1 KiB are at most 1 KiB, the note of the cut included; a long reconcile request
// is echoed whole.
TEST_F(StatusE2E, LongTextsAreCutWithinTheirLimitAndTheRequestIsEchoedWhole) {
  json obj = Object();
  obj["spec"]["site"] = "https://" + std::string(100 * 1024, 's') + ".example";
  const std::string requested(200 * 1024, 'a');
  obj["metadata"]["annotations"] = {{"enactor.tolvane.com/reconcile-requested-at", requested}};
  ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", obj).ok());
  auto proc = Start("long-texts", "60");
  // Ready may be False with a short message of its own before the pass's outcome is written.
  EXPECT_TRUE(Eventually([&] { return Ready() == "False" && Ready("message").size() >= 900; }, seconds(30)))
      << Ready("message") << "\n"
      << proc->Output().substr(0, 4000);
  EXPECT_LE(Ready("message").size(), 1024u);
  EXPECT_TRUE(Eventually([&] { return !EventMessages().empty(); }, seconds(10)));
  for (const auto& m : EventMessages()) EXPECT_LE(m.size(), 1024u) << m.substr(0, 200);
  EXPECT_EQ(Object()["status"].value("lastHandledReconcileAt", ""), requested);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

// A CRD in capiYaml that the API server never shows as served: SIGTERM during the wait for it
// ends the wait at once, not after its 30 s.
TEST_F(StatusE2E, SigtermDuringTheCrdWaitStopsAtOnce) {
  const std::string capi = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata: {name: widgets.example.com}
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}
  versions:
  - {name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object}}}
---
apiVersion: example.com/v1
kind: Widget
metadata: {name: w1, namespace: default}
)";
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0, "0.7.2", capi));
  fakes::KubeFault unseen;  // every look at the new CRD finds nothing
  unseen.method = "GET";
  unseen.path_prefix = "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com";
  unseen.status = 404;
  sim->AddFault(unseen);
  auto proc = Start("crd-wait", "60");
  ASSERT_TRUE(proc->WaitForOutput("Applied the patch of the object [CustomResourceDefinition]", seconds(30)))
      << proc->Output();
  std::this_thread::sleep_for(seconds(1));  // inside the wait
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(15)), 0) << proc->Output();  // the wait alone had 29 s left
  EXPECT_EQ(proc->Output().find("did not finish within the grace period"), std::string::npos);
  EXPECT_NE(proc->Output().find("is not served yet"), std::string::npos) << proc->Output();
}

class WrongPasswordStatusE2E : public StatusE2E {
 protected:
  json SecretData() override {
    return {{"username", kube::EncodeBase64("alice")}, {"password", kube::EncodeBase64("not-her-password")}};
  }
};

TEST_F(WrongPasswordStatusE2E, ShowsLoginFailedInGetAndDescribe) {
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  auto proc = Start("wrong-password", "60");
  EXPECT_TRUE(Eventually([&] { return Ready("reason") == "LoginFailed"; }, seconds(30))) << proc->Output();
  auto [rc, table] = Kubectl({"get", "rdeenactors"});
  EXPECT_NE(table.find("False"), std::string::npos) << table;
  auto [drc, described] = Kubectl({"describe", "rdeenactor", "c1"});
  EXPECT_NE(described.find("LoginFailed"), std::string::npos) << described;
  EXPECT_EQ(described.find("not-her-password"), std::string::npos);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

}  // namespace
}  // namespace enactor::e2e
