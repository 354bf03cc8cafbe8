// The deployment manifests are accepted by kubectl against kube-sim, as they would be by a
// real API server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/kube/kube_sim.h"
#include "process.h"
#include "support/kube_bins.h"

namespace enactor::e2e {
namespace {

TEST(DeployManifestsE2E, KubectlAppliesEveryManifest) {
  ASSERT_TRUE(std::filesystem::exists(support::KubectlPath())) << support::MissingKubeBins();
  fakes::KubeSim sim;
  ASSERT_TRUE(sim.Start().ok());
  std::string dir = ::testing::TempDir() + "deploy-" + std::to_string(sim.port()) + "/";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(sim.WriteKubeconfig(dir + "kubeconfig").ok());
  const std::string src = SOURCE_DIR;
  struct Step {
    std::vector<std::string> args;
  } steps[] = {
      {{"apply", "--server-side", "-k", src + "/config/default"}},
      {{"apply", "--server-side", "-f", src + "/config/samples/enactor_v1alpha1_rdeenactor.yaml"}},
      {{"get", "rdeenactors", "-A"}},
  };
  int n = 0;
  std::string last_output;
  for (const auto& step : steps) {
    std::vector<std::string> args = {support::KubectlPath(), "--kubeconfig", dir + "kubeconfig"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    Process p(args, dir + "kubectl-" + std::to_string(n++) + ".log");
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
    last_output = p.Output();
  }
  // `get` prints the CRD's columns (the spec columns only with -o wide).
  std::string header = last_output.substr(0, last_output.find('\n'));
  for (const char* col : {"NAMESPACE", "NAME", "READY", "STATUS", "LAST SEQ", "AGE"}) {
    EXPECT_NE(header.find(col), std::string::npos) << col << " in " << last_output;
  }
  EXPECT_EQ(header.find("RDE ID"), std::string::npos) << last_output;
  auto deployment = sim.Object("apps", "deployments", "rde-enactor-system", "rde-enactor");
  ASSERT_TRUE(deployment.has_value());
  EXPECT_TRUE(sim.Object("enactor.tolvane.com", "rdeenactors", "default", "cluster-1").has_value());
  // The controller may write the status subresource.
  auto role = sim.Object("rbac.authorization.k8s.io", "clusterroles", "", "rde-enactor-manager");
  ASSERT_TRUE(role.has_value());
  bool status_rule = false;
  for (const auto& rule : (*role)["rules"]) {
    if (rule["resources"] == nlohmann::json({"rdeenactors/status"})) {
      status_rule = rule["verbs"] == nlohmann::json({"patch"});
    }
  }
  EXPECT_TRUE(status_rule) << role->dump();
  sim.Stop();
}

// What `kubectl kustomize` builds from one overlay: texts it must contain and texts it must not.
struct KustomizeCase {
  std::string name;
  std::string overlay;  // below config/
  std::vector<std::string> contains = {};
  std::vector<std::string> absent = {};
};

void PrintTo(const KustomizeCase& c, std::ostream* os) { *os << c.overlay; }

class KustomizeE2E : public ::testing::TestWithParam<KustomizeCase> {};

TEST_P(KustomizeE2E, OverlayBuilds) {
  const KustomizeCase& c = GetParam();
  ASSERT_TRUE(std::filesystem::exists(support::KubectlPath())) << support::MissingKubeBins();
  std::string dir = ::testing::TempDir() + "deploy-" + c.name + "-" + std::to_string(getpid()) + "/";
  std::filesystem::create_directories(dir);
  Process p({support::KubectlPath(), "kustomize", std::string(SOURCE_DIR) + "/config/" + c.overlay},
            dir + "kustomize.log");
  ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
  std::string out = p.Output();
  for (const auto& text : c.contains) EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
  for (const auto& text : c.absent) EXPECT_EQ(out.find(text), std::string::npos) << text << "\n" << out;
}

std::vector<KustomizeCase> KustomizeCases() {
  std::vector<KustomizeCase> cases = {
      // config/prometheus builds on its own and is left out of config/default (its kinds
      // need the Prometheus operator's CRDs).
      {"prometheus", "prometheus", {"kind: Service\n", "kind: ServiceMonitor\n", "kind: PrometheusRule\n"}, {}},
      {"default", "default", {"rdeenactors/status"}, {"monitoring.coreos.com"}},
      // config/namespaced: the controller's own rights come from a Role in the watched
      // namespace, and the Deployment watches only that namespace.
      {"namespaced",
       "namespaced",
       {"kind: Role\nmetadata:\n  name: rde-enactor-manager\n  namespace: rde-clusters\n",
        "name: rde-enactor-manifests",  // still cluster-wide
        "- --watch-namespace=rde-clusters\n"},
       {"kind: ClusterRole\nmetadata:\n  name: rde-enactor-manager\n"}},
  };
  // config/shards/a and b: one Deployment per shard, each with its own selector and pods.
  for (std::string shard : {"a", "b"}) {
    cases.push_back({"shard-" + shard,
                     "shards/" + shard,
                     {"name: rde-enactor-shard-" + shard + "\n", "- --watch-label-selector=shard=" + shard + "\n",
                      "      shard: " + shard + "\n"},  // the last: the pod selector
                     {}});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Overlays, KustomizeE2E, ::testing::ValuesIn(KustomizeCases()),
                         [](const ::testing::TestParamInfo<KustomizeCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace enactor::e2e
