/*
 * Finds the test binaries, letting environment variables override the folder fixed at build time.
 */
#include "support/kube_bins.h"

#include <unistd.h>

#include <cstdlib>

namespace enactor::support {

std::string KubeBinsDir() {
  // A variable that is set but empty counts as unset.
  if (const char* d = std::getenv("ENACTOR_KUBE_BINS"); d && *d) return d;
  return KUBE_BINS_DIR;
}

std::string KubectlPath() {
  if (const char* k = std::getenv("ENACTOR_KUBECTL"); k && *k) return k;
  std::string dir = KubeBinsDir();
  // With no folder known, the bare name is left for a search of PATH.
  return dir.empty() ? std::string("kubectl") : dir + "/bin/kubectl";
}

std::string MissingKubeBins() {
  std::string dir = KubeBinsDir();
  if (dir.empty()) {
    return "the pinned Kubernetes binaries were not found when this tree was configured; run "
           "scripts/kube-bins.sh (it needs Go) and configure again, or set ENACTOR_KUBE_BINS";
  }
  std::string missing;
  for (const char* b : {"etcd", "kube-apiserver", "kubectl"}) {
    // kubectl is checked where KubectlPath finds it, so an override is tested instead of the copy
    // in the folder.
    std::string path = b == std::string("kubectl") ? KubectlPath() : dir + "/bin/" + b;
    if (access(path.c_str(), X_OK) != 0) missing += (missing.empty() ? "" : ", ") + path;
  }
  if (missing.empty()) return "";
  return "missing " + missing + " (scripts/kube-bins.sh builds them)";
}

std::string SourceDir() { return SOURCE_DIR; }

}  // namespace enactor::support
