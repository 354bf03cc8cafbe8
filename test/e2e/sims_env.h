// The world the rde-enactor process runs in during end-to-end tests: a support::World of
// kube-sim with the RDEEnactor CRD, a credentials Secret and one RDEEnactor object, and the
// in-process Stratum server holding the RDE. Both listen on fixed loopback ports so that
// they can be restarted under a running process. Also: an RDE watcher that samples the stored document while
// passes run and records every broken invariant.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/http/client.h"
#include "fake_stratum.h"
#include "kube/secret.h"
#include "process.h"
#include "support/enactor_process.h"
#include "support/http_get.h"
#include "support/objects.h"
#include "support/rde_document.h"
#include "support/world.h"

namespace enactor::e2e {

inline constexpr const char* kRdeId = "urn:vcloud:entity:tolvane:trellisCluster:22222222-2222-4222-8222-222222222222";
inline constexpr const char* kRdeType = "urn:vcloud:type:tolvane:trellisCluster:1.2.0";

// An operation that server-side applies one ConfigMap (idempotent, so that a re-run after a
// lost status write records the same outcome).
inline nlohmann::json ApplyOp(const std::string& cm, int seq) {
  std::string yaml =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + cm + "\n  namespace: default\ndata:\n  key: value\n";
  return {{"verb", "apply"},
          {"name", "op-" + cm},
          {"valueType", "yamlString"},
          {"sequence", seq},
          {"values", nlohmann::json::array({yaml})}};
}

// The RDE document: `ops`, a status.enactor at `last` with release version `version`, and the
// sections other components own (kept by every write).
inline nlohmann::json Document(nlohmann::json ops, int last, const std::string& version = "0.7.2",
                               std::optional<std::string> capi = std::nullopt) {
  support::RdeDocumentOptions o;
  o.operations = std::move(ops);
  o.status_enactor = support::EnactorStatus(last, version);
  o.capi_yaml = std::move(capi);
  o.other_components = true;
  return support::RdeDocument(std::move(o));
}

// Samples the stored RDE every few milliseconds: it must always be an object carrying the
// other components' sections, its lastAppliedSequence must never go down, and no sequence
// may appear twice in the outcome history (every operation is recorded once per execution,
// and the tests run operations that are executed once).
class RdeWatcher {
 public:
  explicit RdeWatcher(stratumfake::FakeStratum& fake) : fake_(fake) {
    thread_ = std::thread([this] {
      while (!stop_) {
        Sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~RdeWatcher() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Problems() {
    std::lock_guard<std::mutex> lock(mu_);
    return problems_;
  }
  int MaxSeen() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void Sample() {
    std::string text = fake_.EntityJson(kRdeId);
    auto doc = nlohmann::json::parse(text, nullptr, false);
    std::lock_guard<std::mutex> lock(mu_);
    auto problem = [&](const std::string& what) {
      if (problems_.size() < 20) problems_.push_back(what + ": " + text.substr(0, 2000));
    };
    if (doc.is_discarded() || !doc.is_object()) return problem("not a JSON object");
    const nlohmann::json* status = doc.contains("status") ? &doc["status"] : nullptr;
    if (!status || !status->is_object() || !status->contains("trellis") || !status->contains("capvcd") ||
        !doc["spec"].contains("topology")) {
      return problem("another component's section is gone");
    }
    const nlohmann::json& en = (*status)["enactor"];
    if (!en.is_object() || !en["lastAppliedSequence"].is_number_integer()) return problem("status.enactor is broken");
    int last = en["lastAppliedSequence"].get<int>();
    if (last < last_) problem("lastAppliedSequence went down from " + std::to_string(last_));
    last_ = std::max(last_, last);
    std::set<int> seen;
    if (en["operations"].is_array()) {
      for (const auto& op : en["operations"]) {
        if (!seen.insert(op.value("sequence", -1)).second) problem("an outcome is recorded twice");
      }
    }
  }

  stratumfake::FakeStratum& fake_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> problems_;
  int last_ = 0;
};

class SimsEnv : public ::testing::Test {
 protected:
  static inline const kube::GroupVersionResource& kEnactors = support::World::kEnactors;
  static inline const kube::GroupVersionResource& kSecrets = support::World::kSecrets;

  virtual bool SecureValues() { return false; }
  virtual fakes::KubeSimOptions KubeOptions() { return {}; }
  virtual std::string Password() { return "pw-alice"; }
  virtual nlohmann::json SecretData() {
    return {{"username", kube::EncodeBase64("alice")}, {"password", kube::EncodeBase64(Password())}};
  }

  void SetUp() override {
    support::WorldOptions o;
    o.sim = KubeOptions();
    o.sim.port = FreePort();
    o.stratum.port = FreePort();
    o.stratum.secure_values = SecureValues();
    o.controller_namespace = false;
    dir = ::testing::TempDir() + "sims-e2e-" + std::to_string(o.sim.port) + "/";
    o.dir = dir;
    std::string err = world.Start(o);
    ASSERT_TRUE(err.empty()) << err;
    world.AddTenant(Password());
    fake->SetTaskScript({0, "success", "task failed"});
    kubeconfig = world.admin_kubeconfig;
    nlohmann::json secret = {{"apiVersion", "v1"},
                             {"kind", "Secret"},
                             {"metadata", {{"name", "creds"}, {"namespace", "default"}}},
                             {"data", SecretData()}};
    auto seeded = world.SeedEnactor("default", "c1", kRdeId, secret);
    ASSERT_TRUE(seeded.ok()) << seeded.error().text();
  }

  void TearDown() override { world.Stop(); }

  // The process with passes one second apart; its ports are returned through `metrics`
  // and `probes` when given.
  std::unique_ptr<Process> StartEnactor(const std::string& name, std::vector<std::string> extra = {},
                                        std::vector<std::string> env = {}, int* metrics = nullptr,
                                        int* probes = nullptr) {
    support::EnactorPorts ports;
    auto process =
        support::StartEnactor({kubeconfig, dir + name + ".log", "1", std::move(extra), std::move(env)}, &ports);
    if (metrics) *metrics = ports.metrics;
    if (probes) *probes = ports.probes;
    return process;
  }

  void Put(const nlohmann::json& doc) {
    fake->PutEntity({kRdeId, kRdeType, "c1", "acme", doc.dump()});
    fake->ClearRequests();
  }
  nlohmann::json Stored() { return nlohmann::json::parse(fake->EntityJson(kRdeId), nullptr, false); }
  int LastApplied() {
    auto doc = Stored();
    const auto* at = &doc;
    for (const char* k : {"status", "enactor", "lastAppliedSequence"}) {
      if (!at->is_object() || !at->contains(k)) return -1;
      at = &(*at)[k];
    }
    return at->is_number_integer() ? at->get<int>() : -1;
  }
  // The sequences of the outcome history with their outputs.
  std::map<int, std::string> Outcomes() {
    std::map<int, std::string> out;
    auto doc = Stored();
    if (!doc.is_object()) return out;
    const auto& ops = doc["status"]["enactor"]["operations"];
    if (!ops.is_array()) return out;
    for (const auto& op : ops) out[op.value("sequence", -1)] = op.value("output", "");
    return out;
  }

  support::World world;
  Context& ctx = world.ctx;
  std::unique_ptr<fakes::KubeSim>& sim = world.sim;
  std::unique_ptr<stratumfake::FakeStratum>& fake = world.stratum;  // a test may put another in its place
  std::unique_ptr<kube::RestClient>& rest = world.rest;
  std::string dir, kubeconfig;
};

}  // namespace enactor::e2e
