// kube-sim answers dry runs (dryRun=All) as the API server does (the realkube plan tests
// check the same on the real server): the would-be object comes back, with a uid and no
// resourceVersion for a new one and the stored resourceVersion for a changed one; nothing is
// stored, no watch event is sent and the resourceVersion does not move. Refusals are those of
// the write itself: AlreadyExists, the apply conflict with its causes, Forbidden.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "fakes/kube/kube_sim.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"

namespace enactor::fakes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};

// The object carries no resourceVersion, so the update in the case table below is sent without a
// version precondition.
json ConfigMap(const std::string& name, json data) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", "default"}}},
          {"data", std::move(data)}};
}

// Each test gets its own simulator with one stored object, "live". The order in SetUp matters: the
// kubeconfig can only name the server once it has started, the client is built from that file, and
// "live" is created through the client.
class KubeSimDryRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.Start().ok());
    // The process id in the file name keeps test processes that run side by side from overwriting
    // each other's kubeconfig.
    kubeconfig_ = (std::filesystem::temp_directory_path() / ("kube_sim_dry_run_" + std::to_string(getpid()))).string();
    ASSERT_TRUE(sim_.WriteKubeconfig(kubeconfig_).ok());
    auto cfg = kube::LoadKubeconfig({kubeconfig_}, "", true);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    auto c = kube::RestClient::New(*cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    client_ = std::move(*c);
    // The live object, its data owned by another manager.
    auto live = client_->Create(ctx_, kConfigMaps, "default", ConfigMap("live", {{"a", "1"}}),
                                kube::WriteOptions{"other-tool"});
    ASSERT_TRUE(live.ok()) << live.error().text();
  }
  void TearDown() override {
    client_.reset();
    sim_.Stop();
    std::filesystem::remove(kubeconfig_);
  }

  // The events a watch from `rv` gets within a second.
  std::string EventsSince(std::int64_t rv) {
    // A plain HTTP client is enough here: timeoutSeconds=1 makes the server end the watch, so the
    // body is the whole event stream. The 10s deadline is only a backstop.
    http::Client c;
    http::Request req;
    req.url = sim_.url() +
              "/api/v1/namespaces/default/configmaps?watch=true&timeoutSeconds=1&resourceVersion=" + std::to_string(rv);
    auto r = c.Do(Context::Background().WithTimeout(10s), req);
    // A failed request comes back as text, so a caller that compares the result with "" fails
    // instead of taking the failure for silence.
    return r.ok() ? r->body : "request failed: " + r.error().text();
  }

  Context ctx_ = Context::Background().WithTimeout(30s);
  KubeSim sim_;
  std::string kubeconfig_;
  std::unique_ptr<kube::RestClient> client_;
};

TEST_F(KubeSimDryRunTest, DryRunsAnswerTheWouldBeObjectAndStoreNothing) {
  kube::WriteOptions dry_create;
  dry_create.dry_run = true;
  kube::ApplyOptions dry_apply;
  dry_apply.dry_run = true;
  // The copy keeps dry_run set and turns force off. dry_apply leaves force at its default, which
  // the forced apply case relies on to take a field from "other-tool".
  kube::ApplyOptions dry_polite = dry_apply;
  dry_polite.force = false;
  json generated = ConfigMap("", {{"a", "1"}});
  // The name key is removed, not left empty, so the server has to build the name from
  // generateName.
  generated["metadata"].erase("name");
  generated["metadata"]["generateName"] = "g-";
  // Read once before the cases run. It stays right for the three cases on "live" because none of
  // them may store anything.
  const std::string live_rv =
      kube::StringField(sim_.Object("", "configmaps", "default", "live")->at("metadata"), "resourceVersion");
  using Write = std::function<Result<json>()>;
  // Each write is a lambda so that it runs inside the loop, after the state before it has been
  // recorded. want_name is a prefix, since a generated name is known only up to "g-".
  struct Case {
    const char* name;
    Write write;
    // What the answer must hold; "" for resource_version: none at all.
    std::string want_name;
    std::string want_resource_version;
    json want_data;
  } cases[] = {
      {"create",
       [&] {
         return client_->Create(ctx_, kConfigMaps, "default", ConfigMap("new", {{"b", "2"}}), dry_create);
       },
       "new",
       "",
       {{"b", "2"}}},
      {"create with generateName",
       [&] { return client_->Create(ctx_, kConfigMaps, "default", generated, dry_create); },
       "g-",
       "",
       {{"a", "1"}}},
      {"apply of a new object",
       [&] {
         return client_->Apply(ctx_, kConfigMaps, "default", "new", ConfigMap("new", {{"b", "2"}}), dry_apply);
       },
       "new",
       "",
       {{"b", "2"}}},
      {"forced apply of a change",
       [&] {
         // "other-tool" owns data.a with the value "1", so changing it to "9" gets through only by
         // force. The answer shows "9" but still the stored resourceVersion.
         return client_->Apply(ctx_, kConfigMaps, "default", "live", ConfigMap("live", {{"a", "9"}}), dry_apply);
       },
       "live",
       live_rv,
       {{"a", "9"}}},
      {"apply of a field nobody owns",
       [&] {
         // Repeating a="1", the value already stored, is no conflict even without force, and c has
         // no owner yet. The answer therefore holds both keys.
         return client_->Apply(ctx_, kConfigMaps, "default", "live", ConfigMap("live", {{"a", "1"}, {"c", "3"}}),
                               dry_polite);
       },
       "live",
       live_rv,
       {{"a", "1"}, {"c", "3"}}},
      {"update",
       [&] {
         // An update replaces the object, so "a" is gone from the answer and only "u" is left.
         return client_->Update(ctx_, kConfigMaps, "default", "live", ConfigMap("live", {{"u", "1"}}), dry_create);
       },
       "live",
       live_rv,
       {{"u", "1"}}},
  };
  for (const auto& c : cases) {
    const std::int64_t rv = sim_.ResourceVersion();
    const auto before = sim_.Object("", "configmaps", "default", "live");
    auto got = c.write();
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    const json& meta = (*got)["metadata"];
    // rfind with position 0 is a starts-with test: it gives 0 only if the name begins with
    // want_name.
    EXPECT_EQ(kube::StringField(meta, "name").rfind(c.want_name, 0), 0u) << c.name << ": " << got->dump();
    EXPECT_FALSE(kube::StringField(meta, "uid").empty()) << c.name << ": " << got->dump();
    if (c.want_resource_version.empty()) {
      EXPECT_FALSE(meta.contains("resourceVersion")) << c.name << ": " << got->dump();
    } else {
      EXPECT_EQ(kube::StringField(meta, "resourceVersion"), c.want_resource_version) << c.name << ": " << got->dump();
    }
    EXPECT_EQ((*got)["data"], c.want_data) << c.name;
    // This also covers the generateName case, whose object could not be looked up by a name known
    // beforehand.
    EXPECT_EQ(sim_.ResourceVersion(), rv) << c.name;
    EXPECT_EQ(sim_.Object("", "configmaps", "default", "live"), before) << c.name;
    EXPECT_FALSE(sim_.Object("", "configmaps", "default", "new").has_value()) << c.name;
    // Each call waits out the one-second watch, so the six cases take about six seconds of the 30
    // that ctx_ allows.
    EXPECT_EQ(EventsSince(rv), "") << c.name;
  }
}

// A dry run is refused where the write would be: the apply conflict with the server's causes,
// AlreadyExists, and Forbidden for an impersonated user without the right.
TEST_F(KubeSimDryRunTest, DryRunsAreRefusedAsTheWriteWouldBe) {
  kube::ApplyOptions polite;
  polite.dry_run = true;
  polite.force = false;
  // The stored value is "1" and its owner is "other-tool", so "2" without force gives exactly one
  // cause, for .data.a.
  auto conflict = client_->Apply(ctx_, kConfigMaps, "default", "live", ConfigMap("live", {{"a", "2"}}), polite);
  ASSERT_FALSE(conflict.ok());
  const kube::ApiStatus* s = kube::ApiStatusOf(conflict.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 409);
  EXPECT_EQ(s->reason, "Conflict");
  ASSERT_EQ(s->causes.size(), 1u);
  EXPECT_EQ(s->causes[0].reason, "FieldManagerConflict");
  EXPECT_EQ(s->causes[0].field, ".data.a");
  EXPECT_EQ(s->causes[0].message, "conflict with \"other-tool\" using v1");

  kube::WriteOptions dry;
  dry.dry_run = true;
  auto exists = client_->Create(ctx_, kConfigMaps, "default", ConfigMap("live", {{"a", "1"}}), dry);
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(kube::IsAlreadyExists(exists.error())) << exists.error().text();

  const std::string user = "system:serviceaccount:default:reader";
  // The user keeps write access to secrets but not to configmaps. The apply below repeats the
  // stored value, so no field conflict can hide the refusal for missing rights. The message says
  // "patch" because server-side apply is a PATCH request.
  sim_.LimitImpersonatedWrites(user, {"secrets"});
  auto as = client_->Impersonating(kube::Impersonation::ServiceAccount("default", "reader"));
  ASSERT_TRUE(as.ok());
  auto refused = (*as)->Apply(ctx_, kConfigMaps, "default", "live", ConfigMap("live", {{"a", "1"}}), polite);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kube::IsForbidden(refused.error())) << refused.error().text();
  EXPECT_NE(refused.error().text().find("User \"" + user + "\" cannot patch resource \"configmaps\""),
            std::string::npos)
      << refused.error().text();
}

}  // namespace
}  // namespace enactor::fakes
