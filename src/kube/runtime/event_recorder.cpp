#include "kube/runtime/event_recorder.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "common/context.h"
#include "common/log/logger.h"
#include "kube/rest_client.h"
#include "kube/runtime/recover.h"

namespace enactor::kube {

using nlohmann::json;
using namespace std::chrono;

namespace {

const GroupVersionResource kEvents{"", "v1", "events"};
constexpr const char* kCombinedPrefix = "(combined from similar events): ";

struct Pending {
  EventTarget target;
  std::string type, reason, message;
  TimePoint at;
  bool forget = false;  // not an event: forget the entries of target.ns/target.name
};

// One Event already written: its name and count, for raising the count of a repeat.
struct Written {
  std::string name;
  int count = 0;
  TimePoint last;
};

// Distinct messages of one (object, type, reason) seen inside the window.
struct Similar {
  std::set<std::string> messages;
  TimePoint since;
};

// Writes per object: a bucket of `burst` tokens, one more every `refill`.
struct Bucket {
  double tokens = 0;
  TimePoint last;
};

std::string ObjectKey(const EventTarget& t) { return t.ns + "/" + t.name + "/" + t.uid; }

bool LowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string EventName(const std::string& object_name, std::uint64_t suffix) {
  constexpr size_t kMaxName = 253;  // a DNS subdomain, as the API server checks metadata.name
  std::string hex = fmt::format("{:x}", suffix);
  // The object's name as DNS labels: lower case, characters a label cannot hold become
  // "-", labels lose the "-" at their ends and empty ones go.
  std::string prefix;
  size_t start = 0;
  while (start <= object_name.size()) {
    size_t dot = std::min(object_name.find('.', start), object_name.size());
    std::string label;
    for (size_t i = start; i < dot; ++i) {
      char c = static_cast<char>(std::tolower(static_cast<unsigned char>(object_name[i])));
      label.push_back(LowerAlnum(c) ? c : '-');
    }
    while (!label.empty() && label.front() == '-') label.erase(0, 1);
    while (!label.empty() && label.back() == '-') label.pop_back();
    if (!label.empty()) prefix += (prefix.empty() ? "" : ".") + label;
    start = dot + 1;
  }
  // Cut so that "<prefix>.<hex>" fits, and end on a character a label may end with.
  prefix.resize(std::min(prefix.size(), kMaxName - 1 - hex.size()));
  while (!prefix.empty() && !LowerAlnum(prefix.back())) prefix.pop_back();
  if (prefix.empty()) prefix = "event";
  return prefix + "." + hex;
}

namespace {

std::string Stamp(TimePoint t) { return FormatRFC3339NanoUTC(time_point_cast<seconds>(t)); }

}  // namespace

struct EventRecorder::Impl {
  Impl(RestClient& r, EventRecorderOptions o) : rest(r), opts(std::move(o)) {}

  RestClient& rest;
  EventRecorderOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Pending> queue;
  bool busy = false;
  bool stopping = false;
  std::thread writer;
  std::atomic<std::uint64_t> created{0}, patched{0}, dropped{0};
  // Touched by the writer thread only.
  std::map<std::string, Written> written;  // by object, type, reason, message
  std::map<std::string, Similar> similar;  // by object, type, reason
  std::map<std::string, Bucket> buckets;   // by object
  std::size_t tracked = 0;                 // buckets.size(), under mu (tests)
  Context stop_ctx = Context::Background();
  std::function<void()> cancel;

  void Run() {
    while (true) {
      Pending p;
      {
        std::unique_lock<std::mutex> lock(mu);
        busy = false;
        tracked = buckets.size();
        cv.notify_all();
        cv.wait(lock, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        p = std::move(queue.front());
        queue.pop_front();
        busy = true;
      }
      if (p.forget) {
        ForgetObject(p.target.ns + "/" + p.target.name + "/");
      } else {
        RunGuarded("event-recorder", "writing an event failed; dropping it", [&] { Write(p); });
      }
    }
  }

  // Drops the entries whose key starts with `prefix` ("namespace/name/"; names hold no "/").
  void ForgetObject(const std::string& prefix) {
    auto drop = [&](auto& m) {
      for (auto it = m.lower_bound(prefix); it != m.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
        it = m.erase(it);
      }
    };
    drop(written);
    drop(similar);
    drop(buckets);
  }

  // Combines the message when too many distinct ones of one reason arrive inside the window.
  void Aggregate(Pending& p) {
    Similar& s = similar[ObjectKey(p.target) + "\n" + p.type + "\n" + p.reason];
    if (s.messages.empty() || p.at - s.since > opts.similar_window) {
      s.messages.clear();
      s.since = p.at;
    }
    if (s.messages.size() < 64) s.messages.insert(p.message);  // bounded: only the count matters past the limit
    if (static_cast<int>(s.messages.size()) > opts.aggregate_after) p.message = kCombinedPrefix + p.message;
  }

  bool TakeToken(const EventTarget& t, TimePoint at) {
    Bucket& b = buckets[ObjectKey(t)];
    if (b.last == TimePoint{}) {
      b.tokens = opts.burst;
    } else {
      double refills = duration<double>(at - b.last).count() / duration<double>(opts.refill).count();
      b.tokens = std::min<double>(opts.burst, b.tokens + std::max(0.0, refills));
    }
    b.last = at;
    if (b.tokens < 1) return false;
    b.tokens -= 1;
    return true;
  }

  void Write(Pending& p) {
    Aggregate(p);
    std::string key = ObjectKey(p.target) + "\n" + p.type + "\n" + p.reason + "\n" +
                      (p.message.rfind(kCombinedPrefix, 0) == 0 ? std::string(kCombinedPrefix) : p.message);
    if (!TakeToken(p.target, p.at)) {
      ++dropped;
      return;
    }
    auto it = written.find(key);
    if (it != written.end() && p.at - it->second.last <= opts.similar_window) {
      Written& w = it->second;
      json patch = {{"count", w.count + 1}, {"lastTimestamp", Stamp(p.at)}, {"message", p.message}};
      if (Send([&](const Context& ctx) { return rest.MergePatch(ctx, kEvents, p.target.ns, w.name, patch); })) {
        ++w.count;
        w.last = p.at;
        ++patched;
        return;
      }
      written.erase(it);  // gone or broken: write a new one
    }
    std::string name = EventName(
        p.target.name,
        static_cast<std::uint64_t>(duration_cast<nanoseconds>(p.at.time_since_epoch()).count()) + created.load());
    json ev = {{"apiVersion", "v1"},
               {"kind", "Event"},
               {"metadata", {{"name", name}, {"namespace", p.target.ns}}},
               {"involvedObject",
                {{"apiVersion", p.target.api_version},
                 {"kind", p.target.kind},
                 {"name", p.target.name},
                 {"namespace", p.target.ns},
                 {"uid", p.target.uid},
                 {"resourceVersion", p.target.resource_version}}},
               {"reason", p.reason},
               {"message", p.message},
               {"type", p.type},
               {"count", 1},
               {"firstTimestamp", Stamp(p.at)},
               {"lastTimestamp", Stamp(p.at)},
               {"source", {{"component", opts.component}}},
               {"reportingComponent", opts.component},
               {"reportingInstance", opts.component}};
    if (Send([&](const Context& ctx) { return rest.Create(ctx, kEvents, p.target.ns, ev); })) {
      written[key] = Written{name, 1, p.at};
      ++created;
      if (written.size() > 4096) PruneOld(p.at);
      return;
    }
    ++dropped;
  }

  // `call` takes the context of one attempt, bounded by the request timeout.
  template <typename F>
  bool Send(F call) {
    for (int i = 0; i < opts.attempts; ++i) {
      auto r = call(opts.request_timeout.count() > 0 ? stop_ctx.WithTimeout(opts.request_timeout) : stop_ctx);
      if (r.ok()) return true;
      if (i + 1 == opts.attempts) {
        log::Root().WithName("events").Error(r.error(), "unable to write event; dropping it");
        return false;
      }
      if (!stop_ctx.SleepFor(opts.retry_wait)) return false;
    }
    return false;
  }

  // The maps stay bounded: entries older than the window are of no use any more.
  void PruneOld(TimePoint now) {
    for (auto it = written.begin(); it != written.end();) {
      it = now - it->second.last > opts.similar_window ? written.erase(it) : std::next(it);
    }
    for (auto it = similar.begin(); it != similar.end();) {
      it = now - it->second.since > opts.similar_window ? similar.erase(it) : std::next(it);
    }
    for (auto it = buckets.begin(); it != buckets.end();) {
      it = now - it->second.last > opts.refill * opts.burst ? buckets.erase(it) : std::next(it);
    }
  }
};

EventRecorder::EventRecorder(RestClient& rest, EventRecorderOptions options)
    : impl_(std::make_unique<Impl>(rest, std::move(options))) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  impl_->stop_ctx = ctx;
  impl_->cancel = cancel;
  impl_->writer = std::thread([this] { impl_->Run(); });
}

EventRecorder::~EventRecorder() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stopping = true;
    impl_->dropped += impl_->queue.size();
    impl_->queue.clear();
  }
  impl_->cancel();
  impl_->cv.notify_all();
  if (impl_->writer.joinable()) impl_->writer.join();
}

void EventRecorder::Event(const EventTarget& target, const std::string& type, const std::string& reason,
                          const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping || impl_->queue.size() >= impl_->opts.queue_size) {
      ++impl_->dropped;
      return;
    }
    impl_->queue.push_back(Pending{target, type, reason, message, impl_->opts.now()});
  }
  impl_->cv.notify_all();
}

void EventRecorder::Forget(const std::string& ns, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopping) return;
    // Never dropped for a full queue: it only frees memory, and the writer takes it at once.
    Pending p;
    p.target.ns = ns;
    p.target.name = name;
    p.forget = true;
    impl_->queue.push_back(std::move(p));
  }
  impl_->cv.notify_all();
}

std::size_t EventRecorder::Tracked() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->tracked;
}

bool EventRecorder::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->queue.empty() && !impl_->busy; });
}

std::uint64_t EventRecorder::Created() const { return impl_->created; }
std::uint64_t EventRecorder::Patched() const { return impl_->patched; }
std::uint64_t EventRecorder::Dropped() const { return impl_->dropped; }

}  // namespace enactor::kube
