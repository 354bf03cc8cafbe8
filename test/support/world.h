// The world the rde-enactor process runs in during end-to-end tests, on either Kubernetes
// backend: kube-sim (fast, in this process) or a real etcd and kube-apiserver
// (support::ControlPlane). Either way the RDEEnactor CRD is installed, an admin REST client
// and kubectl are at hand, and the controller gets a kubeconfig of its own: on the real
// server it holds only a token of the rde-enactor ServiceAccount, with config/default's RBAC
// installed, so that every request of the controller goes through the authorizer.
// Plus the in-process Stratum server. Link enactor_kube_fake and enactor_stratum_fake.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_stratum.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "support/control_plane.h"
#include "support/create_once_served.h"
#include "support/kube_bins.h"
#include "support/process.h"

namespace enactor::support {

enum class Backend { kSim, kReal };

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSim ? "Sim" : "Real";
}

class World {
 public:
  static inline const kube::GroupVersionResource kCRDs{"apiextensions.k8s.io", "v1", "customresourcedefinitions"};
  static inline const kube::GroupVersionResource kEnactors{"enactor.tolvane.com", "v1alpha1", "rdeenactors"};
  static inline const kube::GroupVersionResource kSecrets{"", "v1", "secrets"};
  static inline const kube::GroupVersionResource kNamespaces{"", "v1", "namespaces"};
  static inline const kube::GroupVersionResource kConfigMaps{"", "v1", "configmaps"};
  static inline const kube::GroupVersionResource kEvents{"", "v1", "events"};

  // The controller's ServiceAccount on the real server (config/default).
  static constexpr const char* kControllerNamespace = "rde-enactor-system";
  static constexpr const char* kControllerServiceAccount = "rde-enactor";

  // Starts the Kubernetes side in `dir` (made if missing) and the Stratum server. Returns
  // an empty string or what failed.
  // On the real server `overlay` (a folder of config/) is what is installed, after the
  // namespaces in `namespaces`.
  std::string Start(Backend backend, const std::string& dir, fakes::KubeSimOptions sim_options = {},
                    stratumfake::Options stratum_options = {}, const std::string& overlay = "config/default",
                    const std::vector<std::string>& namespaces = {}) {
    backend_ = backend;
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    if (backend == Backend::kSim) {
      sim = std::make_unique<fakes::KubeSim>(sim_options);
      if (auto st = sim->Start(); !st.ok()) return "kube-sim: " + st.error().text();
      admin_kubeconfig = dir_ + "/kubeconfig";
      if (auto st = sim->WriteKubeconfig(admin_kubeconfig); !st.ok()) return st.error().text();
      enactor_kubeconfig = admin_kubeconfig;
    } else {
      plane = std::make_unique<ControlPlane>();
      if (std::string err = plane->Start(dir_ + "/control-plane"); !err.empty()) return err;
      admin_kubeconfig = plane->admin_kubeconfig();
    }
    auto cfg = kube::LoadKubeconfig({admin_kubeconfig}, "", true);
    if (!cfg.ok()) return "admin kubeconfig: " + cfg.error().text();
    auto rc = kube::RestClient::New(*cfg);
    if (!rc.ok()) return "admin client: " + rc.error().text();
    rest = std::move(*rc);
    if (backend == Backend::kSim) {
      if (auto c = rest->Create(ctx, kCRDs, "", nlohmann::json::parse(fakes::kEnactorCrdJson)); !c.ok()) {
        return "the CRD: " + c.error().text();
      }
      // The namespace config/default makes, where the Lease lives.
      EnsureNamespace(kControllerNamespace);
      for (const auto& ns : namespaces) EnsureNamespace(ns);
    } else {
      // The controller as an operator installs it: CRD, namespace, RBAC and Deployment (which
      // runs nowhere: there is no scheduler), then a token of its ServiceAccount.
      for (const auto& ns : namespaces) EnsureNamespace(ns);
      auto r = Kubectl({"apply", "--server-side", "-k", SourceDir() + "/" + overlay});
      if (r.exit_code != 0) return "kubectl apply -k " + overlay + ": " + r.output;
      r = Kubectl({"wait", "--for=condition=Established", "--timeout=30s", "crd/rdeenactors.enactor.tolvane.com"});
      if (r.exit_code != 0) return "the CRD is not Established: " + r.output;
      enactor_kubeconfig = dir_ + "/enactor.kubeconfig";
      if (std::string err = plane->TokenKubeconfig(kControllerNamespace, kControllerServiceAccount, enactor_kubeconfig);
          !err.empty()) {
        return err;
      }
    }
    stratum = std::make_unique<stratumfake::FakeStratum>(stratum_options);
    if (auto st = stratum->Start(); !st.ok()) return "stratum fake: " + st.error().text();
    return "";
  }

  void Stop() {
    if (stratum) stratum->Stop();
    if (sim) sim->Stop();
    if (plane) plane->Stop();
  }
  ~World() { Stop(); }

  Backend backend() const { return backend_; }
  bool real() const { return backend_ == Backend::kReal; }
  const std::string& dir() const { return dir_; }

  // kubectl as the admin.
  RunResult Kubectl(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return ControlPlane::KubectlAs(admin_kubeconfig, std::move(args), limit);
  }

  // Creates a namespace (ignoring one that exists).
  void EnsureNamespace(const std::string& ns) {
    nlohmann::json o = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
    (void)rest->Create(ctx, kNamespaces, "", o);
  }

  // Creates an object of a kind that may have just been defined (retried while not served).
  Status CreateServed(const kube::GroupVersionResource& gvr, const std::string& ns, const nlohmann::json& obj) {
    auto r = CreateOnceServed(*rest, ctx, gvr, ns, obj);
    if (!r.ok()) return r.error();
    return OkStatus();
  }

  Context ctx = Context::Background();
  std::unique_ptr<fakes::KubeSim> sim;     // the kube-sim backend
  std::unique_ptr<ControlPlane> plane;     // the real backend
  std::unique_ptr<kube::RestClient> rest;  // as the admin
  std::unique_ptr<stratumfake::FakeStratum> stratum;
  std::string admin_kubeconfig, enactor_kubeconfig;

 private:
  Backend backend_ = Backend::kSim;
  std::string dir_;
};

}  // namespace enactor::support
