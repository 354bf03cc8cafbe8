// The informer cache of one resource: it lists the objects it selects (one namespace or
// all, a label selector), in pages, then watches from the list's
// resource version, keeps the objects in memory, relists when the version is too old (410
// Gone), reconnects with back-off, and tells its handlers about every change, and about
// every object again once per resync period (10 hours by default).
//
// A watch that ends in an error, an ERROR event other than 410 Gone included, is a failed
// watch, and so is one the server ends within a second without an error or an object
// event: it is logged and the next attempt waits, 0.8 s doubling to 30 s while failures
// go on (the wait starts again from 0.8 s after two minutes without one). A watch answered
// with 410 Gone lists again after the same wait, logged too. A list is bounded to 1,000
// pages; its progress is logged every 100 pages, and a continue token handed back
// unchanged fails it. Exceptions thrown by handlers are logged and counted
// (recover.h); they never end the informer. Objects that cannot be cached (not an object, no metadata object, no name,
// or a name, namespace or resourceVersion that is not a text) are logged and skipped, in lists and in watch events
// alike.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "kube/rest_client.h"

namespace enactor::kube {

// "namespace/name", or "name" for a cluster-scoped object.
std::string ObjectKey(const nlohmann::json& obj);

// What an informer caches: its namespace ("" = all), a label selector ("" = every object),
// the list page size and the resync period. Lists are read in pages of `page_size` objects
// (0 = all at once), following metadata.continue; when a continue token has expired (410
// Gone) the list starts again from the beginning.
struct InformerOptions {
  std::string namespace_name;
  std::string label_selector;  // as the API server takes it: "tier=web,shard in (a,b),!old"
  std::int64_t page_size = 500;
  std::chrono::nanoseconds resync = std::chrono::hours(10);
  // Objects are kept without metadata.managedFields, which the controller never reads and
  // which is often the larger part of an object.
  bool strip_managed_fields = true;
};

// Refers to the RestClient it lists and watches with, which must outlive it; Run returns
// before the informer may go.
class Informer {
 public:
  using Handler = std::function<void(const std::string& key)>;
  // Why a key is handed to the handlers: its object was added, changed or deleted, or the
  // periodic resync hands every object again.
  enum class Change { kObject, kResync };
  using EventHandler = std::function<void(const std::string& key, Change change)>;
  Informer(RestClient& rest, GroupVersionResource gvr, std::chrono::nanoseconds resync = std::chrono::hours(10));
  Informer(RestClient& rest, GroupVersionResource gvr, InformerOptions opts);

  void AddHandler(Handler h);
  void AddEventHandler(EventHandler h);
  // Lists and watches until `ctx` is done.
  void Run(const Context& ctx);
  bool HasSynced() const { return synced_; }
  // Waits until the first list is in; false when `ctx` ended first.
  bool WaitForSync(const Context& ctx) const;

  std::optional<nlohmann::json> Get(const std::string& ns, const std::string& name) const;
  std::vector<std::string> Keys() const;
  // Watch restarts and relists so far (tests and logs).
  int Relists() const { return relists_; }
  // Lists and watches that failed so far, and the wait before the attempt after the
  // latest failure (tests and logs).
  int Failures() const { return failures_; }
  std::chrono::milliseconds Backoff() const { return std::chrono::milliseconds(backoff_ms_.load()); }
  // Objects skipped as malformed so far (tests and logs).
  int Skipped() const { return skipped_; }
  // The latest failure of a list or watch, "" before any.
  std::string LastError() const;
  // "rdeenactors.enactor.tolvane.com", "secrets" (logs and errors).
  std::string ResourceName() const;

 private:
  void Notify(const std::string& key, Change change = Change::kObject);
  bool ListOnce(const Context& ctx, std::string* rv);
  // One list, then watches until a relist is needed or `ctx` is done.
  void ListAndWatch(const Context& ctx, std::mt19937& rng);
  // The wait before the next attempt; the one after it doubles.
  std::chrono::milliseconds NextBackoff();
  // Logs a failure and waits the back-off, which then doubles.
  void BackOff(const Context& ctx, const Error& err, std::string_view what);
  // The same for what is no failure but must not be repeated at once (410 Gone): logged at
  // info level, not counted in Failures.
  void Pause(const Context& ctx, const Error& why, std::string_view what);
  void Skip(const std::string& why, std::string_view where);

  RestClient& rest_;
  GroupVersionResource gvr_;
  std::chrono::nanoseconds resync_;
  InformerOptions opts_;
  mutable std::mutex mu_;
  // Each object as its compact JSON text: a fifth of its size as a document (an object is
  // decoded when it is read, once a pass). Equal texts are equal objects.
  std::map<std::string, std::shared_ptr<const std::string>> store_;
  // The text an object is kept as (without managedFields unless the options keep them).
  std::shared_ptr<const std::string> Kept(const nlohmann::json& obj) const;
  std::vector<EventHandler> handlers_;
  std::atomic<bool> synced_{false};
  std::atomic<int> relists_{0};
  std::atomic<int> failures_{0};
  std::atomic<std::int64_t> backoff_ms_{800};
  std::chrono::steady_clock::time_point last_backoff_;  // the Run thread's only
  std::string last_error_;                              // under mu_
  std::atomic<int> skipped_{0};
};

}  // namespace enactor::kube
