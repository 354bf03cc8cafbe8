// One RDEEnactor against an in-process kube-sim and Stratum fake, with the pass run
// directly, a fixed clock and captured logs.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log/logger.h"
#include "controllers/rdeenactor_controller.h"
#include "fake_stratum.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "support/create_once_served.h"
#include "support/objects.h"
#include "support/rde_document.h"

namespace enactor::testing {

inline constexpr const char* kRdeId = "urn:vcloud:entity:tolvane:trellisCluster:11111111-1111-4111-8111-111111111111";
inline constexpr const char* kRdeType = "urn:vcloud:type:tolvane:trellisCluster:1.2.0";

// The clock of the pass, set by the tests.
inline TimePoint g_now = TimePoint(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) + std::chrono::hours(5);
inline TimePoint FixedNow() { return g_now; }

struct CapturedLogs : log::Sink {
  bool Enabled(int) const override { return true; }
  void Write(const log::Entry& e) override {
    std::lock_guard<std::mutex> lock(mu);
    std::string line = e.message;
    if (e.error) line += " error=" + *e.error;
    for (const auto& f : e.fields) {
      if (const auto* s = std::get_if<std::string>(&f.value.repr())) line += " " + f.key + "=" + *s;
    }
    lines.push_back(line);
  }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& l : lines) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

inline nlohmann::json Op(const std::string& verb, const std::string& name, const std::string& vt, nlohmann::json values,
                         int seq, bool retry = false) {
  nlohmann::json o = {{"verb", verb}, {"name", name}, {"valueType", vt}, {"sequence", seq}};
  if (!values.is_null()) o["values"] = std::move(values);
  if (retry) o["retryUntilSuccess"] = true;
  return o;
}

inline std::string ConfigMap(const std::string& name, const std::string& ns = "default") {
  return "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: " + ns +
         "\ndata:\n  key: value\n";
}

class PassFixture : public ::testing::Test {
 public:
  virtual stratumfake::Options StratumOptions() { return {}; }
  virtual fakes::KubeSimOptions KubeOptions() { return {}; }

  void SetUp() override {
    g_now = TimePoint(std::chrono::sys_days(std::chrono::year{2026} / 12 / 15)) + std::chrono::hours(5);
    sim = std::make_unique<fakes::KubeSim>(KubeOptions());
    ASSERT_TRUE(sim->Start().ok());
    fake = std::make_unique<stratumfake::FakeStratum>(StratumOptions());
    ASSERT_TRUE(fake->Start().ok());
    fake->AddOrg({"acme", "", "Acme", {}});
    fake->AddUser({"alice", "acme", "pw-alice", {}});
    kubeconfig = ::testing::TempDir() + "pass-kubeconfig-" + std::to_string(sim->port());
    ASSERT_TRUE(sim->WriteKubeconfig(kubeconfig).ok());
    auto cfg = kube::LoadKubeconfig({kubeconfig}, "", true);
    ASSERT_TRUE(cfg.ok());
    auto cs = kube::ClientSet::New(*cfg);
    ASSERT_TRUE(cs.ok());
    clients = std::move(*cs);
    rest = &clients->Rest();
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
    nlohmann::json crd = nlohmann::json::parse(fakes::kEnactorCrdJson);
    ASSERT_TRUE(rest->Create(ctx, {"apiextensions.k8s.io", "v1", "customresourcedefinitions"}, "", crd).ok());
    ASSERT_TRUE(rest->Create(ctx, {"", "v1", "secrets"}, "default", support::CredentialsSecret()).ok());
    support::EnactorRefs refs;
    refs.rde_id = kRdeId;
    refs.site = fake->BaseUrl();
    auto created = support::CreateOnceServed(*rest, ctx, api::v1alpha1::kRDEEnactors, "default",
                                             support::Enactor("default", "c1", refs));
    ASSERT_TRUE(created.ok()) << created.error().text();
    auto [run, stop] = ctx.WithCancel();
    stop_cache = stop;
    cache_thread = std::thread([this, r = run] { cache->Run(r); });
    ASSERT_TRUE(cache->WaitForSync(ctx.WithTimeout(std::chrono::seconds(10))));
    opts.now = FixedNow;
    opts.full_entity.sleep = [](const Context&, std::chrono::nanoseconds) { return true; };
    logs = std::make_shared<CapturedLogs>();
  }

  void TearDown() override {
    stop_cache();
    cache_thread.join();
    fake->Stop();
    sim->Stop();
    std::remove(kubeconfig.c_str());
  }

  // The entity document: the given operations, status.enactor (null: no section) and
  // capiYaml (none: no key, so that a pass records no manifest event).
  static nlohmann::json Document(nlohmann::json ops, nlohmann::json status_enactor,
                                 std::optional<std::string> capi = std::nullopt) {
    support::RdeDocumentOptions o;
    o.operations = std::move(ops);
    o.status_enactor = std::move(status_enactor);
    o.capi_yaml = std::move(capi);
    return support::RdeDocument(std::move(o));
  }
  static nlohmann::json Status(int last, nlohmann::json retry = nullptr) {
    return support::EnactorStatus(last, "0.7.2", std::move(retry));
  }
  void Put(const nlohmann::json& doc) {
    fake->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()});
    fake->ClearRequests();
  }
  nlohmann::json Stored() { return nlohmann::json::parse(fake->EntityJson(kRdeId)); }

  Result<kube::ReconcileResult> RunPass() {
    controllers::RDEEnactorReconciler r(*client, opts);
    return r.Reconcile(ctx.WithLogger(std::make_shared<log::Logger>(logs)), {"default", "c1"});
  }

  std::optional<nlohmann::json> ConfigMapObject(const std::string& name, const std::string& ns = "default") {
    return sim->Object("", "configmaps", ns, name);
  }
  size_t Count(const char* method, const char* prefix) { return fake->CountRequests(method, prefix); }
  size_t EntityWrites() { return Count("PUT", "/cloudapi/1.0.0/entities/"); }
  size_t Invocations() { return Count("POST", "/cloudapi/1.0.0/entities/"); }

  Context ctx = Context::Background();
  std::unique_ptr<fakes::KubeSim> sim;
  std::unique_ptr<stratumfake::FakeStratum> fake;
  std::string kubeconfig;
  std::unique_ptr<kube::ClientSet> clients;
  kube::RestClient* rest = nullptr;  // clients' own
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  std::function<void()> stop_cache;
  std::thread cache_thread;
  controllers::ReconcilerOptions opts;
  std::shared_ptr<CapturedLogs> logs;
};

// The same with a Stratum server whose plain reads carry the operation values.
class PlainPassFixture : public PassFixture {
 public:
  stratumfake::Options StratumOptions() override {
    stratumfake::Options o;
    o.secure_values = false;
    return o;
  }
};

}  // namespace enactor::testing
