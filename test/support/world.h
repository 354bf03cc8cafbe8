// The world the rde-enactor process and the reconcile pass run in during tests and
// benchmarks, on either Kubernetes backend: kube-sim (fast, in this process) or a real etcd
// and kube-apiserver (support::ControlPlane); or an API server someone else runs. Either way
// the RDEEnactor CRD is installed, an admin REST client and kubectl are at hand, and the
// controller gets a kubeconfig of its own: on the real server it holds only a token of the
// rde-enactor ServiceAccount, with config/default's RBAC installed, so that every request of
// the controller goes through the authorizer. Plus the in-process Stratum server.
// Link test_world.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fake_stratum.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "support/control_plane.h"
#include "support/create_once_served.h"
#include "support/kube_bins.h"
#include "support/objects.h"
#include "support/process.h"

namespace enactor::support {

enum class Backend {
  kSim,       // kube-sim in this process
  kReal,      // etcd and kube-apiserver started for the test
  kExternal,  // an API server already running, the CRD installed (WorldOptions::kubeconfig)
};

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::kSim ? "Sim" : info.param == Backend::kReal ? "Real" : "External";
}

struct WorldOptions {
  Backend backend = Backend::kSim;
  std::string dir;                         // made if missing: kubeconfigs, the control plane's files
  fakes::KubeSimOptions sim;               // port 0: a free one
  stratumfake::Options stratum;            // port 0: a free one
  std::string kubeconfig;                  // kExternal: the server's admin kubeconfig
  std::string overlay = "config/default";  // kReal: the folder of config/ installed
  std::vector<std::string> namespaces;     // made too (on the real server before the overlay)
  // kSim and kExternal: the namespace config/default makes, where the Lease lives.
  bool controller_namespace = true;
};

// Through `rest`: the Secret `secret` and the RDEEnactor `ns`/`name` for the RDE and the
// Stratum server of `refs`, created once its kind is served. Objects that exist are kept.
Status SeedEnactor(kube::RestClient& rest, const Context& ctx, const std::string& ns, const std::string& name,
                   const EnactorRefs& refs, const nlohmann::json& secret);

// Through `rest`: the RDEEnactor CRD (an installed one is kept).
Status InstallEnactorCrd(kube::RestClient& rest, const Context& ctx);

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

  // Starts the Kubernetes side and the Stratum server. Returns an empty string or what failed.
  std::string Start(const WorldOptions& options);
  std::string Start(Backend backend, const std::string& dir, fakes::KubeSimOptions sim_options = {},
                    stratumfake::Options stratum_options = {}, const std::string& overlay = "config/default",
                    const std::vector<std::string>& namespaces = {});

  void Stop();
  ~World() { Stop(); }

  Backend backend() const { return backend_; }
  bool real() const { return backend_ == Backend::kReal; }
  const std::string& dir() const { return dir_; }

  // kubectl as the admin.
  RunResult Kubectl(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return ControlPlane::KubectlAs(admin_kubeconfig, std::move(args), limit);
  }

  // Creates a namespace (ignoring one that exists).
  void EnsureNamespace(const std::string& ns);

  // Creates an object of a kind that may have just been defined (retried while not served).
  Status CreateServed(const kube::GroupVersionResource& gvr, const std::string& ns, const nlohmann::json& obj);

  // The organisation "acme" and its user "alice" on the Stratum server.
  void AddTenant(const std::string& password = "pw-alice");

  // The Secret `secret` (the credentials of AddTenant's user when null) and the RDEEnactor
  // `ns`/`name` naming it, for RDE `rde_id` on this world's Stratum server.
  Status SeedEnactor(const std::string& ns, const std::string& name, const std::string& rde_id,
                     nlohmann::json secret = nullptr);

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
