/*
 * Competes for one Lease object and then keeps it. TryAcquireOrRenew is the step behind both
 * Acquire and Renew: it reads the Lease, decides whether this replica may have it, and writes it
 * back. Expiry is judged by how long the spec has stayed unchanged on the local steady clock, not
 * by the times written in it. The observed record has no lock, so Acquire and Renew must not
 * overlap, and Release belongs after Renew has returned, or a renewal could write the identity
 * back.
 */
#include "kube/runtime/leader_election.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <random>

#include "common/log/logger.h"
#include "common/time.h"
#include "kube/api_error.h"

namespace enactor::kube {

using namespace std::chrono;
using nlohmann::json;

namespace {

const GroupVersionResource kLeases{"coordination.k8s.io", "v1", "leases"};

// Formats whole seconds, cuts off the closing Z and adds six zero-padded digits: 42 microseconds
// past 12:00:05 ends in "12:00:05.000042Z".
std::string MicroTime(system_clock::time_point t) {
  auto us = time_point_cast<microseconds>(t);
  std::string s = FormatRFC3339NanoUTC(time_point_cast<seconds>(us));
  return s.substr(0, s.size() - 1) + fmt::format(".{:06}Z", (us.time_since_epoch().count() % 1000000));
}

}  // namespace

std::string NewLeaderIdentity() {
  // The buffer is zeroed and its last byte held back, so a host name cut short still ends in a
  // null.
  char host[256] = {0};
  gethostname(host, sizeof(host) - 1);
  std::random_device rd;
  return fmt::format("{}_{:08x}{:08x}", host, rd(), rd());
}

LeaderElector::LeaderElector(RestClient& rest, LeaderElectionConfig cfg, metrics::Registry& registry)
    : rest_(rest),
      cfg_(std::move(cfg)),
      status_(registry.Gauge("leader_election_master_status",
                             "Gauge of if the reporting system is master of the relevant lease, 0 indicates backup, 1 "
                             "indicates master. 'name' is the string used to identify the lease. Please make sure to "
                             "group by name.",
                             {"name"})) {
  status_.Set({cfg_.lease_name}, 0);
}

void LeaderElector::SetLeader(bool v) {
  leader_ = v;
  status_.Set({cfg_.lease_name}, v ? 1 : 0);
}

// False covers a Lease held by another, a lost race and a failed request alike; the callers simply
// try again.
bool LeaderElector::TryAcquireOrRenew(const Context& ctx) {
  auto now = system_clock::now();
  json spec = {{"holderIdentity", cfg_.identity},
               {"leaseDurationSeconds", duration_cast<seconds>(cfg_.lease_duration).count()},
               {"acquireTime", MicroTime(now)},
               {"renewTime", MicroTime(now)},
               {"leaseTransitions", 0}};
  auto got = rest_.Get(ctx, kLeases, cfg_.lease_namespace, cfg_.lease_name);
  if (!got.ok()) {
    if (!IsNotFound(got.error())) {
      log::Root()
          .WithName("leaderelection")
          .Error(got.error(), "error retrieving resource lock",
                 {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}});
      return false;
    }
    json lease = {{"apiVersion", "coordination.k8s.io/v1"},
                  {"kind", "Lease"},
                  {"metadata", {{"name", cfg_.lease_name}, {"namespace", cfg_.lease_namespace}}},
                  {"spec", spec}};
    auto created = rest_.Create(ctx, kLeases, cfg_.lease_namespace, lease);
    if (!created.ok()) {
      // Another replica may have created it first; anything else (a missing namespace, no
      // right to create Leases) would otherwise leave the replica waiting without a word.
      if (!IsAlreadyExists(created.error())) {
        log::Root()
            .WithName("leaderelection")
            .Error(created.error(), "error initially creating leader election record",
                   {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}});
      }
      return false;
    }
    observed_record_ = created->value("spec", json::object()).dump();
    observed_at_ = steady_clock::now();
    return true;
  }
  json lease = *got;
  json old = lease.value("spec", json::object());
  std::string holder = old.value("holderIdentity", "");
  std::string record = old.dump();
  // Any change of the spec, the holder's renewals included, restarts the local timer. A Lease
  // first seen at second 100 with a duration of 15 expires after second 115 if it stays unchanged,
  // however old its renewTime, so the hosts' clocks need not agree.
  if (record != observed_record_) {
    observed_record_ = record;
    observed_at_ = steady_clock::now();
  }
  long long duration_s = old.value("leaseDurationSeconds", 0LL);
  // An empty holder, as Release leaves it, counts as expired without any wait.
  bool expired = holder.empty() || steady_clock::now() > observed_at_ + seconds(duration_s);
  if (holder != cfg_.identity && !expired) return false;
  if (holder == cfg_.identity) {
    // A renewal keeps the acquisition time and the count; a takeover raises the count, say from 3
    // to 4.
    spec["acquireTime"] = old.value("acquireTime", spec["acquireTime"].get<std::string>());
    spec["leaseTransitions"] = old.value("leaseTransitions", 0);
  } else {
    spec["leaseTransitions"] = old.value("leaseTransitions", 0) + 1;
  }
  // Only the spec is replaced. The metadata goes back as read, and its resourceVersion lets the
  // API server refuse the write if another replica got in between.
  lease["spec"] = spec;
  auto updated = rest_.Update(ctx, kLeases, cfg_.lease_namespace, cfg_.lease_name, lease);
  if (!updated.ok()) {
    // Another replica changed it first (409) is the ordinary race; anything else is said.
    if (!IsConflict(updated.error())) {
      log::Root()
          .WithName("leaderelection")
          .Error(updated.error(), "Failed to update lock", {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}});
    }
    return false;
  }
  observed_record_ = updated->value("spec", json::object()).dump();
  observed_at_ = steady_clock::now();
  return true;
}

bool LeaderElector::Acquire(const Context& ctx) {
  auto logger = log::Root().WithName("leaderelection");
  logger.Info("attempting to acquire leader lease", {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}});
  std::mt19937 rng(std::random_device{}());
  while (!ctx.Done()) {
    if (TryAcquireOrRenew(ctx)) {
      SetLeader(true);
      logger.Info("successfully acquired lease",
                  {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}, {"identity", cfg_.identity}});
      return true;
    }
    // Jitter as the platform's elector does: up to 1.2 times the retry period.
    auto wait = cfg_.retry_period + milliseconds(std::uniform_int_distribution<long>(
                                        0, static_cast<long>(cfg_.retry_period.count() * 1.2))(rng));
    // With a retry period of 2,000 ms the wait is 2,000 to 4,400 ms, which keeps waiting replicas
    // from trying in step.
    ctx.SleepFor(wait);
  }
  return false;
}

bool LeaderElector::Renew(const Context& ctx, const std::function<void()>& on_lost) {
  while (ctx.SleepFor(cfg_.retry_period)) {
    auto deadline = steady_clock::now() + cfg_.renew_deadline;
    bool renewed = false;
    while (!ctx.Done() && steady_clock::now() < deadline) {
      // The attempt carries the deadline too, so that one slow request cannot use up more than the
      // time left.
      auto attempt = ctx.WithDeadline(deadline);
      if (TryAcquireOrRenew(attempt)) {
        renewed = true;
        break;
      }
      ctx.SleepFor(cfg_.retry_period);
    }
    // Tested before `renewed`: a context that ends during an attempt is a stop, not a loss, and
    // the leader flag stays set for Release.
    if (ctx.Done()) return true;
    if (!renewed) {
      SetLeader(false);
      log::Root()
          .WithName("leaderelection")
          .ErrorMsg("failed to renew lease", {{"lease", cfg_.lease_namespace + "/" + cfg_.lease_name}});
      if (on_lost) on_lost();
      return false;
    }
  }
  return true;
}

// Works under a 5 second context of its own, as the one that led here has usually ended. The
// holder is read again so that a Lease taken by another replica is not cleared. If the write
// fails, the others have to wait out the lease duration.
void LeaderElector::Release() {
  if (!leader_) return;
  Context ctx = Context::Background().WithTimeout(seconds(5));
  auto got = rest_.Get(ctx, kLeases, cfg_.lease_namespace, cfg_.lease_name);
  if (got.ok() && (*got)["spec"].value("holderIdentity", "") == cfg_.identity) {
    json lease = *got;
    auto now = MicroTime(system_clock::now());
    lease["spec"]["holderIdentity"] = "";
    lease["spec"]["leaseDurationSeconds"] = 1;
    lease["spec"]["renewTime"] = now;
    auto r = rest_.Update(ctx, kLeases, cfg_.lease_namespace, cfg_.lease_name, lease);
    if (!r.ok()) log::Root().WithName("leaderelection").Error(r.error(), "failed to release lease");
  }
  SetLeader(false);
}

}  // namespace enactor::kube
