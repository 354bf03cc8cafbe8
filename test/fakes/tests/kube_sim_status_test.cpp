// kube-sim as the API server behaves for objects with a status subresource, for
// metadata.generation, field selectors, Table output of printer columns and discovery.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/http/client.h"
#include "fakes/kube/kube_sim.h"
#include "kube/yaml.h"
#include "support/kube_bins.h"

namespace enactor::fakes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The collection path of the custom resource in the default namespace. Tests append "/NAME",
// "/NAME/status" or a query to it.
constexpr const char* kBase = "/apis/enactor.tolvane.com/v1alpha1/namespaces/default/rdeenactors";

// A query value as clients send it ("=" and "," escaped).
std::string Escape(const std::string& v) {
  // Only "=", "," and "!" are replaced, so type!=Warning becomes type%21%3DWarning. Any other
  // character, a space or "%" included, goes through as it is, so selectors passed here must not
  // need more escaping than that.
  std::string out;
  for (char c : v) {
    if (c == '=')
      out += "%3D";
    else if (c == ',')
      out += "%2C";
    else if (c == '!')
      out += "%21";
    else
      out += c;
  }
  return out;
}

// A status of 0 means that no answer came at all, which no expected HTTP status equals.
struct Reply {
  int status = 0;
  json body;
  std::string content_type;
};

// Each test starts with a fresh simulator in which the RDEEnactor CRD is already installed. The
// tests create objects of that kind right away, without waiting for the CRD to become established.
// Requests go over plain HTTP through Send, so status codes, headers and bodies are checked as a
// client would receive them.
class KubeSimStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().ok());
    ASSERT_EQ(
        Send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", json::parse(kEnactorCrdJson)).status,
        201);
  }

  // With a null body neither a body nor a Content-Type is sent, which is why GETs that only want
  // another Accept value can pass "" as content type.
  Reply Send(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& content_type = "application/json", const std::string& accept = "application/json") {
    http::Request req;
    req.method = method;
    req.url = sim_.url() + path;
    req.headers.Set("Accept", accept);
    if (!body.is_null()) {
      // A JSON string is sent as its raw text, not quoted. The server-side apply test needs this
      // to send YAML.
      req.body = body.is_string() ? body.get<std::string>() : body.dump();
      req.headers.Set("Content-Type", content_type);
    }
    auto resp = client_.Do(ctx_, req);
    if (!resp.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().text();
      // The failure is recorded here, and the empty reply lets the caller carry on to its own
      // check of the status.
      return {};
    }
    // Parsing with exceptions turned off gives a discarded value for an answer that is not JSON,
    // so a test can still check the status.
    Reply r{resp->status, json::parse(resp->body, nullptr, false), resp->headers.Get("Content-Type")};
    return r;
  }

  json Enactor(const std::string& name, json spec) {
    return {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
            {"kind", "RDEEnactor"},
            {"metadata", {{"name", name}}},
            {"spec", std::move(spec)}};
  }

  json Create(const std::string& name, json spec = {{"rdeId", "urn:1"}, {"site", "https://s.example"}}) {
    Reply r = Send("POST", kBase, Enactor(name, std::move(spec)));
    // An EXPECT, since gtest's ASSERT macros need a function that returns void. The body is
    // returned even when the create failed.
    EXPECT_EQ(r.status, 201) << r.body.dump();
    return r.body;
  }

  // Reads the simulator's store directly, so it shows what was kept and not what an answer
  // claimed. The object must exist, because the optional is dereferenced unchecked.
  json Stored(const std::string& name) { return *sim_.Object("enactor.tolvane.com", "rdeenactors", "default", name); }

  static json ReadyCondition(const std::string& status, const std::string& reason, const std::string& message) {
    return {{"type", "Ready"},         {"status", status},
            {"observedGeneration", 1}, {"lastTransitionTime", "2026-01-01T00:00:00Z"},
            {"reason", reason},        {"message", message}};
  }

  KubeSim sim_;
  http::Client client_;
  Context ctx_ = Context::Background().WithTimeout(20s);
};

TEST_F(KubeSimStatusTest, GenerationStartsAtOneAndFollowsSpecChangesOnly) {
  json obj = Create("c1");
  EXPECT_EQ(obj["metadata"]["generation"], 1);
  // A ConfigMap gets one too.
  json cm = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cm"}}}, {"data", {{"a", "1"}}}};
  EXPECT_EQ(Send("POST", "/api/v1/namespaces/default/configmaps", cm).body["metadata"]["generation"], 1);

  struct Step {
    const char* what;
    json patch;
    int generation;
    bool new_version;
  };
  // The steps build on each other, so their order is part of the test: the generation goes 1, 1,
  // 2, 2, 3, 3. Repeating the same spec, or sending a status through the object's own path,
  // changes nothing that is stored, so neither gives a new resourceVersion.
  const std::vector<Step> steps = {
      {"label", {{"metadata", {{"labels", {{"team", "a"}}}}}}, 1, true},
      {"annotation",
       {{"metadata", {{"annotations", {{"enactor.tolvane.com/reconcile-requested-at", "now"}}}}}},
       1,
       true},
      {"spec field", {{"spec", {{"suspend", true}}}}, 2, true},
      {"same spec again", {{"spec", {{"suspend", true}}}}, 2, false},
      {"another spec field", {{"spec", {{"org", "acme"}}}}, 3, true},
      {"status through the object", {{"status", {{"lastAppliedSequence", 4}}}}, 3, false},
  };
  for (const auto& s : steps) {
    // Taken from the store before each patch, so that the comparison below covers this step alone
    // and not the earlier ones.
    std::string rv_before = Stored("c1")["metadata"]["resourceVersion"];
    Reply r = Send("PATCH", std::string(kBase) + "/c1", s.patch, "application/merge-patch+json");
    ASSERT_EQ(r.status, 200) << s.what << ": " << r.body.dump();
    EXPECT_EQ(r.body["metadata"]["generation"], s.generation) << s.what;
    EXPECT_EQ(r.body["metadata"]["resourceVersion"] != rv_before, s.new_version) << s.what;
    EXPECT_FALSE(r.body.contains("status")) << s.what;
  }
}

TEST_F(KubeSimStatusTest, StatusWritesChangeOnlyStatusAndObjectWritesKeepIt) {
  json obj = Create("c1");
  // PUT NAME/status with a changed spec: only the status is taken.
  json body = obj;
  // body is a copy of the created object and so holds its resourceVersion. That version is current
  // for the first PUT. The spec and label changes are there to show that the status path drops
  // them.
  body["spec"]["site"] = "https://elsewhere.example";
  body["metadata"]["labels"] = {{"sneaky", "yes"}};
  body["status"] = {{"observedGeneration", 1}, {"conditions", {ReadyCondition("True", "Succeeded", "ok")}}};
  Reply r = Send("PUT", std::string(kBase) + "/c1/status", body);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["spec"]["site"], "https://s.example");
  EXPECT_FALSE(r.body["metadata"].contains("labels"));
  EXPECT_EQ(r.body["metadata"]["generation"], 1);
  EXPECT_EQ(r.body["status"]["conditions"][0]["reason"], "Succeeded");
  // This new version is what makes the unchanged resourceVersion in body out of date for the next
  // PUT.
  EXPECT_NE(r.body["metadata"]["resourceVersion"], obj["metadata"]["resourceVersion"]);

  // The stale resourceVersion of the first read is refused.
  body["status"]["observedGeneration"] = 2;
  r = Send("PUT", std::string(kBase) + "/c1/status", body);
  EXPECT_EQ(r.status, 409) << r.body.dump();
  EXPECT_EQ(r.body["reason"], "Conflict");

  // PUT on the object with another status and a spec change: spec taken, status kept.
  json whole = Stored("c1");
  // whole was just read from the store, so its resourceVersion is current and the PUT is not
  // refused as a conflict. The spec change raises the generation from 1 to 2, while the status
  // sent along is dropped.
  whole["spec"]["org"] = "acme";
  whole["status"] = {{"lastAppliedSequence", 99}};
  r = Send("PUT", std::string(kBase) + "/c1", whole);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["spec"]["org"], "acme");
  EXPECT_EQ(r.body["metadata"]["generation"], 2);
  EXPECT_EQ(r.body["status"]["conditions"][0]["reason"], "Succeeded");
  EXPECT_FALSE(r.body["status"].contains("lastAppliedSequence"));

  // Merge patch of NAME/status: spec in the patch is ignored, status merged.
  r = Send("PATCH", std::string(kBase) + "/c1/status",
           json{{"spec", {{"org", "other"}}}, {"status", {{"lastAppliedSequence", 7}, {"retrying", 0}}}},
           "application/merge-patch+json");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["spec"]["org"], "acme");
  EXPECT_EQ(r.body["status"]["lastAppliedSequence"], 7);
  // A merge patch replaces only the keys it names, so the conditions written earlier survive next
  // to the new lastAppliedSequence. The generation stays at 2 because the spec in the patch had no
  // effect.
  EXPECT_EQ(r.body["status"]["conditions"][0]["reason"], "Succeeded");
  EXPECT_EQ(r.body["metadata"]["generation"], 2);

  // Server-side apply of NAME/status.
  std::string applied = R"(apiVersion: enactor.tolvane.com/v1alpha1
kind: RDEEnactor
metadata: {name: c1}
spec: {org: ignored}
status: {pendingOperations: 3}
)";
  // The manifest is passed as a string, which Send forwards as raw YAML. force=true lets the apply
  // go through even if another manager owns a field.
  r = Send("PATCH", std::string(kBase) + "/c1/status?fieldManager=rdeEnactor&force=true", applied,
           "application/apply-patch+yaml");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["status"]["pendingOperations"], 3);
  // The apply names pendingOperations only. The 7 set by the merge patch before it must stay, as
  // another writer's field.
  EXPECT_EQ(r.body["status"]["lastAppliedSequence"], 7);
  EXPECT_EQ(r.body["spec"]["org"], "acme");

  // GET NAME/status answers with the object.
  r = Send("GET", std::string(kBase) + "/c1/status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"]["pendingOperations"], 3);

  // A merge patch with a stale resourceVersion is refused too.
  r = Send("PATCH", std::string(kBase) + "/c1/status",
           json{{"metadata", {{"resourceVersion", "1"}}}, {"status", {{"retrying", 1}}}},
           "application/merge-patch+json");
  // The object has been written several times since version 1, so a patch that names that version
  // must be refused, although a merge patch without any version goes through.
  EXPECT_EQ(r.status, 409) << r.body.dump();

  // Writes to the status of an object that does not exist.
  EXPECT_EQ(Send("PUT", std::string(kBase) + "/nope/status", Enactor("nope", json::object())).status, 404);
  EXPECT_EQ(Send("PATCH", std::string(kBase) + "/nope/status", json{{"status", {{"retrying", 1}}}},
                 "application/merge-patch+json")
                .status,
            404);
}

// A create whose answer is lost: stored or not as the fault says, and the connection ends
// with no answer either way.
TEST_F(KubeSimStatusTest, CreatesWhoseAnswerIsLost) {
  // The two places where a connection can be cut differ in what is left behind: after serving, the
  // object is stored; before serving, it is not. The client cannot tell them apart, as it gets no
  // answer in either case.
  const std::pair<KubeFault::Drop, bool> cases[] = {{KubeFault::Drop::kAfterServing, true},
                                                    {KubeFault::Drop::kBeforeServing, false}};
  int n = 0;
  for (const auto& [drop, stored] : cases) {
    std::string name = "lost" + std::to_string(++n);
    // The helper builds the fault for creates on this path, and overriding drop lets the same
    // fault serve both cases.
    KubeFault f = CreateStoredAnswerLost(kBase);
    f.drop = drop;
    sim_.AddFault(f);
    http::Request req;
    req.method = "POST";
    req.url = sim_.url() + kBase;
    req.body = Enactor(name, {{"rdeId", "urn:1"}}).dump();
    req.headers.Set("Content-Type", "application/json");
    http::Client fresh;  // a new connection: nothing the client may send again
    EXPECT_FALSE(fresh.Do(ctx_, req).ok()) << name;
    EXPECT_EQ(sim_.Object("enactor.tolvane.com", "rdeenactors", "default", name).has_value(), stored) << name;
    // The fault was used up: the same create is answered again.
    EXPECT_EQ(Send("POST", kBase, Enactor(name, {{"rdeId", "urn:1"}})).status, stored ? 409 : 201) << name;
  }
}

// A scheduled fault on a write: the write fails as scheduled, nothing is stored, the fault is
// listed, and the write observer sees only writes that were served.
TEST_F(KubeSimStatusTest, ScheduledWriteFaultsAndTheWriteObserver) {
  std::vector<std::string> served;
  // The observer writes to a local vector, while the simulator lives on in the fixture until the
  // test is torn down. It is therefore removed again before the test body ends.
  sim_.SetWriteObserver(
      [&](const std::string& method, const std::string& path) { served.push_back(method + " " + path); });
  // kConflict is the only kind in the schedule, so the refused create has to answer 409 and the
  // list of injected faults has to name that kind.
  sim_.SetFaultSchedule(KubeFaultSchedule{3, 1.0, kBase, {KubeFaultKind::kConflict}});
  EXPECT_EQ(Send("POST", kBase, Enactor("refused", {{"rdeId", "urn:1"}})).status, 409);
  EXPECT_FALSE(sim_.Object("enactor.tolvane.com", "rdeenactors", "default", "refused").has_value());
  auto injected = sim_.InjectedFaults();
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].endpoint, std::string("POST ") + kBase);
  EXPECT_EQ(injected[0].kind, KubeFaultKind::kConflict);
  // Without a schedule the next create is served, which gives the observer one write to report.
  sim_.SetFaultSchedule(std::nullopt);
  Create("accepted");
  sim_.SetWriteObserver(nullptr);
  // Two creates were sent to this path and one is listed: the refused one never reached the
  // observer.
  EXPECT_EQ(served, (std::vector<std::string>{std::string("POST ") + kBase}));
}

TEST_F(KubeSimStatusTest, CreateDropsStatus) {
  json body = Enactor("c1", {{"rdeId", "urn:1"}});
  body["status"] = {{"lastAppliedSequence", 5}};
  Reply r = Send("POST", kBase, body);
  ASSERT_EQ(r.status, 201);
  // Both the answer and the store are checked, so a status that was stored but hidden from the
  // answer, or the reverse, would show.
  EXPECT_FALSE(r.body.contains("status"));
  EXPECT_FALSE(Stored("c1").contains("status"));
}

TEST_F(KubeSimStatusTest, WithoutAStatusSubresourceStatusIsPartOfTheObject) {
  // The new CRD is the RDEEnactor one with another group and other names. metadata.name has to be
  // the plural and the group joined by a dot, so these fields must change together.
  json crd = json::parse(kEnactorCrdJson);
  crd["metadata"]["name"] = "plains.example.com";
  crd["spec"]["group"] = "example.com";
  crd["spec"]["names"] = {{"kind", "Plain"}, {"listKind", "PlainList"}, {"plural", "plains"}, {"singular", "plain"}};
  // Without the subresources key, status is an ordinary field: a create keeps it, a patch on the
  // object changes it, and the /status path is 404.
  crd["spec"]["versions"][0].erase("subresources");
  ASSERT_EQ(Send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd).status, 201);
  const std::string base = "/apis/example.com/v1alpha1/namespaces/default/plains";
  json obj = {
      {"apiVersion", "example.com/v1alpha1"}, {"kind", "Plain"}, {"metadata", {{"name", "p"}}}, {"status", {{"a", 1}}}};
  Reply r = Send("POST", base, obj);
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(r.body["status"]["a"], 1);
  r = Send("PATCH", base + "/p", json{{"status", {{"a", 2}}}}, "application/merge-patch+json");
  EXPECT_EQ(r.body["status"]["a"], 2);
  EXPECT_EQ(Send("GET", base + "/p/status").status, 404);
  EXPECT_EQ(Send("PUT", base + "/p/status", r.body).status, 404);
  // Only status exists as a subresource, here as anywhere.
  Create("c1");
  EXPECT_EQ(Send("GET", std::string(kBase) + "/c1/scale").status, 404);
}

TEST_F(KubeSimStatusTest, DiscoveryListsTheStatusSubresource) {
  Reply r = Send("GET", "/apis/enactor.tolvane.com/v1alpha1");
  ASSERT_EQ(r.status, 200);
  json names = json::array();
  for (const auto& res : r.body["resources"]) names.push_back(res["name"]);
  // The order counts in this comparison: the resource comes first and its status entry second, and
  // the next check relies on that when it reads index 1.
  EXPECT_EQ(names, json({"rdeenactors", "rdeenactors/status"}));
  EXPECT_EQ(r.body["resources"][1]["verbs"], json({"get", "patch", "update"}));

  // The Accept header asks for aggregated discovery, where one answer to /apis holds groups,
  // versions and resources together and lists status under its resource instead of as an entry of
  // its own.
  r = Send("GET", "/apis", nullptr, "", "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList");
  ASSERT_EQ(r.status, 200);
  // The checks inside the loop run only for the matching group, so without this flag an answer
  // that lacks the group would pass.
  bool found = false;
  for (const auto& g : r.body["items"]) {
    if (g["metadata"].value("name", "") != "enactor.tolvane.com") continue;
    json res = g["versions"][0]["resources"][0];
    EXPECT_EQ(res["subresources"][0]["subresource"], "status");
    found = true;
  }
  EXPECT_TRUE(found) << r.body.dump();
}

// The uid is derived from the object's name, as in "uid-c1" for "c1", so that selectors on the uid
// can be written out by hand in the cases below.
json Event(const std::string& name, const std::string& involved, const std::string& kind, const std::string& type,
           const std::string& reason) {
  return {{"apiVersion", "v1"},
          {"kind", "Event"},
          {"metadata", {{"name", name}}},
          {"involvedObject",
           {{"apiVersion", "enactor.tolvane.com/v1alpha1"},
            {"kind", kind},
            {"name", involved},
            {"namespace", "default"},
            {"uid", "uid-" + involved}}},
          {"type", type},
          {"reason", reason},
          {"message", "m"},
          {"count", 1},
          {"source", {{"component", "rde-enactor"}}},
          {"reportingComponent", "rde-enactor"}};
}

TEST_F(KubeSimStatusTest, EventsByFieldSelector) {
  const std::string base = "/api/v1/namespaces/default/events";
  // "pod.1" is about an object also called c1, but of kind Pod. It shows that a selector has to
  // apply each of its terms, as the name alone would match three events.
  for (const auto& e :
       {Event("c1.1", "c1", "RDEEnactor", "Normal", "OperationSucceeded"),
        Event("c1.2", "c1", "RDEEnactor", "Warning", "OperationFailed"),
        Event("c2.1", "c2", "RDEEnactor", "Warning", "LoginFailed"), Event("pod.1", "c1", "Pod", "Normal", "Pulled")}) {
    ASSERT_EQ(Send("POST", base, e).status, 201);
  }
  // names is a vector and not a set, so the cases also fix the order of the list, which here is by
  // event name.
  struct Case {
    std::string selector;
    std::vector<std::string> names;
  };
  // The terms of a selector are joined by "and". The field "source" stands for source.component of
  // the event, which is why source=rde-enactor matches all four.
  const std::vector<Case> cases = {
      {"involvedObject.kind=RDEEnactor", {"c1.1", "c1.2", "c2.1"}},
      {"involvedObject.name=c1,involvedObject.namespace=default,involvedObject.kind=RDEEnactor,involvedObject.uid=uid-"
       "c1",
       {"c1.1", "c1.2"}},
      {"involvedObject.uid=uid-c2", {"c2.1"}},
      {"type=Warning", {"c1.2", "c2.1"}},
      {"type!=Warning,involvedObject.kind=RDEEnactor", {"c1.1"}},
      {"reason=OperationFailed", {"c1.2"}},
      {"metadata.name=pod.1", {"pod.1"}},
      {"metadata.namespace=default,source=rde-enactor,reportingComponent=rde-enactor",
       {"c1.1", "c1.2", "c2.1", "pod.1"}},
      {"involvedObject.name=nobody", {}},
  };
  for (const auto& c : cases) {
    Reply r = Send("GET", base + "?fieldSelector=" + Escape(c.selector));
    ASSERT_EQ(r.status, 200) << c.selector << " " << r.body.dump();
    std::vector<std::string> got;
    for (const auto& i : r.body["items"]) got.push_back(i["metadata"]["name"]);
    EXPECT_EQ(got, c.names) << c.selector;
  }
  // Raising count with a merge patch, as a recorder does for a repeated event.
  Reply r =
      Send("PATCH", base + "/c1.2", json{{"count", 2}, {"lastTimestamp", "2026-01-01T00:00:01Z"}, {"message", "again"}},
           "application/strategic-merge-patch+json");
  // A recorder's patch changes count and message and leaves out the rest, so the reason must still
  // be there afterwards.
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["count"], 2);
  EXPECT_EQ(r.body["message"], "again");
  EXPECT_EQ(r.body["reason"], "OperationFailed");
  EXPECT_EQ(Send("DELETE", base + "/c1.2").status, 200);
  EXPECT_EQ(Send("GET", base + "/c1.2").status, 404);
}

TEST_F(KubeSimStatusTest, FieldSelectorsOutsideTheKindsFieldsAreRefused) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // The queries are appended to this path. The case without an operator needs no escaping, since
  // "involvedObject.name" has none of the characters that Escape replaces.
  const std::string events = "/api/v1/namespaces/default/events?fieldSelector=";
  // Which fields may be selected depends on the kind: "reason" is refused for configmaps though
  // events have it, and "type" is accepted for secrets. A watch is refused with 400 like a list,
  // before any event is sent. An empty message means that only the status is checked.
  const std::vector<Case> cases = {
      {std::string(kBase) + "?fieldSelector=" + Escape("spec.site=x"), 400, "field label not supported: spec.site"},
      {std::string(kBase) + "?watch=true&fieldSelector=" + Escape("status.ready=x"), 400,
       "field label not supported: status.ready"},
      {"/api/v1/namespaces/default/configmaps?fieldSelector=" + Escape("reason=x"), 400,
       "field label not supported: reason"},
      {events + "involvedObject.name", 400, "invalid selector"},
      {events + Escape(std::string(5000, 'a') + "=b"), 400, "limited to 4096 bytes"},
      {std::string(kBase) + "?fieldSelector=" + Escape("metadata.name=c1"), 200, ""},
      {"/api/v1/namespaces/default/secrets?fieldSelector=" + Escape("type=Opaque"), 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Send("GET", c.path);
    // The path is cut to 120 characters in the failure text, because one case carries a selector
    // of more than 5000.
    EXPECT_EQ(r.status, c.status) << c.path.substr(0, 120) << " " << r.body.dump();
    if (!c.message.empty()) {
      EXPECT_NE(r.body.value("message", "").find(c.message), std::string::npos) << r.body.dump();
    }
  }
}

TEST_F(KubeSimStatusTest, WatchByNameSeesStatusWrites) {
  json obj = Create("c1");
  Create("c2");
  // This is the version at which c1 was created. Three changes follow it: c2's creation, c2's
  // status write and c1's status write. The watch below must pass on the last one alone.
  std::string rv = obj["metadata"]["resourceVersion"];
  ASSERT_EQ(Send("PATCH", std::string(kBase) + "/c2/status", json{{"status", {{"retrying", 1}}}},
                 "application/merge-patch+json")
                .status,
            200);
  ASSERT_EQ(Send("PATCH", std::string(kBase) + "/c1/status", json{{"status", {{"retrying", 2}}}},
                 "application/merge-patch+json")
                .status,
            200);
  // A watch that ends by itself after a second: c1's MODIFIED event only.
  http::Request req;
  req.url = sim_.url() + kBase + "?watch=true&timeoutSeconds=1&fieldSelector=metadata.name%3Dc1&resourceVersion=" + rv;
  auto resp = client_.Do(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  // The stream must not be compressed, as the lines are read from the body directly.
  EXPECT_EQ(resp->headers.Get("Content-Encoding"), "");
  std::istringstream lines(resp->body);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 1u) << resp->body;  // c2's ADDED and status write are filtered out
  EXPECT_EQ(events[0]["type"], "MODIFIED");
  EXPECT_EQ(events[0]["object"]["metadata"]["name"], "c1");
  EXPECT_EQ(events[0]["object"]["status"]["retrying"], 2);
}

TEST_F(KubeSimStatusTest, TablesShowThePrinterColumns) {
  Create("c1", {{"rdeId", "urn:1"}, {"site", "https://s.example"}, {"org", "acme"}});
  Create("c2");
  // The Reconciling condition comes before Ready on purpose: a column that took the first
  // condition would show "True" and "retrying 1" instead of "False" and the login error.
  json status = {{"status",
                  {{"lastAppliedSequence", 12},
                   {"conditions",
                    {{{"type", "Reconciling"}, {"status", "True"}, {"reason", "Retrying"}, {"message", "retrying 1"}},
                     ReadyCondition("False", "LoginFailed", "login failed: 401")}}}}};
  ASSERT_EQ(Send("PATCH", std::string(kBase) + "/c1/status", status, "application/merge-patch+json").status, 200);
  // kubectl sends a list like this one: a Table if the server can make it, otherwise plain JSON.
  // The fallback is what lets built-in types answer with an ordinary list further down.
  const std::string accept = "application/json;as=Table;v=v1;g=meta.k8s.io,application/json";
  Reply r = Send("GET", kBase, nullptr, "", accept);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["kind"], "Table");
  json names = json::array(), priorities = json::array();
  for (const auto& c : r.body["columnDefinitions"]) {
    names.push_back(c["name"]);
    priorities.push_back(c["priority"]);
  }
  EXPECT_EQ(names, json({"Name", "Ready", "Status", "Last Seq", "Age", "RDE ID", "Site", "Org", "Service Account"}));
  // Columns with priority 0 are in kubectl's default output, and those above 0 appear only with -o
  // wide. The first five are shown by default and the last four are not.
  EXPECT_EQ(priorities, json({0, 0, 0, 0, 0, 1, 1, 1, 1}));
  ASSERT_EQ(r.body["rows"].size(), 2u);
  json c1 = r.body["rows"][0]["cells"];
  EXPECT_EQ(c1[0], "c1");
  EXPECT_EQ(c1[1], "False");  // the Ready condition's, not the first condition's
  EXPECT_EQ(c1[2], "login failed: 401");
  EXPECT_EQ(c1[3], 12);
  // The age changes with the speed of the test, so only its form is checked: a string in seconds,
  // ending in "s".
  EXPECT_TRUE(c1[4].is_string() && c1[4].get<std::string>().back() == 's') << c1[4];
  EXPECT_EQ(c1[5], "urn:1");
  EXPECT_EQ(c1[7], "acme");
  EXPECT_EQ(r.body["rows"][0]["object"]["kind"], "PartialObjectMetadata");
  json c2 = r.body["rows"][1]["cells"];
  // c2 was created without status and org, so those cells are null. The cells must still be there,
  // or later values would slip into the wrong column.
  EXPECT_TRUE(c2[1].is_null() && c2[2].is_null() && c2[3].is_null() && c2[7].is_null()) << c2;

  // One object as a Table; no object in the row when none is asked for.
  r = Send("GET", std::string(kBase) + "/c1?includeObject=None", nullptr, "", accept);
  ASSERT_EQ(r.body["rows"].size(), 1u);
  // With includeObject=None the key is left out of the row altogether, where the default above was
  // a PartialObjectMetadata.
  EXPECT_FALSE(r.body["rows"][0].contains("object"));
  // Built-in types and plain JSON requests answer with objects.
  EXPECT_EQ(Send("GET", "/api/v1/namespaces/default/configmaps", nullptr, "", accept).body["kind"], "ConfigMapList");
  EXPECT_EQ(Send("GET", kBase).body["kind"], "RDEEnactorList");
}

TEST_F(KubeSimStatusTest, WatchesAskingForTablesGetOneRowTables) {
  json obj = Create("c1");
  ASSERT_EQ(Send("PATCH", std::string(kBase) + "/c1/status", json{{"status", {{"lastAppliedSequence", 5}}}},
                 "application/merge-patch+json")
                .status,
            200);
  http::Request req;
  req.url = sim_.url() + kBase + "?watch=true&timeoutSeconds=1";  // starts with the current objects
  req.headers.Set("Accept", "application/json;as=Table;v=v1;g=meta.k8s.io,application/json");
  auto resp = client_.Do(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  Create("late");  // after the watch ended: not in it
  std::istringstream lines(resp->body);
  std::vector<json> events;
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  // Without a resourceVersion the watch begins with the present state, so the create and the
  // status write before it show up as one event, with the status already in the row.
  ASSERT_EQ(events.size(), 1u) << resp->body;
  json table = events[0]["object"];
  EXPECT_EQ(table["kind"], "Table");
  // The nine columns are Name and the eight printer columns checked in
  // TablesShowThePrinterColumns. Cell 3 is Last Seq.
  EXPECT_EQ(table["columnDefinitions"].size(), 9u);
  EXPECT_EQ(table["rows"][0]["cells"][0], "c1");
  EXPECT_EQ(table["rows"][0]["cells"][3], 5);

  // Resumed from a version: the MODIFIED event's Table is the first, so it has the headers.
  req.url = sim_.url() + kBase +
            "?watch=true&timeoutSeconds=1&resourceVersion=" + obj["metadata"]["resourceVersion"].get<std::string>();
  // This watch starts at c1's creation, so it replays the status write and then "late", which was
  // created after the first watch had ended.
  resp = client_.Do(ctx_, req);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  lines = std::istringstream(resp->body);
  events.clear();
  for (std::string line; std::getline(lines, line);) events.push_back(json::parse(line));
  ASSERT_EQ(events.size(), 2u) << resp->body;  // the status write, then "late"
  EXPECT_EQ(events[0]["type"], "MODIFIED");
  EXPECT_EQ(events[0]["object"]["columnDefinitions"].size(), 9u);
  EXPECT_EQ(events[1]["type"], "ADDED");
  // Only the first Table of a watch carries the column headers. empty() holds both for an empty
  // array and for a missing key, so either form passes.
  EXPECT_TRUE(events[1]["object"]["columnDefinitions"].empty());
  EXPECT_EQ(events[1]["object"]["rows"][0]["cells"][0], "late");
}

TEST_F(KubeSimStatusTest, PrinterColumnPaths) {
  // A CRD whose columns exercise the path forms; its objects carry the values.
  json crd = json::parse(kEnactorCrdJson);
  crd["metadata"]["name"] = "things.example.com";
  crd["spec"]["group"] = "example.com";
  crd["spec"]["names"] = {{"kind", "Thing"}, {"listKind", "ThingList"}, {"plural", "things"}, {"singular", "thing"}};
  // A null in want means that the path finds nothing, which must give an empty cell and not an
  // error.
  struct Col {
    std::string path, type;
    json want;
  };
  // If a path finds several values the first one is shown: items[*].n gives 1 out of 1, 2, 3, and
  // the filter k!="x" matches y and z and gives 2. Filters take either kind of quote, spaces
  // around the operator, and bare numbers. An object is printed as compact JSON, and an index past
  // the end finds nothing.
  const std::vector<Col> cols = {
      {".spec.a.b", "string", "deep"},
      {".spec.list[1]", "string", "second"},
      {".spec.list[5]", "string", nullptr},
      {".spec.items[*].n", "integer", 1},
      {".spec.items[?(@.k==\"y\")].n", "integer", 2},
      {".spec.items[?(@.k == 'y')].n", "integer", 2},
      {".spec.items[?(@.k!=\"x\")].n", "integer", 2},
      {".spec.items[?(@.n==3)].k", "string", "z"},
      {".spec.items[?(@.k==\"none\")].n", "integer", nullptr},
      {".spec.flag", "boolean", true},
      {".spec.a", "string", "{\"b\":\"deep\"}"},
      {".spec.missing.deeper", "string", nullptr},
  };
  json columns = json::array();
  for (size_t i = 0; i < cols.size(); ++i) {
    // The columns are named c0, c1 and so on, in the order of cols, so that a cell can be traced
    // back to its path by position.
    columns.push_back({{"name", "c" + std::to_string(i)}, {"type", cols[i].type}, {"jsonPath", cols[i].path}});
  }
  crd["spec"]["versions"][0]["additionalPrinterColumns"] = columns;
  ASSERT_EQ(Send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd).status, 201);
  json thing = {{"apiVersion", "example.com/v1alpha1"},
                {"kind", "Thing"},
                {"metadata", {{"name", "t"}}},
                {"spec",
                 {{"a", {{"b", "deep"}}},
                  {"list", {"first", "second"}},
                  {"items", {{{"k", "x"}, {"n", 1}}, {{"k", "y"}, {"n", 2}}, {{"k", "z"}, {"n", 3}}}},
                  {"flag", true}}}};
  const std::string base = "/apis/example.com/v1alpha1/namespaces/default/things";
  ASSERT_EQ(Send("POST", base, thing).status, 201);
  Reply r = Send("GET", base, nullptr, "", "application/json;as=Table;v=v1;g=meta.k8s.io");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  json cells = r.body["rows"][0]["cells"];
  // Cell 0 is the Name column that comes before the declared ones, so the column at index i is
  // found in cell i + 1.
  for (size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cells[i + 1], cols[i].want) << cols[i].path;
}

TEST_F(KubeSimStatusTest, PrinterColumnsTheServerCannotEvaluateAreRefused) {
  // Each case breaks one rule, for the path, the type or the name of a column, and gives a part of
  // the message that tells which. The 600 letters exceed the limit of 512 bytes on a path.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", "spec.a"}}, "must start with"},
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", ".spec[?(@.a=~\"x\")]"}}, "expected == or !="},
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", ".spec[?(@.a==\"x\""}}, "not closed"},
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", ".spec[-1]"}}, "is not an index"},
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", ".spec..a"}}, "field name is missing"},
      {{{"name", "x"}, {"type", "string"}, {"jsonPath", "." + std::string(600, 'a')}}, "longer than 512 bytes"},
      {{{"name", "x"}, {"type", "map"}, {"jsonPath", ".spec"}}, "type: Unsupported value"},
      {{{"type", "string"}, {"jsonPath", ".spec"}}, "name: Required value"},
  };
  for (const auto& [column, want] : cases) {
    json crd = json::parse(kEnactorCrdJson);
    // The same CRD name serves every case, which works because a refused CRD is not stored and so
    // leaves the name free.
    crd["metadata"]["name"] = "bads.example.com";
    crd["spec"]["group"] = "example.com";
    crd["spec"]["names"] = {{"kind", "Bad"}, {"plural", "bads"}, {"singular", "bad"}};
    // json::array makes the column the single element of a list. Plain braces could be read as
    // something else by nlohmann::json.
    crd["spec"]["versions"][0]["additionalPrinterColumns"] = json::array({column});
    Reply r = Send("POST", "/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd);
    EXPECT_EQ(r.status, 422) << column.dump();
    EXPECT_NE(r.body.value("message", "").find(want), std::string::npos) << r.body.dump();
  }
}

// The CRD the tests install and the one deployed declare the same subresources and columns.
TEST(EnactorCrd, TestCopyMatchesTheDeployedManifest) {
  // The path is built from the source directory, so the test does not depend on the directory it
  // is run from.
  std::filesystem::path file =
      std::filesystem::path(support::SourceDir()) / "config/crd/enactor.tolvane.com_rdeenactors.yaml";
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::stringstream text;
  text << in.rdbuf();
  auto deployed = kube::YamlToJson(text.str());
  ASSERT_TRUE(deployed.ok()) << deployed.error().text();
  json test_copy = json::parse(kEnactorCrdJson);
  // Only the first version of each CRD is compared, so a version added after it would not be
  // covered by these checks.
  json dv = (*deployed)["spec"]["versions"][0], tv = test_copy["spec"]["versions"][0];
  EXPECT_EQ(dv["subresources"], tv["subresources"]);
  EXPECT_EQ(dv["additionalPrinterColumns"], tv["additionalPrinterColumns"]);
  EXPECT_EQ((*deployed)["spec"]["names"], test_copy["spec"]["names"]);
  EXPECT_EQ((*deployed)["metadata"]["name"], test_copy["metadata"]["name"]);
  // From here on only the deployed manifest is checked, since the schema is not compared between
  // the two copies.
  json props = dv["schema"]["openAPIV3Schema"]["properties"];
  EXPECT_EQ(props["spec"]["properties"]["suspend"]["type"], "boolean");
  EXPECT_EQ(props["spec"]["properties"]["suspend"]["default"], false);
  json status = props["status"]["properties"];
  // An API server normally prunes fields that a structural schema does not declare, so a status
  // field missing here would be lost on write without an error.
  for (const char* f : {"observedGeneration", "conditions", "lastAppliedSequence", "pendingOperations", "retrying",
                        "consecutiveFailures", "lastHandledReconcileAt"}) {
    EXPECT_TRUE(status.contains(f)) << f;
  }
  // JSON arrays compare element by element, so the order of the required names in the manifest
  // must match as well.
  EXPECT_EQ(status["conditions"]["items"]["required"],
            json({"type", "status", "lastTransitionTime", "reason", "message"}));
}

}  // namespace
}  // namespace enactor::fakes
