// The Stratum fake is itself a test tool: these checks keep its behaviour honest where the
// session client and the later entity writers rely on it.
#include "fake_stratum.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http/client.h"

namespace stratumfake {
namespace {

using enactor::Context;
using enactor::http::Request;
using enactor::http::Response;
using json = nlohmann::json;

constexpr const char* kEntityId = "urn:aerie:entity:kiln:trellis:11111111-2222-4333-8444-555555555555";
constexpr const char* kSystemEntityId = "urn:aerie:entity:kiln:trellis:99999999-2222-4333-8444-555555555555";
constexpr const char* kBehavior = "urn:aerie:behavior-interface:getFullEntity:kiln:trellis:1.0.0";

const char* kDocument = R"({
  "spec": {"enactor": {"operations": [
    {"verb": "create", "name": "a", "valueType": "yamlString", "sequence": 1, "values": ["kind: A"]},
    {"verb": "apply", "name": "b", "valueType": "yamlLink", "sequence": 2, "values": ["https://x/b.yaml"]}]}},
  "status": {"enactor": {"retrySet": [
    {"operation": {"verb": "create", "name": "a", "valueType": "yamlString", "sequence": 1, "values": ["kind: A"]},
     "createTimeStamp": "20240101000000"}]}}
})";

class FakeStratumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Seed seed;
    seed.orgs = {{"system", "", "", {}}, {"acme", "", "", {}}};
    for (int i = 0; i < 30; ++i) seed.orgs[1].vdcs.push_back({"vdc-" + std::to_string(i), ""});
    seed.users = {{"administrator", "system", "pw-admin", {"System Administrator"}},
                  {"alice", "acme", "pw-alice", {"Viewer"}}};
    RoleSeed viewer{"Viewer", {}};
    for (int i = 0; i < 300; ++i) viewer.rights.push_back("right " + std::to_string(i));
    seed.roles = {viewer};
    seed.entities = {{kEntityId, "urn:aerie:type:kiln:trellis:1.2.0", "c1", "acme", kDocument},
                     {kSystemEntityId, "urn:aerie:type:kiln:trellis:1.2.0", "c0", "system", "{}"}};
    fake_.Load(seed);
    ASSERT_TRUE(fake_.Start().ok());
  }

  Response Do(std::string method, const std::string& path, const std::string& token, std::string body = "",
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request req;
    req.method = std::move(method);
    req.url = fake_.BaseUrl() + path;
    req.body = std::move(body);
    if (!token.empty()) req.headers.Add("X-Tolvane-Aerie-Access-Token", token);
    for (auto& [k, v] : headers) req.headers.Add(k, v);
    auto resp = http_.Do(Context::Background(), req);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().text());
    return resp.ok() ? *resp : Response{};
  }
  std::string Login(const std::string& basic_b64, bool provider) {
    auto resp = Do("POST", provider ? "/cloudapi/1.0.0/sessions/provider" : "/cloudapi/1.0.0/sessions", "", "",
                   {{"Authorization", "Basic " + basic_b64}});
    EXPECT_EQ(resp.status, 200);
    return resp.headers.Get("X-Tolvane-Aerie-Access-Token");
  }
  std::string Alice() { return Login("YWxpY2VAYWNtZTpwdy1hbGljZQ==", false); }  // alice@acme:pw-alice
  std::string Admin() {
    return Login("YWRtaW5pc3RyYXRvckBzeXN0ZW06cHctYWRtaW4=", true);
  }  // administrator@system:pw-admin

  FakeStratum fake_;
  enactor::http::Client http_;
};

TEST_F(FakeStratumTest, EveryRequestIsAuthenticated) {
  auto xml = Do("GET", "/api/org", "");
  EXPECT_EQ(xml.status, 401);
  EXPECT_NE(xml.body.find("<Error"), std::string::npos);
  auto js = Do("GET", std::string("/cloudapi/1.0.0/entities/") + kEntityId, "bogus");
  EXPECT_EQ(js.status, 401);
  EXPECT_EQ(json::parse(js.body)["minorErrorCode"], "UNAUTHORIZED");
  EXPECT_EQ(Do("GET", "/api/versions", "").status, 200);
  auto wrong = Do("POST", "/cloudapi/1.0.0/sessions", "", "", {{"Authorization", "Basic YWxpY2VAYWNtZTp3cm9uZw=="}});
  EXPECT_EQ(wrong.status, 401);  // alice@acme:wrong
  EXPECT_FALSE(wrong.headers.Has("X-Tolvane-Aerie-Access-Token"));
}

TEST_F(FakeStratumTest, TenantsSeeOnlyTheirOrganisation) {
  std::string alice = Alice();
  auto orgs = Do("GET", "/api/org", alice);
  EXPECT_NE(orgs.body.find("name=\"acme\""), std::string::npos);
  EXPECT_EQ(orgs.body.find("name=\"system\""), std::string::npos);
  EXPECT_EQ(Do("GET", std::string("/cloudapi/1.0.0/entities/") + kSystemEntityId, alice).status, 403);
  EXPECT_EQ(Do("GET", "/api/query?type=adminOrgVdc", alice).status, 403);
}

TEST_F(FakeStratumTest, EntityTagsAndTheSecureSection) {
  std::string token = Alice();
  std::string path = std::string("/cloudapi/1.0.0/entities/") + kEntityId;
  auto read = Do("GET", path, token);
  ASSERT_EQ(read.status, 200);
  EXPECT_EQ(read.headers.Get("Content-Type"), "application/json;version=37.2");
  std::string tag = read.headers.Get("Etag");
  ASSERT_FALSE(tag.empty());
  json entity = json::parse(read.body);
  EXPECT_FALSE(entity["entity"]["spec"]["enactor"]["operations"][0].contains("values"));
  EXPECT_FALSE(entity["entity"]["status"]["enactor"]["retrySet"][0]["operation"].contains("values"));

  // A write without values keeps the stored ones; a new operation's values are taken.
  entity["entity"]["spec"]["enactor"]["operations"][1]["values"] = nullptr;
  entity["entity"]["spec"]["enactor"]["operations"].push_back(
      {{"verb", "delete"}, {"name", "c"}, {"valueType", "k8sKind"}, {"sequence", 3}, {"values", {"Pod"}}});
  auto write = Do("PUT", path, token, entity.dump(), {{"If-Match", tag}, {"Content-Type", "application/json"}});
  ASSERT_EQ(write.status, 200) << write.body;
  EXPECT_NE(write.headers.Get("Etag"), tag);
  json stored = json::parse(fake_.EntityJson(kEntityId));
  EXPECT_EQ(stored["spec"]["enactor"]["operations"][0]["values"], json({"kind: A"}));
  EXPECT_EQ(stored["spec"]["enactor"]["operations"][1]["values"], json({"https://x/b.yaml"}));
  EXPECT_EQ(stored["spec"]["enactor"]["operations"][2]["values"], json({"Pod"}));
  EXPECT_EQ(stored["status"]["enactor"]["retrySet"][0]["operation"]["values"], json({"kind: A"}));

  // The old tag is stale now.
  auto stale = Do("PUT", path, token, entity.dump(), {{"If-Match", tag}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(json::parse(stale.body)["minorErrorCode"], "PRECONDITION_FAILED");
  auto bad = Do("PUT", path, token, "{\"name\": 1}", {{"If-Match", write.headers.Get("Etag")}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(json::parse(bad.body)["minorErrorCode"], "BAD_REQUEST");
}

TEST_F(FakeStratumTest, InjectedConflictsAndInterleavedWrites) {
  std::string token = Alice();
  std::string path = std::string("/cloudapi/1.0.0/entities/") + kEntityId;
  auto read = Do("GET", path, token);
  std::string body = json::parse(read.body).dump();

  fake_.ConflictNextEntityWrites(2);
  EXPECT_EQ(Do("PUT", path, token, body, {{"If-Match", read.headers.Get("Etag")}}).status, 412);
  EXPECT_EQ(Do("PUT", path, token, body, {{"If-Match", read.headers.Get("Etag")}}).status, 412);
  auto ok = Do("PUT", path, token, body, {{"If-Match", read.headers.Get("Etag")}});
  EXPECT_EQ(ok.status, 200);

  fake_.WriteBeforeNextEntityWrite(kEntityId, [](std::string& doc) {
    json j = json::parse(doc);
    j["status"]["other"] = {{"by", "someone else"}};
    doc = j.dump();
  });
  EXPECT_EQ(Do("PUT", path, token, body, {{"If-Match", ok.headers.Get("Etag")}}).status, 412);
  EXPECT_EQ(json::parse(fake_.EntityJson(kEntityId))["status"]["other"]["by"], "someone else");
}

// Each way of losing a write's answer: whether the write is stored when the client sees the
// connection end, and whether it is stored once the next request has been answered.
TEST_F(FakeStratumTest, LostAnswersStoreOrNotAsTheyShould) {
  struct Case {
    const char* name;
    void (FakeStratum::*fault)(std::string, std::string, int);
    bool stored_at_once;
    bool stored_after_next;
  };
  const Case cases[] = {{"store then drop", &FakeStratum::StoreThenDropNext, true, true},
                        {"drop before store", &FakeStratum::DropBeforeStoreNext, false, false},
                        {"store late", &FakeStratum::StoreLateNext, false, true}};
  std::string token = Alice();
  std::string path = std::string("/cloudapi/1.0.0/entities/") + kEntityId;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Do("GET", path, token);
    json entity = json::parse(read.body);
    entity["entity"]["status"]["mark"] = c.name;
    (fake_.*c.fault)("PUT", "/cloudapi/1.0.0/entities/", 1);
    Request req;
    req.method = "PUT";
    req.url = fake_.BaseUrl() + path;
    req.body = entity.dump();
    req.headers.Add("X-Tolvane-Aerie-Access-Token", token);
    req.headers.Add("If-Match", read.headers.Get("Etag"));
    enactor::http::Client fresh;  // a new connection: nothing the client may send again
    auto lost = fresh.Do(Context::Background(), req);
    EXPECT_FALSE(lost.ok()) << lost->status;
    auto mark = [&] { return json::parse(fake_.EntityJson(kEntityId))["status"].value("mark", ""); };
    EXPECT_EQ(mark() == c.name, c.stored_at_once);
    EXPECT_EQ(Do("GET", "/api/versions", "").status, 200);
    EXPECT_EQ(mark() == c.name, c.stored_after_next);
    EXPECT_EQ(fake_.EntityTag(kEntityId) != read.headers.Get("Etag"), c.stored_after_next);
  }
  // A late write is checked against the tag when it lands: one that another write overtook is refused.
  auto read = Do("GET", path, token);
  fake_.StoreLateNext("PUT", "/cloudapi/1.0.0/entities/", 1);
  json entity = json::parse(read.body);
  entity["entity"]["status"]["mark"] = "overtaken";
  Request req;
  req.method = "PUT";
  req.url = fake_.BaseUrl() + path;
  req.body = entity.dump();
  req.headers.Add("X-Tolvane-Aerie-Access-Token", token);
  req.headers.Add("If-Match", read.headers.Get("Etag"));
  enactor::http::Client fresh;
  EXPECT_FALSE(fresh.Do(Context::Background(), req).ok());
  entity["entity"]["status"]["mark"] = "first";
  EXPECT_EQ(Do("PUT", path, token, entity.dump(), {{"If-Match", read.headers.Get("Etag")}}).status, 200);
  EXPECT_EQ(json::parse(fake_.EntityJson(kEntityId))["status"]["mark"], "first");
  EXPECT_EQ(fake_.Requests().back().status, 412);  // the late one, served after the write that overtook it
}

// Each scheduled fault of an entity read or write, as the client sees it, and the history
// the fake keeps of it.
TEST_F(FakeStratumTest, ScheduledFaultsOnEntityReadsAndWrites) {
  std::string token = Alice();
  std::string path = std::string("/cloudapi/1.0.0/entities/") + kEntityId;
  auto first = Do("GET", path, token);
  json entity = json::parse(first.body);
  auto write = Do("PUT", path, token, entity.dump(), {{"If-Match", first.headers.Get("Etag")}});
  ASSERT_EQ(write.status, 200);
  const std::string tag = write.headers.Get("Etag");

  fake_.SetFaultSchedule(FaultSchedule{1, 1.0, {Fault::kStaleRead}});
  auto stale = Do("GET", path, token);
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.headers.Get("Etag"), first.headers.Get("Etag"));  // the version before, tag and body

  fake_.SetFaultSchedule(FaultSchedule{1, 1.0, {Fault::kTruncatedJson}});
  auto cut = Do("GET", path, token);
  EXPECT_EQ(cut.status, 200);
  EXPECT_TRUE(json::parse(cut.body, nullptr, false).is_discarded()) << cut.body;

  fake_.SetFaultSchedule(FaultSchedule{1, 1.0, {Fault::kForeignWrite}});
  EXPECT_EQ(Do("PUT", path, token, entity.dump(), {{"If-Match", tag}}).status, 412);
  EXPECT_TRUE(json::parse(fake_.EntityJson(kEntityId))["status"].contains("foreignWriter"));

  fake_.SetFaultSchedule(FaultSchedule{1, 1.0, {Fault::kRevokedToken}});
  EXPECT_EQ(Do("GET", path, token).status, 401);

  auto injected = fake_.InjectedFaults();
  ASSERT_EQ(injected.size(), 1u);  // the list starts anew with each schedule
  EXPECT_EQ(injected[0].endpoint, "entity.get");
  EXPECT_EQ(injected[0].fault, Fault::kRevokedToken);
  fake_.SetFaultSchedule(std::nullopt);
  EXPECT_EQ(Do("GET", path, token).status, 401);  // the token stays revoked
  std::vector<std::string> writers;
  for (const auto& v : fake_.History(kEntityId)) writers.push_back(v.writer);
  EXPECT_EQ(writers, (std::vector<std::string>{"seed", "none", "foreign"}));
}

// With the checks on, an accepted write is checked at once against the version before it.
TEST_F(FakeStratumTest, HistoryChecksNameTheInvariantAndTheVersions) {
  fake_.CheckHistory({});
  std::string token = Alice();
  std::string path = std::string("/cloudapi/1.0.0/entities/") + kEntityId;
  auto read = Do("GET", path, token);
  json entity = json::parse(read.body);
  entity["entity"]["status"]["trellis"] = {{"phase", "mine now"}};
  ASSERT_EQ(Do("PUT", path, token, entity.dump()).status, 200);  // no If-Match, another component's section
  auto v = fake_.Violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].invariant, "tag-chain");
  EXPECT_EQ(v[1].invariant, "foreign-section");
  EXPECT_EQ(v[1].entity, kEntityId);
  EXPECT_EQ(v[1].after, v[1].before + 1);
  fake_.RemoveEntity(kEntityId);
  EXPECT_TRUE(fake_.Violations().empty());
  EXPECT_TRUE(fake_.History(kEntityId).empty());
}

TEST_F(FakeStratumTest, FullEntityBehaviourRunsAsATask) {
  std::string token = Alice();
  fake_.SetTaskScript({2, "success", ""});
  auto invoked =
      Do("POST", std::string("/cloudapi/1.0.0/entities/") + kEntityId + "/behaviors/" + kBehavior + "/invocations",
         token, "", {{"Content-Type", "application/json"}});
  ASSERT_EQ(invoked.status, 202);
  std::string location = invoked.headers.Get("Location");
  ASSERT_EQ(location.rfind(fake_.BaseUrl() + "/api/task/", 0), 0u);
  std::string task_path = location.substr(fake_.BaseUrl().size());
  std::vector<std::string> statuses;
  std::string last;
  for (int i = 0; i < 4; ++i) {
    last = Do("GET", task_path, token).body;
    auto at = last.find("status=\"");
    statuses.push_back(last.substr(at + 8, last.find('"', at + 8) - at - 8));
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "running", "success", "success"}));
  EXPECT_NE(last.find("<ResultContent>"), std::string::npos);
  EXPECT_NE(last.find("kind: A"), std::string::npos);  // the values come back in full

  fake_.SetTaskScript({0, "error", "decrypt failed"});
  auto failing = Do(
      "POST", std::string("/cloudapi/1.0.0/entities/") + kEntityId + "/behaviors/" + kBehavior + "/invocations", token);
  auto task = Do("GET", failing.headers.Get("Location").substr(fake_.BaseUrl().size()), token).body;
  EXPECT_NE(task.find("status=\"error\""), std::string::npos);
  EXPECT_NE(task.find("message=\"decrypt failed\""), std::string::npos);

  EXPECT_EQ(Do("POST", std::string("/cloudapi/1.0.0/entities/") + kEntityId + "/behaviors/urn:other/invocations", token)
                .status,
            400);
}

TEST_F(FakeStratumTest, QueryAndRightsPaging) {
  std::string admin = Admin();
  auto first = Do("GET", "/api/query?&type=adminOrgVdc&filter=orgName==acme&filterEncoded=true", admin);
  EXPECT_NE(first.body.find("total=\"30\""), std::string::npos);
  EXPECT_NE(first.body.find("pageSize=\"25\""), std::string::npos);
  auto count = [](const std::string& body, const std::string& needle) {
    size_t n = 0;
    for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(first.body, "<AdminVdcRecord "), 25u);
  auto second = Do("GET", "/api/query?&type=adminOrgVdc&filter=orgName==acme&filterEncoded=true&page=2", admin);
  EXPECT_EQ(count(second.body, "<AdminVdcRecord "), 5u);
  auto named = Do("GET", "/api/query?&type=orgVdc&filter=name==vdc-7&filterEncoded=true", Alice());
  EXPECT_EQ(count(named.body, "<OrgVdcRecord "), 1u);

  json session = json::parse(Do("GET", "/cloudapi/1.0.0/sessions/current", Alice()).body);
  std::string role = session["roleRefs"][0]["id"];
  std::vector<std::string> links;
  for (int page = 1; page <= 3; ++page) {
    auto resp = Do("GET", "/cloudapi/1.0.0/roles/" + role + "/rights?page=" + std::to_string(page), admin);
    links.push_back(resp.headers.Get("Link"));
    EXPECT_EQ(json::parse(resp.body)["values"].size(), page < 3 ? 128u : 44u);
  }
  EXPECT_NE(links[0].find("page=2"), std::string::npos);
  EXPECT_NE(links[0].find("rel=\"nextPage\""), std::string::npos);
  EXPECT_EQ(links[2], "");
}

TEST_F(FakeStratumTest, FaultsAndRequestLog) {
  fake_.FailNext("GET", "/api/versions", 503, 1, "<Error majorErrorCode=\"503\" message=\"busy\"/>");
  EXPECT_EQ(Do("GET", "/api/versions", "").status, 503);
  EXPECT_EQ(Do("GET", "/api/versions", "").status, 200);

  fake_.DropNext("/api/versions", 1);
  Request req;
  req.url = fake_.BaseUrl() + "/api/versions";
  EXPECT_FALSE(http_.Do(Context::Background(), req).ok());
  EXPECT_EQ(Do("GET", "/api/versions", "").status, 200);

  auto log = fake_.Requests();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[2].status, -1);
  EXPECT_EQ(fake_.CountRequests("GET", "/api/versions"), 4u);
}

TEST(FakeStratumSeedTest, ParsesSeedDocuments) {
  auto seed = ParseSeed(R"({"versions": ["37.2", {"version": "38.0", "deprecated": true}],
    "orgs": [{"name": "acme", "vdcs": ["v1", {"name": "v2", "id": "abc"}]}],
    "users": [{"name": "u", "org": "acme", "password": "p", "roles": ["r"]}],
    "tokens": [{"token": "t", "user": "u", "org": "acme"}],
    "entities": [{"id": "urn:x", "name": "c", "org": "acme", "entity": {"a": 1}}],
    "taskScript": {"polls": 3, "finalStatus": "error"}})");
  ASSERT_TRUE(seed.ok()) << seed.error().text();
  ASSERT_EQ(seed->versions.size(), 2u);
  EXPECT_TRUE(seed->versions[1].deprecated);
  EXPECT_EQ(seed->orgs[0].vdcs[1].uuid, "abc");
  EXPECT_EQ(seed->users[0].roles, std::vector<std::string>{"r"});
  EXPECT_EQ(seed->entities[0].entity_json, "{\"a\":1}");
  EXPECT_EQ(seed->entities[0].entity_type, "urn:aerie:type:kiln:trellis:1.2.0");
  ASSERT_TRUE(seed->task_script);
  EXPECT_EQ(seed->task_script->polls, 3);
  EXPECT_EQ(seed->task_script->final_status, "error");
  EXPECT_EQ(seed->task_script->error_message, "task failed");
  EXPECT_FALSE(ParseSeed("[1]").ok());
  EXPECT_FALSE(ParseSeed(R"({"users": [{"name": 5}]})").ok());
}

}  // namespace
}  // namespace stratumfake
