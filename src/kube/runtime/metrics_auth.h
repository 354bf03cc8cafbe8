// Who may read the metrics endpoint when it is served securely: the request's bearer token
// is reviewed by the API server (TokenReview, authentication.k8s.io/v1) and the user it
// names must be allowed `get` on the request's path (SubjectAccessReview,
// authorization.k8s.io/v1, nonResourceAttributes), as for the API server's own /metrics.
// Both reviews go through the controller's own REST client (never an impersonating view),
// each bounded by its request timeout.
//
// Reviews run on one worker thread of their own, never on the endpoint's poll thread: a
// slow API server delays only the scrapes that wait for a review, while the endpoint goes on
// accepting, handshaking and answering scrapes whose decision is cached; the probes are
// another endpoint and are not touched at all. At most `max_waiting` requests wait for the
// worker; more are answered 503 at once.
//
// Decisions are cached by the SHA-256 of the token (the token itself is kept only while its
// review runs, and never logged): an authenticated token and an allowed user for
// `allowed_ttl`, an unknown token and a refused user for `denied_ttl`. Failed reviews are
// not cached. Each cache holds at most `max_entries`, the oldest going first.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace enactor::kube {

class RestClient;

struct MetricsAuthOptions {
  std::chrono::milliseconds allowed_ttl{std::chrono::minutes(2)};
  std::chrono::milliseconds denied_ttl{std::chrono::seconds(10)};
  size_t max_entries = 1024;
  size_t max_waiting = 64;
};

enum class MetricsAccess {
  kAllowed,
  kUnauthenticated,  // no bearer token, or one the API server does not know: 401
  kForbidden,        // the user may not get the path: 403
  kUnavailable,      // a review failed (the API server is down or refused it): 503
};

class MetricsAuthorizer {
 public:
  // `rest` must outlive this object.
  MetricsAuthorizer(RestClient& rest, MetricsAuthOptions options = {});
  // Stops the worker; a review still running is cancelled, and requests still waiting are
  // answered kUnavailable.
  ~MetricsAuthorizer();
  MetricsAuthorizer(const MetricsAuthorizer&) = delete;
  MetricsAuthorizer& operator=(const MetricsAuthorizer&) = delete;

  // Decides on a request with this Authorization header, path and HTTP method: at once
  // (on the calling thread) when no review is needed, else later on the worker. `done` is
  // called exactly once.
  void Check(const std::string& authorization, const std::string& path, const std::string& method,
             std::function<void(MetricsAccess)> done);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::kube
