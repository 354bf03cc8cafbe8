// A real control plane for tests: etcd and kube-apiserver from the pinned builds, on loopback,
// started by scripts/lib/control-plane.sh (the same helper the demo uses) with RBAC
// authorization, an admin client certificate and service-account token signing. There is no
// controller-manager: namespaces never finish deleting, nothing is garbage-collected and a
// new namespace gets no default ServiceAccount.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

namespace enactor::support {

class ControlPlane {
 public:
  ControlPlane() = default;
  ~ControlPlane() { Stop(); }
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Starts both processes in `dir` and waits until /readyz answers. Returns an empty string,
  // or what failed: the process and the last lines of its log, or the binaries missing.
  std::string Start(const std::string& dir);
  // Stops both processes (by PID) and waits for them to end. Safe to call twice.
  void Stop();

  const std::string& url() const { return url_; }
  const std::string& admin_kubeconfig() const { return admin_kubeconfig_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& etcd_url() const { return etcd_url_; }
  const std::string& dir() const { return dir_; }

  // kubectl with the admin's kubeconfig.
  RunResult Kubectl(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(60)) const;
  // kubectl with another kubeconfig.
  static RunResult KubectlAs(const std::string& kubeconfig, std::vector<std::string> args,
                             std::chrono::seconds limit = std::chrono::seconds(60));
  // Writes to `out` a kubeconfig that holds only a token of the ServiceAccount (TokenRequest
  // API). Returns an empty string or the error.
  std::string TokenKubeconfig(const std::string& ns, const std::string& service_account, const std::string& out) const;
  // Stops kube-apiserver and starts it again on the same port and etcd: its watch cache
  // starts anew, and open watches end. Returns an empty string or the error.
  std::string RestartApiserver() const;
  // Compacts etcd at its current revision, so that watches and lists from older revisions
  // get 410 Gone. Returns an empty string or the error.
  std::string CompactEtcd() const;

 private:
  std::string dir_, url_, admin_kubeconfig_, ca_file_, etcd_url_;
  bool running_ = false;
};

}  // namespace enactor::support
