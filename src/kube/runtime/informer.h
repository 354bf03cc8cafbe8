// The informer cache of one resource: it lists all objects, then watches from the list's
// resource version, keeps the objects in memory, relists when the version is too old (410
// Gone), reconnects with back-off, and tells its handlers about every change, and about
// every object again once per resync period (10 hours by default).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "kube/rest_client.h"

namespace enactor::kube {

// "namespace/name", or "name" for a cluster-scoped object.
std::string ObjectKey(const nlohmann::json& obj);

class Informer {
 public:
  using Handler = std::function<void(const std::string& key)>;
  Informer(RestClient& rest, GroupVersionResource gvr,
           std::chrono::nanoseconds resync = std::chrono::hours(10));

  void AddHandler(Handler h);
  // Lists and watches until `ctx` is done.
  void Run(const Context& ctx);
  bool HasSynced() const { return synced_; }
  // Waits until the first list is in; false when `ctx` ended first.
  bool WaitForSync(const Context& ctx) const;

  std::optional<nlohmann::json> Get(const std::string& ns, const std::string& name) const;
  std::vector<std::string> Keys() const;
  // Watch restarts and relists so far (tests and logs).
  int Relists() const { return relists_; }

 private:
  void Notify(const std::string& key);
  bool ListOnce(const Context& ctx, std::string* rv);

  RestClient& rest_;
  GroupVersionResource gvr_;
  std::chrono::nanoseconds resync_;
  mutable std::mutex mu_;
  std::map<std::string, nlohmann::json> store_;
  std::vector<Handler> handlers_;
  std::atomic<bool> synced_{false};
  std::atomic<int> relists_{0};
};

}  // namespace enactor::kube
