// The rde-enactor process against kube-sim: probes, metrics, reconcile entry, signals,
// exit statuses and leader election between two replicas.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "process.h"
#include "support/enactor_process.h"
#include "support/http_get.h"
#include "support/objects.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Each test gets its own simulated API server, a kubeconfig that points to it and a REST client,
// then runs the real binary as a child process and judges it from outside: by its log, its HTTP
// ports, its exit status and the requests the simulator recorded. Log lines double as
// synchronisation points, so a test waits for one before it sends a signal or starts a second
// replica. Objects and faults that the first pass must meet are put in place before the process
// starts.
const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
const kube::GroupVersionResource kEnactors{"enactor.tolvane.com", "v1alpha1", "rdeenactors"};
const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
const kube::GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};
// Must equal the lease name the binary uses, because the leader gauge is searched for with this
// text as its name label.
constexpr const char* kLeaseName = "5c1e7a93.lease.enactor.tolvane.com";

class ManagerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start().ok());
    // The port keeps apart fixtures whose simulators listen on different ports. The trailing slash
    // matters, since later paths are made by plain concatenation.
    dir = ::testing::TempDir() + "mgr-e2e-" + std::to_string(sim.port()) + "/";
    std::filesystem::create_directories(dir);
    kubeconfig = dir + "kubeconfig";
    ASSERT_TRUE(sim.WriteKubeconfig(kubeconfig).ok());
    // Loads back the file just written, so the test's client and the child processes use the same
    // configuration.
    auto cfg = kube::LoadKubeconfig({kubeconfig}, "", true);
    ASSERT_TRUE(cfg.ok());
    auto rc = kube::RestClient::New(*cfg);
    ASSERT_TRUE(rc.ok());
    rest = std::move(*rc);
    ASSERT_TRUE(rest->Create(ctx, kCRDs, "", CrdJson()).ok());
  }
  static json CrdJson() { return json::parse(fakes::kEnactorCrdJson); }
  // Both port pointers are written unconditionally and must not be null. The log file is named
  // after the process, so two processes of one test need different names.
  std::unique_ptr<Process> Start(const std::string& name, std::vector<std::string> extra, int* metrics, int* probes) {
    support::EnactorPorts ports;
    auto process = support::StartEnactor({kubeconfig, dir + name + ".log", std::nullopt, std::move(extra)}, &ports);
    *metrics = ports.metrics;
    *probes = ports.probes;
    return process;
  }
  // Compares the whole path, so a list of the namespace's Secrets does not count as a read of one
  // Secret.
  size_t SecretReads(const std::string& path) {
    size_t n = 0;
    for (const auto& r : sim.Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }

  // Declared before the REST client and so destroyed after it.
  fakes::KubeSim sim;
  std::string dir, kubeconfig;
  std::unique_ptr<kube::RestClient> rest;
  Context ctx = Context::Background();
};

TEST_F(ManagerE2E, ServesProbesAndMetricsReconcilesAndStopsCleanly) {
  ASSERT_TRUE(rest->Create(ctx, kSecrets, "default", support::CredentialsSecret("default", "user", "pass")).ok());
  support::EnactorRefs refs;
  refs.rde_id = "NO_RDE_c1";
  ASSERT_TRUE(rest->Create(ctx, kEnactors, "default", support::Enactor("default", "c1", refs)).ok());
  int m, p;
  auto proc = Start("single", {}, &m, &p);
  ASSERT_TRUE(proc->WaitForOutput("Starting workers")) << proc->Output();
  EXPECT_TRUE(Eventually([&] { return HttpGet(p, "/healthz").status == 200; }));
  EXPECT_EQ(HttpGet(p, "/readyz").status, 200);
  EXPECT_EQ(HttpGet(p, "/readyz?verbose").body, "[+]readyz ok\nreadyz check passed\n");
  // The credentials were read with a direct GET.
  EXPECT_TRUE(Eventually([&] { return SecretReads("/api/v1/namespaces/default/secrets/creds") >= 1; }));
  // Scraped only after the wait for the Secret read, which shows that a pass has begun.
  std::string metrics = HttpGet(m, "/metrics").body;
  for (const char* family : {"controller_runtime_reconcile_total", "workqueue_depth", "process_resident_memory_bytes",
                             "controller_runtime_reconcile_time_seconds", "workqueue_adds_total"}) {
    EXPECT_NE(metrics.find(std::string("# TYPE ") + family), std::string::npos) << family;
  }
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(), 0) << proc->Output();
  EXPECT_NE(proc->Output().find("starting manager"), std::string::npos);
}

TEST_F(ManagerE2E, ExitStatuses) {
  // A metrics address already in use.
  int m, p;
  auto first = Start("first", {}, &m, &p);
  ASSERT_TRUE(first->WaitForOutput("Starting workers")) << first->Output();
  // The first process stays up to hold its metrics port. The probe port is a fresh one, which
  // leaves the metrics address as the intended clash.
  auto clash = std::make_unique<Process>(
      std::vector<std::string>{RDE_ENACTOR_BINARY, "--kubeconfig", kubeconfig, "--metrics-bind-address",
                               "127.0.0.1:" + std::to_string(m), "--health-probe-bind-address",
                               "127.0.0.1:" + std::to_string(FreePort())},
      dir + "clash.log");
  EXPECT_EQ(clash->Wait(), 1);
  EXPECT_NE(clash->Output().find("unable to start manager"), std::string::npos) << clash->Output();
  // An unknown flag.
  Process bad({RDE_ENACTOR_BINARY, "--no-such-flag"}, dir + "bad.log");
  // A command line that cannot be parsed gives 2, while the failed starts above and below give 1.
  EXPECT_EQ(bad.Wait(), 2);
  EXPECT_NE(bad.Output().find("Usage:"), std::string::npos);
  // A kubeconfig that does not exist.
  Process nocfg({RDE_ENACTOR_BINARY, "--kubeconfig", dir + "missing", "--metrics-bind-address", "0",
                 "--health-probe-bind-address", "0"},
                dir + "nocfg.log");
  EXPECT_EQ(nocfg.Wait(), 1);
  EXPECT_NE(nocfg.Output().find("unable to get kubeconfig"), std::string::npos) << nocfg.Output();
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(ManagerE2E, SecondSignalEndsAtOnceWithStatusOne) {
  int m, p;
  // A pass that is slow: the Secret read is delayed.
  fakes::KubeFault slow;
  slow.method = "GET";
  slow.path_prefix = "/api/v1/namespaces/default/secrets/";
  // Far longer than the pause before the first signal: with 300 ms gone, about 4.7 s of the delay
  // remain for both signals to land in.
  slow.delay = seconds(5);
  sim.AddFault(slow);
  support::EnactorRefs refs;
  refs.rde_id = "x";
  ASSERT_TRUE(rest->Create(ctx, kEnactors, "default", support::Enactor("default", "c1", refs)).ok());
  auto proc = Start("twice", {}, &m, &p);
  ASSERT_TRUE(proc->WaitForOutput("Starting workers"));
  std::this_thread::sleep_for(milliseconds(300));
  proc->Signal(SIGTERM);
  // Keeps the two signals apart: a SIGTERM sent while another is still pending would merge with it
  // and count once.
  ASSERT_TRUE(proc->WaitForOutput("Stopping and waiting"));
  proc->Signal(SIGTERM);
  // The status tells the forced end from a clean stop, which gives 0.
  EXPECT_EQ(proc->Wait(seconds(5)), 1);
  sim.ClearFaults();
}

TEST_F(ManagerE2E, TwoReplicasOneLeaderAndAHandOverOnStop) {
  int m1, p1, m2, p2;
  auto a = Start("a", {"--leader-elect", "--leader-election-namespace", "default"}, &m1, &p1);
  ASSERT_TRUE(a->WaitForOutput("successfully acquired lease")) << a->Output();
  auto b = Start("b", {"--leader-elect", "--leader-election-namespace", "default"}, &m2, &p2);
  ASSERT_TRUE(b->WaitForOutput("attempting to acquire leader lease"));
  EXPECT_TRUE(Eventually([&] { return HttpGet(p2, "/healthz").status == 200; }));
  EXPECT_EQ(HttpGet(p1, "/healthz").status, 200);
  // The two checks below look for absent lines, so they mean something only after the standby has
  // had time to log them.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(b->Output().find("successfully acquired lease"), std::string::npos);
  EXPECT_EQ(b->Output().find("Starting workers"), std::string::npos);
  EXPECT_NE(
      HttpGet(m1, "/metrics").body.find("leader_election_master_status{name=\"" + std::string(kLeaseName) + "\"} 1"),
      std::string::npos);
  EXPECT_NE(
      HttpGet(m2, "/metrics").body.find("leader_election_master_status{name=\"" + std::string(kLeaseName) + "\"} 0"),
      std::string::npos);
  // Taken before the signal, so the limit below covers the leader's shutdown too. If that took 4 s
  // and the takeover 12 s, the wait would pass but the total of 16 s would fail.
  auto start = steady_clock::now();
  a->Signal(SIGTERM);
  EXPECT_EQ(a->Wait(), 0);
  ASSERT_TRUE(b->WaitForOutput("successfully acquired lease", seconds(15))) << b->Output();
  EXPECT_LT(steady_clock::now() - start, seconds(15));
  EXPECT_TRUE(b->WaitForOutput("Starting workers"));
  b->Signal(SIGTERM);
  EXPECT_EQ(b->Wait(), 0);
}

}  // namespace
}  // namespace enactor::e2e
