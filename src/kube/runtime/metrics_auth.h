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
// another endpoint and are not touched at all.
//
// Strangers cannot crowd out a reader. A token the API server authenticated once is "known"
// (by its hash, at most `max_entries` of them, for `known_ttl`): its reviews wait in places
// of their own (`max_known_waiting`), go first, and draw on a part of the review budget that
// strangers cannot spend. Any other token waits in `max_waiting` places; more are answered
// 503 at once.
//
// Reviews have a budget of their own: a token bucket of `review_qps` a second up to
// `review_burst`, of which strangers may spend all but `known_reserve`; every TokenReview and
// SubjectAccessReview takes one. A stranger that finds the budget spent is answered 401 at
// once, without a review: counted in rde_enactor_metrics_unreviewed_total and said once in
// the log (again only after `log_quiet` without one). They go through a REST client of their
// own (the controller's identity and connection settings, not its rate limit), so that a
// flood of strangers neither slows the reconciler nor spends its requests.
//
// Decisions are cached by the SHA-256 of the token (the token itself is kept only while its
// review runs, and never logged): an authenticated token and an allowed user for
// `allowed_ttl`, an unknown token and a refused user for `denied_ttl`. Failed reviews are
// not cached. Allowed and refused decisions are kept apart, each at most `max_entries`: a
// refusal never pushes out an allowed entry. Allowed entries leave when their time is up (or,
// when all `max_entries` are alive, the least recently used); refusals the oldest first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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
  size_t max_known_waiting = 16;
  std::chrono::milliseconds known_ttl{std::chrono::hours(24)};
  double review_qps = 5;
  int review_burst = 20;
  int known_reserve = 5;
  std::chrono::milliseconds log_quiet{std::chrono::minutes(10)};
};

enum class MetricsAccess {
  kAllowed,
  kUnauthenticated,  // no bearer token, or one the API server does not know: 401
  kForbidden,        // the user may not get the path: 403
  kUnavailable,      // a review failed (the API server is down or refused it): 503
};

class MetricsAuthorizer {
 public:
  // Reviews go through a client made from `rest`'s configuration with no rate limit of its
  // own (the budget above is the limit); should that fail, through `rest`, which must
  // outlive this object.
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

  // Reviews sent so far, and strangers answered 401 without one (tests and benchmarks).
  std::uint64_t ReviewsSent() const;
  std::uint64_t Unreviewed() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::kube
