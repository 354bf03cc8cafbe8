// A kube-sim on 127.0.0.1 with the RDEEnactor CRD installed, and a REST client for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "api/v1alpha1/rdeenactor.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/informer.h"
#include "support/objects.h"

namespace enactor::support {

inline const kube::GroupVersionResource& kRDEEnactorsGVR = api::v1alpha1::kRDEEnactors;
inline const kube::GroupVersionResource kSecretsGVR{"", "v1", "secrets"};
inline const kube::GroupVersionResource kCRDsGVR{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};

inline nlohmann::json RDEEnactorCRD() { return nlohmann::json::parse(fakes::kEnactorCrdJson); }

// Runs an informer on a thread of its own from Start until destroyed.
class RunningInformer {
 public:
  // Stopping here matters because destroying a std::thread that is still joinable would end the
  // program.
  ~RunningInformer() { Stop(); }
  // True once the first list is in (at most 10 s).
  bool Start(kube::Informer& informer) {
    auto [run, stop] = Context::Background().WithCancel();
    stop_ = stop;
    // The context is copied into the thread because `run` is a local of Start. The informer is
    // captured by reference, so it must outlive this object or an earlier Stop.
    thread_ = std::thread([&informer, r = run] { informer.Run(r); });
    return informer.WaitForSync(Context::Background().WithTimeout(std::chrono::seconds(10)));
  }
  void Stop() {
    // Cancelling comes before the join, since the join waits for Run to return. A second call
    // finds the thread no longer joinable.
    if (stop_) stop_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread thread_;
};

// Gives each test a fresh kube-sim, a client connected through a real kubeconfig file, the CRD and
// three namespaces. The order in SetUp matters: the port exists only after Start, and the client
// needs the loaded configuration.
class KubeSimFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    sim = std::make_unique<fakes::KubeSim>();
    ASSERT_TRUE(sim->Start().ok());
    // The port in the name keeps apart the files of fixtures that run at the same time.
    kubeconfig = ::testing::TempDir() + "kubeconfig-" + std::to_string(sim->port());
    ASSERT_TRUE(sim->WriteKubeconfig(kubeconfig).ok());
    auto cfg = kube::LoadKubeconfig({kubeconfig}, "", true);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    config = *cfg;
    auto rc = kube::RestClient::New(config);
    ASSERT_TRUE(rc.ok());
    rest = std::move(*rc);
    // Success means that the CRD is stored; its kind may be served only a little later, so a
    // test's first create of an RDEEnactor may need retries.
    ASSERT_TRUE(rest->Create(ctx, kCRDsGVR, "", RDEEnactorCRD()).ok());
    for (const char* ns : {"ns1", "ns2", "ns3"}) {
      nlohmann::json n = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
      ASSERT_TRUE(rest->Create(ctx, {"", "v1", "namespaces"}, "", n).ok());
    }
  }
  void TearDown() override {
    // The client goes first, while the server it talks to is still running.
    rest.reset();
    sim->Stop();
    std::remove(kubeconfig.c_str());
  }
  Context ctx = Context::Background();
  std::unique_ptr<fakes::KubeSim> sim;
  std::string kubeconfig;
  kube::RestConfig config;
  std::unique_ptr<kube::RestClient> rest;
};

}  // namespace enactor::support
