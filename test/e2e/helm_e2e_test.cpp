// The Helm chart (charts/rde-enactor), with helm built from its pinned Go module
// (scripts/helm-bin.sh): it lints; with default values it renders the objects of
// `kubectl kustomize config/default` (and with watchNamespace those of config/namespaced),
// labels aside; and it installs on a real API server, where the controller, run under the
// chart's ServiceAccount token, passes an RDE.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "common/http/client.h"
#include "kube/yaml.h"
#include "sims_env.h"
#include "support/control_plane.h"
#include "support/kube_bins.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;
using std::chrono::seconds;

const std::string kChart = std::string(SOURCE_DIR) + "/charts/rde-enactor";

// The pinned helm; empty with the reason in `why` when it is not built.
std::string HelmPath(std::string* why) {
  // The variable names the helm program itself, while the script prints a folder that still needs
  // /bin/helm. A set but empty variable counts as unset, and the script is asked instead.
  if (const char* h = std::getenv("ENACTOR_HELM"); h && *h) return h;
  auto r = support::RunProgram(
      {"/bin/bash", std::string(SOURCE_DIR) + "/scripts/helm-bin.sh"},
      {"ENACTOR_HELM_NO_BUILD=1", std::string("HOME=") + std::getenv("HOME"), "PATH=/usr/local/go/bin:/usr/bin:/bin"},
      seconds(30));
  // Trailing newlines have to go before the last line is cut out below: with one left, rfind would
  // find it and the folder would come out empty.
  std::string out = r.output;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  if (r.exit_code != 0) {
    *why = out;
    return "";
  }
  // For "note\n/x/helm" this keeps "/x/helm". With a single line rfind returns npos, npos + 1
  // wraps to 0, and the whole text is kept.
  out = out.substr(out.rfind('\n') + 1);  // the folder is the last line
  return out + "/bin/helm";
}

// Runs helm with its home, cache, config and data under the test's temporary folder, so that the
// user's own helm settings do not change a result. When helm is not built the result carries exit
// code -1 and the reason as output, so a caller that checks the exit code fails and prints why.
support::RunResult Helm(std::vector<std::string> args) {
  std::string why;
  std::string helm = HelmPath(&why);
  if (helm.empty()) return {-1, "helm is not built: " + why};
  args.insert(args.begin(), helm);
  return support::RunProgram(args,
                             {"HOME=" + ::testing::TempDir(), "HELM_CACHE_HOME=" + ::testing::TempDir() + "helm-cache",
                              "HELM_CONFIG_HOME=" + ::testing::TempDir() + "helm-config",
                              "HELM_DATA_HOME=" + ::testing::TempDir() + "helm-data"},
                             seconds(120));
}

// Objects of a multi-document YAML text by "Kind namespace/name".
std::map<std::string, json> Objects(const std::string& yaml) {
  // Keyed this way, two renderings can be compared whatever order their documents come in. If a
  // key occurs twice, the later document wins.
  std::map<std::string, json> out;
  auto docs = kube::SplitYamlDocuments(yaml);
  EXPECT_TRUE(docs.ok());
  // EXPECT only records the failure, and gtest's ASSERT macros need a function that returns void,
  // so the early return is written out.
  if (!docs.ok()) return out;
  for (const auto& d : *docs) {
    if (kube::IsEmptyYamlDocument(d)) continue;
    auto j = kube::YamlToJson(d);
    EXPECT_TRUE(j.ok()) << d;
    if (!j.ok() || !j->is_object()) continue;
    const json& m = (*j)["metadata"];
    // An object without a namespace gets an empty one, so cluster-wide objects have keys such as
    // "ClusterRole /rde-enactor-metrics-reader", with the slash right after the space.
    out[j->value("kind", "") + " " + m.value("namespace", "") + "/" + m.value("name", "")] = *j;
  }
  return out;
}

// What the comparison leaves aside: labels (Helm's standard ones are added; the Deployment's
// selector is compared) and the annotation that keeps the CRD on uninstall.
json WithoutLabels(json o) {
  // Erases only the member called "labels" under metadata, which is why spec.selector.matchLabels
  // stays in the comparison. It works on the by-value copy, so the caller's object keeps its
  // labels for failure messages or later checks.
  auto strip = [](json& meta) {
    if (!meta.is_object()) return;
    meta.erase("labels");
    if (meta.contains("annotations")) {
      meta["annotations"].erase("helm.sh/resource-policy");
      // An annotations object emptied by the erase above would still differ from an object that
      // never had one, so it is dropped as well.
      if (meta["annotations"].empty()) meta.erase("annotations");
    }
  };
  strip(o["metadata"]);
  // On a non-const json, operator[] adds missing members as null, so the pod template is reached
  // for only in the kind known to have one.
  if (o.value("kind", "") == "Deployment") strip(o["spec"]["template"]["metadata"]);
  return o;
}

// Renders an overlay, given relative to the source root, with the kustomize built into kubectl.
// This needs no API server.
support::RunResult Kustomize(const std::string& overlay) {
  return support::RunProgram({support::KubectlPath(), "kustomize", std::string(SOURCE_DIR) + "/" + overlay},
                             {"HOME=" + ::testing::TempDir()}, seconds(60));
}

TEST(HelmChart, Lints) {
  // With --strict, helm's lint warnings fail the run as errors do.
  auto r = Helm({"lint", "--strict", kChart});
  EXPECT_EQ(r.exit_code, 0) << r.output;
}

// Default values give config/default; watchNamespace gives config/namespaced (whose namespace
// is rde-clusters): the same kinds, names and fields, labels aside.
TEST(HelmChart, RendersTheKustomizeObjects) {
  struct Case {
    std::string overlay;
    std::vector<std::string> set;
  } cases[] = {{"config/default", {}}, {"config/namespaced", {"--set", "watchNamespace=rde-clusters"}}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"template", "rde-enactor", kChart};
    args.insert(args.end(), c.set.begin(), c.set.end());
    auto chart = Helm(args);
    ASSERT_EQ(chart.exit_code, 0) << chart.output;
    auto kust = Kustomize(c.overlay);
    ASSERT_EQ(kust.exit_code, 0) << kust.output;
    auto want = Objects(kust.output), got = Objects(chart.output);
    // A floor on the expected side: if kustomize gave few or no objects, the loops below would
    // have little to compare and could pass without proving anything.
    ASSERT_GE(want.size(), 9u) << c.overlay;
    for (const auto& [key, obj] : want) {
      // find rather than operator[], which would add a null object under the missing key and turn
      // a clear "does not render" into a confusing difference.
      auto it = got.find(key);
      if (it == got.end()) {
        ADD_FAILURE() << c.overlay << ": the chart does not render " << key;
        continue;
      }
      EXPECT_EQ(WithoutLabels(it->second), WithoutLabels(obj))
          << c.overlay << ": " << key << "\nchart: " << WithoutLabels(it->second).dump()
          << "\nkustomize: " << WithoutLabels(obj).dump();
    }
    // The loop above sees only what kustomize has. This one goes the other way and catches objects
    // that only the chart renders.
    for (const auto& [key, obj] : got) EXPECT_TRUE(want.count(key)) << c.overlay << ": the chart adds " << key;
  }
}

// Values that change the Deployment: each flag appears as the controller takes it, and a
// shard release renders only its Deployment.
TEST(HelmChart, ValuesBecomeFlags) {
  // The release is called "x", yet the objects below keep the name rde-enactor, so their names do
  // not follow the release name. helm splits the --set text at commas, so a selector such as "tier
  // in (a,b)" would need its comma escaped.
  auto r = Helm({"template", "x", kChart, "--set",
                 "concurrent=4,watchLabelSelector=tier in (a),leaderElection.enabled=false,metrics.port=9090,"
                 "replicas=3,image.repository=reg.example/rde-enactor,image.tag=1.2.3"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  auto objs = Objects(r.output);
  // A missing key yields null here, which the is_object check then reports together with the whole
  // rendering.
  json d = objs["Deployment rde-enactor-system/rde-enactor"];
  ASSERT_TRUE(d.is_object()) << r.output;
  json args = d["spec"]["template"]["spec"]["containers"][0]["args"];
  // The whole list is compared, in order, so the absence of --leader-elect and its namespace flag
  // is checked too.
  EXPECT_EQ(args, json({"--metrics-bind-address=:9090", "--metrics-secure", "--health-probe-bind-address=:8081",
                        "--concurrent=4", "--watch-label-selector=tier in (a)"}));
  EXPECT_EQ(d["spec"]["replicas"], 3);
  EXPECT_EQ(d["spec"]["template"]["spec"]["containers"][0]["image"], "reg.example/rde-enactor:1.2.3");
  EXPECT_FALSE(objs.count("Role rde-enactor-system/rde-enactor-leader-election"));

  auto shard = Helm({"template", "s", kChart, "--set", "shard=a"});
  ASSERT_EQ(shard.exit_code, 0) << shard.output;
  auto sobjs = Objects(shard.output);
  // Exactly one object: a shard release brings no ServiceAccount, RBAC or CRD of its own, so these
  // have to come from elsewhere.
  ASSERT_EQ(sobjs.size(), 1u) << shard.output;
  json sd = sobjs.begin()->second;
  EXPECT_EQ(sobjs.begin()->first, "Deployment rde-enactor-system/rde-enactor-shard-a");
  EXPECT_EQ(sd["spec"]["selector"]["matchLabels"]["shard"], "a");
  json sargs = sd["spec"]["template"]["spec"]["containers"][0]["args"];
  // Setting shard=a is enough to get the selector flag; watchLabelSelector is not set here. Only
  // the flag's presence is checked, not its position.
  EXPECT_NE(std::find(sargs.begin(), sargs.end(), "--watch-label-selector=shard=a"), sargs.end()) << sargs.dump();
}

// The metrics values: the flags, the port's name in the Deployment, Service and
// ServiceMonitor, the certificate Secret's volume, the reader binding and the NetworkPolicy.
TEST(HelmChart, MetricsValues) {
  // The trailing comma lets a case append its own values directly.
  const std::string on = "metrics.service.enabled=true,metrics.serviceMonitor.enabled=true,";
  // One row per setup: the values to set, then what the rendered objects must show for them.
  struct Case {
    const char* name;
    std::string set;
    json args;  // the metrics flags
    std::string port;
    std::string scheme;
    bool cert_volume;
    bool reader_binding;
    bool policy;
  } cases[] = {
      {"defaults", on, {"--metrics-bind-address=:8443", "--metrics-secure"}, "https", "https", false, false, false},
      {"plain HTTP",
       on + "metrics.secure=false,metrics.port=8080",
       {"--metrics-bind-address=:8080"},
       "metrics",
       "http",
       false,
       false,
       false},
      {"certificate Secret",
       on + "metrics.certSecret=metrics-tls",
       {"--metrics-bind-address=:8443", "--metrics-secure", "--metrics-cert-dir=/etc/rde-enactor/metrics-certs"},
       "https",
       "https",
       true,
       false,
       false},
      {"reader and policy",
       on + "metrics.readerServiceAccount.name=prometheus-k8s,metrics.readerServiceAccount.namespace=monitoring,"
            "networkPolicy.enabled=true",
       {"--metrics-bind-address=:8443", "--metrics-secure"},
       "https",
       "https",
       false,
       true,
       true},
  };
  for (const auto& c : cases) {
    auto r = Helm({"template", "rde-enactor", kChart, "--set", c.set});
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.output;
    auto objs = Objects(r.output);
    json pod = objs["Deployment rde-enactor-system/rde-enactor"]["spec"]["template"]["spec"];
    json container = pod["containers"][0];
    json metrics_args = json::array();
    for (const auto& a : container["args"]) {
      // rfind with position 0 tests for a prefix. Leader election and probe flags are left out, so
      // a change to them does not disturb this test.
      if (a.get<std::string>().rfind("--metrics-", 0) == 0) metrics_args.push_back(a);
    }
    EXPECT_EQ(metrics_args, c.args) << c.name;
    // The three checks belong together: the Service finds the container port by this name, and the
    // ServiceMonitor finds the Service port by its name. Plain HTTP renames the port from "https"
    // to "metrics", and a place left behind would break the scrape.
    EXPECT_EQ(container["ports"][0]["name"], c.port) << c.name;
    json service = objs["Service rde-enactor-system/rde-enactor-metrics"];
    EXPECT_EQ(service["spec"]["ports"][0]["targetPort"], c.port) << c.name;
    json endpoint = objs["ServiceMonitor rde-enactor-system/rde-enactor"]["spec"]["endpoints"][0];
    EXPECT_EQ(endpoint["port"], c.port) << c.name;
    EXPECT_EQ(endpoint["scheme"], c.scheme) << c.name;
    if (c.scheme == "https") {
      EXPECT_EQ(endpoint["bearerTokenFile"], "/var/run/secrets/kubernetes.io/serviceaccount/token") << c.name;
      // A braced list of pairs that start with a string becomes a JSON object, here
      // {"insecureSkipVerify": true}. The lists of flags above become arrays.
      EXPECT_EQ(endpoint["tlsConfig"], json({{"insecureSkipVerify", true}})) << c.name;
    }
    bool volume = false;
    // Without volumes this reads null, over which the loop runs zero times, so the result stays
    // false.
    for (const auto& v : pod["volumes"]) volume = volume || v.value("name", "") == "metrics-certs";
    EXPECT_EQ(volume, c.cert_volume) << c.name;
    EXPECT_EQ(objs.count("ClusterRoleBinding /rde-enactor-metrics-reader") == 1, c.reader_binding) << c.name;
    // The role is expected in each case, even where no reader is named; only its binding depends
    // on metrics.readerServiceAccount.
    EXPECT_TRUE(objs.count("ClusterRole /rde-enactor-metrics-reader")) << c.name;
    auto policy = objs.find("NetworkPolicy rde-enactor-system/rde-enactor-allow-metrics-traffic");
    // ASSERT, because the lines below dereference the iterator when a policy is expected.
    ASSERT_EQ(policy != objs.end(), c.policy) << c.name;
    if (c.policy) {
      json from = policy->second["spec"]["ingress"][0];
      // Kubernetes itself puts this label, holding the namespace's name, on namespaces, so the
      // policy can select "monitoring" without anyone labelling it.
      EXPECT_EQ(from["from"][0]["namespaceSelector"]["matchLabels"]["kubernetes.io/metadata.name"], "monitoring");
      EXPECT_EQ(from["ports"][0]["port"], 8443);
    }
  }
}

// On a real API server: helm install creates every object the chart renders (the server
// accepts them all), and the controller, run with a token of the chart's ServiceAccount and
// nothing else, passes one RDE.
TEST(RealKubeHelm, InstallsAndTheControllerPassesAnRde) {
  std::string dir = ::testing::TempDir() + "helm-real-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  support::ControlPlane plane;
  std::string err = plane.Start(dir + "/control-plane");
  ASSERT_TRUE(err.empty()) << err;

  auto rendered = Helm({"template", "rde-enactor", kChart});
  ASSERT_EQ(rendered.exit_code, 0) << rendered.output;
  // "default" is only the release's own namespace; the chart's objects name theirs. Without --wait
  // helm does not wait for the Deployment's pods, whose part the process started below plays.
  auto install = Helm({"install", "rde-enactor", kChart, "--kubeconfig", plane.admin_kubeconfig(), "--namespace",
                       "default", "--timeout", "60s"});
  ASSERT_EQ(install.exit_code, 0) << install.output;
  for (const auto& [key, obj] : Objects(rendered.output)) {
    std::string ns = obj["metadata"].value("namespace", "");
    std::vector<std::string> args = {"get", obj.value("kind", ""), obj["metadata"].value("name", ""), "-o", "name"};
    if (!ns.empty()) args.insert(args.end(), {"-n", ns});
    auto r = plane.Kubectl(args);
    EXPECT_EQ(r.exit_code, 0) << key << " was not accepted: " << r.output;
  }
  // The API server serves a new resource only once its CRD is established, so applying the
  // RDEEnactor earlier could fail with an unknown kind.
  auto established =
      plane.Kubectl({"wait", "--for=condition=Established", "--timeout=30s", "crd/rdeenactors.enactor.tolvane.com"});
  ASSERT_EQ(established.exit_code, 0) << established.output;

  stratumfake::Options so;
  so.secure_values = false;
  stratumfake::FakeStratum stratum(so);
  ASSERT_TRUE(stratum.Start().ok());
  stratum.AddOrg({"acme", "", "Acme", {}});
  // The same name and password go into the Secret "creds" below, which the RDEEnactor refers to;
  // they must agree for the login to work.
  stratum.AddUser({"alice", "acme", "pw-alice", {}});
  stratum.PutEntity({kRdeId, kRdeType, "c1", "acme", Document(json::array({ApplyOp("helm-cm", 1)}), 0).dump()});
  std::string objects = std::string("apiVersion: v1\nkind: Secret\nmetadata: {name: creds, namespace: default}\n") +
                        "stringData: {username: alice, password: pw-alice}\n---\n" +
                        "apiVersion: enactor.tolvane.com/v1alpha1\nkind: RDEEnactor\n" +
                        "metadata: {name: c1, namespace: default}\nspec:\n  rdeId: \"" + kRdeId + "\"\n  site: \"" +
                        stratum.BaseUrl() +
                        "\"\n  org: acme\n  userContext: {secretRef: {name: creds, namespace: default}}\n";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before kubectl reads it.
  std::ofstream(dir + "/objects.yaml") << objects;
  auto created = plane.Kubectl({"apply", "-f", dir + "/objects.yaml"});
  ASSERT_EQ(created.exit_code, 0) << created.output;

  std::string token_kubeconfig = dir + "/enactor.kubeconfig";
  // This has to follow the install, which creates the ServiceAccount. The admin kubeconfig would
  // hide a permission missing from the chart's roles.
  err = plane.TokenKubeconfig("rde-enactor-system", "rde-enactor", token_kubeconfig);
  ASSERT_TRUE(err.empty()) << err;
  // The chart's arguments (leader election in the chart's namespace, secure metrics), as the
  // Deployment runs it.
  int metrics_port = FreePort();
  Process p({RDE_ENACTOR_BINARY, "--kubeconfig", token_kubeconfig, "--leader-elect", "--leader-election-namespace",
             "rde-enactor-system", "--requeue-interval", "1", "--metrics-bind-address",
             "127.0.0.1:" + std::to_string(metrics_port), "--metrics-secure", "--health-probe-bind-address",
             "127.0.0.1:" + std::to_string(FreePort())},
            dir + "/enactor.log");
  ASSERT_TRUE(p.started());
  // Returns -1 for as long as the document does not parse or the number is not there, so the
  // polling simply goes on: a missing member reads as null, not as an exception.
  auto last_applied = [&] {
    json doc = json::parse(stratum.EntityJson(kRdeId), nullptr, false);
    if (!doc.is_object()) return -1;
    const json& v = doc["status"]["enactor"]["lastAppliedSequence"];
    return v.is_number_integer() ? v.get<int>() : -1;
  };
  ASSERT_TRUE(Eventually([&] { return last_applied() == 1; }, seconds(60))) << p.Output();
  // The sequence moves past failed operations too, so reaching 1 does not prove success; the
  // ConfigMap on the API server does.
  auto cm = plane.Kubectl({"get", "configmap", "helm-cm", "-n", "default", "-o", "jsonpath={.data.key}"});
  EXPECT_EQ(cm.output, "value") << cm.output;
  EXPECT_TRUE(Eventually(
      [&] {
        auto r = plane.Kubectl({"get", "rdeenactor", "c1", "-n", "default", "-o",
                                "jsonpath={.status.conditions[?(@.type==\"Ready\")].status}"});
        return r.output == "True";
      },
      seconds(30)))
      << p.Output();
  // The API server's RBAC refusals contain this word. It catches a missing permission that the
  // controller survives with no more than a log line.
  EXPECT_EQ(p.Output().find("forbidden"), std::string::npos) << p.Output();
  // The chart's RBAC lets the controller review a scrape's token: an unknown one is 401
  // (a refused TokenReview would be 503).
  http::ClientOptions o;
  o.tls.insecure_skip_verify = true;  // the self-signed certificate made at start
  o.proxy_from_environment = false;
  http::Client client(o);
  http::Request scrape;
  scrape.url = "https://127.0.0.1:" + std::to_string(metrics_port) + "/metrics";
  scrape.headers.Set("Authorization", "Bearer not-a-token");
  auto answer = client.Do(Context::Background().WithTimeout(seconds(20)), scrape);
  ASSERT_TRUE(answer.ok()) << answer.error().text();
  EXPECT_EQ(answer->status, 401) << answer->body << p.Output();
  // The controller is stopped while both servers still run, so its shutdown and exit status are
  // not disturbed by servers that have gone.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(seconds(30)), 0) << p.Output();
  stratum.Stop();
  plane.Stop();
  // etcd's data is kept for a failed run only.
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace enactor::e2e
