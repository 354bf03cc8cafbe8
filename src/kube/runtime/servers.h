// The manager's two plain-HTTP endpoints: metrics (/metrics) and health probes (/healthz,
// /readyz with named ping checks; "?verbose" lists the checks).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/metrics.h"

namespace enactor::kube {

// ":8080" -> {"0.0.0.0", 8080}; "127.0.0.1:0" -> {"127.0.0.1", 0}; "0" disables.
struct BindAddress {
  std::string host;
  int port = 0;
  bool disabled = false;
};
Result<BindAddress> ParseBindAddress(const std::string& text);

using Check = std::function<Status()>;

// Worker threads of each endpoint (metrics, probes).
inline constexpr int kEndpointWorkers = 2;

class HttpEndpoint {
 public:
  HttpEndpoint();
  ~HttpEndpoint();
  // Binds at once, so that a taken address is reported before anything else starts.
  Status Bind(const BindAddress& addr);
  void Serve();  // on a thread of its own
  void Stop();
  int port() const;

 protected:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MetricsServer : public HttpEndpoint {
 public:
  explicit MetricsServer(metrics::Registry& registry = metrics::Registry::Default());
};

class ProbeServer : public HttpEndpoint {
 public:
  ProbeServer();
  Status AddHealthzCheck(const std::string& name, Check check);
  Status AddReadyzCheck(const std::string& name, Check check);

 private:
  struct Checks;
  std::shared_ptr<Checks> checks_;
};

// The ping check: always healthy.
Status Ping();

}  // namespace enactor::kube
