// The RDEEnactor's state as kubectl shows it, with the real process against both simulators:
// Ready and its reasons in `kubectl get`, Events in `kubectl describe`, `kubectl wait`, a pass
// forced by annotation, suspend and resume, and status writes that start no pass.
#include <gtest/gtest.h>

#include <filesystem>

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
  // The process with passes `interval` seconds apart.
  std::unique_ptr<Process> Start(const std::string& name, const std::string& interval) {
    int m = FreePort(), p = FreePort();
    std::vector<std::string> args = {RDE_ENACTOR_BINARY, "--kubeconfig", kubeconfig, "--requeue-interval", interval,
                                     "--metrics-bind-address", "127.0.0.1:" + std::to_string(m),
                                     "--health-probe-bind-address", "127.0.0.1:" + std::to_string(p)};
    return std::make_unique<Process>(args, dir + name + ".log");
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
  // Our own status writes, and a status changed by someone else, start no pass: no login in 10 s
  // after the first pass (whose logins are counted once it is Ready).
  size_t logins = fake->CountRequests("POST", kLogins);
  EXPECT_GT(logins, 0u);
  json obj = Object();
  obj["status"]["pendingOperations"] = 99;
  ASSERT_TRUE(rest->UpdateStatus(ctx, kEnactors, "default", "c1", obj).ok());
  std::this_thread::sleep_for(seconds(10));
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
  json secret = {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                 {"data", SecretData()}};
  ASSERT_TRUE(rest->Create(ctx, kSecrets, "default", secret).ok());
  auto [arc, annotated] =
      Kubectl({"annotate", "--overwrite", "rdeenactor/c1", "enactor.tolvane.com/reconcile-requested-at=now-1"});
  EXPECT_EQ(arc, 0) << annotated;
  EXPECT_TRUE(Eventually([&] { return Ready() == "True" && Object()["status"].value("lastHandledReconcileAt", "") == "now-1"; },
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
  std::this_thread::sleep_for(seconds(2));  // the first pass's Events are written
  size_t before = writes();
  size_t versions = fake->CountRequests("GET", "/api/versions");
  std::this_thread::sleep_for(seconds(5));
  EXPECT_GE(fake->CountRequests("GET", "/api/versions"), versions + 3);  // passes did run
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
