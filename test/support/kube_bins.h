// Where the pinned Kubernetes test binaries are: kubectl, kube-apiserver and etcd, built by
// scripts/kube-bins.sh. ENACTOR_KUBE_BINS names another folder (with bin/ below it), and
// ENACTOR_KUBECTL another kubectl.
#pragma once

#include <string>

namespace enactor::support {

// The folder that holds bin/etcd, bin/kube-apiserver and bin/kubectl; empty when unknown.
std::string KubeBinsDir();
// The kubectl the tests run.
std::string KubectlPath();
// Empty when kubectl, kube-apiserver and etcd are all there; otherwise what is missing and
// how to build it.
std::string MissingKubeBins();
// The top of the source tree.
std::string SourceDir();

}  // namespace enactor::support
