// Leader election on a coordination.k8s.io/v1 Lease. A replica acquires the Lease when it
// is free or expired, renews it every retry period, and gives up leadership when it cannot
// renew within the renew deadline. On a clean stop it releases the Lease so that a standby
// takes over at once.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>

#include "common/context.h"
#include "common/metrics.h"
#include "kube/rest_client.h"

namespace enactor::kube {

struct LeaderElectionConfig {
  std::string lease_name;  // the same in every replica
  std::string lease_namespace;
  std::string identity;  // this replica's own
  std::chrono::milliseconds lease_duration{15000};
  std::chrono::milliseconds renew_deadline{10000};
  std::chrono::milliseconds retry_period{2000};
};

// "<host name>_<random hex>": unique per replica.
std::string NewLeaderIdentity();

// Refers to the RestClient, which must outlive it.
class LeaderElector {
 public:
  LeaderElector(RestClient& rest, LeaderElectionConfig cfg, metrics::Registry& registry = metrics::Registry::Default());

  // Blocks until this replica holds the Lease (true) or `ctx` ends (false).
  bool Acquire(const Context& ctx);
  // Renews until `ctx` ends (returns true) or leadership is lost (calls `on_lost`, returns false).
  bool Renew(const Context& ctx, const std::function<void()>& on_lost);
  // Gives the Lease up if this replica holds it.
  void Release();
  bool IsLeader() const { return leader_; }

 private:
  // One attempt to take or renew the Lease; true when this replica holds it afterwards.
  bool TryAcquireOrRenew(const Context& ctx);
  void SetLeader(bool v);

  RestClient& rest_;
  LeaderElectionConfig cfg_;
  std::atomic<bool> leader_{false};
  metrics::Family& status_;
  // What this replica last saw of the Lease, to judge expiry by its own clock.
  std::string observed_record_;
  std::chrono::steady_clock::time_point observed_at_{};
};

}  // namespace enactor::kube
