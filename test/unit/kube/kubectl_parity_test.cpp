// kubectl against kube-sim: kubectl is an independent Kubernetes client, so what it can
// do against the sim shows the sim speaks Kubernetes, and the bodies it sends are the
// reference for our YAML conversion.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/yaml.h"
#include "support/control_plane.h"
#include "support/kube_bins.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kKubectl = support::KubectlPath();

using support::RunProgram;
using support::RunResult;

// Gives each test its own directory and a running sim, with a kubeconfig in that directory that
// leads kubectl to the sim. A test that replaces the sim has to write the kubeconfig again, as the
// HTTPS test does.
class KubectlParityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(access(kKubectl.c_str(), X_OK), 0) << kKubectl << " is required (scripts/kube-bins.sh builds it)";
    // The process id keeps parallel runs apart and the test name keeps the tests of one process
    // apart.
    dir_ = fs::temp_directory_path() / ("kubectl_parity_" + std::to_string(getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    sim_ = std::make_unique<fakes::KubeSim>();
    ASSERT_TRUE(sim_->Start().ok());
    ASSERT_TRUE(sim_->WriteKubeconfig((dir_ / "kubeconfig").string()).ok());
  }
  void TearDown() override {
    // After a fatal failure in SetUp gtest skips the test body but still runs TearDown, so sim_
    // may be null here.
    if (sim_) sim_->Stop();
    std::error_code ec;
    // With the error_code overload a failed removal sets ec instead of throwing, so cleanup does
    // not turn a passed test into a failed one.
    fs::remove_all(dir_, ec);
  }

  // Puts the binary and a 20 s request timeout in front of the arguments and returns the result
  // unchecked, because several tests expect kubectl to fail.
  RunResult Kubectl(std::vector<std::string> args) {
    args.insert(args.begin(), {kKubectl, "--request-timeout=20s"});
    // A HOME of its own keeps kubectl's discovery cache out of the user's.
    return RunProgram(args,
                      {"HOME=" + dir_.string(), "KUBECONFIG=" + (dir_ / "kubeconfig").string(), "PATH=/usr/bin:/bin"});
  }

  std::string WriteFile(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // kubectl opens the path.
    std::ofstream(dir_ / name) << content;
    return (dir_ / name).string();
  }

  // Bodies of the requests with `method` whose path starts with `prefix`, parsed.
  std::vector<json> Bodies(const std::string& method, const std::string& prefix) {
    std::vector<json> out;
    for (const auto& r : sim_->Requests()) {
      // rfind from position 0 can match only at the start, which makes it a prefix test. With
      // exceptions off, a body that is not JSON becomes a discarded value, so the result still has
      // one entry for each matching request.
      if (r.method == method && r.path.rfind(prefix, 0) == 0) out.push_back(json::parse(r.body, nullptr, false));
    }
    return out;
  }

  // Puts the content type before each body, for the message when a body did not parse. It filters
  // by method alone, so its indexes agree with those of Bodies only while all requests of that
  // method go to the prefix given there.
  std::vector<std::string> RawBodies(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& r : sim_->Requests()) {
      if (r.method == method) out.push_back(r.content_type + " " + r.body);
    }
    return out;
  }

  fs::path dir_;
  // Held by pointer so that a test can swap in a sim with other options.
  std::unique_ptr<fakes::KubeSim> sim_;
};

TEST_F(KubectlParityTest, GetCreateApplyDelete) {
  std::string file =
      WriteFile("cm.yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: demo\ndata:\n  a: \"1\"\n");
  // One kubectl call and what it must give. The output is a piece of text that has to occur in
  // what kubectl printed, not the whole of it, since tables carry more columns and lines.
  struct Step {
    std::vector<std::string> args;
    int exit_code;
    std::string output;
  };
  // The steps share one sim and build on each other: the second create conflicts because the first
  // one stored the object, apply then changes that same object, and the last get fails because of
  // the delete before it.
  const std::vector<Step> steps = {
      {{"get", "namespaces"}, 0, "kube-system"},
      {{"create", "-f", file}, 0, "configmap/demo created"},
      {{"create", "-f", file}, 1, "configmaps \"demo\" already exists"},
      {{"apply", "--server-side", "-f", file}, 0, "configmap/demo serverside-applied"},
      {{"get", "configmap", "demo", "-o", "jsonpath={.data.a}"}, 0, "1"},
      {{"get", "configmaps"}, 0, "demo"},
      {{"delete", "-f", file}, 0, "configmap \"demo\" deleted"},
      {{"get", "configmap", "demo"}, 1, "configmaps \"demo\" not found"},
  };
  for (const auto& s : steps) {
    auto r = Kubectl(s.args);
    std::string cmd;
    for (const auto& a : s.args) cmd += a + " ";
    EXPECT_EQ(r.exit_code, s.exit_code) << cmd << "\n" << r.output;
    EXPECT_NE(r.output.find(s.output), std::string::npos) << cmd << "\n" << r.output;
  }
  auto patches = Bodies("PATCH", "/api/v1/namespaces/default/configmaps/demo");
  // Only the server-side apply step sends a PATCH. A count of 1 also guarantees that the find_if
  // below finds an element, so its result can be dereferenced.
  ASSERT_EQ(patches.size(), 1u);
  auto requests = sim_->Requests();
  auto patch = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "PATCH"; });
  // Server-side apply is a PATCH told apart from the other patch kinds by this content type, and
  // it has to name a field manager; kubectl uses its own name by default.
  EXPECT_EQ(patch->content_type, "application/apply-patch+yaml");
  EXPECT_NE(patch->query.find("fieldManager=kubectl"), std::string::npos);
}

TEST_F(KubectlParityTest, HttpsWithTheGeneratedCertificate) {
  // The kubeconfig has to be written again after the restart, because the one from SetUp describes
  // the sim stopped here and not the TLS one.
  sim_->Stop();
  fakes::KubeSimOptions o;
  o.tls = true;
  sim_ = std::make_unique<fakes::KubeSim>(o);
  ASSERT_TRUE(sim_->Start().ok());
  ASSERT_TRUE(sim_->WriteKubeconfig((dir_ / "kubeconfig").string()).ok());
  auto r = Kubectl({"get", "namespaces", "-o", "name"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("namespace/default"), std::string::npos) << r.output;
}

TEST_F(KubectlParityTest, CustomResourceDefinitionThenAnObjectOfIt) {
  // Kubernetes wants a definition to be named plural.group. The schema lists no fields, and by the
  // Kubernetes rules x-kubernetes-preserve-unknown-fields is what keeps spec.org from being
  // pruned, so that it can be read back below.
  std::string crd = WriteFile("crd.yaml", R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: rdeenactors.enactor.tolvane.com
spec:
  group: enactor.tolvane.com
  scope: Namespaced
  names: {plural: rdeenactors, singular: rdeenactor, kind: RDEEnactor, listKind: RDEEnactorList}
  versions:
  - name: v1alpha1
    served: true
    storage: true
    schema:
      openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}
)");
  std::string obj = WriteFile("obj.yaml", R"(apiVersion: enactor.tolvane.com/v1alpha1
kind: RDEEnactor
metadata:
  name: cluster-a
spec:
  rdeId: "urn:rde:1"
  site: https://stratum.example
  org: acme
)");
  auto r1 = Kubectl({"apply", "--server-side", "-f", crd});
  ASSERT_EQ(r1.exit_code, 0) << r1.output;
  // Nothing waits between the two applies, so the new type has to be served as soon as the
  // definition's apply has returned.
  auto r2 = Kubectl({"apply", "--server-side", "-f", obj});
  ASSERT_EQ(r2.exit_code, 0) << r2.output;
  EXPECT_NE(r2.output.find("rdeenactor.enactor.tolvane.com/cluster-a serverside-applied"), std::string::npos)
      << r2.output;
  auto r3 = Kubectl({"get", "rdeenactors", "cluster-a", "-o", "jsonpath={.spec.org}"});
  EXPECT_EQ(r3.exit_code, 0) << r3.output;
  // A jsonpath output ends without a newline, so the whole output can be compared.
  EXPECT_EQ(r3.output, "acme");
  // Looks into the sim itself, so the object is shown to be stored under the right group, resource
  // and namespace and not just echoed to kubectl.
  EXPECT_TRUE(sim_->Object("enactor.tolvane.com", "rdeenactors", "default", "cluster-a").has_value());
  auto r4 = Kubectl({"delete", "rdeenactor", "cluster-a"});
  EXPECT_EQ(r4.exit_code, 0) << r4.output;
}

// The manifests of the conversion corpus: each file's documents are ConfigMaps named
// d0, d1, ... with values of every kind under "data" and "extra".
const std::vector<std::pair<std::string, std::string>>& Corpus() {
  // Built on the first call and then shared. Quoted twins such as s1 and b1 check that quotes keep
  // a string a string. By the YAML merge rules "merged" becomes {a: 1, b: 3}, since a local key
  // wins, and "multi" becomes {a: 1, b: 2, c: 4}, since the earlier map wins. The keys that look
  // like booleans or numbers have to become JSON strings.
  static const std::vector<std::pair<std::string, std::string>> corpus = {
      {"yaml11-scalars", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: d0
data:
  b1: yes
  b2: No
  b3: on
  b4: OFF
  b5: y
  b6: n
  b7: True
  n1: ~
  n2: null
  n3:
  i1: 0x1F
  i2: 0o17
  i3: 017
  i4: 0b101
  i5: 1_000
  i6: -42
  i7: +7
  i8: 9223372036854775807
  i9: 12345678901234567890
  f1: 1e3
  f2: .5
  f3: 08
  f4: -1.25
  f5: 99999999999999999999
  s1: "yes"
  s2: 'on'
  s3: "0x1F"
  s4: 2024-01-02
  s5: 1.2.3
  s6: !!str 42
  s7: 0x
  s8: "~"
)"},
      {"block-scalars", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: d0
data:
  literal: |
    line one
      indented
    last
  folded: >
    folded
    text

    paragraph
  strip: |-
    no newline
  keep: |+
    kept

  tail: end
)"},
      {"multi-document", R"(# leading comment
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: d0   # trailing comment
data: {a: "1"}
--- # a separator with a comment
# a document with only comments

---
apiVersion: v1
kind: ConfigMap
metadata: {name: d1, labels: {app: x}}
data:
  list: [1, two, 3.5, true, null]
---
apiVersion: v1
kind: ConfigMap
metadata:
  name: d2
)"},
      {"anchors-and-keys", R"(apiVersion: v1
kind: ConfigMap
metadata:
  name: d0
  labels: &labels
    app: web
    tier: front
data:
  base: &base {a: 1, b: 2}
  merged:
    <<: *base
    b: 3
  multi:
    <<: [*base, {c: 4, a: 9}]
  copy: *labels
  yes: bool-key
  1: int-key
  0x10: hex-key
  1.5: float-key
  "quoted": q
  unicode: "h\u00e9llo \u2603"
  emoji: "\U0001F600"
  escapes: "tab\there \"q\" back\\slash"
  html: "<a> & </a>"
)"},
  };
  return corpus;
}

TEST_F(KubectlParityTest, YamlConversionMatchesWhatKubectlSends) {
  for (const auto& [name, text] : Corpus()) {
    // Bodies reads the whole request log, so without this the POSTs of earlier files would be
    // counted and compared as well.
    sim_->ClearRequests();
    std::string file = WriteFile(name + ".yaml", text);
    auto r = Kubectl({"create", "-f", file});
    ASSERT_EQ(r.exit_code, 0) << name << "\n" << r.output;
    auto sent = Bodies("POST", "/api/v1/namespaces/default/configmaps");
    auto docs = SplitYamlDocuments(text);
    ASSERT_TRUE(docs.ok()) << name << ": " << docs.error().text();
    // kubectl sends one POST for each object, so the splitter has to drop documents that hold only
    // comments: "multi-document" must give 3 on both sides. The loop below then pairs them by
    // position, which needs the same order too.
    ASSERT_EQ(sent.size(), docs->size()) << name;
    for (size_t i = 0; i < docs->size(); ++i) {
      auto ours = YamlToJson((*docs)[i]);
      ASSERT_TRUE(ours.ok()) << name << " #" << i << ": " << ours.error().text();
      json theirs = sent[i];
      // A body that Bodies could not parse is a discarded value and not an object, so it stops
      // here with its raw text in the message.
      ASSERT_TRUE(theirs.is_object()) << name << " #" << i << ": " << RawBodies("POST")[i];
      // kubectl puts its context's namespace into the object; our conversion adds nothing.
      ASSERT_TRUE(theirs.contains("metadata"));
      EXPECT_EQ(theirs["metadata"].value("namespace", ""), "default");
      EXPECT_FALSE(ours->at("metadata").contains("namespace"));
      theirs["metadata"].erase("namespace");
      // JSON equality here ignores key order, and an integer equals a float of the same value, so
      // 1e3 sent as 1000 by one side still matches 1000.0 from the other.
      EXPECT_EQ(*ours, theirs) << name << " #" << i << "\nours:   " << ours->dump() << "\nkubectl: " << theirs.dump();
    }
    // Delete them again so that the next file can reuse the names.
    auto d = Kubectl({"delete", "-f", file, "--wait=false"});
    EXPECT_EQ(d.exit_code, 0) << d.output;
  }
}

TEST_F(KubectlParityTest, InputsBothRefuse) {
  // The first two are valid YAML, but JSON has no form for infinity or NaN, so the conversion has
  // to fail. The other two are broken as text: characters right after a separator, and a flow list
  // that is not closed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"infinity", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: inf\ndata:\n  x: .inf\n"},
      {"nan", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: nan\ndata:\n  x: .nan\n"},
      {"bad-separator", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: s1\n---x\napiVersion: v1\n"},
      {"broken-yaml", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: [b\n"},
  };
  for (const auto& [name, text] : cases) {
    sim_->ClearRequests();
    std::string file = WriteFile(name + ".yaml", text);
    auto r = Kubectl({"create", "-f", file});
    EXPECT_NE(r.exit_code, 0) << name << "\n" << r.output;
    // The refusal has to come from kubectl before it sends anything. An object turned down by the
    // sim would say nothing about the conversion.
    EXPECT_TRUE(Bodies("POST", "/api/v1/namespaces/default/configmaps").empty()) << name;
    auto docs = SplitYamlDocuments(text);
    // Refusing in the splitter or in the conversion of any one document counts alike; the test
    // does not fix which step it is.
    bool ours_ok = docs.ok();
    if (ours_ok) {
      for (const auto& d : *docs) ours_ok = ours_ok && YamlToJson(d).ok();
    }
    EXPECT_FALSE(ours_ok) << name;
  }
}

// The same corpus against a real API server: each text created by kubectl in one namespace
// and by our conversion and REST client in another. Both are accepted or both refused, and
// what the server stored from each is the same.
TEST(RealKubeParity, CorpusStoredAlikeFromKubectlAndOurs) {
  fs::path dir = fs::temp_directory_path() / ("realkube_parity_" + std::to_string(getpid()));
  // A failed run leaves its directory behind, so a reused process id could otherwise meet old data
  // here.
  fs::remove_all(dir);
  support::ControlPlane plane;
  // Start reports through a string, where empty means success.
  std::string err = plane.Start(dir.string());
  ASSERT_TRUE(err.empty()) << err;
  auto cfg = LoadKubeconfig({plane.admin_kubeconfig()}, "", true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  auto rest = RestClient::New(*cfg);
  ASSERT_TRUE(rest.ok()) << rest.error().text();
  const GroupVersionResource namespaces{"", "v1", "namespaces"}, configmaps{"", "v1", "configmaps"};
  Context ctx = Context::Background();
  int n = 0;
  auto cases = Corpus();
  cases.push_back({"infinity", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: inf\ndata:\n  x: .inf\n"});
  // The data of a ConfigMap holds strings only, so this text converts well and is then refused by
  // the API server, while the infinity above fails before anything is sent.
  cases.push_back({"int-data", "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: i1\ndata:\n  x: 1\n"});
  for (const auto& [name, text] : cases) {
    // Each text gets a fresh pair of namespaces, k0 and o0, then k1 and o1, because every corpus
    // file has a ConfigMap named d0.
    std::string theirs_ns = "k" + std::to_string(n), ours_ns = "o" + std::to_string(n);
    ++n;
    for (const auto& ns : {theirs_ns, ours_ns}) {
      // A Namespace is cluster-scoped, hence the empty namespace argument.
      ASSERT_TRUE((*rest)
                      ->Create(ctx, namespaces, "",
                               json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}})
                      .ok());
    }
    std::ofstream(dir / (name + ".yaml")) << text;
    auto r = plane.Kubectl({"create", "-n", theirs_ns, "-f", (dir / (name + ".yaml")).string()});
    bool theirs_ok = r.exit_code == 0;
    bool ours_ok = true;
    std::string ours_error;
    auto docs = SplitYamlDocuments(text);
    if (!docs.ok()) {
      ours_ok = false;
    } else {
      for (const auto& d : *docs) {
        auto obj = YamlToJson(d);
        if (!obj.ok()) {
          ours_ok = false;
          ours_error = obj.error().text();
          break;
        }
        auto c = (*rest)->Create(ctx, configmaps, ours_ns, *obj);
        if (!c.ok()) {
          ours_ok = false;
          ours_error = c.error().text();
          break;
        }
      }
    }
    // Agreement is what counts here, not acceptance: a text refused by both sides passes.
    EXPECT_EQ(ours_ok, theirs_ok) << name << "\nkubectl: " << r.output << "\nours: " << ours_error;
    // A refused text may be stored in part, since our loop stops at its first bad document, so
    // there is nothing fair to compare.
    if (!ours_ok || !theirs_ok) continue;
    auto theirs_list = (*rest)->List(ctx, configmaps, theirs_ns, {});
    auto ours_list = (*rest)->List(ctx, configmaps, ours_ns, {});
    ASSERT_TRUE(theirs_list.ok() && ours_list.ok()) << name;
    std::map<std::string, json> stored;
    for (const auto& o : (*theirs_list)["items"]) {
      std::string cm = o["metadata"]["name"];
      // Kubernetes itself publishes kube-root-ca.crt into every namespace at a time of its own, so
      // it may be in one list and not in the other. Both loops leave it out.
      if (cm != "kube-root-ca.crt") stored[cm] = o.value("data", json::object());
    }
    for (const auto& o : (*ours_list)["items"]) {
      std::string cm = o["metadata"]["name"];
      if (cm == "kube-root-ca.crt") continue;
      // For a name that only our side has, stored[cm] creates a null, which differs from any
      // object and fails the check. Erasing each name seen leaves just those that only kubectl's
      // side has, which the check after the loop reports.
      EXPECT_EQ(o.value("data", json::object()), stored[cm]) << name << " " << cm;
      stored.erase(cm);
    }
    EXPECT_TRUE(stored.empty()) << name;
  }
  plane.Stop();
  // etcd's data is kept for a failed run only.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

// kubectl's typed creates send protobuf bodies: kube-sim decodes the kinds those commands
// make, with every field they set, and refuses other protobuf bodies with the 415 of a server
// that does not speak protobuf, naming the kind (`kubectl create -f` sends JSON).
TEST_F(KubectlParityTest, TypedCreatesSendProtobufBodiesThatKubeSimDecodes) {
  // ns is empty for a cluster-scoped object, and check looks at the fields beyond the name where
  // the command sets some.
  struct Case {
    std::vector<std::string> args;
    std::string resource, ns, name;
    std::function<void(const json&)> check;
  };
  // The order matters: the first case makes the namespace that the later ones and the refused
  // deployment name with -n.
  const std::vector<Case> cases = {
      {{"create", "namespace", "pb"}, "namespaces", "", "pb", [](const json&) {}},
      {{"create", "configmap", "cm", "-n", "pb", "--from-literal=a=b", "--from-literal=c=d"},
       "configmaps",
       "pb",
       "cm",
       [](const json& o) {
         EXPECT_EQ(o["data"], json({{"a", "b"}, {"c", "d"}})) << o.dump();
       }},
      {{"create", "secret", "generic", "s", "-n", "pb", "--from-literal=password=p\"w\\x", "--type=Opaque"},
       "secrets",
       "pb",
       "s",
       [](const json& o) {
         // A Secret carries bytes, which JSON shows as base64: the five bytes here give eight
         // characters with one pad. The quote and the backslash show that special characters
         // survive.
         EXPECT_EQ(o["data"]["password"], "cCJ3XHg=") << o.dump();  // base64 of p"w\x
         EXPECT_EQ(o["type"], "Opaque");
       }},
      {{"create", "serviceaccount", "sa", "-n", "pb"}, "serviceaccounts", "pb", "sa", [](const json&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto r = Kubectl(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto obj = sim_->Object("", c.resource, c.ns, c.name);
    ASSERT_TRUE(obj.has_value());
    EXPECT_EQ((*obj)["metadata"]["name"], c.name);
    c.check(*obj);
  }
  bool protobuf_seen = false;
  // One protobuf body is enough. The checks on the stored objects would pass just as well for JSON
  // bodies, so only this ties them to the protobuf decoder.
  for (const auto& r : sim_->Requests()) protobuf_seen |= r.content_type == "application/vnd.kubernetes.protobuf";
  EXPECT_TRUE(protobuf_seen) << "kubectl sent no protobuf body: the test no longer shows what it is for";

  auto refused = Kubectl({"create", "deployment", "d", "--image=busybox", "-n", "pb"});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.output.find("unknown format"), std::string::npos) << refused.output;
  EXPECT_NE(refused.output.find("apps/v1 Deployment"), std::string::npos) << refused.output;
}

}  // namespace
}  // namespace enactor::kube
