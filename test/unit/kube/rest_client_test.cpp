/*
 * Drives the REST client, and the discovery, mapper and object layers on top of it, over HTTP
 * against servers that run inside the test. One fixture talks to a simulated API server that
 * stores objects, records requests and injects faults; the other talks to a scripted server that
 * can answer with bodies a normal server would not send. Tests check both what the client returns
 * and, through the simulator's log, what it put on the wire. Watch blocks its caller, so tests
 * that must act during a watch do so from the event handler, a helper thread or the scripted
 * reply.
 */
#include "kube/rest_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "common/json.h"
#include "fakes/kube/kube_sim.h"
#include "kube/api_error.h"
#include "kube/discovery.h"
#include "kube/object_client.h"
#include "kube/rdeenactor_client.h"
#include "kube/secret.h"
#include "unit/kube/scripted_api_server.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The core group is the empty string and is served under /api/v1, while a named group such as
// coordination.k8s.io is served under /apis with its name and version. The two constants cover
// both path forms.
const GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
const GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};

// Leaves the namespace out when ns is empty, so a test can see what the client or server does
// without one. A braced pair such as {{"k", "v"}} becomes a JSON object, but bare {} would become
// null, which is why callers pass json::object() for empty data.
json ConfigMap(const std::string& name, const std::string& ns, json data) {
  json o = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}}}, {"data", std::move(data)}};
  if (!ns.empty()) o["metadata"]["namespace"] = ns;
  return o;
}

// A kube-sim and a REST client configured from the kubeconfig the sim writes.
class KubeSimTest : public ::testing::Test {
 protected:
  // A token is filled in when none is given, so the kubeconfig carries a credential for the client
  // to send. An ASSERT here returns only from this helper; googletest then skips the test body,
  // because the fatal failure happened during SetUp.
  void StartSim(fakes::KubeSimOptions options = {}) {
    if (options.token.empty()) options.token = "sim-token";
    sim_ = std::make_unique<fakes::KubeSim>(options);
    ASSERT_TRUE(sim_->Start().ok());
    // The process id keeps test processes running side by side from overwriting each other's file.
    // Tests within one process run in turn and can reuse the name.
    kubeconfig_ = (std::filesystem::temp_directory_path() / ("rest_client_test_" + std::to_string(getpid()))).string();
    ASSERT_TRUE(sim_->WriteKubeconfig(kubeconfig_).ok());
    auto cfg = LoadKubeconfig({kubeconfig_}, "", true);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    config_ = *cfg;
    auto c = RestClient::New(config_);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(*c);
  }
  void SetUp() override { StartSim(); }
  // Runs even when SetUp failed, so it must cope with a client that was never built. The client is
  // released before the server it talks to is stopped.
  void TearDown() override {
    client_.reset();
    if (sim_) sim_->Stop();
    std::filesystem::remove(kubeconfig_);
  }

  // The 30 seconds start when the fixture is constructed and cover the whole test, setup included.
  // They keep a request or watch that never ends from hanging the run, so the waits inside a test
  // must add up to less.
  Context ctx_ = Context::Background().WithTimeout(30s);
  std::unique_ptr<fakes::KubeSim> sim_;
  std::string kubeconfig_;
  RestConfig config_;
  std::unique_ptr<RestClient> client_;
};

TEST_F(KubeSimTest, CreateGetListUpdateDelete) {
  auto created = client_->Create(ctx_, kConfigMaps, "default", ConfigMap("cm1", "", {{"k", "v"}}));
  ASSERT_TRUE(created.ok()) << created.error().text();
  // The object was built without a namespace, so this value can only come from the namespace given
  // in the request.
  EXPECT_EQ((*created)["metadata"]["namespace"], "default");
  std::string rv = (*created)["metadata"]["resourceVersion"];

  auto got = client_->Get(ctx_, kConfigMaps, "default", "cm1");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ((*got)["data"]["k"], "v");

  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("cm2", "", {{"k", "w"}})).ok());
  // Both objects are in the namespace at this point, so a selector that was dropped on the way
  // would give two items and fail the size check.
  ListOptions by_name;
  by_name.field_selector = "metadata.name=cm2";
  auto list = client_->List(ctx_, kConfigMaps, "default", by_name);
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ((*list)["kind"], "ConfigMapList");
  ASSERT_EQ((*list)["items"].size(), 1u);
  EXPECT_EQ((*list)["items"][0]["metadata"]["name"], "cm2");
  EXPECT_EQ(client_->List(ctx_, kConfigMaps, "", {})->at("items").size(), 2u) << "all namespaces";

  // Copies the object as read, resourceVersion included. The server compares that version with the
  // stored one, so the first Update matches and the second, sent with the same copy, does not.
  json update = *got;
  update["data"]["k"] = "v2";
  auto updated = client_->Update(ctx_, kConfigMaps, "default", "cm1", update);
  ASSERT_TRUE(updated.ok()) << updated.error().text();
  EXPECT_NE((*updated)["metadata"]["resourceVersion"], rv);
  // The same write again carries a stale resourceVersion.
  auto stale = client_->Update(ctx_, kConfigMaps, "default", "cm1", update);
  ASSERT_FALSE(stale.ok());
  EXPECT_TRUE(IsConflict(stale.error()));
  // The whole text is compared because the client has to pass the server's message on without a
  // prefix or a rewording of its own.
  EXPECT_EQ(stale.error().text(),
            "Operation cannot be fulfilled on configmaps \"cm1\": the object has been modified; please apply your "
            "changes to the latest version and try again");

  ASSERT_TRUE(client_->Delete(ctx_, kConfigMaps, "default", "cm1").ok());
  auto gone = client_->Get(ctx_, kConfigMaps, "default", "cm1");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(gone.error()));
  EXPECT_EQ(gone.error().text(), "configmaps \"cm1\" not found");
  // The error carries the decoded Status next to its text, so callers can branch on the code. Its
  // kind field holds the plural resource name, not the object kind ConfigMap.
  const ApiStatus* st = ApiStatusOf(gone.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 404);
  EXPECT_EQ(st->name, "cm1");
  EXPECT_EQ(st->kind, "configmaps");
}

// The impersonating view sends "Impersonate-User" (and a header per group) on every request,
// while the client it comes from goes on as itself; a refusing view sends nothing; a view
// without a user is refused before it exists.
TEST_F(KubeSimTest, ImpersonatingViewsShareTheClientButNotItsIdentity) {
  // The user name is built from the two arguments, giving system:serviceaccount:team-a:deployer,
  // and no groups are added; the request log below confirms both.
  auto as = client_->Impersonating(Impersonation::ServiceAccount("team-a", "deployer"));
  ASSERT_TRUE(as.ok()) << as.error().text();
  auto grouped = client_->Impersonating({"jane", {"g1", "g2"}});
  ASSERT_TRUE(grouped.ok());
  // From here on the simulator lets this user write configmaps only, so the Apply of a configmap
  // passes and the Apply of a lease is answered with forbidden.
  sim_->LimitImpersonatedWrites("system:serviceaccount:team-a:deployer", {"configmaps"});
  sim_->ClearRequests();
  ASSERT_TRUE((*as)->Apply(ctx_, kConfigMaps, "default", "cm", ConfigMap("cm", "default", {{"k", "v"}})).ok());
  auto refused =
      (*as)->Apply(ctx_, kLeases, "default", "l",
                   {{"apiVersion", "coordination.k8s.io/v1"}, {"kind", "Lease"}, {"metadata", {{"name", "l"}}}});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsForbidden(refused.error()));
  EXPECT_EQ(refused.error().text(),
            "leases \"l\" is forbidden: User \"system:serviceaccount:team-a:deployer\" cannot patch resource "
            "\"leases\" in API group \"coordination.k8s.io\" in the namespace \"default\"");
  ASSERT_TRUE((*grouped)->Get(ctx_, kConfigMaps, "default", "cm").ok());
  ASSERT_TRUE(client_->Get(ctx_, kConfigMaps, "default", "cm").ok());
  // The refusing view is made from the impersonating one, and each call on it returns the given
  // error unchanged instead of going to the server.
  auto never = (*as)->Refusing(Error("ServiceAccount \"deployer\" does not exist"));
  auto got = never->Get(ctx_, kConfigMaps, "default", "cm");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "ServiceAccount \"deployer\" does not exist");

  auto requests = sim_->Requests();
  // The four are two Applies as the service account, one Get as jane and one Get as the client
  // itself. The forbidden Apply counts, since the server received it before refusing it.
  ASSERT_EQ(requests.size(), 4u);  // the refusing view sent nothing
  const std::vector<std::string> none;
  const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> want = {
      {"PATCH", "system:serviceaccount:team-a:deployer", none},
      {"PATCH", "system:serviceaccount:team-a:deployer", none},
      {"GET", "jane", {"g1", "g2"}},
      {"GET", "", none}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(requests[i].method, std::get<0>(want[i])) << i;
    EXPECT_EQ(requests[i].impersonate_user, std::get<1>(want[i])) << i;
    EXPECT_EQ(requests[i].impersonate_groups, std::get<2>(want[i])) << i;
  }
  // An empty user and an empty group name are both refused when the view is made, so neither can
  // reach the server as an empty header.
  EXPECT_FALSE(client_->Impersonating({"", {}}).ok());
  EXPECT_FALSE(client_->Impersonating({"jane", {""}}).ok());
  // Making views has left the original client without an identity to impersonate, while the view
  // still reports its own.
  EXPECT_FALSE(client_->Impersonated().has_value());
  EXPECT_EQ((*as)->Impersonated()->user, "system:serviceaccount:team-a:deployer");
}

TEST_F(KubeSimTest, ApiErrorsKeepTheServersWords) {
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("dup", "", json::object())).ok());
  struct Case {
    std::string name;
    Result<json> result;
    std::string reason, text;
  };
  // The requests are sent while the table is being filled, in this order, and the loop below only
  // inspects the stored results. The cases depend on the object dup created above.
  std::vector<Case> cases;
  cases.push_back({"exists", client_->Create(ctx_, kConfigMaps, "default", ConfigMap("dup", "", json::object())),
                   "AlreadyExists", "configmaps \"dup\" already exists"});
  cases.push_back({"no namespace", client_->Create(ctx_, kConfigMaps, "nowhere", ConfigMap("x", "", json::object())),
                   "NotFound", "namespaces \"nowhere\" not found"});
  // For a named group the server writes the resource as plural.group, here
  // leases.coordination.k8s.io; the core group adds nothing, as in configmaps "dup".
  cases.push_back({"lease missing", client_->Get(ctx_, kLeases, "default", "l"), "NotFound",
                   "leases.coordination.k8s.io \"l\" not found"});
  cases.push_back({"bad name", client_->Create(ctx_, kConfigMaps, "default", ConfigMap("Bad_Name", "", json::object())),
                   "Invalid", "ConfigMap \"Bad_Name\" is invalid: metadata.name: Invalid value: \"Bad_Name\""});
  cases.push_back({"unknown resource", client_->Get(ctx_, {"", "v1", "widgets"}, "default", "w"), "NotFound",
                   "the server could not find the requested resource"});
  for (const auto& tc : cases) {
    ASSERT_FALSE(tc.result.ok()) << tc.name;
    EXPECT_EQ(ReasonOf(tc.result.error()), tc.reason) << tc.name;
    // rfind with position 0 is a prefix test: it finds the text at the very start or not at all.
    // That lets a message continue, as the one for an invalid name may after the quoted value.
    EXPECT_EQ(tc.result.error().text().rfind(tc.text, 0), 0u) << tc.name << ": " << tc.result.error().text();
  }
  // Index 3 is the bad name and index 0 the duplicate, so a case inserted before either one shifts
  // these checks.
  EXPECT_TRUE(IsInvalid(cases[3].result.error()));
  EXPECT_TRUE(IsAlreadyExists(cases[0].result.error()));
}

TEST_F(KubeSimTest, ServerSideApplyCreatesMergesAndReportsConflicts) {
  json first = ConfigMap("applied", "default", {{"a", "1"}, {"b", "2"}});
  auto created = client_->Apply(ctx_, kConfigMaps, "default", "applied", first);
  ASSERT_TRUE(created.ok()) << created.error().text();
  // Apply was called without options, so the manager recorded on the object is the client's
  // default name.
  EXPECT_EQ((*created)["metadata"]["managedFields"][0]["manager"], "rdeEnactor");
  EXPECT_EQ((*created)["metadata"]["managedFields"][0]["operation"], "Apply");

  const auto& reqs = sim_->Requests();
  const auto& patch = reqs.back();
  EXPECT_EQ(patch.method, "PATCH");
  EXPECT_EQ(patch.content_type, "application/apply-patch+yaml");
  // Default options send force=true, so a plain Apply takes over fields owned by others. Conflicts
  // are reported only when the caller turns force off, as polite does below.
  EXPECT_EQ(patch.query, "fieldManager=rdeEnactor&force=true");

  // A dry run says so first in the query and leaves the stored object as it is.
  ApplyOptions dry;
  dry.dry_run = true;
  auto would =
      client_->Apply(ctx_, kConfigMaps, "default", "applied", ConfigMap("applied", "default", {{"a", "9"}}), dry);
  ASSERT_TRUE(would.ok()) << would.error().text();
  EXPECT_EQ((*would)["data"]["a"], "9");
  EXPECT_EQ(sim_->Requests().back().query, "dryRun=All&fieldManager=rdeEnactor&force=true");
  // Reads the simulator's store directly. The dry run answered with 9, yet the stored value is
  // still 1, so only the answer was changed.
  EXPECT_EQ((*sim_->Object("", "configmaps", "default", "applied"))["data"]["a"], "1");

  // Another manager changing a field the first owns conflicts unless forced.
  json other = ConfigMap("applied", "default", {{"a", "changed"}});
  ApplyOptions polite{"other-manager", false};
  auto conflict = client_->Apply(ctx_, kConfigMaps, "default", "applied", other, polite);
  ASSERT_FALSE(conflict.ok());
  EXPECT_TRUE(IsConflict(conflict.error()));
  // The message names the current owner, its API version and the path of the field in dispute.
  // Only a is listed, because other-manager did not send b.
  EXPECT_EQ(conflict.error().text(), "Apply failed with 1 conflict: conflict with \"rdeEnactor\" using v1: .data.a");
  ApplyOptions forced{"other-manager", true};
  auto taken = client_->Apply(ctx_, kConfigMaps, "default", "applied", other, forced);
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  // Ownership after the forced Apply: a has moved to other-manager, while b still belongs to
  // rdeEnactor and so keeps its value of 2. The next step relies on this split, since rdeEnactor
  // then drops b alone.
  EXPECT_EQ((*taken)["data"], json({{"a", "changed"}, {"b", "2"}}));

  // Applying without a field it applied before removes that field; the taken one stays.
  auto shrunk =
      client_->Apply(ctx_, kConfigMaps, "default", "applied", ConfigMap("applied", "default", json::object()));
  ASSERT_TRUE(shrunk.ok()) << shrunk.error().text();
  EXPECT_EQ((*shrunk)["data"], json({{"a", "changed"}}));
}

// ObjectClient reads apiVersion and kind from the object, asks the mapper for the matching
// resource and its scope, and sends the request through the REST client. The mapper gets its
// knowledge from discovery, so the pieces are built in that order.
TEST_F(KubeSimTest, GenericObjectsFollowTheMapperAndGetNoDefaultNamespace) {
  Discovery discovery(*client_);
  auto mapper = RESTMapper::ForDiscovery(discovery);
  ObjectClient objects(*client_, *mapper);
  // Cluster-scoped and namespaced objects, from their kinds.
  json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}};
  // The namespace has to exist before the next line, because the server answers a write into a
  // missing namespace with not found.
  ASSERT_TRUE(objects.Create(ctx_, ns).ok());
  auto cm = objects.Apply(ctx_, ConfigMap("x", "team", {{"k", "v"}}));
  ASSERT_TRUE(cm.ok()) << cm.error().text();
  EXPECT_TRUE(sim_->Object("", "configmaps", "team", "x").has_value());

  // Without a namespace the request goes to the all-namespaces path and fails there.
  auto created = objects.Create(ctx_, ConfigMap("y", "", json::object()));
  ASSERT_FALSE(created.ok());
  // Create posts to the collection path without a namespace. That path exists for listing across
  // namespaces but does not take a create, so the answer is MethodNotAllowed.
  EXPECT_EQ(ReasonOf(created.error()), "MethodNotAllowed");
  EXPECT_EQ(sim_->Requests().back().path, "/api/v1/configmaps");
  auto applied = objects.Apply(ctx_, ConfigMap("y", "", json::object()));
  ASSERT_FALSE(applied.ok());
  // Apply puts the object name into its path, giving /api/v1/configmaps/y, which matches no
  // resource at all. The error therefore differs from the one for Create, although the cause is
  // the same.
  EXPECT_EQ(applied.error().text(), "the server could not find the requested resource");
  EXPECT_EQ(sim_->Requests().back().path, "/api/v1/configmaps/y");

  // Deleting the namespace deletes what it holds.
  ASSERT_TRUE(objects.Delete(ctx_, "v1", "Namespace", "", "team").ok());
  EXPECT_FALSE(sim_->Object("", "configmaps", "team", "x").has_value());
  EXPECT_TRUE(IsNotFound(objects.Get(ctx_, "v1", "ConfigMap", "team", "x").error()));

  auto missing_kind = objects.Create(ctx_, json{{"apiVersion", "v1"}, {"metadata", {{"name", "z"}}}});
  ASSERT_FALSE(missing_kind.ok());
  // The message goes on to quote the object as JSON, so only its fixed beginning is compared.
  EXPECT_EQ(missing_kind.error().text().rfind("Object 'Kind' is missing in '{", 0), 0u);
}

TEST_F(KubeSimTest, SecretsAreDecoded) {
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "creds"}}},
                 {"type", "Opaque"},
                 {"data", {{"username", "YWRtaW4="}, {"password", "cyNjcjN0"}}}};
  // Secret data travels base64 encoded and GetSecret returns it decoded: the eight characters
  // YWRtaW4=, one of them padding, become the five bytes of admin.
  ASSERT_TRUE(client_->Create(ctx_, {"", "v1", "secrets"}, "default", secret).ok());
  auto s = client_->GetSecret(ctx_, "default", "creds");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->ObjectMeta.Name, "creds");
  EXPECT_EQ(s->Type, "Opaque");
  EXPECT_EQ(s->Data.at("username"), "admin");
  EXPECT_EQ(s->Data.at("password"), "s#cr3t");
  // FromJson is called directly, so the bad value meets the decoder without a server in between. A
  // space and an exclamation mark are outside the base64 alphabet, and the error has to name the
  // key that holds them.
  auto bad = Secret::FromJson(json{{"data", {{"k", "not base64!"}}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("data[k]"), std::string::npos);
  EXPECT_TRUE(IsNotFound(client_->GetSecret(ctx_, "default", "absent").error()));
}

TEST_F(KubeSimTest, RDEEnactorsAreReadAsTypedObjects) {
  // The simulator serves the resource only once this definition exists. Without it the Create
  // below would fail with the answer for an unknown resource instead of storing the object.
  json crd = json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"rdeenactors.enactor.tolvane.com"},
    "spec":{"group":"enactor.tolvane.com","scope":"Namespaced",
      "names":{"plural":"rdeenactors","singular":"rdeenactor","kind":"RDEEnactor","listKind":"RDEEnactorList"},
      "versions":[{"name":"v1alpha1","served":true,"storage":true}]}})");
  ASSERT_TRUE(client_->Create(ctx_, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", crd).ok());
  json obj = json::parse(R"({"apiVersion":"enactor.tolvane.com/v1alpha1","kind":"RDEEnactor",
    "metadata":{"name":"cluster-a"},
    "spec":{"rdeId":"urn:rde:1","site":"https://stratum.example","org":"acme",
            "userContext":{"secretRef":{"name":"creds","namespace":"default"}}}})");
  ASSERT_TRUE(client_->Create(ctx_, api::v1alpha1::kRDEEnactors, "default", obj).ok());
  auto e = GetRDEEnactor(*client_, ctx_, "default", "cluster-a");
  ASSERT_TRUE(e.ok()) << e.error().text();
  EXPECT_EQ(e->ObjectMeta.Name, "cluster-a");
  EXPECT_EQ(e->Spec.RDEId, "urn:rde:1");
  EXPECT_EQ(e->Spec.Org, "acme");
  // The JSON path spec.userContext.secretRef lands in a field with a different name, and the
  // reference is optional, so its presence is checked before it is dereferenced.
  ASSERT_TRUE(e->Spec.UserCredentialsContextSecret.SecretRef.has_value());
  EXPECT_EQ(e->Spec.UserCredentialsContextSecret.SecretRef->Name, "creds");
  auto missing = GetRDEEnactor(*client_, ctx_, "default", "absent");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "rdeenactors.enactor.tolvane.com \"absent\" not found");
}

// Each CRD adds types while its own request is served; the answers must still name the
// CRD kind (under the asan preset this caught a read of the moved type list).
TEST_F(KubeSimTest, CrdsCreatedOneAfterAnotherAnswerWithTheirOwnKind) {
  for (const char* kind : {"Widget", "Gadget", "Gizmo", "Doohickey"}) {
    std::string lower = kind;
    // tolower is undefined for negative values other than EOF, and char may be signed, so each
    // character goes through unsigned char first.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A definition's own name has to be its plural and its group joined by a dot. For Widget that
    // gives widgets.example.com, with the plural made by adding an s to the lower-case kind.
    json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                {"kind", "CustomResourceDefinition"},
                {"metadata", {{"name", lower + "s.example.com"}}},
                {"spec",
                 {{"group", "example.com"},
                  {"scope", "Namespaced"},
                  {"names", {{"plural", lower + "s"}, {"singular", lower}, {"kind", kind}}},
                  {"versions", json::array({{{"name", "v1"}, {"served", true}, {"storage", true}}})}}}};
    auto created = client_->Create(ctx_, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", crd);
    ASSERT_TRUE(created.ok()) << created.error().text();
    EXPECT_EQ(created->value("kind", ""), "CustomResourceDefinition") << kind;
  }
}

TEST_F(KubeSimTest, WatchStreamsEventsAndBookmarks) {
  ListOptions opts;
  // Watching from the current version means that only changes made after this point are reported,
  // so whatever the simulator already holds cannot show up in seen.
  opts.resource_version = std::to_string(sim_->ResourceVersion());
  std::vector<std::string> seen;
  std::string bookmark_rv;
  std::thread writer([&] {
    // Polls up to 200 times at 10 ms, about two seconds, for the watch to open, then writes in any
    // case so that the thread always ends.
    for (int i = 0; i < 200 && sim_->OpenWatches() == 0; ++i) std::this_thread::sleep_for(10ms);
    (void)client_->Create(ctx_, kConfigMaps, "default", ConfigMap("w1", "", json::object()));
    (void)client_->Delete(ctx_, kConfigMaps, "default", "w1");
  });
  // Runs on this thread until the handler returns false. The handler asks for a bookmark only
  // after the second event, so the bookmark comes after both changes and is what ends the watch.
  auto st = client_->Watch(ctx_, kConfigMaps, "default", opts, [&](const WatchEvent& ev) {
    if (ev.type == "BOOKMARK") {
      bookmark_rv = (*ev.object)["metadata"]["resourceVersion"];
      return false;
    }
    seen.push_back(ev.type + " " + (*ev.object)["metadata"]["name"].get<std::string>());
    if (seen.size() == 2) sim_->SendBookmarks();
    return true;
  });
  // The thread must be joined before the first ASSERT, because an early return would destroy a
  // joinable std::thread and terminate the process.
  writer.join();
  // Ending a watch from the handler is a normal end, not an error.
  ASSERT_TRUE(st.ok()) << st.error().text();
  EXPECT_EQ(seen, (std::vector<std::string>{"ADDED w1", "DELETED w1"}));
  // Nothing is written after the delete, so the bookmark's version has to equal the simulator's
  // current one.
  EXPECT_EQ(bookmark_rv, std::to_string(sim_->ResourceVersion()));
  const auto& req = sim_->Requests();
  bool asked = std::any_of(req.begin(), req.end(), [](const fakes::RecordedRequest& r) {
    return r.query.find("allowWatchBookmarks=true") != std::string::npos &&
           r.query.find("watch=true") != std::string::npos;
  });
  EXPECT_TRUE(asked);
}

TEST_F(KubeSimTest, WatchFromACompactedVersionGetsGone) {
  // The Create moves the server past version 101, and compacting then discards the history that a
  // watch from 101 would need.
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("old", "", json::object())).ok());
  std::string old_rv = "101";
  sim_->CompactHistory();
  ListOptions opts;
  opts.resource_version = old_rv;
  std::optional<Error> err;
  auto st = client_->Watch(ctx_, kConfigMaps, "default", opts, [&](const WatchEvent& ev) {
    // The expired version arrives as an ERROR event whose object is a Status. The second argument
    // is 0, so the error can be recognised as Gone only through that Status.
    if (ev.type == "ERROR") err = ApiErrorFromStatus(*ev.object, 0);
    return true;
  });
  // The watch itself ends without an error, because the stream was delivered and closed in order.
  // A caller that looks only at the returned status would miss the expired version and has to
  // watch for ERROR events.
  ASSERT_TRUE(st.ok()) << st.error().text();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(IsGone(*err));
  EXPECT_EQ(err->text().rfind("too old resource version: 101", 0), 0u) << err->text();
}

TEST_F(KubeSimTest, DroppedWatchAndCancelledWatchEnd) {
  // Watch blocks this thread, so a second one waits for the watch to open, for at most about two
  // seconds, and then cuts the connection.
  std::thread dropper([&] {
    for (int i = 0; i < 200 && sim_->OpenWatches() == 0; ++i) std::this_thread::sleep_for(10ms);
    sim_->DropWatches();
  });
  auto dropped = client_->Watch(ctx_, kConfigMaps, "default", {}, [](const WatchEvent&) { return true; });
  dropper.join();
  EXPECT_FALSE(dropped.ok()) << "a cut connection is an error the caller sees";

  auto [ctx, cancel] = ctx_.WithCancel();
  // C++17 does not let a lambda capture a structured binding by name, so cancel is copied into a
  // capture of its own. Cancelling the derived context leaves ctx_ usable.
  std::thread canceller([&, cancel = cancel] {
    for (int i = 0; i < 200 && sim_->OpenWatches() == 0; ++i) std::this_thread::sleep_for(10ms);
    cancel();
  });
  auto cancelled = client_->Watch(ctx, kConfigMaps, "default", {}, [](const WatchEvent&) { return true; });
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_NE(cancelled.error().text().find("context canceled"), std::string::npos);
}

// A request that is never answered ends after the configured time limit, whatever its verb;
// a watch on the same client stays open past it.
TEST_F(KubeSimTest, RequestsAreBoundedButWatchesAreNot) {
  RestConfig bounded = config_;
  // A copy of the fixture's configuration, so the fixture's own client keeps its default limit.
  bounded.timeout = 300ms;
  auto c = RestClient::New(bounded);
  ASSERT_TRUE(c.ok());
  fakes::KubeFault held;
  // Create goes to this path and Apply to a path below it, and both carry a field manager in their
  // query, so one fault holds both. The hour's delay is far beyond the other limits here, which
  // leaves the client's own timeout to end the call.
  held.path_prefix = "/api/v1/namespaces/default/configmaps";
  held.query_contains = "fieldManager=";  // the writes; reads and watches pass
  held.delay = std::chrono::hours(1);
  sim_->AddFault(held);
  for (const char* verb : {"apply", "create"}) {
    auto start = std::chrono::steady_clock::now();
    auto r = std::string(verb) == "apply"
                 ? (*c)->Apply(ctx_, kConfigMaps, "default", "held", ConfigMap("held", "default", {{"a", "b"}}))
                 : (*c)->Create(ctx_, kConfigMaps, "default", ConfigMap("held", "default", {{"a", "b"}}));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << verb;
    EXPECT_NE(r.error().text().find("Client.Timeout exceeded"), std::string::npos) << verb << ": " << r.error().text();
    // The bound is loose for slow machines but well under the 30 seconds of ctx_, so passing it
    // shows that the 300 ms limit ended the request and not the context.
    EXPECT_LT(took, 5s) << verb;
  }
  // A configuration in which nobody sets a timeout is still bounded: the default is used and it is
  // greater than zero.
  EXPECT_EQ(RestConfig{}.timeout, kDefaultRequestTimeout);
  EXPECT_GT(kDefaultRequestTimeout, 0ms);
  auto [wctx, cancel] = ctx_.WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // Three times the request limit, so a watch that was wrongly bounded by 300 ms would end well
    // before the cancel.
    std::this_thread::sleep_for(900ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto watched = (*c)->Watch(wctx, kConfigMaps, "default", {}, [](const WatchEvent&) { return true; });
  canceller.join();
  ASSERT_FALSE(watched.ok());
  EXPECT_NE(watched.error().text().find("context canceled"), std::string::npos) << watched.error().text();
  // The clock is read after the canceller thread has started, so slightly less than 900 ms may be
  // measured; the 50 ms of slack allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms);
}

TEST_F(KubeSimTest, FaultsAuthAndPathSafety) {
  fakes::KubeFault fault;
  fault.method = "GET";
  fault.path_prefix = "/api/v1/namespaces/default/configmaps";
  fault.status = 503;
  // The fault answers one request. This also shows that the client did not retry the 503, because
  // a second attempt would have come back as not found.
  fault.times = 1;
  sim_->AddFault(fault);
  auto failed = client_->Get(ctx_, kConfigMaps, "default", "any");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(ReasonOf(failed.error()), "ServiceUnavailable");
  EXPECT_EQ(failed.error().text(), "injected fault");
  EXPECT_TRUE(IsNotFound(client_->Get(ctx_, kConfigMaps, "default", "any").error())) << "the fault was used up";

  // Only the token differs from the working configuration. Building the client succeeds, since the
  // token is first checked when the server sees a request.
  RestConfig wrong = config_;
  wrong.bearer_token = "wrong";
  auto c = RestClient::New(wrong);
  ASSERT_TRUE(c.ok());
  auto denied = (*c)->Get(ctx_, kConfigMaps, "default", "any");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(ReasonOf(denied.error()), "Unauthorized");

  // Any of these names would change which path is addressed: .. steps up a level, a slash adds a
  // segment, and a percent sign could be decoded into one. They are refused before a URL is sent.
  const std::vector<std::pair<std::string, std::string>> bad_names = {
      {"..", "invalid resource name \"..\": [may not be '..']"},
      {"a/b", "invalid resource name \"a/b\": [may not contain '/']"},
      {"a%2f", "invalid resource name \"a%2f\": [may not contain '%']"}};
  size_t before = sim_->Requests().size();
  for (const auto& [name, want] : bad_names) {
    auto r = client_->Get(ctx_, kConfigMaps, "default", name);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), want);
  }
  // ResourcePath checks the namespace with the same rule as the name and needs no client, so a
  // path can be tested without sending anything.
  EXPECT_EQ(RestClient::ResourcePath(kConfigMaps, "../kube-system", "").error().text(),
            "invalid namespace \"../kube-system\": [may not contain '/']");
  EXPECT_EQ(sim_->Requests().size(), before) << "nothing was sent";
  EXPECT_EQ(*RestClient::ResourcePath(kLeases, "ns", "l"), "/apis/coordination.k8s.io/v1/namespaces/ns/leases/l");
}

TEST_F(KubeSimTest, RetryAfterIsWaitedForAndBounded) {
  ASSERT_TRUE(client_->Create(ctx_, kConfigMaps, "default", ConfigMap("ra", "default", {{"a", "b"}})).ok());
  const std::string path = "/api/v1/namespaces/default/configmaps/ra";
  struct Case {
    const char* name;
    int status;
    const char* retry_after;
    int times;
    bool ok;      // the Get ends well (the fault was waited out)
    // Counts the first attempt as well as the retries. With a fault that lasts for two requests
    // the Get sends 3, and with ten retries at most an endless fault is met 11 times.
    size_t sent;  // requests that reached the server
  };
  // A retry needs both a fitting status, here 429 or 503, and a Retry-After that is a whole number
  // of seconds and not negative. A wait of 0 keeps the rows fast, and a times value of -1 keeps
  // the fault in place for good.
  const Case cases[] = {
      {"429 twice, then served", 429, "0", 2, true, 3},
      {"503 once, then served", 503, "0", 1, true, 2},
      {"500 without Retry-After fails at once", 500, "", 1, false, 1},
      {"400 is never retried", 400, "0", 1, false, 1},
      {"an HTTP date is not a wait in seconds", 429, "Wed, 21 Oct 2015 07:28:00 GMT", 1, false, 1},
      {"a negative wait is not a wait", 429, "-1", 1, false, 1},
      {"ten retries at most", 429, "0", -1, false, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may leave its fault unspent, as the endless one does, and the log still holds earlier
    // requests. Both are cleared so that each row counts only its own.
    sim_->ClearFaults();
    sim_->ClearRequests();
    fakes::KubeFault f;
    f.method = "GET";
    f.path_prefix = path;
    f.status = c.status;
    f.retry_after = c.retry_after;
    f.times = c.times;
    sim_->AddFault(f);
    auto got = client_->Get(ctx_, kConfigMaps, "default", "ra");
    EXPECT_EQ(got.ok(), c.ok) << (got.ok() ? "" : got.error().text());
    if (got.ok()) {
      EXPECT_EQ((*got)["data"]["a"], "b");
    } else {
      EXPECT_EQ(got.error().text(), "injected fault") << "the server's own words come back";
    }
    EXPECT_EQ(sim_->Requests().size(), c.sent);
  }
  sim_->ClearFaults();

  // The wait is the server's: one second before the second attempt.
  fakes::KubeFault once;
  once.method = "GET";
  once.path_prefix = path;
  once.status = 429;
  once.retry_after = "1";
  once.times = 1;
  sim_->AddFault(once);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->Get(ctx_, kConfigMaps, "default", "ra").ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);

  // A stopping caller is not held by a long wait.
  fakes::KubeFault long_wait = once;
  long_wait.retry_after = "3600";
  sim_->AddFault(long_wait);
  auto short_ctx = ctx_.WithTimeout(200ms);
  auto cut = client_->Get(short_ctx, kConfigMaps, "default", "ra");
  ASSERT_FALSE(cut.ok());
  // The context ends during the wait of 3600 seconds, so the caller gets the deadline error and
  // not the words of the 429 that started the wait.
  EXPECT_EQ(cut.error().text(), kDeadlineExceeded);
}

// Uses no fixture, because KubeSimTest would already have started a simulator without TLS.
TEST(KubeSimTls, HttpsWithTheKubeconfigsCertificateAuthority) {
  fakes::KubeSimOptions o;
  o.tls = true;
  fakes::KubeSim sim(o);
  ASSERT_TRUE(sim.Start().ok());
  std::string path = (std::filesystem::temp_directory_path() / ("kube_sim_tls_" + std::to_string(getpid()))).string();
  ASSERT_TRUE(sim.WriteKubeconfig(path).ok());
  auto cfg = LoadKubeconfig({path}, "", true);
  // The file is removed before the ASSERT, so a failed load leaves nothing behind. It also means
  // that the configuration must hold the certificate text itself, as the client is built when the
  // file is gone.
  std::filesystem::remove(path);
  ASSERT_TRUE(cfg.ok()) << cfg.error().text();
  EXPECT_EQ(cfg->tls.ca_pem, sim.ca_pem());
  auto ctx = Context::Background().WithTimeout(30s);
  {
    // The inner block destroys both clients before the simulator is stopped.
    auto client = RestClient::New(*cfg);
    ASSERT_TRUE(client.ok());
    auto version = (*client)->GetPath(ctx, "/version");
    ASSERT_TRUE(version.ok()) << version.error().text();
    EXPECT_EQ((*version)["major"], "1");

    RestConfig untrusted = *cfg;
    // The simulator's certificate can be verified only with its own authority. With that cleared
    // the client can still be built, and the failure comes at the handshake of the first request.
    untrusted.tls.ca_pem.clear();
    auto c2 = RestClient::New(untrusted);
    ASSERT_TRUE(c2.ok());
    EXPECT_FALSE((*c2)->GetPath(ctx, "/version").ok()) << "the certificate is checked";
  }
  sim.Stop();
}

TEST_F(KubeSimTest, DiscoveryBothFormsAndMapperRefreshOnMiss) {
  Discovery aggregated(*client_);
  Discovery legacy(*client_);
  // Makes the second instance use the older form of discovery, so the same server is read in both
  // ways and the results can be compared.
  legacy.set_prefer_aggregated(false);
  auto a = aggregated.ServerResources(ctx_);
  auto l = legacy.ServerResources(ctx_);
  ASSERT_TRUE(a.ok()) << a.error().text();
  ASSERT_TRUE(l.ok()) << l.error().text();
  // Flattens a resource into one string with its group, version, kind, name and scope. Kept in
  // sets, the two lists can be compared without regard to order, and a difference in any of these
  // fields makes them unequal.
  auto key = [](const APIResource& r) {
    return r.group + "/" + r.version + "/" + r.kind + "=" + r.name + (r.namespaced ? " ns" : " cluster");
  };
  std::set<std::string> ka, kl;
  for (const auto& r : *a) ka.insert(key(r));
  for (const auto& r : *l) kl.insert(key(r));
  EXPECT_EQ(ka, kl);
  EXPECT_TRUE(ka.count("apps/v1/Deployment=deployments ns"));
  EXPECT_TRUE(ka.count("/v1/Namespace=namespaces cluster"));

  auto mapper = RESTMapper::ForDiscovery(aggregated);
  struct Case {
    std::string api_version, kind, resource;
    bool namespaced;
  };
  const std::vector<Case> cases = {{"v1", "ConfigMap", "configmaps", true},
                                   {"apps/v1", "Deployment", "deployments", true},
                                   {"rbac.authorization.k8s.io/v1", "ClusterRole", "clusterroles", false},
                                   {"coordination.k8s.io/v1", "Lease", "leases", true}};
  for (const auto& tc : cases) {
    auto m = mapper->MappingFor(ctx_, tc.api_version, tc.kind);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->resource.resource, tc.resource);
    EXPECT_EQ(m->namespaced, tc.namespaced);
  }
  // Four lookups in four different groups share a single load, so the mapper answers from what it
  // has cached. The counts below build on this: 2 after Widget and 3 after Gadget.
  EXPECT_EQ(mapper->loads(), 1);

  // A CRD installed after the first load is found by reloading once.
  json crd = json::parse(R"({"apiVersion":"apiextensions.k8s.io/v1","kind":"CustomResourceDefinition",
    "metadata":{"name":"widgets.example.com"},
    "spec":{"group":"example.com","scope":"Namespaced",
      "names":{"plural":"widgets","singular":"widget","kind":"Widget","listKind":"WidgetList"},
      "versions":[{"name":"v1","served":true,"storage":true}]}})");
  ObjectClient objects(*client_, *mapper);
  ASSERT_TRUE(objects.Apply(ctx_, crd).ok());
  // Applying the definition needs only a kind that the mapper already knows, so it causes no
  // reload. Nor does it tell the mapper about Widget, which is still unknown to it here.
  EXPECT_EQ(mapper->loads(), 1);
  auto widget = mapper->MappingFor(ctx_, "example.com/v1", "Widget");
  ASSERT_TRUE(widget.ok()) << widget.error().text();
  EXPECT_EQ(widget->resource, (GroupVersionResource{"example.com", "v1", "widgets"}));
  EXPECT_EQ(mapper->loads(), 2);
  json w = {{"apiVersion", "example.com/v1"},
            {"kind", "Widget"},
            {"metadata", {{"name", "w1"}, {"namespace", "default"}}},
            {"spec", {{"size", 3}}}};
  ASSERT_TRUE(objects.Create(ctx_, w).ok());

  auto miss = mapper->MappingFor(ctx_, "example.com/v1", "Gadget");
  ASSERT_FALSE(miss.ok());
  // The mapper reloads once, still finds no Gadget and reports it, so an unknown kind costs one
  // more load and does not loop.
  EXPECT_EQ(miss.error().text(), "no matches for kind \"Gadget\" in version \"example.com/v1\"");
  EXPECT_EQ(mapper->loads(), 3) << "one reload per miss";
}

// A REST client for a scripted server; requests end within 30 seconds whatever it does.
class ScriptedServerTest : public ::testing::Test {
 protected:
  // There is no SetUp, so a test must call this before it uses client_. Calling it again replaces
  // both server and client, which WatchOnce relies on when it runs once per table row.
  void Serve(testing::ScriptedApiServer::Handler handler) {
    server_ = std::make_unique<testing::ScriptedApiServer>(std::move(handler));
    ASSERT_TRUE(server_->ok());
    RestConfig cfg;
    cfg.host = server_->url();
    auto c = RestClient::New(cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(*c);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
  }

  // The events of a watch whose stream is `body`, and how the watch ended.
  std::pair<std::vector<std::string>, Status> WatchOnce(const std::string& body) {
    // The handler holds its own copy of the body, because the server stays alive after this
    // function has returned.
    Serve([body](const std::string&, const std::string&) { return testing::ScriptedApiServer::Reply{200, body}; });
    std::vector<std::string> seen;
    Status st = client_->Watch(ctx_, kConfigMaps, "", {}, [&](const WatchEvent& ev) {
      seen.push_back(ev.type + " " + enactor::json::Encode(*ev.object));
      return true;
    });
    // The handler never stops the watch, so the status tells whether the stream ended cleanly
    // after its last byte or was ended by an error.
    return {seen, st};
  }

  Context ctx_ = Context::Background().WithTimeout(30s);
  std::unique_ptr<testing::ScriptedApiServer> server_;
  std::unique_ptr<RestClient> client_;
};

// A depth of 3 gives [[[]]]. The text is twice as long as it is deep, which the size and offset
// checks below depend on.
std::string NestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Objects, lists and Status bodies are read with the same limits as every other JSON
// from outside: too deep is an error saying so, malformed keeps its words.
TEST_F(ScriptedServerTest, BodiesNestedTooDeeplyAreRefusedWithAClearError) {
  // The object itself counts as one level, so at most 9999 arrays fit inside it. The text before
  // the arrays is 27 characters long, so the bracket that goes too deep, the 10000th, is character
  // 10027, the offset in the expected error.
  const std::string deep = "{\"kind\":\"ConfigMap\",\"data\":" + NestedArrays(50000) + "}";
  Serve([&](const std::string&, const std::string& target) {
    if (target.rfind("/api/v1/namespaces/default/configmaps/deep", 0) == 0)
      return testing::ScriptedApiServer::Reply{200, deep};
    if (target.rfind("/api/v1/namespaces/default/configmaps/limit", 0) == 0) {
      // One object around 9999 arrays is exactly 10000 levels, the deepest body that is accepted.
      return testing::ScriptedApiServer::Reply{200, "{\"x\":" + NestedArrays(9999) + "}"};
    }
    if (target.rfind("/api/v1/namespaces/default/configmaps/bad", 0) == 0)
      return testing::ScriptedApiServer::Reply{200, "{\"a\":}"};
    // Without an object around them 10000 arrays would pass, and the 10001st is refused at offset
    // 10001.
    if (target.rfind("/version", 0) == 0) return testing::ScriptedApiServer::Reply{200, NestedArrays(10001)};
    // A failed request whose body would be a Status, were it not this deep.
    return testing::ScriptedApiServer::Reply{403, "{\"kind\":\"Status\",\"message\":" + NestedArrays(20000) + "}"};
  });
  auto deep_get = client_->Get(ctx_, kConfigMaps, "default", "deep");
  ASSERT_FALSE(deep_get.ok());
  EXPECT_EQ(deep_get.error().text(),
            "GET /api/v1/namespaces/default/configmaps/deep: the server answered with a body nested too deeply: "
            "exceeded max depth of 10000 at offset 10027");
  // The error also carries a typed detail, so a caller can recognise excessive depth without
  // matching text.
  EXPECT_NE(deep_get.error().detail<enactor::json::DepthExceeded>(), nullptr);

  auto at_limit = client_->Get(ctx_, kConfigMaps, "default", "limit");
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().text();
  // The arrays take two characters per level, and the remaining 6 are the five of {"x": and the
  // closing brace.
  EXPECT_EQ(enactor::json::Encode(*at_limit).size(), 9999u * 2 + 6);

  auto bad = client_->Get(ctx_, kConfigMaps, "default", "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "GET /api/v1/namespaces/default/configmaps/bad: the server answered with a body that is not JSON");

  auto version = client_->GetPath(ctx_, "/version");
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(
      version.error().text(),
      "GET /version: the server answered with a body nested too deeply: exceeded max depth of 10000 at offset 10001");

  // The list path has no name after configmaps, so it matches none of the prefixes and gets the
  // 403. Its body cannot be decoded, and the client falls back on the HTTP status for both the
  // kind of error and a general message.
  auto refused = client_->List(ctx_, kConfigMaps, "default");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(IsForbidden(refused.error()));
  EXPECT_EQ(refused.error().text(), "the server does not allow access to the requested resource");
}

// Watch events are read as objects are: invalid UTF-8 becomes U+FFFD, nesting past the
// limit ends the watch with an error naming the watch, and values that are not events
// are passed over.
TEST_F(ScriptedServerTest, WatchEventsAreDecodedWithinTheLimits) {
  const std::string added = R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})";
  struct Case {
    std::string name, body;
    std::vector<std::string> events;
    std::string error;  // "" for a clean end
  } cases[] = {
      {"broken text is read as the platform reads it",
       "{\"type\":\"ADDED\",\"object\":{\"k\":\"\xff\\ud800\"}}\n",
       {"ADDED {\"k\":\"\xef\xbf\xbd\xef\xbf\xbd\"}"},
       ""},
      {"too deep ends the watch",
       added + "\n{\"type\":\"MODIFIED\",\"object\":" + NestedArrays(10000) + "}\n" + added,
       {"ADDED {\"metadata\":{\"name\":\"a\"}}"},
       "watch /api/v1/configmaps: undecodable event: exceeded max depth of 10000 at offset 10028"},
      {"at the limit is an event",
       "{\"type\":\"MODIFIED\",\"object\":" + NestedArrays(9999) + "}",
       {"MODIFIED " + NestedArrays(9999)},
       ""},
      {"a malformed event keeps its words",
       added + "\n{\"type\":\"ADDED\",\"object\":{\"a\":tru}}\n",
       {"ADDED {\"metadata\":{\"name\":\"a\"}}"},
       "watch /api/v1/configmaps: undecodable event"},
      {"values that are not events are passed over",
       R"({"type":7,"object":{}} {"object":{}} {"type":"ADDED"} [1,2] )" + added,
       {"ADDED {\"metadata\":{\"name\":\"a\"}}"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The depth offset counts from the start of the failing event, not of the stream: 28
    // characters come before its arrays, so the 10000th bracket is at 10028. Events before the
    // failure are still delivered, and the valid one after it is not.
    auto [events, st] = WatchOnce(c.body);
    EXPECT_EQ(events, c.events);
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << st.error().text();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
}

// One event may take at most 128 MiB: a longer one ends the watch with an error, having
// held no more than about that much.
TEST_F(ScriptedServerTest, AnEventLargerThanTheLimitEndsTheWatch) {
  constexpr size_t kLimit = size_t{128} << 20;
  // Atomic because the server's side adds to it while the test thread is busy in Watch.
  std::atomic<size_t> sent{0};
  Serve([&](const std::string&, const std::string&) {
    testing::ScriptedApiServer::Reply r;
    // The first event is complete. The second opens a string that is never closed, so everything
    // streamed after it belongs to one event that keeps growing.
    r.body = R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})"
             "\n"
             R"({"type":"ADDED","object":{"k":")";
    // Sends blocks of 1 MiB until the client hangs up and write returns false. The stop at 8 MiB
    // past the limit ends the stream even if the client never objects, so the test fails instead
    // of running on.
    r.stream = [&](const std::function<bool(std::string_view)>& write) {
      const std::string block(1 << 20, 'x');
      while (sent < kLimit + (8u << 20) && write(block)) sent += block.size();
    };
    return r;
  });
  std::vector<std::string> seen;
  Status st = client_->Watch(ctx_, kConfigMaps, "", {}, [&](const WatchEvent& ev) {
    seen.push_back(ev.type);
    return true;
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "watch /api/v1/configmaps: an event exceeds the limit of 134217728 bytes");
  // The small event was handed over before the large one failed, and no part of the large one
  // reached the handler.
  EXPECT_EQ(seen, std::vector<std::string>{"ADDED"});
  // Guards against a client that gives up too early. A block counts only once its write has
  // succeeded, so the one during which the client hangs up may be missing, hence the allowance of
  // 1 MiB.
  EXPECT_GT(sent.load(), kLimit - (1u << 20));
}

// An exception from the event handler must not cross the HTTP transfer: the watch ends
// with an error instead.
TEST_F(ScriptedServerTest, AThrowingEventHandlerEndsTheWatchWithAnError) {
  Serve([](const std::string&, const std::string&) {
    return testing::ScriptedApiServer::Reply{200, R"({"type":"ADDED","object":{"metadata":"x"}})"};
  });
  Status st = client_->Watch(ctx_, kConfigMaps, "", {}, [](const WatchEvent& ev) {
    // Calling value on a JSON string throws a type error in nlohmann::json, so the comparison is
    // never reached.
    return (*ev.object)["metadata"].value("name", "") == "a";  // throws: metadata is a string
  });
  ASSERT_FALSE(st.ok());
  // Only the prefix that names the watch is compared, since the rest of the text may come from the
  // exception.
  EXPECT_EQ(st.error().text().rfind("watch /api/v1/configmaps: ", 0), 0u) << st.error().text();
}

}  // namespace
}  // namespace enactor::kube
