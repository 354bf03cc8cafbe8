// `rde-enactor inspect NAMESPACE/NAME` (and the same binary as the kubectl plugin
// kubectl-rdeenactor) against kube-sim and the Stratum fake: what it prints, in text and as
// JSON, that it writes nothing to either server, and its errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sims_env.h"
#include "support/kube_bins.h"
#include "support/objects.h"
#include "support/world.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;
using support::Backend;

constexpr const char* kNs = "rde-team";
// A text longer than any Event message, carrying a URL with credentials.
const std::string kLongFailure =
    "apply failed at https://bob:hunter2secret@git.example/x.yaml: " + std::string(3000, 'x');

json Op(const std::string& verb, const std::string& name, int seq) {
  return {{"verb", verb},
          {"name", name},
          {"valueType", "yamlString"},
          {"sequence", seq},
          {"values", json::array({"kind: ConfigMap"})}};
}

class InspectE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "inspect-e2e-" + std::to_string(getpid()) + "-" +
          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir);
    std::string err = world.Start(Backend::kSim, dir, {}, {}, "config/default", {kNs});
    ASSERT_TRUE(err.empty()) << err;
    world.AddTenant("pw-alice-secret");
    json secret = {
        {"apiVersion", "v1"},
        {"kind", "Secret"},
        {"metadata", {{"name", "creds"}, {"namespace", kNs}}},
        {"data", {{"username", kube::EncodeBase64("alice")}, {"password", kube::EncodeBase64("pw-alice-secret\n")}}}};
    ASSERT_TRUE(world.rest->Create(ctx, support::World::kSecrets, kNs, secret).ok());

    // Two outcomes (one a failure waiting in the retry set since 2020), one pending operation,
    // an error and an event.
    json doc = Document(json::array({Op("create", "first", 1), Op("apply", "second", 2), Op("delete", "third", 3)}), 2);
    json& st = doc["status"]["enactor"];
    st["lastAppliedTimestamp"] = "20240102030405";
    st["operations"] = json::array({{{"verb", "create"},
                                     {"name", "first"},
                                     {"valueType", "yamlString"},
                                     {"sequence", 1},
                                     {"forceDelete", false},
                                     {"output", "success"}},
                                    {{"verb", "apply"},
                                     {"name", "second"},
                                     {"valueType", "yamlString"},
                                     {"sequence", 2},
                                     {"forceDelete", false},
                                     {"output", kLongFailure}}});
    st["retrySet"] = json::array({{{"operation", Op("apply", "second", 2)}, {"createTimeStamp", "20200101000000"}}});
    st["errorSet"] = json::array({{{"name", "OperationFailed"},
                                   {"occurredAt", "2024-01-02T03:04:05Z"},
                                   {"stratumResourceName", "second"},
                                   {"additionalDetails", {{"error", kLongFailure}}}}});
    st["eventSet"] = json::array(
        {{{"name", "OperationSucceeded"}, {"occurredAt", "2024-01-02T03:04:00Z"}, {"stratumResourceName", "first"}}});
    world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()});

    CreateEnactor("c1", kRdeId, "creds");
    // The status a pass would have written.
    json obj = world.rest->Get(ctx, support::World::kEnactors, kNs, "c1").value();
    obj["status"] = {{"observedGeneration", 1},
                     {"lastAppliedSequence", 2},
                     {"pendingOperations", 1},
                     {"retrying", 1},
                     {"consecutiveFailures", 0},
                     {"conditions", json::array({{{"type", "Ready"},
                                                  {"status", "False"},
                                                  {"reason", "OperationFailed"},
                                                  {"observedGeneration", 1},
                                                  {"lastTransitionTime", "2024-01-02T03:04:05Z"},
                                                  {"message", "1 failed operation(s) wait in the retry set"}}})}};
    auto up = world.rest->UpdateStatus(ctx, support::World::kEnactors, kNs, "c1", obj);
    ASSERT_TRUE(up.ok()) << up.error().text();
  }

  void CreateEnactor(const std::string& name, const std::string& rde_id, const std::string& secret) {
    support::EnactorRefs refs;
    refs.rde_id = rde_id;
    refs.site = world.stratum->BaseUrl();
    refs.secret = secret;
    auto st = world.CreateServed(support::World::kEnactors, kNs, support::Enactor(kNs, name, refs));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }

  support::RunResult Run(std::vector<std::string> args, const std::string& program = RDE_ENACTOR_BINARY) {
    args.insert(args.begin(), program);
    // The kubeconfig comes from KUBECONFIG, as kubectl hands it to a plugin.
    return support::RunProgram(args, {"KUBECONFIG=" + world.admin_kubeconfig, "HOME=" + dir}, std::chrono::seconds(60));
  }

  Context ctx = Context::Background();
  support::World world;
  std::string dir;
};

// The text view: every section, oldest outcome first, the failing time of the retry entry,
// the conditions; long texts cut, URL credentials and the password never shown.
TEST_F(InspectE2E, PrintsOperationsRetrySetErrorsAndConditions) {
  auto r = Run({"inspect", std::string(kNs) + "/c1"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  const std::string& out = r.output;
  for (const char* want :
       {"RDEEnactor rde-team/c1", "Ready", "OperationFailed", "1 failed operation(s) wait in the retry set",
        "lastAppliedSequence  2   at 2024-01-02T03:04:05Z", "failing since 2020-01-01T00:00:00Z (for ",
        "pending (beyond lastAppliedSequence):", "OperationSucceeded", "retrying=1", "consecutiveFailures=0"}) {
    EXPECT_NE(out.find(want), std::string::npos) << "missing [" << want << "] in\n" << out;
  }
  EXPECT_LT(out.find("#1 "), out.find("#2 ")) << out;
  EXPECT_EQ(out.find("pw-alice-secret"), std::string::npos) << out;
  EXPECT_EQ(out.find("hunter2secret"), std::string::npos) << out;
  EXPECT_EQ(out.find(std::string(1100, 'x')), std::string::npos) << "a text was not cut";
}

// -o json: the same content for scripts.
TEST_F(InspectE2E, JsonOutput) {
  auto r = Run({"inspect", "c1", "-n", kNs, "-o", "json"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  json j = json::parse(r.output, nullptr, false);
  ASSERT_TRUE(j.is_object()) << r.output;
  EXPECT_EQ(j["rdeEnactor"]["rdeId"], kRdeId);
  EXPECT_EQ(j["clusterStatus"]["conditions"][0]["reason"], "OperationFailed");
  const json& d = j["rde"];
  EXPECT_EQ(d["lastAppliedSequence"], 2);
  EXPECT_EQ(d["lastAppliedTime"], "2024-01-02T03:04:05Z");
  ASSERT_EQ(d["operations"].size(), 2u);
  EXPECT_EQ(d["operations"][0]["sequence"], 1);
  EXPECT_EQ(d["operations"][0]["succeeded"], true);
  EXPECT_EQ(d["operations"][1]["succeeded"], false);
  EXPECT_LE(d["operations"][1]["output"].get<std::string>().size(), 512u);
  ASSERT_EQ(d["pending"].size(), 1u);
  EXPECT_EQ(d["pending"][0]["name"], "third");
  ASSERT_EQ(d["retrySet"].size(), 1u);
  EXPECT_EQ(d["retrySet"][0]["failingSince"], "2020-01-01T00:00:00Z");
  EXPECT_GT(d["retrySet"][0]["failingForSeconds"].get<std::int64_t>(), 4 * 365 * 24 * 3600);
  ASSERT_EQ(d["errorSet"].size(), 1u);
  EXPECT_LE(d["errorSet"][0]["additionalDetails"]["error"].get<std::string>().size(), 1024u);
  EXPECT_EQ(d["eventSet"][0]["name"], "OperationSucceeded");
  EXPECT_EQ(r.output.find("hunter2secret"), std::string::npos);
  EXPECT_EQ(r.output.find("pw-alice-secret"), std::string::npos);
}

// Read-only: during inspect, kube-sim sees only GETs (and with --plan dry runs, which store
// nothing); the Stratum fake sees GETs and the session login (a POST to the sessions
// endpoint: the login is what authorises the read), no entity write and no behaviour
// invocation; the stored document is unchanged byte for byte.
TEST_F(InspectE2E, WritesNothing) {
  // A manifest for the plan to dry-run.
  json doc = json::parse(world.stratum->EntityJson(kRdeId));
  doc["spec"]["capiYaml"] = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: planned\n  namespace: rde-team\n";
  world.stratum->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()});
  for (bool plan : {false, true}) {
    SCOPED_TRACE(plan ? "--plan" : "without --plan");
    const std::string before = world.stratum->EntityJson(kRdeId);
    const std::int64_t version = world.sim->ResourceVersion();
    world.sim->ClearRequests();
    world.stratum->ClearRequests();
    std::vector<std::string> args = {"inspect", std::string(kNs) + "/c1", "-o", "json"};
    if (plan) args.push_back("--plan");
    auto r = Run(args);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    auto kube_requests = world.sim->Requests();
    EXPECT_FALSE(kube_requests.empty());
    int dry_runs = 0;
    for (const auto& q : kube_requests) {
      if (q.method == "GET") continue;
      EXPECT_TRUE(plan) << q.method << " " << q.path;
      EXPECT_NE(q.query.find("dryRun=All"), std::string::npos) << q.method << " " << q.path << "?" << q.query;
      ++dry_runs;
    }
    EXPECT_EQ(dry_runs, plan ? 1 : 0);
    EXPECT_EQ(world.sim->ResourceVersion(), version);
    EXPECT_FALSE(world.sim->Object("", "configmaps", kNs, "planned").has_value());
    auto stratum_requests = world.stratum->Requests();
    int entity_reads = 0, logins = 0;
    for (const auto& q : stratum_requests) {
      if (q.method == "POST") {
        EXPECT_EQ(q.path, "/cloudapi/1.0.0/sessions") << "a POST other than the login: " << q.path;
        ++logins;
      } else {
        EXPECT_EQ(q.method, "GET") << q.method << " " << q.path;
      }
      if (q.method == "GET" && q.path.rfind("/cloudapi/1.0.0/entities/", 0) == 0) ++entity_reads;
    }
    EXPECT_GE(logins, 1);  // the session bundle logs in as a pass does
    EXPECT_EQ(entity_reads, 1);
    EXPECT_EQ(world.stratum->EntityJson(kRdeId), before);
  }
}

// Each failure names the object and the cause and ends with status 1; a bad command line
// with status 2. The password shows in none.
TEST_F(InspectE2E, Errors) {
  CreateEnactor("no-secret", kRdeId, "missing");
  CreateEnactor("no-rde", "urn:vcloud:entity:tolvane:trellisCluster:99999999-9999-4999-8999-999999999999", "creds");
  json bad = {
      {"apiVersion", "v1"},
      {"kind", "Secret"},
      {"metadata", {{"name", "bad"}, {"namespace", kNs}}},
      {"data", {{"username", kube::EncodeBase64("alice")}, {"password", kube::EncodeBase64("wrong-password")}}}};
  ASSERT_TRUE(world.rest->Create(ctx, support::World::kSecrets, kNs, bad).ok());
  CreateEnactor("refused", kRdeId, "bad");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string want;
  } cases[] = {
      {{"inspect", "rde-team/absent"}, 1, "RDEEnactor rde-team/absent not found"},
      {{"inspect", "rde-team/no-secret"},
       1,
       "the credentials Secret rde-team/missing of RDEEnactor rde-team/no-secret is missing"},
      {{"inspect", "rde-team/refused"}, 1, "login to Stratum site"},
      {{"inspect", "rde-team/no-rde"},
       1,
       "RDE [urn:vcloud:entity:tolvane:trellisCluster:99999999-9999-4999-8999-999999999999] of RDEEnactor "
       "rde-team/no-rde not found"},
      {{"inspect", "just-a-name"}, 1, "expected NAMESPACE/NAME"},
      {{"inspect"}, 2, "target is required"},
      {{"inspect", "rde-team/c1", "-o", "yaml"}, 2, "yaml"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args.back() << ": " << r.output;
    EXPECT_NE(r.output.find(c.want), std::string::npos) << c.args.back() << ": " << r.output;
    EXPECT_EQ(r.output.find("wrong-password"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("pw-alice-secret"), std::string::npos) << r.output;
  }
}

// Texts from outside reach the terminal harmless: every control sequence escaped in the text
// report (the report whole, however many NULs), the credentials masked in every form they
// take (a password with a quote, a backslash and non-ASCII, raw, JSON-escaped and in a URL),
// and a 1 MB text cut in both outputs with its length noted.
TEST_F(InspectE2E, HostileTextsArePrintedSafely) {
  const std::string pw = "pa\"ss\\w\xc3\xb6rd-\xce\xa9x";  // pa"ss\wörd-Ωx
  world.stratum->AddUser({"bob", "acme", pw, {}});
  json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata", {{"name", "hostile"}, {"namespace", kNs}}},
                 {"data", {{"username", kube::EncodeBase64("bob")}, {"password", kube::EncodeBase64(pw)}}}};
  ASSERT_TRUE(world.rest->Create(ctx, support::World::kSecrets, kNs, secret).ok());
  const std::string json_escaped = json(pw).dump().substr(1, json(pw).dump().size() - 2);  // pa\"ss\\w...
  std::string url_encoded = "pa%22ss%5Cw%C3%B6rd-%CE%A9x";
  struct Case {
    const char* name;
    std::string text;                 // put in an outcome, an error's details and the Ready condition
    std::vector<std::string> absent;  // in neither output
    std::string printed;              // in the text report
  } cases[] = {
      {"ESC: clear screen", "before\x1b[2J\x1b[Hafter", {"\x1b"}, "before\\x1b[2J\\x1b[Hafter"},
      {"OSC: window title and clipboard",
       "t\x1b]0;owned\x07\x1b]52;c;ZWNobyBoaQ==\x07",
       {"\x1b", "\x07"},
       "t\\x1b]0;owned\\x07\\x1b]52;c;ZWNobyBoaQ==\\x07"},
      {"CR over the line", "failed\rFAKE: all operations succeeded", {"\r"}, "failed\\rFAKE: all operations succeeded"},
      {"BEL and DEL", "ring\x07\x7f", {"\x07", "\x7f"}, "ring\\x07\\x7f"},
      {"C1 CSI",
       "c1\xc2\x9b"
       "2J",
       {"\xc2\x9b"},
       "c1\\u009b2J"},
      {"NUL", std::string("nul\0after-the-nul", 17), {std::string(1, '\0')}, "nul\\x00after-the-nul"},
      {"password raw, JSON-escaped, in a URL",
       "raw " + pw + " escaped " + json_escaped + " url https://x.example/?p=" + url_encoded,
       {pw, json_escaped, url_encoded, "w\xc3\xb6rd"},
       "raw *** escaped *** url https://x.example/?p=***"},
      {"1 MB text", std::string(1 << 20, 'm'), {std::string(1100, 'm')}, " of 1048576 bytes shown)"},
  };
  for (const auto& c : cases) {
    json doc = Document(json::array({Op("create", "first", 1)}), 1);
    json& st = doc["status"]["enactor"];
    st["operations"] = json::array({{{"verb", "create"},
                                     {"name", "first"},
                                     {"valueType", "yamlString"},
                                     {"sequence", 1},
                                     {"forceDelete", false},
                                     {"output", c.text}}});
    st["errorSet"] = json::array({{{"name", "OperationFailed"},
                                   {"occurredAt", "2024-01-02T03:04:05Z"},
                                   {"stratumResourceName", "first"},
                                   {"additionalDetails", {{"error", c.text}}}}});
    st["lastAppliedTimestamp"] = c.text;  // not a time: printed as it is
    const std::string id = "urn:vcloud:entity:tolvane:trellisCluster:77777777-7777-4777-8777-777777777777";
    world.stratum->PutEntity({id, kRdeType, "h1", "acme", doc.dump()});
    (void)world.rest->Delete(ctx, support::World::kEnactors, kNs, "h1");
    ASSERT_TRUE(Eventually([&] { return !world.rest->Get(ctx, support::World::kEnactors, kNs, "h1").ok(); }));
    CreateEnactor("h1", id, "hostile");
    json obj = world.rest->Get(ctx, support::World::kEnactors, kNs, "h1").value();
    obj["status"] = {{"conditions", json::array({{{"type", "Ready"},
                                                  {"status", "False"},
                                                  {"reason", c.text.substr(0, 200)},
                                                  {"lastTransitionTime", "2024-01-02T03:04:05Z"},
                                                  {"message", c.text}}})}};
    ASSERT_TRUE(world.rest->UpdateStatus(ctx, support::World::kEnactors, kNs, "h1", obj).ok()) << c.name;

    auto text = Run({"inspect", std::string(kNs) + "/h1"});
    ASSERT_EQ(text.exit_code, 0) << c.name << ": " << text.output.substr(0, 2000);
    EXPECT_NE(text.output.find(c.printed), std::string::npos) << c.name << ":\n" << text.output.substr(0, 6000);
    EXPECT_NE(text.output.find("events:"), std::string::npos) << c.name << ": the report was cut short";
    auto as_json = Run({"inspect", std::string(kNs) + "/h1", "-o", "json"});
    ASSERT_EQ(as_json.exit_code, 0) << c.name << ": " << as_json.output.substr(0, 2000);
    json j = json::parse(as_json.output, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.name << ": " << as_json.output.substr(0, 2000);
    EXPECT_LE(j["rde"]["operations"][0]["output"].get<std::string>().size(), 512u) << c.name;
    EXPECT_LE(j["rde"]["errorSet"][0]["additionalDetails"]["error"].get<std::string>().size(), 1024u) << c.name;
    EXPECT_LE(j["rde"]["lastAppliedTime"].get<std::string>().size(), 1024u) << c.name;
    EXPECT_LE(j["clusterStatus"]["conditions"][0]["message"].get<std::string>().size(), 1024u) << c.name;
    EXPECT_LT(as_json.output.size(), 64u * 1024) << c.name;
    for (const auto& bad : c.absent) {
      EXPECT_EQ(text.output.find(bad), std::string::npos) << c.name << " (text):\n" << text.output.substr(0, 6000);
      EXPECT_EQ(as_json.output.find(bad), std::string::npos) << c.name << " (json):\n"
                                                             << as_json.output.substr(0, 6000);
    }
  }
}

// Installed as kubectl-rdeenactor on the PATH, `kubectl rdeenactor inspect NS/NAME` runs it
// (the pinned kubectl finds the plugin); anything but a subcommand is refused.
TEST_F(InspectE2E, RunsAsKubectlPlugin) {
  std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::create_symlink(RDE_ENACTOR_BINARY, bin + "/kubectl-rdeenactor");
  auto direct = Run({"--metrics-bind-address", ":0"}, bin + "/kubectl-rdeenactor");
  EXPECT_EQ(direct.exit_code, 2) << direct.output;
  EXPECT_NE(direct.output.find("Usage: kubectl rdeenactor inspect"), std::string::npos) << direct.output;

  std::string kubectl = support::KubectlPath();
  ASSERT_TRUE(std::filesystem::exists(kubectl)) << "kubectl missing: " << support::MissingKubeBins();
  auto r =
      support::RunProgram({kubectl, "rdeenactor", "inspect", std::string(kNs) + "/c1"},
                          {"KUBECONFIG=" + world.admin_kubeconfig, "HOME=" + dir, "PATH=" + bin + ":/usr/bin:/bin"},
                          std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("status.enactor of RDE " + std::string(kRdeId)), std::string::npos) << r.output;
}

}  // namespace
}  // namespace enactor::e2e
