// The rde-enactor process as the end-to-end tests start it: its kubeconfig, passes one
// second apart unless told otherwise, metrics and probes on free loopback ports, then the
// test's own flags. For targets that define RDE_ENACTOR_BINARY (test/e2e).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace enactor::support {

struct EnactorLaunch {
  std::string kubeconfig;
  std::string log_path;
  std::optional<std::string> requeue_interval = "1";  // none: the flag is not given
  std::vector<std::string> extra = {};                // flags after the common ones
  std::vector<std::string> env = {};                  // added to this process's environment
};

// The ports the process was given.
struct EnactorPorts {
  int metrics = 0;
  int probes = 0;
};

inline std::unique_ptr<Process> StartEnactor(const EnactorLaunch& launch, EnactorPorts* ports = nullptr) {
  const int m = FreePort(), p = FreePort();
  if (ports) *ports = {m, p};
  std::vector<std::string> args = {RDE_ENACTOR_BINARY, "--kubeconfig", launch.kubeconfig};
  if (launch.requeue_interval) {
    args.push_back("--requeue-interval");
    args.push_back(*launch.requeue_interval);
  }
  for (const auto& a : {std::string("--metrics-bind-address"), "127.0.0.1:" + std::to_string(m),
                        std::string("--health-probe-bind-address"), "127.0.0.1:" + std::to_string(p)}) {
    args.push_back(a);
  }
  args.insert(args.end(), launch.extra.begin(), launch.extra.end());
  return std::make_unique<Process>(args, launch.log_path, launch.env);
}

}  // namespace enactor::support
