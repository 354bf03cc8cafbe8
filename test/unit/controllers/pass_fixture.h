// One RDEEnactor in a support::World of kube-sim and the Stratum fake, with the pass run
// directly, a fixed clock and captured logs.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/log/logger.h"
#include "controllers/rdeenactor_controller.h"
#include "fake_stratum.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "support/rde_document.h"
#include "support/world.h"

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
    support::WorldOptions o;
    o.sim = KubeOptions();
    o.stratum = StratumOptions();
    o.controller_namespace = false;
    o.dir = ::testing::TempDir() + "pass-" + std::to_string(getpid()) + "-" + std::to_string(++worlds_);
    std::string err = world.Start(o);
    ASSERT_TRUE(err.empty()) << err;
    world.AddTenant();
    kubeconfig = world.admin_kubeconfig;
    auto cfg = kube::LoadKubeconfig({kubeconfig}, "", true);
    ASSERT_TRUE(cfg.ok());
    auto cs = kube::ClientSet::New(*cfg);
    ASSERT_TRUE(cs.ok());
    clients = std::move(*cs);
    rest = &clients->Rest();
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
    auto seeded = world.SeedEnactor("default", "c1", kRdeId);
    ASSERT_TRUE(seeded.ok()) << seeded.error().text();
    auto [run, stop] = ctx.WithCancel();
    stop_cache = stop;
    cache_thread = std::thread([this, r = run] { cache->Run(r); });
    ASSERT_TRUE(cache->WaitForSync(ctx.WithTimeout(std::chrono::seconds(10))));
    opts.now = FixedNow;
    opts.full_entity.sleep = [](const Context&, std::chrono::nanoseconds) { return true; };
    logs = std::make_shared<CapturedLogs>();
  }

  void TearDown() override {
    if (stop_cache) stop_cache();
    if (cache_thread.joinable()) cache_thread.join();
    world.Stop();
    std::filesystem::remove_all(world.dir());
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

  support::World world;
  Context& ctx = world.ctx;
  std::unique_ptr<fakes::KubeSim>& sim = world.sim;
  std::unique_ptr<stratumfake::FakeStratum>& fake = world.stratum;
  std::string kubeconfig;
  std::unique_ptr<kube::ClientSet> clients;
  kube::RestClient* rest = nullptr;  // clients' own
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  std::function<void()> stop_cache;
  std::thread cache_thread;
  controllers::ReconcilerOptions opts;
  std::shared_ptr<CapturedLogs> logs;

 private:
  static inline int worlds_ = 0;  // the worlds made in this process, for their folders' names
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
