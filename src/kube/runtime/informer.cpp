#include "kube/runtime/informer.h"

#include <random>
#include <thread>

#include "common/log/logger.h"
#include "kube/api_error.h"

namespace enactor::kube {

using namespace std::chrono;

std::string ObjectKey(const nlohmann::json& obj) {
  const auto& meta = obj.value("metadata", nlohmann::json::object());
  std::string ns = meta.value("namespace", "");
  std::string name = meta.value("name", "");
  return ns.empty() ? name : ns + "/" + name;
}

Informer::Informer(RestClient& rest, GroupVersionResource gvr, nanoseconds resync)
    : rest_(rest), gvr_(std::move(gvr)), resync_(resync) {}

void Informer::AddHandler(Handler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(h));
}

void Informer::Notify(const std::string& key) {
  std::vector<Handler> hs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hs = handlers_;
  }
  for (auto& h : hs) h(key);
}

bool Informer::WaitForSync(const Context& ctx) const {
  while (!synced_) {
    if (!ctx.SleepFor(milliseconds(20))) return synced_;
  }
  return true;
}

std::optional<nlohmann::json> Informer::Get(const std::string& ns, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = store_.find(ns.empty() ? name : ns + "/" + name);
  if (it == store_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Informer::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : store_) keys.push_back(k);
  return keys;
}

bool Informer::ListOnce(const Context& ctx, std::string* rv) {
  auto list = rest_.List(ctx, gvr_, "");
  if (!list.ok()) {
    log::Root().WithName("cache").Error(list.error(), "failed to list", {{"resource", gvr_.resource}});
    return false;
  }
  std::map<std::string, nlohmann::json> fresh;
  for (const auto& item : list->value("items", nlohmann::json::array())) fresh[ObjectKey(item)] = item;
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : fresh) {
      auto it = store_.find(k);
      if (it == store_.end() || it->second != v) changed.push_back(k);
    }
    for (const auto& [k, v] : store_) {
      if (!fresh.count(k)) changed.push_back(k);
    }
    store_ = std::move(fresh);
  }
  *rv = (*list)["metadata"].value("resourceVersion", "");
  synced_ = true;
  for (const auto& k : changed) Notify(k);
  return true;
}

void Informer::Run(const Context& ctx) {
  std::mt19937 rng(std::random_device{}());
  milliseconds backoff(800);
  auto next_resync = steady_clock::now() + resync_;
  // Resync: every object is handed to the handlers again once per period.
  std::thread resync([&] {
    while (ctx.SleepFor(std::min<nanoseconds>(resync_, seconds(1)))) {
      if (steady_clock::now() < next_resync) continue;
      next_resync = steady_clock::now() + resync_;
      for (const auto& k : Keys()) Notify(k);
    }
  });
  while (!ctx.Done()) {
    std::string rv;
    if (!ListOnce(ctx, &rv)) {
      ctx.SleepFor(backoff);
      backoff = std::min<milliseconds>(backoff * 2, seconds(30));
      continue;
    }
    backoff = milliseconds(800);
    bool relist = false;
    while (!ctx.Done() && !relist) {
      ListOptions opts;
      opts.resource_version = rv;
      opts.allow_watch_bookmarks = true;
      opts.timeout_seconds = std::uniform_int_distribution<int>(300, 600)(rng);
      bool any_event = false;
      Status st = rest_.Watch(ctx, gvr_, "", opts, [&](const WatchEvent& ev) {
        any_event = true;
        if (ev.type == "ERROR") {
          Error err = ApiErrorFromStatus(ev.object ? *ev.object : nlohmann::json(), 500);
          if (IsGone(err)) relist = true;
          return false;
        }
        if (!ev.object) return true;
        std::string new_rv = (*ev.object)["metadata"].value("resourceVersion", "");
        if (!new_rv.empty()) rv = new_rv;
        if (ev.type == "BOOKMARK") return true;
        std::string key = ObjectKey(*ev.object);
        {
          std::lock_guard<std::mutex> lock(mu_);
          if (ev.type == "DELETED") {
            store_.erase(key);
          } else {
            store_[key] = *ev.object;
          }
        }
        Notify(key);
        return true;
      });
      if (ctx.Done()) break;
      if (!st.ok()) {
        if (IsGone(st.error())) {
          relist = true;
        } else {
          log::Root().WithName("cache").Error(st.error(), "watch ended with an error; reconnecting",
                                              {{"resource", gvr_.resource}});
          ctx.SleepFor(backoff);
          backoff = std::min<milliseconds>(backoff * 2, seconds(30));
        }
      } else if (any_event) {
        backoff = milliseconds(800);
      }
    }
    if (relist) ++relists_;
  }
  resync.join();
}

}  // namespace enactor::kube
