// The deployment manifests are accepted by kubectl against kube-sim, as they would be by a
// real API server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/kube/kube_sim.h"
#include "process.h"

namespace enactor::e2e {
namespace {

TEST(DeployManifestsE2E, KubectlAppliesEveryManifest) {
  if (!std::filesystem::exists("/usr/bin/kubectl")) GTEST_SKIP() << "kubectl is not installed";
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
  for (const auto& step : steps) {
    std::vector<std::string> args = {"/usr/bin/kubectl", "--kubeconfig", dir + "kubeconfig"};
    args.insert(args.end(), step.args.begin(), step.args.end());
    Process p(args, dir + "kubectl-" + std::to_string(n++) + ".log");
    EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
  }
  auto deployment = sim.Object("apps", "deployments", "rde-enactor-system", "rde-enactor");
  ASSERT_TRUE(deployment.has_value());
  EXPECT_TRUE(sim.Object("enactor.tolvane.com", "rdeenactors", "default", "cluster-1").has_value());
  sim.Stop();
}

}  // namespace
}  // namespace enactor::e2e
