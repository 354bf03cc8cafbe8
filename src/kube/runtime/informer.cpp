#include "kube/runtime/informer.h"

#include <fmt/format.h>
#include <malloc.h>

#include <random>
#include <thread>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log/logger.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/runtime/recover.h"

namespace enactor::kube {

using namespace std::chrono;
using nlohmann::json;

namespace {

bool HasManagedFields(const json& obj) {
  auto m = obj.find("metadata");
  return m != obj.end() && m->is_object() && m->contains("managedFields");
}

void StripManagedFields(json& obj) {
  auto m = obj.find("metadata");
  if (m != obj.end() && m->is_object()) m->erase("managedFields");
}

constexpr milliseconds kFirstBackoff(800);
constexpr milliseconds kMaxBackoff(30000);
// The back-off starts again from its first step once this long has passed without a wait.
constexpr minutes kBackoffReset(2);
// A watch that ends, without an error, sooner than this and without an object event is a
// failed one: the server ends watches only after their timeout.
constexpr milliseconds kShortWatch(1000);
// Bounds on one list: the pages it may take (500 objects each by default: half a million
// objects of one resource, more than a real cluster holds), and how often it starts again
// because a continue token expired before it counts as failed. Progress is logged every
// kListProgressPages pages.
constexpr int kMaxListPages = 1000;
constexpr int kListProgressPages = 100;
constexpr int kMaxListRestarts = 5;
// The longest continue token taken from a server.
constexpr size_t kMaxContinueBytes = 64 * 1024;

// Why `obj` cannot be cached, or "" when it can: an object whose metadata is an object
// holding a name (a resourceVersion for a bookmark) and no name, namespace or
// resourceVersion that is anything but a text.
std::string Malformed(const json& obj, bool bookmark) {
  if (!obj.is_object()) return "the object is " + enactor::json::KindName(obj) + ", not an object";
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "metadata is missing or not an object";
  for (const char* field : {"name", "namespace", "resourceVersion"}) {
    auto it = meta->find(field);
    if (it != meta->end() && !it->is_string() && !it->is_null()) {
      return fmt::format("metadata.{} is {}, not a string", field, enactor::json::KindName(*it));
    }
  }
  const char* needed = bookmark ? "resourceVersion" : "name";
  if (StringField(*meta, needed).empty()) return fmt::format("metadata.{} is missing", needed);
  return "";
}

// The resourceVersion of a list, or why the list is not one.
Result<std::string> ListVersion(const json& list) {
  if (!list.is_object()) return Error("the list is " + enactor::json::KindName(list) + ", not an object");
  if (auto items = list.find("items"); items != list.end() && !items->is_array() && !items->is_null()) {
    return Error("the list's items are " + enactor::json::KindName(*items) + ", not an array");
  }
  auto meta = list.find("metadata");
  if (meta == list.end() || meta->is_null()) return std::string();
  if (!meta->is_object()) return Error("the list's metadata is " + enactor::json::KindName(*meta) + ", not an object");
  auto rv = meta->find("resourceVersion");
  if (rv != meta->end() && !rv->is_string() && !rv->is_null()) {
    return Error("the list's metadata.resourceVersion is " + enactor::json::KindName(*rv) + ", not a string");
  }
  return StringField(*meta, "resourceVersion");
}

// The list's metadata.continue: where the next page starts, "" after the last page.
Result<std::string> ContinueToken(const json& list) {
  auto meta = list.find("metadata");
  if (meta == list.end() || !meta->is_object()) return std::string();
  auto c = meta->find("continue");
  if (c == meta->end() || c->is_null()) return std::string();
  if (!c->is_string())
    return Error("the list's metadata.continue is " + enactor::json::KindName(*c) + ", not a string");
  if (c->get_ref<const std::string&>().size() > kMaxContinueBytes) {
    return Error(fmt::format("the list's metadata.continue is longer than {} bytes", kMaxContinueBytes));
  }
  return c->get<std::string>();
}

}  // namespace

std::string ObjectKey(const json& obj) {
  std::string ns, name;
  if (obj.is_object()) {
    if (auto meta = obj.find("metadata"); meta != obj.end()) {
      ns = StringField(*meta, "namespace");
      name = StringField(*meta, "name");
    }
  }
  return ns.empty() ? name : ns + "/" + name;
}

Informer::Informer(RestClient& rest, GroupVersionResource gvr, nanoseconds resync)
    : Informer(rest, std::move(gvr), [resync] {
        InformerOptions o;
        o.resync = resync;
        return o;
      }()) {}

Informer::Informer(RestClient& rest, GroupVersionResource gvr, InformerOptions opts)
    : rest_(rest), gvr_(std::move(gvr)), resync_(opts.resync), opts_(std::move(opts)) {}

void Informer::AddHandler(Handler h) {
  AddEventHandler([h = std::move(h)](const std::string& key, Change) { h(key); });
}

void Informer::AddEventHandler(EventHandler h) {
  std::lock_guard<std::mutex> lock(mu_);
  handlers_.push_back(std::move(h));
}

void Informer::Notify(const std::string& key, Change change) {
  std::vector<EventHandler> hs;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hs = handlers_;
  }
  // A handler that throws is reported; the others still hear of the change.
  for (auto& h : hs) {
    RunGuarded("informer", "an event handler of the cache failed", [&] { h(key, change); });
  }
}

bool Informer::WaitForSync(const Context& ctx) const {
  while (!synced_) {
    if (!ctx.SleepFor(milliseconds(20))) return synced_;
  }
  return true;
}

std::optional<json> Informer::Get(const std::string& ns, const std::string& name) const {
  std::shared_ptr<const std::string> text;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = store_.find(ns.empty() ? name : ns + "/" + name);
    if (it == store_.end()) return std::nullopt;
    text = it->second;
  }
  auto obj = enactor::json::Parse(*text);
  if (!obj.ok()) return std::nullopt;  // never: the text is our own encoding of an object
  return std::move(*obj);
}

std::vector<std::string> Informer::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> keys;
  for (const auto& [k, v] : store_) keys.push_back(k);
  return keys;
}

milliseconds Informer::NextBackoff() {
  auto now = steady_clock::now();
  if (last_backoff_ != steady_clock::time_point{} && now - last_backoff_ > kBackoffReset) {
    backoff_ms_ = kFirstBackoff.count();
  }
  last_backoff_ = now;
  milliseconds wait(backoff_ms_.load());
  backoff_ms_ = std::min(wait * 2, kMaxBackoff).count();
  return wait;
}

std::string Informer::LastError() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_error_;
}

std::string Informer::ResourceName() const {
  return gvr_.group.empty() ? gvr_.resource : gvr_.resource + "." + gvr_.group;
}

void Informer::BackOff(const Context& ctx, const Error& err, std::string_view what) {
  milliseconds wait = NextBackoff();
  ++failures_;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_error_ = std::string(what) + ": " + err.text();
  }
  log::Root().WithName("cache").Error(err, what, {{"resource", gvr_.resource}, {"retryIn", FormatDuration(wait)}});
  ctx.SleepFor(wait);
}

void Informer::Pause(const Context& ctx, const Error& why, std::string_view what) {
  milliseconds wait = NextBackoff();
  log::Root().WithName("cache").Info(
      what, {{"resource", gvr_.resource}, {"reason", why.text()}, {"retryIn", FormatDuration(wait)}});
  ctx.SleepFor(wait);
}

void Informer::Skip(const std::string& why, std::string_view where) {
  ++skipped_;
  log::Root().WithName("cache").ErrorMsg("skipping a malformed object",
                                         {{"resource", gvr_.resource}, {"from", where}, {"reason", why}});
}

bool Informer::ListOnce(const Context& ctx, std::string* rv) {
  ListOptions opts;
  opts.label_selector = opts_.label_selector;
  opts.limit = std::max<std::int64_t>(opts_.page_size, 0);
  std::map<std::string, std::shared_ptr<const std::string>> fresh;
  std::string version;
  int restarts = 0;
  for (int pages = 1;; ++pages) {
    auto list = rest_.List(ctx, gvr_, opts_.namespace_name, opts);
    if (!list.ok() && !opts.continue_token.empty() && IsGone(list.error()) && restarts < kMaxListRestarts) {
      // The continue token expired between pages: the pages read so far may no longer
      // agree with the rest, so the list starts again from the beginning.
      log::Root().WithName("cache").Info("the list's continue token expired; listing again from the start",
                                         {{"resource", gvr_.resource}});
      ++restarts;
      fresh.clear();
      opts.continue_token.clear();
      pages = 0;
      continue;
    }
    if (!list.ok()) {
      BackOff(ctx, list.error(), "failed to list");
      return false;
    }
    auto page_version = ListVersion(*list);
    auto next = ContinueToken(*list);
    if (!page_version.ok() || !next.ok()) {
      BackOff(ctx, !page_version.ok() ? page_version.error() : next.error(), "failed to list");
      return false;
    }
    version = std::move(*page_version);
    if (auto items = list->find("items"); items != list->end() && items->is_array()) {
      for (auto& item : *items) {
        if (std::string why = Malformed(item, false); !why.empty()) {
          Skip(why, "list");
          continue;
        }
        std::string key = ObjectKey(item);
        fresh[key] = Kept(item);
      }
    }
    *list = json();
    if (next->empty()) break;
    if (pages >= kMaxListPages) {
      BackOff(ctx,
              Error(fmt::format("the list did not end within {} pages ({} objects); the server keeps answering with a "
                                "continue token",
                                kMaxListPages, fresh.size())),
              "failed to list");
      return false;
    }
    if (*next == opts.continue_token) {
      BackOff(ctx, Error(fmt::format("the server answered page {} with the continue token it was given", pages)),
              "failed to list");
      return false;
    }
    if (pages % kListProgressPages == 0) {
      log::Root().WithName("cache").Info("still listing",
                                         {{"resource", gvr_.resource}, {"pages", pages}, {"objects", fresh.size()}});
    }
    opts.continue_token = std::move(*next);
  }
  std::vector<std::string> changed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, v] : fresh) {
      auto it = store_.find(k);
      if (it == store_.end() || *it->second != *v) changed.push_back(k);
    }
    for (const auto& [k, v] : store_) {
      if (!fresh.count(k)) changed.push_back(k);
    }
    store_ = std::move(fresh);
  }
  *rv = std::move(version);
  // A list can be large (thousands of objects); what it left behind goes back to the system
  // instead of staying in the allocator's free lists for the life of the process.
  malloc_trim(0);
  synced_ = true;
  for (const auto& k : changed) Notify(k);
  return true;
}

std::shared_ptr<const std::string> Informer::Kept(const json& obj) const {
  if (!opts_.strip_managed_fields || !HasManagedFields(obj)) {
    return std::make_shared<const std::string>(enactor::json::Encode(obj, false));
  }
  json kept = obj;
  StripManagedFields(kept);
  return std::make_shared<const std::string>(enactor::json::Encode(kept, false));
}

void Informer::Run(const Context& ctx) {
  std::mt19937 rng(std::random_device{}());
  auto next_resync = steady_clock::now() + resync_;
  // Resync: every object is handed to the handlers again once per period.
  std::thread resync([&] {
    while (ctx.SleepFor(std::min<nanoseconds>(resync_, seconds(1)))) {
      if (steady_clock::now() < next_resync) continue;
      next_resync = steady_clock::now() + resync_;
      RunGuarded("informer", "the cache's resync failed", [&] {
        for (const auto& k : Keys()) Notify(k, Change::kResync);
      });
    }
  });
  while (!ctx.Done()) {
    bool ok = RunGuarded("informer", "the cache's list and watch failed", [&] { ListAndWatch(ctx, rng); });
    if (!ok) BackOff(ctx, Error("the list and watch ended with an exception"), "failed to list and watch");
  }
  resync.join();
}

void Informer::ListAndWatch(const Context& ctx, std::mt19937& rng) {
  std::string rv;
  if (!ListOnce(ctx, &rv)) return;  // it has waited its back-off
  while (!ctx.Done()) {
    ListOptions opts;
    opts.resource_version = rv;
    opts.allow_watch_bookmarks = true;
    opts.timeout_seconds = std::uniform_int_distribution<int>(300, 600)(rng);
    opts.label_selector = opts_.label_selector;
    int object_events = 0;
    std::optional<Error> failed;  // an ERROR event
    auto started = steady_clock::now();
    Status st = rest_.Watch(ctx, gvr_, opts_.namespace_name, opts, [&](const WatchEvent& ev) {
      if (ev.type == "ERROR") {
        failed = ApiErrorFromStatus(ev.object ? *ev.object : json(), 500);
        return false;
      }
      if (!ev.object) return true;
      const bool bookmark = ev.type == "BOOKMARK";
      if (!bookmark && ev.type != "ADDED" && ev.type != "MODIFIED" && ev.type != "DELETED") {
        Skip(fmt::format("unknown event type \"{}\"", ev.type), "watch");
        return true;
      }
      if (std::string why = Malformed(*ev.object, bookmark); !why.empty()) {
        Skip(why, "watch");
        return true;
      }
      std::string new_rv = StringField(ev.object->at("metadata"), "resourceVersion");
      if (!new_rv.empty()) rv = new_rv;
      if (bookmark) return true;
      ++object_events;
      std::string key = ObjectKey(*ev.object);
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (ev.type == "DELETED") {
          store_.erase(key);
        } else {
          store_[key] = Kept(*ev.object);
        }
      }
      Notify(key);
      return true;
    });
    if (ctx.Done()) return;
    if (!st.ok()) failed = st.error();
    if (failed && IsGone(*failed)) {
      // The version is gone from the server's history: list again, after the back-off, so
      // that a server that answers every watch so does not get a list and a watch per
      // round trip.
      ++relists_;
      Pause(ctx, *failed, "the watch's resource version is too old; listing again");
      return;
    }
    if (failed) {
      BackOff(ctx, *failed, "watch ended with an error; reconnecting");
    } else if (auto lasted = steady_clock::now() - started; object_events == 0 && lasted < kShortWatch) {
      BackOff(ctx,
              Error(fmt::format("very short watch: the server ended the watch after {} without an error or an event",
                                FormatDuration(duration_cast<milliseconds>(lasted)))),
              "watch ended at once; reconnecting");
    }
  }
}

}  // namespace enactor::kube
