// The controller's image run with podman as a kubelet runs config/manager's Pod: the pod
// template is read back from the Deployment that config/default installed on a real etcd and
// kube-apiserver, and turned into podman's flags the way a kubelet turns it into a container:
// the ServiceAccount's token, ca.crt and namespace mounted at
// /var/run/secrets/kubernetes.io/serviceaccount (the kubelet's layout, swapped through
// "..data" on rotation), KUBERNETES_SERVICE_HOST and _PORT set and no kubeconfig, the image's
// own user (runAsNonRoot checked), a read-only root, no capabilities, no privilege
// escalation, the memory limit, the emptyDir at /work, the grace period.
//
// The container shares the host's network: the API server and the Stratum fake listen on
// loopback only, and the Deployment's ports are moved to free ones. The tests fail, never
// skip, when podman or the image is missing (scripts/image.sh builds it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/http/client.h"
#include "support/http_test_server.h"
#include "support/objects.h"
#include "support/world.h"

namespace enactor::image {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;
using support::Eventually;
using support::RunResult;
using support::World;

// podman's flags on these machines: crun refuses the hybrid cgroup hierarchy, so runc, with
// cgroupfs (no systemd to delegate to).
const std::vector<std::string> kPodmanGlobal = {"--runtime", "runc", "--cgroup-manager", "cgroupfs"};
// The open-file and process limits, below the machine's hard limits (podman's default raises
// them, which is refused). nproc counts every process of the user 65532 on the machine.
const std::vector<std::string> kUlimits = {"--ulimit", "nofile=4096:4096", "--ulimit", "nproc=4096:4096"};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(ss, d, ':')) {
    auto p = fs::path(d) / name;
    if (access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

// The image under test: ENACTOR_IMAGE, else what scripts/image.sh built last in this tree.
std::string ImageRef() {
  if (const char* e = std::getenv("ENACTOR_IMAGE"); e && *e) return e;
  return Trim(ReadFile(std::string(SOURCE_DIR) + "/build/image/ref"));
}

// "128Mi" and the like in bytes; 0 for what is not a quantity of bytes.
long long Bytes(const std::string& q) {
  static const std::map<std::string, long long> units = {
      {"", 1}, {"Ki", 1LL << 10}, {"Mi", 1LL << 20}, {"Gi", 1LL << 30}, {"k", 1000}, {"M", 1000000}, {"G", 1000000000}};
  std::smatch m;
  if (!std::regex_match(q, m, std::regex(R"(([0-9]+)([KMG]i?|k)?)"))) return 0;
  auto u = units.find(m[2].str());
  return u == units.end() ? 0 : std::stoll(m[1].str()) * u->second;
}

// The JWT's "jti" claim: the credential id the API server's audit log names.
std::string TokenId(const std::string& token) {
  auto a = token.find('.'), b = token.find('.', a + 1);
  std::string part = token.substr(a + 1, b - a - 1);
  for (char& c : part) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (part.size() % 4) part += '=';
  static const std::string chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : part) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(chars.find(c));
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  auto claims = json::parse(out, nullptr, false);
  return claims.is_object() ? claims.value("jti", "") : "";
}

// The projected ServiceAccount volume as the kubelet writes it: the files in a timestamped
// folder, "..data" a link to it, and token, ca.crt and namespace links through "..data". An
// update writes a new folder and renames a new "..data" link over the old one, so that a
// reader sees either the old set or the new one.
class ServiceAccountVolume {
 public:
  explicit ServiceAccountVolume(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
  const std::string& dir() const { return dir_; }

  void Write(const std::string& token, const std::string& ca, const std::string& ns) {
    std::string stamp = "..2026_" + std::to_string(++generation_);
    fs::create_directory(dir_ + "/" + stamp);
    for (const auto& [name, text] :
         std::map<std::string, std::string>{{"token", token}, {"ca.crt", ca}, {"namespace", ns}}) {
      std::ofstream(dir_ + "/" + stamp + "/" + name) << text;
      fs::permissions(dir_ + "/" + stamp + "/" + name, fs::perms(0644));
    }
    fs::permissions(dir_ + "/" + stamp, fs::perms(0755));
    fs::create_symlink(stamp, dir_ + "/..data_tmp");
    fs::rename(dir_ + "/..data_tmp", dir_ + "/..data");
    for (const char* name : {"token", "ca.crt", "namespace"}) {
      if (!fs::is_symlink(dir_ + "/" + name)) fs::create_symlink(std::string("..data/") + name, dir_ + "/" + name);
    }
    if (!previous_.empty()) fs::remove_all(dir_ + "/" + previous_);
    previous_ = stamp;
  }

 private:
  std::string dir_, previous_;
  int generation_ = 0;
};

class ImageRun : public ::testing::Test {
 protected:
  void SetUp() override {
    podman_ = FindOnPath("podman");
    ASSERT_FALSE(podman_.empty()) << "podman is not installed (apt-get install podman runc)";
    ref_ = ImageRef();
    ASSERT_FALSE(ref_.empty()) << "no image: scripts/image.sh builds it (or set ENACTOR_IMAGE)";
    auto exists = Podman({"image", "exists", ref_});
    ASSERT_EQ(exists.exit_code, 0) << ref_ << " is not in podman's storage: run scripts/image.sh\n" << exists.output;

    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    tag_ = std::to_string(getpid()) + "-" + info->name();
    for (char& c : tag_) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '-';
    dir_ = ::testing::TempDir() + "image-" + tag_;
    fs::remove_all(dir_);
    stratumfake::Options so;
    so.secure_values = false;
    std::string err = world_.Start(support::Backend::kReal, dir_, {}, so);
    ASSERT_TRUE(err.empty()) << err;
    fs::permissions(dir_, fs::perms(0755));
    world_.AddTenant();
    world_.stratum->SetTaskScript({0, "success", "task failed"});
    ASSERT_TRUE(world_.rest->Create(ctx_, World::kSecrets, "default", support::CredentialsSecret("default")).ok());

    auto got = world_.Kubectl({"get", "deployment", "-n", World::kControllerNamespace, "rde-enactor", "-o", "json"});
    ASSERT_EQ(got.exit_code, 0) << got.output;
    pod_ = json::parse(got.output)["spec"]["template"]["spec"];
    ASSERT_EQ(pod_["containers"].size(), 1u) << pod_.dump(1);
    container_ = pod_["containers"][0];
    sa_ = std::make_unique<ServiceAccountVolume>(dir_ + "/serviceaccount");
    sa_->Write(Token(), ReadFile(world_.plane->ca_file()), World::kControllerNamespace);
  }

  void TearDown() override {
    for (const auto& name : started_) Podman({"rm", "-f", "-t", "0", name}, seconds(60));
    world_.Stop();
    // A passed test's folder (etcd's data, the exported image) goes; a failed one's stays.
    if (!HasFailure()) fs::remove_all(dir_);
  }

  RunResult Podman(std::vector<std::string> args, seconds limit = seconds(60)) const {
    std::vector<std::string> argv = {podman_};
    argv.insert(argv.end(), kPodmanGlobal.begin(), kPodmanGlobal.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return support::RunWithEnv(argv, {}, limit);
  }

  // A token of the controller's ServiceAccount; bound to the Secret `bound_to` (which it
  // makes), so that deleting that Secret ends the token.
  std::string Token(const std::string& bound_to = "") {
    std::vector<std::string> args = {
        "create", "token", "-n", World::kControllerNamespace, World::kControllerServiceAccount, "--duration", "1h"};
    if (!bound_to.empty()) {
      auto made = world_.Kubectl({"create", "secret", "generic", "-n", World::kControllerNamespace, bound_to});
      EXPECT_EQ(made.exit_code, 0) << made.output;
      args.insert(args.end(), {"--bound-object-kind", "Secret", "--bound-object-name", bound_to});
    }
    auto r = world_.Kubectl(args);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    return Trim(r.output);
  }

  // The container of the pod template as a kubelet would run it, but on the host's network
  // with its ports moved to free ones, passes a second apart, and `memory` (a quantity) in
  // place of the Deployment's limit when given. Returns podman's answer.
  RunResult Run(const std::string& memory = "") {
    name_ = "rde-enactor-test-" + tag_ + "-" + std::to_string(started_.size());
    started_.push_back(name_);
    const json& sc = container_.value("securityContext", json::object());
    const json& pod_sc = pod_.value("securityContext", json::object());
    std::vector<std::string> a = {"run", "-d", "--name", name_, "--network", "host", "--pull", "never"};
    // runAsNonRoot without runAsUser: the image's user, which must be a number and not 0.
    if (pod_sc.value("runAsNonRoot", false) || sc.value("runAsNonRoot", false)) {
      EXPECT_TRUE(std::regex_match(image_user(), std::regex(R"([1-9][0-9]*(:[0-9]+)?)"))) << image_user();
    }
    if (sc.value("readOnlyRootFilesystem", false)) a.insert(a.end(), {"--read-only", "--read-only-tmpfs=false"});
    if (!sc.value("allowPrivilegeEscalation", true)) a.insert(a.end(), {"--security-opt", "no-new-privileges"});
    for (const auto& cap : sc.value("capabilities", json::object()).value("drop", json::array())) {
      a.insert(a.end(), {"--cap-drop", cap.get<std::string>()});
    }
    const json& res = container_.value("resources", json::object());
    long long limit = Bytes(memory.empty() ? res["limits"].value("memory", "") : memory);
    if (limit > 0) {
      // No swap beyond the limit, as the kubelet sets it.
      a.insert(a.end(), {"--memory", std::to_string(limit) + "b", "--memory-swap", std::to_string(limit) + "b"});
    }
    a.insert(a.end(), kUlimits.begin(), kUlimits.end());
    a.insert(a.end(), {"--stop-timeout", std::to_string(pod_.value("terminationGracePeriodSeconds", 30))});
    if (container_.contains("workingDir"))
      a.insert(a.end(), {"--workdir", container_["workingDir"].get<std::string>()});
    // emptyDir volumes: a folder anyone may write, as the kubelet makes it.
    for (const auto& m : container_.value("volumeMounts", json::array())) {
      std::string host = dir_ + "/volumes/" + name_ + "/" + m.value("name", "");
      fs::create_directories(host);
      fs::permissions(host, fs::perms(0777));
      a.insert(a.end(), {"-v", host + ":" + m.value("mountPath", "") + ":rw"});
    }
    a.insert(a.end(), {"-v", sa_->dir() + ":/var/run/secrets/kubernetes.io/serviceaccount:ro"});
    std::string url = world_.plane->url();
    a.insert(a.end(), {"-e", "KUBERNETES_SERVICE_HOST=127.0.0.1", "-e",
                       "KUBERNETES_SERVICE_PORT=" + url.substr(url.rfind(':') + 1)});
    a.push_back(ref_);
    // The Deployment's arguments, their ports moved; each container port is given a free one.
    ports_.clear();
    for (const auto& p : container_.value("ports", json::array()))
      ports_[p.value("containerPort", 0)] = support::FreePort();
    for (const auto& arg : container_.value("args", json::array())) {
      std::string s = arg.get<std::string>();
      for (const auto& [from, to] : ports_) {
        std::string old = ":" + std::to_string(from);
        if (s.size() >= old.size() && s.compare(s.size() - old.size(), old.size(), old) == 0) {
          s = s.substr(0, s.size() - old.size()) + ":" + std::to_string(to);
        }
      }
      a.push_back(s);
    }
    a.push_back("--requeue-interval=1");
    return Podman(a);
  }

  std::string image_user() {
    if (image_user_.empty())
      image_user_ = Trim(Podman({"image", "inspect", "--format", "{{.Config.User}}", ref_}).output);
    return image_user_;
  }
  std::string Logs() const { return Podman({"logs", name_}).output; }
  bool WaitForLog(const std::string& text, seconds limit = seconds(30)) const {
    return Eventually([&] { return Logs().find(text) != std::string::npos; }, limit);
  }
  // "{{.State.X}}" of the container.
  std::string State(const std::string& field) const {
    return Trim(Podman({"inspect", "--format", "{{.State." + field + "}}", name_}).output);
  }

  // The URL of a probe of the pod template ("livenessProbe"), on its moved port.
  std::string ProbeUrl(const std::string& probe) {
    const json& get = container_[probe]["httpGet"];
    return "http://127.0.0.1:" + std::to_string(ports_.at(get["port"].get<int>())) + get["path"].get<std::string>();
  }
  std::pair<int, std::string> HttpGet(const std::string& url) {
    http::ClientOptions o;
    o.tls.insecure_skip_verify = true;
    o.proxy_from_environment = false;
    http::Client c(o);
    http::Request req;
    req.url = url;
    auto r = c.Do(Context::Background().WithTimeout(seconds(10)), req);
    if (!r.ok()) return {0, r.error().text()};
    return {r->status, r->body};
  }

  json Lease() {
    auto r = world_.Kubectl({"get", "leases", "-n", World::kControllerNamespace, "-o", "json"});
    auto list = json::parse(r.output, nullptr, false);
    if (!list.is_object() || list["items"].empty()) return json::object();
    return list["items"][0];
  }

  void CreateEnactor(const std::string& name, const std::string& rde_id) {
    support::EnactorRefs refs;
    refs.rde_id = rde_id;
    refs.site = world_.stratum->BaseUrl();
    auto st = world_.CreateServed(World::kEnactors, "default", support::Enactor("default", name, refs));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
  json Stored(const std::string& rde_id) { return json::parse(world_.stratum->EntityJson(rde_id), nullptr, false); }
  int LastApplied(const std::string& rde_id) {
    auto doc = Stored(rde_id);
    if (!doc.is_object()) return -1;
    const auto& v = doc["status"]["enactor"]["lastAppliedSequence"];
    return v.is_number_integer() ? v.get<int>() : -1;
  }
  // An RDE of one create operation of a ConfigMap in "default".
  void PutSimpleRde(const std::string& rde_id, const std::string& configmap, size_t padding = 0) {
    json op = {{"verb", "create"},
               {"name", configmap},
               {"valueType", "yamlString"},
               {"sequence", 1},
               {"values",
                {"apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + configmap +
                 "\n  namespace: default\ndata:\n  key: value\n"}}};
    json doc = {{"apiVersion", "capi.tolvane.com/v1"},
                {"kind", "TrellisCluster"},
                {"metadata", {{"name", configmap}, {"orgName", "acme"}}},
                {"spec", {{"enactor", {{"operations", {op}}}}}},
                {"status", {{"enactor", {{"lastAppliedSequence", 0}}}}}};
    if (padding > 0) doc["spec"]["notes"] = std::string(padding, 'x');
    world_.stratum->PutEntity({rde_id, "urn:vcloud:type:tolvane:trellisCluster:1.2.0", configmap, "acme", doc.dump()});
  }
  bool HasConfigMap(const std::string& ns, const std::string& name) {
    return world_.Kubectl({"get", "configmap", "-n", ns, name}).exit_code == 0;
  }

  Context ctx_ = Context::Background();
  World world_;
  std::string podman_, ref_, tag_, dir_, name_, image_user_;
  json pod_, container_;
  std::unique_ptr<ServiceAccountVolume> sa_;
  std::map<int, int> ports_;  // container port to the host's
  std::vector<std::string> started_;
};

// The demo's RDE (scripts/demo/seed.json: create, apply, apply from a link, a create from a
// link not published yet, a delete by kind) carried out by the container against the real
// API server, under its ServiceAccount and config/rbac.
TEST_F(ImageRun, CarriesOutTheDemosRde) {
  support::HttpTestServer links;
  std::string sa_yaml = ReadFile(std::string(SOURCE_DIR) + "/scripts/demo/links/service-account.yaml");
  links->Get("/service-account.yaml",
             [&](const httplib::Request&, httplib::Response& res) { res.set_content(sa_yaml, "application/yaml"); });
  std::string seed = ReadFile(std::string(SOURCE_DIR) + "/scripts/demo/seed.json");
  seed = std::regex_replace(seed, std::regex("LINKBASE"), links.Url("http", ""));
  json entity = json::parse(seed)["entities"][0];
  const std::string id = entity["id"];
  world_.stratum->PutEntity({id, entity["entityType"], entity["name"], entity["org"], entity["entity"].dump()});
  CreateEnactor("demo-cluster", id);

  auto run = Run();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  auto outcomes = [&] {
    std::map<int, std::string> out;
    auto doc = Stored(id);
    if (!doc.is_object() || !doc["status"]["enactor"]["operations"].is_array()) return out;
    for (const auto& op : doc["status"]["enactor"]["operations"])
      out[op.value("sequence", -1)] = op.value("output", "");
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return LastApplied(id) == 5 && outcomes().size() == 5; }, seconds(60)))
      << Stored(id).dump(1) << Logs();
  auto cm = world_.Kubectl({"get", "configmap", "-n", "demo", "app-config", "-o", "jsonpath={.data.replicas}"});
  EXPECT_EQ(cm.output, "3");
  EXPECT_EQ(world_.Kubectl({"get", "serviceaccount", "-n", "demo", "app"}).exit_code, 0);
  // capiYaml and yamlSet applied first, then the operations: all but the link not published.
  EXPECT_TRUE(HasConfigMap("demo", "cluster-info"));
  EXPECT_TRUE(HasConfigMap("demo", "addons"));
  auto got = outcomes();
  for (int seq : {1, 2, 3, 5}) EXPECT_EQ(got[seq], "success") << seq << "\n" << Stored(id).dump(1);
  EXPECT_NE(got[4].find("[404]"), std::string::npos) << got[4];
  EXPECT_NE(Stored(id)["status"]["enactor"]["retrySet"].dump().find("optional-addon"), std::string::npos)
      << Stored(id).dump(1);
  EXPECT_EQ(State("Status"), "running") << Logs();
  // The structured log reaches podman's log, as it reaches `kubectl logs`.
  EXPECT_NE(Logs().find("successfully acquired lease"), std::string::npos);
}

// The token file replaced while it runs (the kubelet's rotation): the old token is then
// revoked, and the controller goes on working with the new one.
TEST_F(ImageRun, UsesTheRotatedToken) {
  std::string first = Token("token-one");
  std::string ca = ReadFile(world_.plane->ca_file());
  sa_->Write(first, ca, World::kControllerNamespace);
  PutSimpleRde("urn:x:before", "before");
  CreateEnactor("before", "urn:x:before");
  auto run = Run();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(Eventually([&] { return HasConfigMap("default", "before"); }, seconds(60))) << Logs();

  std::string second = Token("token-two");
  ASSERT_NE(TokenId(first), TokenId(second));
  sa_->Write(second, ca, World::kControllerNamespace);
  // Deleting the Secret the first token is bound to ends that token.
  ASSERT_EQ(world_.Kubectl({"delete", "secret", "-n", World::kControllerNamespace, "token-one"}).exit_code, 0);
  PutSimpleRde("urn:x:after", "after");
  CreateEnactor("after", "urn:x:after");
  ASSERT_TRUE(
      Eventually([&] { return HasConfigMap("default", "after") && LastApplied("urn:x:after") == 1; }, seconds(60)))
      << Logs();
  EXPECT_EQ(State("Status"), "running") << Logs();
  // The audit log names the credential of each of the controller's requests: the new token's
  // answers successfully, and the Lease is still the container's.
  bool second_used = Eventually(
      [&] {
        std::ifstream in(world_.plane->dir() + "/audit.log");
        std::string line;
        while (std::getline(in, line)) {
          auto ev = json::parse(line, nullptr, false);
          if (!ev.is_object()) continue;
          auto extra = ev["user"].value("extra", json::object());
          auto ids = extra.value("authentication.kubernetes.io/credential-id", json::array());
          if (ids.dump().find(TokenId(second)) != std::string::npos &&
              ev["responseStatus"].value("code", 0) / 100 == 2) {
            return true;
          }
        }
        return false;
      },
      seconds(20));
  EXPECT_TRUE(second_used) << "no successful request with the rotated token in " << world_.plane->dir() << "/audit.log";
  EXPECT_FALSE(Lease()["spec"].value("holderIdentity", "").empty()) << Lease().dump(1);
}

// The Deployment's probes and metrics port answer from outside the container: the probes in
// plain HTTP, the metrics over HTTPS and only with a token the API server authorizes.
TEST_F(ImageRun, ProbesAnswerFromOutside) {
  auto run = Run();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(WaitForLog("successfully acquired lease")) << Logs();
  struct Case {
    std::string url;
    int status;
  };
  std::vector<Case> cases = {
      {ProbeUrl("livenessProbe"), 200},
      {ProbeUrl("readinessProbe"), 200},
      {"https://127.0.0.1:" + std::to_string(ports_.at(8443)) + "/metrics", 401},
  };
  for (const auto& c : cases) {
    std::pair<int, std::string> got;
    EXPECT_TRUE(Eventually([&] { return (got = HttpGet(c.url)).first == c.status; }, seconds(20)))
        << c.url << ": " << got.first << " " << got.second << "\n"
        << Logs();
  }
}

// `podman stop` (SIGTERM, then SIGKILL after the grace period) ends it by itself, with status
// 0 and the Lease released for the next replica.
TEST_F(ImageRun, StopEndsItWithinTheGracePeriodAndReleasesTheLease) {
  PutSimpleRde("urn:x:stop", "stop");
  CreateEnactor("stop", "urn:x:stop");
  auto run = Run();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(WaitForLog("successfully acquired lease")) << Logs();
  ASSERT_FALSE(Lease()["spec"].value("holderIdentity", "").empty()) << Lease().dump(1);
  auto start = std::chrono::steady_clock::now();
  auto stopped = Podman({"stop", name_}, seconds(120));
  RecordProperty(
      "stop_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()));
  ASSERT_EQ(stopped.exit_code, 0) << stopped.output;
  // 137 would be podman's SIGKILL at the end of the grace period.
  EXPECT_EQ(State("ExitCode"), "0") << Logs();
  EXPECT_EQ(State("OOMKilled"), "false");
  EXPECT_EQ(Lease()["spec"].value("holderIdentity", ""), "") << Lease().dump(1) << Logs();
}

// A memory limit too small for the work ends the container as out of memory (what the kubelet
// reports as OOMKilled), not a process that hangs on. The controller idles in about 5 MiB
// (runc's own start needs some 4), so the limit lets it start, and an RDE of 8 MB is more
// than it can read within it.
TEST_F(ImageRun, TooSmallMemoryLimitEndsAsOutOfMemory) {
  PutSimpleRde("urn:x:oom", "oom", 8 << 20);
  CreateEnactor("oom", "urn:x:oom");
  auto run = Run("12Mi");
  ASSERT_EQ(run.exit_code, 0) << run.output;
  std::string id = Trim(Podman({"inspect", "--format", "{{.Id}}", name_}).output);
  auto waited = Podman({"wait", name_}, seconds(60));
  ASSERT_EQ(waited.exit_code, 0) << waited.output << Logs();
  EXPECT_EQ(State("ExitCode"), "137") << Logs();
  // podman 4.3 with runc on cgroup v1 leaves State.OOMKilled false; the kernel's own report
  // names the container's memory cgroup and the process it killed.
  auto kernel = support::RunWithEnv({"/usr/bin/dmesg"});
  ASSERT_EQ(kernel.exit_code, 0) << kernel.output;
  bool killed = false;
  std::stringstream lines(kernel.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("oom_memcg=") != std::string::npos && line.find(id) != std::string::npos &&
        line.find("task=rde-enactor") != std::string::npos) {
      killed = true;
    }
  }
  EXPECT_TRUE(killed) << "no out-of-memory kill of container " << id << " in the kernel's log";
}

// What the image is: its user, entry point, labels, and an SBOM that names every file the
// image holds with the package it came from.
TEST_F(ImageRun, ImageIsDescribedAndItsSbomListsEveryFile) {
  auto inspect = Podman({"image", "inspect", ref_});
  ASSERT_EQ(inspect.exit_code, 0) << inspect.output;
  json img = json::parse(inspect.output)[0];
  EXPECT_EQ(img["Config"].value("User", ""), "65532:65532");
  EXPECT_EQ(img["Config"]["Entrypoint"], json::array({"/usr/local/bin/rde-enactor"}));
  const json& labels = img["Config"]["Labels"];
  std::string cmake = ReadFile(std::string(SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch version;
  ASSERT_TRUE(std::regex_search(cmake, version, std::regex(R"(project\(rde_enactor VERSION ([0-9.]+))")));
  EXPECT_EQ(labels.value("org.opencontainers.image.version", ""), version[1].str());
  EXPECT_TRUE(
      std::regex_match(labels.value("org.opencontainers.image.revision", ""), std::regex("[0-9a-f]{40}(-dirty)?")))
      << labels.dump();
  EXPECT_FALSE(labels.value("org.opencontainers.image.source", "").empty()) << labels.dump();
  RecordProperty("image_bytes", std::to_string(img.value("Size", 0LL)));

  // Every regular file and link of the image, from its exported file system.
  std::string tar = dir_ + "/image.tar";
  name_ = "rde-enactor-test-" + tag_ + "-export";
  started_.push_back(name_);
  ASSERT_EQ(Podman({"create", "--name", name_, ref_}).exit_code, 0);
  ASSERT_EQ(Podman({"export", "-o", tar, name_}).exit_code, 0);
  auto listing = support::RunWithEnv({"/usr/bin/tar", "-tf", tar});
  ASSERT_EQ(listing.exit_code, 0) << listing.output;
  std::set<std::string> files;  // every entry but the folders
  std::stringstream ls(listing.output);
  std::string line;
  while (std::getline(ls, line)) {
    if (line.empty() || line.back() == '/') continue;
    if (line.rfind("./", 0) == 0) line = line.substr(1);
    files.insert(line[0] == '/' ? line : "/" + line);
  }
  // podman puts its own mount points for /etc/hosts and the like into every container.
  for (const char* runtime : {"/etc/hosts", "/etc/hostname", "/etc/resolv.conf", "/run/.containerenv"}) {
    files.erase(runtime);
  }
  json sbom = json::parse(ReadFile(std::string(SOURCE_DIR) + "/build/image/sbom.spdx.json"), nullptr, false);
  ASSERT_TRUE(sbom.is_object());
  EXPECT_EQ(sbom.value("spdxVersion", ""), "SPDX-2.3");
  std::map<std::string, std::string> file_ids;  // SPDX id to path
  std::set<std::string> listed;
  for (const auto& f : sbom["files"]) {
    std::string path = f["fileName"].get<std::string>().substr(1);
    listed.insert(path);
    file_ids[f["SPDXID"]] = path;
  }
  EXPECT_EQ(listed, files);
  // Each file comes from a package: CONTAINS or GENERATED_FROM names one other than the image.
  std::set<std::string> owned;
  for (const auto& r : sbom["relationships"]) {
    std::string type = r["relationshipType"];
    if (type == "CONTAINS" && r["spdxElementId"] != "SPDXRef-Image") owned.insert(file_ids[r["relatedSpdxElement"]]);
    if (type == "GENERATED_FROM") owned.insert(file_ids[r["spdxElementId"]]);
  }
  EXPECT_EQ(owned, listed);
  std::set<std::string> packages;
  for (const auto& p : sbom["packages"]) packages.insert(p["name"]);
  for (const char* p : {"rde-enactor", "libc6", "ca-certificates", "libssl-dev", "curl"})
    EXPECT_TRUE(packages.count(p)) << p;
}

}  // namespace
}  // namespace enactor::image
