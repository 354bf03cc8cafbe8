// The controller as operators run it: a Pod on a one-node cluster (scripts/node.sh: a kubelet
// on containerd and runc with the CNI bridge, the scheduler, the controller manager and
// kube-proxy), installed by `kubectl apply -k` or helm, with the image of scripts/image.sh
// loaded into containerd. The Pods reach the API server through the kubernetes Service, with
// the ServiceAccount token and ca.crt the kubelet mounts; the kubelet runs their probes. The
// Stratum fake listens on the node's bridge address, which the Pods reach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/objects.h"
#include "support/world.h"

namespace enactor::node {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using support::Eventually;
using support::RunResult;
using support::World;

const std::string kSource = SOURCE_DIR;
constexpr const char* kNs = World::kControllerNamespace;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The last line of a script's output: the folder of a cached build.
std::string LastLine(const std::string& text) {
  std::string t = Trim(text);
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

struct Install {
  std::string name;
  std::vector<std::string> how;  // "kustomize DIR" or "helm"
  std::string enactor_ns;        // where the RDEEnactor goes
};

void PrintTo(const Install& install, std::ostream* os) { *os << install.name; }

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    archive_ = Trim(ReadFile(kSource + "/build/image/archive"));
    ASSERT_TRUE(!archive_.empty() && fs::exists(archive_)) << "no image archive: scripts/image.sh builds it";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Short: the kubelet's sockets below it must fit a socket address (108 bytes).
    std::string tag = info->name();
    tag = tag.substr(tag.rfind('/') == std::string::npos ? 0 : tag.rfind('/') + 1).substr(0, 24);
    for (char& c : tag) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '-';
    dir_ = ::testing::TempDir() + "node-" + std::to_string(getpid()) + "-" + tag;
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto up = support::RunWithEnv({"/bin/bash", kSource + "/scripts/node.sh", "up", dir_ + "/node"},
                                  {"IMAGE_ARCHIVES=" + archive_}, seconds(240));
    node_started_ = true;
    ASSERT_EQ(up.exit_code, 0) << up.output;
    for (const auto& line : std::vector<std::string>{"NODE_KUBECONFIG=", "NODE_IP="}) {
      auto at = up.output.find(line);
      ASSERT_NE(at, std::string::npos) << up.output;
      std::string value = up.output.substr(at + line.size(), up.output.find('\n', at) - at - line.size());
      (line == "NODE_IP=" ? node_ip_ : kubeconfig_) = value;
    }
  }

  void TearDown() override {
    world_.Stop();
    if (node_started_) {
      auto down =
          support::RunWithEnv({"/bin/bash", kSource + "/scripts/node.sh", "down", dir_ + "/node"}, {}, seconds(120));
      EXPECT_EQ(down.exit_code, 0) << down.output;
    }
    if (!HasFailure()) fs::remove_all(dir_);
  }

  RunResult Kubectl(std::vector<std::string> args, seconds limit = seconds(60)) const {
    return support::ControlPlane::KubectlAs(kubeconfig_, std::move(args), limit);
  }
  RunResult Helm(std::vector<std::string> args) const {
    auto built = support::RunWithEnv({"/bin/bash", kSource + "/scripts/helm-bin.sh"}, {}, seconds(60));
    if (built.exit_code != 0) return {-1, "helm is not built: " + built.output};
    args.insert(args.begin(), LastLine(built.output) + "/bin/helm");
    return support::RunWithEnv(args,
                               {"KUBECONFIG=" + kubeconfig_, "HOME=" + dir_, "HELM_CACHE_HOME=" + dir_ + "/helm",
                                "HELM_CONFIG_HOME=" + dir_ + "/helm", "HELM_DATA_HOME=" + dir_ + "/helm"},
                               seconds(180));
  }

  // Installs the controller and waits for its Deployment to roll out (every Pod Ready by
  // the kubelet's readiness probe); then the test's world: the Stratum fake on the node's
  // address, a tenant, the credentials Secret in `enactor_ns`.
  void InstallAndStart(const Install& install) {
    enactor_ns_ = install.enactor_ns;
    if (enactor_ns_ != "default") {
      ASSERT_EQ(Kubectl({"create", "namespace", enactor_ns_}).exit_code, 0);
    }
    RunResult r;
    if (install.how[0] == "helm") {
      r = Helm({"install", "rde-enactor", kSource + "/charts/rde-enactor", "--wait", "--timeout", "150s"});
    } else {
      r = Kubectl({"apply", "--server-side", "-k", kSource + "/" + install.how[1]});
    }
    ASSERT_EQ(r.exit_code, 0) << r.output;
    WaitRolledOut();
    support::WorldOptions o;
    o.backend = support::Backend::kExternal;
    o.kubeconfig = kubeconfig_;
    o.dir = dir_ + "/world";
    o.controller_namespace = false;
    o.stratum.host = node_ip_;
    o.stratum.secure_values = false;
    std::string err = world_.Start(o);
    ASSERT_TRUE(err.empty()) << err;
    world_.AddTenant();
    world_.stratum->SetTaskScript({0, "success", "task failed"});
    ASSERT_TRUE(world_.rest->Create(ctx_, World::kSecrets, enactor_ns_, support::CredentialsSecret(enactor_ns_)).ok());
  }

  void WaitRolledOut() {
    auto r = Kubectl({"rollout", "status", "-n", kNs, "deployment/rde-enactor", "--timeout", "180s"}, seconds(200));
    ASSERT_EQ(r.exit_code, 0) << r.output << Describe();
  }
  std::string Describe() { return Kubectl({"get", "pods,events", "-n", kNs, "-o", "wide"}).output; }

  json Pods() {
    auto r = Kubectl({"get", "pods", "-n", kNs, "-l", "app.kubernetes.io/name=rde-enactor", "-o", "json"});
    auto list = json::parse(r.output, nullptr, false);
    return list.is_object() ? list["items"] : json::array();
  }
  // The Pod holding the Lease ("<pod>_<uuid>" is the holder's identity), or "".
  std::string Leader() {
    auto r = Kubectl({"get", "leases", "-n", kNs, "-o", "jsonpath={.items[0].spec.holderIdentity}"});
    std::string id = Trim(r.output);
    return id.substr(0, id.find('_'));
  }

  // An RDE of `n` create operations of ConfigMaps "<prefix>-<i>" in the RDEEnactor's
  // namespace, and the RDEEnactor for it.
  void Seed(const std::string& name, int n) {
    rde_id_ = "urn:x:" + name;
    json ops = json::array();
    for (int i = 1; i <= n; ++i) {
      std::string cm = name + "-" + std::to_string(i);
      ops.push_back({{"verb", "create"},
                     {"name", cm},
                     {"valueType", "yamlString"},
                     {"sequence", i},
                     {"values",
                      {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + cm + "\n  namespace: " + enactor_ns_ +
                       "\ndata:\n  key: value\n"}}});
    }
    json doc = {{"apiVersion", "capi.tolvane.com/v1"},
                {"kind", "TrellisCluster"},
                {"metadata", {{"name", name}, {"orgName", "acme"}}},
                {"spec", {{"enactor", {{"operations", ops}}}}},
                {"status", {{"enactor", {{"lastAppliedSequence", 0}}}}}};
    world_.stratum->PutEntity({rde_id_, "urn:vcloud:type:tolvane:trellisCluster:1.2.0", name, "acme", doc.dump()});
    support::EnactorRefs refs;
    refs.rde_id = rde_id_;
    refs.site = world_.stratum->BaseUrl();
    auto st = world_.CreateServed(World::kEnactors, enactor_ns_, support::Enactor(enactor_ns_, name, refs));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  json Stored() { return json::parse(world_.stratum->EntityJson(rde_id_), nullptr, false); }
  int LastApplied() {
    auto doc = Stored();
    if (!doc.is_object()) return -1;
    const auto& v = doc["status"]["enactor"]["lastAppliedSequence"];
    return v.is_number_integer() ? v.get<int>() : -1;
  }
  // The recorded operations: sequence to output, and how many entries there are.
  std::multimap<int, std::string> Recorded() {
    std::multimap<int, std::string> out;
    auto doc = Stored();
    if (!doc.is_object() || !doc["status"]["enactor"]["operations"].is_array()) return out;
    for (const auto& op : doc["status"]["enactor"]["operations"])
      out.emplace(op.value("sequence", -1), op.value("output", ""));
    return out;
  }
  // Waits until all `n` operations are recorded once each, with success, and their ConfigMaps exist.
  void ExpectAllCarriedOut(const std::string& name, int n, seconds limit = seconds(90)) {
    EXPECT_TRUE(Eventually([&] { return LastApplied() == n && Recorded().size() == static_cast<size_t>(n); }, limit))
        << Stored().dump(1) << Describe() << Logs();
    auto rec = Recorded();
    EXPECT_EQ(rec.size(), static_cast<size_t>(n)) << Stored().dump(1);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(rec.count(i), 1u) << i;
      if (rec.count(i)) {
        EXPECT_EQ(rec.find(i)->second, "success") << i;
      }
      EXPECT_EQ(Kubectl({"get", "configmap", "-n", enactor_ns_, name + "-" + std::to_string(i)}).exit_code, 0) << i;
    }
  }
  std::string Logs(const std::string& pod = "") {
    std::string target = pod.empty() ? "deployment/rde-enactor" : pod;
    return Kubectl({"logs", "-n", kNs, target}).output;
  }

  Context ctx_ = Context::Background();
  World world_;
  std::string archive_, dir_, kubeconfig_, node_ip_, enactor_ns_ = "default", rde_id_;
  bool node_started_ = false;
};

class NodeInstall : public NodeFixture, public ::testing::WithParamInterface<Install> {};

// Each way operators install it: two replicas roll out Ready under the kubelet's probes, one
// leads, `kubectl logs` shows its structured log, and an RDE is carried out.
TEST_P(NodeInstall, RunsAsPodsAndCarriesOutAnRde) {
  InstallAndStart(GetParam());
  auto pods = Pods();
  ASSERT_EQ(pods.size(), 2u) << Describe();
  for (const auto& p : pods) {
    EXPECT_EQ(p["status"].value("phase", ""), "Running") << p["metadata"]["name"];
    const auto& c = p["status"]["containerStatuses"][0];
    EXPECT_TRUE(c.value("ready", false)) << c.dump();
    EXPECT_EQ(c.value("restartCount", -1), 0) << c.dump();
  }
  ASSERT_TRUE(Eventually([&] { return !Leader().empty(); }, seconds(60))) << Describe();
  Seed("pod", 3);
  ExpectAllCarriedOut("pod", 3);
  std::string log = Logs(Leader());
  EXPECT_NE(log.find("\tINFO\tleaderelection\tsuccessfully acquired lease\t{\"lease\": "), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Installs, NodeInstall,
                         ::testing::Values(Install{"Kustomize", {"kustomize", "config/default"}, "default"},
                                           Install{"Namespaced", {"kustomize", "config/namespaced"}, "rde-clusters"},
                                           Install{"Helm", {"helm"}, "default"}),
                         [](const ::testing::TestParamInfo<Install>& info) { return info.param.name; });

class Node : public NodeFixture {};

// The leading Pod deleted in the middle of a pass: it stops within its grace period and
// gives up the Lease, the other replica takes over and finishes, and the RDE records every
// operation exactly once.
TEST_F(Node, LeaderPodDeletedMidPassLosesNothing) {
  InstallAndStart({"Kustomize", {"kustomize", "config/default"}, "default"});
  constexpr int kOps = 6;
  // Slow entity requests: a pass takes seconds, so that the deletion lands inside one.
  world_.stratum->SetDelay("/cloudapi/1.0.0/entities/", milliseconds(400));
  Seed("takeover", kOps);
  ASSERT_TRUE(Eventually([&] { return LastApplied() >= 1; }, seconds(60))) << Stored().dump(1) << Logs();
  ASSERT_LT(LastApplied(), kOps);
  std::string leader = Leader();
  ASSERT_FALSE(leader.empty());
  auto del = Kubectl({"delete", "pod", "-n", kNs, leader, "--wait=true", "--timeout=90s"}, seconds(100));
  ASSERT_EQ(del.exit_code, 0) << del.output;
  world_.stratum->SetDelay("/cloudapi/1.0.0/entities/", milliseconds(0));
  ASSERT_TRUE(Eventually(
      [&] {
        std::string l = Leader();
        return !l.empty() && l != leader;
      },
      seconds(60)))
      << Describe();
  ExpectAllCarriedOut("takeover", kOps);
  // The Deployment replaced the deleted Pod.
  WaitRolledOut();
}

// A rolling update to a new image tag: every Pod is replaced by one of the new tag, Ready
// before the next old one goes, and the controller goes on carrying out RDEs.
TEST_F(Node, RollingUpdateToANewTag) {
  InstallAndStart({"Kustomize", {"kustomize", "config/default"}, "default"});
  auto tagged =
      support::RunWithEnv({"/usr/bin/ctr", "-a", dir_ + "/node/containerd.sock", "-n", "k8s.io", "images", "tag",
                           "docker.io/library/rde-enactor:0.7.2", "docker.io/library/rde-enactor:next"});
  ASSERT_EQ(tagged.exit_code, 0) << tagged.output;
  auto set = Kubectl({"set", "image", "-n", kNs, "deployment/rde-enactor", "manager=rde-enactor:next"});
  ASSERT_EQ(set.exit_code, 0) << set.output;
  WaitRolledOut();
  ASSERT_TRUE(Eventually(
      [&] {
        auto pods = Pods();
        if (pods.size() != 2) return false;
        for (const auto& p : pods) {
          if (p["spec"]["containers"][0].value("image", "") != "rde-enactor:next") return false;
          if (p["metadata"].contains("deletionTimestamp")) return false;
        }
        return true;
      },
      seconds(90)))
      << Describe();
  Seed("updated", 2);
  ExpectAllCarriedOut("updated", 2);
}

}  // namespace
}  // namespace enactor::node
