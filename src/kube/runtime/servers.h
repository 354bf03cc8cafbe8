// The manager's two HTTP endpoints: metrics (/metrics) and health probes (/healthz,
// /readyz with named checks; "?verbose" lists the checks). The probes are always plain
// HTTP; metrics may be served over HTTPS to the users the API server allows (see
// MetricsServer::Secure).
//
// Each endpoint is one thread that waits on all its connections at once (poll), so that
// connections that stay open and idle (a scraper's keep-alive, a client that connects and
// sends nothing) never keep a probe from being answered. Requests are GET or HEAD with no
// body to speak of; the handlers are quick and run on that thread, or hand the answer over
// later from another (an asynchronous handler, which then never blocks the loop). Over
// HTTPS the handshake is driven by the same loop, non-blocking, so that a client that stops
// half-way holds up no one. Bounds: 256 connections (a new one makes room by closing the one
// quiet for longest), 16 KiB of request head, 10 s to finish the handshake and to send a
// request once begun, 2 minutes of silence on a kept-alive connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "common/result.h"
#include "kube/runtime/metrics_auth.h"

namespace enactor::kube {

// ":8080" -> {"0.0.0.0", 8080}; "127.0.0.1:0" -> {"127.0.0.1", 0}; "0" disables.
struct BindAddress {
  std::string host;
  int port = 0;
  bool disabled = false;
};
Result<BindAddress> ParseBindAddress(const std::string& text);

using Check = std::function<Status()>;

class ServerTls;  // kube/runtime/server_tls.h

// One request as a handler sees it.
struct EndpointRequest {
  std::string method;  // GET or HEAD
  std::string path;    // percent-decoded
  std::string query;   // raw, without the "?"
  // The Authorization header, "" when none. It may hold a credential: never logged.
  std::string authorization;
  // True when the query names `param` ("verbose", "verbose=1", "a&verbose").
  bool HasParam(const std::string& param) const;
};

struct EndpointResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

struct EndpointLimits {
  int max_connections = 256;
  size_t max_request_head = 16 * 1024;
  std::chrono::milliseconds request_timeout{10000};  // from a request's first byte to its end
  std::chrono::milliseconds idle_timeout{120000};    // a kept-alive connection with no request
};

class HttpEndpoint {
 public:
  using Handler = std::function<void(const EndpointRequest&, EndpointResponse&)>;
  // `component` names the endpoint in logs and in rde_enactor_caught_exceptions_total.
  explicit HttpEndpoint(std::string component = "endpoint", EndpointLimits limits = {});
  ~HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;

  // Binds at once, so that a taken address is reported before anything else starts.
  Status Bind(const BindAddress& addr);
  // Serves HTTPS with `tls` instead of plain HTTP; set before Serve. A plain HTTP request
  // to it is answered 400 and closed.
  void UseTls(std::shared_ptr<ServerTls> tls);
  // Serves on a thread of its own. Should serving end on its own (the listening socket
  // fails), `failed` is called with the reason, on that thread.
  void Serve(std::function<void(const Error&)> failed = nullptr);
  void Stop();
  int port() const;
  // Connections open now (tests and benchmarks).
  int OpenConnections() const;

 protected:
  // Answers every request; set before Serve. A handler that throws gets a 500 answer,
  // and the exception is logged and counted.
  void SetHandler(Handler handler);
  // Answers a request later: `reply` takes the answer from any thread, once (the
  // connection reads nothing more until then; a reply for a connection that has gone is
  // dropped). Replaces the handler; set before Serve.
  using Reply = std::function<void(EndpointResponse)>;
  using AsyncHandler = std::function<void(const EndpointRequest&, Reply)>;
  void SetAsyncHandler(AsyncHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class MetricsServer : public HttpEndpoint {
 public:
  explicit MetricsServer(metrics::Registry& registry = metrics::Registry::Default());
  ~MetricsServer();
  // Serves HTTPS with `tls`, and only to requests whose bearer token the API server
  // authenticates and whose user it allows `get` on the path (MetricsAuthorizer): 401
  // without a known token, 403 without the right, 503 when a review fails. `rest` (the
  // controller's own identity) must outlive the server. Call before Serve.
  void Secure(std::shared_ptr<ServerTls> tls, RestClient& rest, MetricsAuthOptions options = {});

 private:
  void Render(const std::string& path, EndpointResponse& res) const;

  metrics::Registry& registry_;
  std::unique_ptr<MetricsAuthorizer> auth_;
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
