// Secrets stay secret with every log turned up: whole passes run with canary values as the
// password, the refresh token, in Secret manifests of capiYaml and of operations (one of
// them a document that does not decode), while the structured log is at debug, the leveled
// log at -v=4 and the SDK log on with both screen dumps. No canary, and no access token the
// server handed out, may appear in the process output, the SDK log file, the RDE's status
// section or /metrics.
#include <gtest/gtest.h>

#include <fstream>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr const char* kPassword = "CanaryPw-5b7e1d9c4a";
constexpr const char* kRefreshToken = "CanaryRt-8c2f6a0e3b";
constexpr const char* kCapiSecret = "CanaryCapi-3d9a7c1f2e";
constexpr const char* kUndecodable = "CanaryUndecodable-6e4b2a";
constexpr const char* kOpSecret = "CanaryOp-1f8d3b5c7a";
constexpr const char* kBroken = "CanaryBroken-9a1c5e7d3f";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SecretYaml(const std::string& name, const std::string& field, const std::string& value) {
  return "apiVersion: v1\nkind: Secret\nmetadata:\n  name: " + name + "\n  namespace: default\n" + field +
         ":\n  password: " + value + "\n";
}

class CanaryE2E : public SimsEnv {
 protected:
  // Runs passes until every operation is recorded, then checks every output for `canaries`
  // and for the access tokens Stratum gave out.
  void RunAndCheck(const std::string& name, std::vector<std::string> canaries, std::vector<std::string> env) {
    std::string capi = SecretYaml("capi-secret", "stringData", kCapiSecret) + "---\n" +
                       SecretYaml("undecodable-secret", "data", kUndecodable) + "---\n" +
                       "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: plain\n  namespace: default\n";
    json ops = json::array({ApplyOp("cm-1", 1)});
    ops.push_back({{"verb", "apply"},
                   {"name", "secret"},
                   {"valueType", "yamlString"},
                   {"sequence", 2},
                   {"values", json::array({SecretYaml("op-secret", "stringData", kOpSecret)})}});
    // A Secret document that does not decode: its YAML is broken.
    ops.push_back({{"verb", "create"},
                   {"name", "broken"},
                   {"valueType", "yamlString"},
                   {"sequence", 3},
                   {"values", json::array({"apiVersion: v1\nkind: Secret\nmetadata:\n  name: broken\nstringData:\n"
                                           "  password: " +
                                           std::string(kBroken) + "\n  token: [unclosed, " + kBroken + "\n"})}});
    Put(Document(ops, 0, "0.7.1", capi));
    // One refused login first, so that the error paths are logged too.
    fake->FailNext("POST", "/cloudapi/1.0.0/sessions", 401, 1);
    fake->FailNext("POST", "/oauth/", 400, 1);
    std::string sdk_log = dir + name + "-orbit.log";
    env.insert(env.end(), {"ORBIT_LOG=1", "ORBIT_LOG_FILE=" + sdk_log, "ORBIT_SHOW_REQ=1", "ORBIT_SHOW_RESP=1"});
    int metrics = 0;
    auto proc = StartEnactor(name, {"--zap-log-level=debug", "-v=4"}, env, &metrics);
    ASSERT_TRUE(Eventually([&] { return LastApplied() == 3 && Outcomes().size() == 3; }, seconds(30)))
        << Stored().dump(1) << proc->Output();
    // A second, clean pass.
    size_t reads = fake->CountRequests("GET", "/cloudapi/1.0.0/entities/");
    ASSERT_TRUE(Eventually([&] { return fake->CountRequests("GET", "/cloudapi/1.0.0/entities/") > reads; }));
    std::string metrics_text = HttpGet(metrics, "/metrics").body;
    proc->Signal(SIGTERM);
    ASSERT_EQ(proc->Wait(), 0);
    EXPECT_TRUE(sim->Object("", "secrets", "default", "capi-secret"));
    EXPECT_TRUE(sim->Object("", "secrets", "default", "op-secret"));

    // The access tokens the server gave out, as clients sent them back.
    for (const auto& r : fake->Requests()) {
      std::string bearer = r.Header("Authorization");
      if (bearer.rfind("Bearer ", 0) == 0) canaries.push_back(bearer.substr(7));
      if (std::string t = r.Header("X-Tolvane-Aerie-Access-Token"); !t.empty()) canaries.push_back(t);
    }
    ASSERT_GT(canaries.size(), 6u);  // at least one access token was seen
    for (const char* c : {kCapiSecret, kUndecodable, kOpSecret, kBroken}) canaries.push_back(c);

    std::string output = proc->Output();
    std::string log_file = ReadFile(sdk_log);
    ASSERT_FALSE(output.empty());
    ASSERT_NE(log_file.find("cloudapi/1.0.0/sessions"), std::string::npos) << "the SDK log is not on";
    std::string status = Stored()["status"].dump();
    // The broken document's failure reached the error set without its content.
    ASSERT_NE(status.find("broken"), std::string::npos) << status;
    struct Place {
      const char* name;
      const std::string& text;
    };
    for (const auto& place : {Place{"process output", output}, Place{"SDK log", log_file}, Place{"RDE status", status},
                              Place{"/metrics", metrics_text}}) {
      for (const auto& canary : canaries) {
        size_t at = place.text.find(canary);
        EXPECT_EQ(at, std::string::npos) << canary << " in " << place.name << ": ..."
                                         << place.text.substr(at == std::string::npos ? 0 : (at > 300 ? at - 300 : 0),
                                                              600)
                                         << "...";
      }
    }
  }
};

class PasswordCanary : public CanaryE2E {
 protected:
  std::string Password() override { return kPassword; }
};

class RefreshTokenCanary : public CanaryE2E {
 protected:
  json SecretData() override { return {{"refreshToken", kube::EncodeBase64(kRefreshToken)}}; }
};

TEST_F(PasswordCanary, NoSecretInAnyLogStatusOrMetric) {
  // The Basic credentials as they travel: base64 of "alice@acme:<password>".
  RunAndCheck("password", {kPassword, kube::EncodeBase64(std::string("alice@acme:") + kPassword)}, {});
}

TEST_F(RefreshTokenCanary, NoSecretInAnyLogStatusOrMetric) {
  fake->AddToken({kRefreshToken, "alice", "acme"});
  RunAndCheck("refresh", {kRefreshToken, kube::EncodeBase64(kRefreshToken)}, {});
}

}  // namespace
}  // namespace enactor::e2e
