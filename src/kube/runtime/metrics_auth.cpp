#include "kube/runtime/metrics_auth.h"

#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/metrics.h"
#include "common/strings.h"
#include "kube/rest_client.h"
#include "kube/runtime/recover.h"

namespace enactor::kube {

using namespace std::chrono;
using nlohmann::json;

namespace {

const GroupVersionResource kTokenReviews{"authentication.k8s.io", "v1", "tokenreviews"};
const GroupVersionResource kSubjectAccessReviews{"authorization.k8s.io", "v1", "subjectaccessreviews"};

// The raw SHA-256 of `text`: what the caches keep instead of a token.
std::string Sha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

// "Bearer <token>" (the scheme in any case) -> the token; "" when there is none.
std::string BearerToken(const std::string& header) {
  constexpr std::string_view kScheme = "bearer ";
  if (header.size() <= kScheme.size()) return "";
  for (size_t i = 0; i < kScheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(header[i])) != kScheme[i]) return "";
  }
  size_t start = header.find_first_not_of(' ', kScheme.size());
  if (start == std::string::npos) return "";
  size_t end = header.find_last_not_of(" \t");
  return header.substr(start, end + 1 - start);
}

// Entries that expire, at most `max` of them. When full, an expired entry goes first; else,
// with `by_use`, the least recently used one (a Get counts as a use), without it the oldest
// put in.
template <typename V>
class BoundedCache {
 public:
  BoundedCache(size_t max, bool by_use) : max_(max), by_use_(by_use) {}
  std::optional<V> Get(const std::string& key, steady_clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.expires) {
      Erase(it);
      return std::nullopt;
    }
    if (by_use_) order_.splice(order_.end(), order_, it->second.at);
    return it->second.value;
  }
  bool Has(const std::string& key, steady_clock::time_point now) { return Get(key, now).has_value(); }
  void Put(const std::string& key, V value, steady_clock::time_point expires, steady_clock::time_point now) {
    if (max_ == 0) return;
    if (auto it = entries_.find(key); it != entries_.end()) Erase(it);
    if (entries_.size() >= max_) DropExpired(now);
    while (entries_.size() >= max_) Erase(entries_.find(order_.front()));
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), expires, std::prev(order_.end())});
  }
  void Remove(const std::string& key) {
    if (auto it = entries_.find(key); it != entries_.end()) Erase(it);
  }

 private:
  struct Entry {
    V value;
    steady_clock::time_point expires;
    std::list<std::string>::iterator at;
  };
  using Map = std::unordered_map<std::string, Entry>;
  void Erase(typename Map::iterator it) {
    order_.erase(it->second.at);
    entries_.erase(it);
  }
  // Bounded by the entries there are: run only when the cache is full.
  void DropExpired(steady_clock::time_point now) {
    for (auto at = order_.begin(); at != order_.end();) {
      auto it = entries_.find(*at);
      ++at;
      if (now >= it->second.expires) Erase(it);
    }
  }
  size_t max_;
  bool by_use_;
  std::list<std::string> order_;
  Map entries_;
};

// The review budget: `qps` a second up to `burst`, starting full.
class Budget {
 public:
  Budget(double qps, int burst) : qps_(qps), burst_(std::max(1, burst)), tokens_(burst_), last_(steady_clock::now()) {}
  // Takes one when more than `keep` are there.
  bool Take(double keep, steady_clock::time_point now) {
    if (qps_ <= 0) return true;
    tokens_ = std::min<double>(burst_, tokens_ + duration<double>(now - last_).count() * qps_);
    last_ = now;
    if (tokens_ < keep + 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  double qps_;
  int burst_;
  double tokens_;
  steady_clock::time_point last_;
};

metrics::Family& UnreviewedCounter() {
  static metrics::Family& f = metrics::Registry::Default().Counter(
      "rde_enactor_metrics_unreviewed_total",
      "Metrics requests with an unknown bearer token answered 401 without a review, the review budget being spent");
  return f;
}

metrics::Family& ReviewsCounter() {
  static metrics::Family& f = metrics::Registry::Default().Counter(
      "rde_enactor_metrics_reviews_total", "TokenReviews and SubjectAccessReviews sent for metrics requests, by kind",
      {"kind"});
  return f;
}

// The user a TokenReview returned, as a SubjectAccessReview's spec takes it.
struct UserInfo {
  bool authenticated = false;
  json user;  // username, uid, groups, extra
};

}  // namespace

struct MetricsAuthorizer::Impl {
  RestClient& given;
  std::unique_ptr<RestClient> own;  // the reviews' client; null when it could not be made
  RestClient& rest;
  MetricsAuthOptions opts;
  log::Logger logger = log::Root().WithName("controller-runtime.metrics");

  mutable std::mutex mu;
  std::condition_variable cv;
  BoundedCache<UserInfo> users;  // authenticated tokens, by the token's hash
  BoundedCache<bool> unknown;    // tokens the API server did not authenticate
  BoundedCache<bool> known;      // tokens it authenticated once
  BoundedCache<bool> allowed;    // by the token's hash, verb and path
  BoundedCache<bool> forbidden;  // the same, refused
  Budget budget;
  struct Job {
    std::string token;
    std::string path, verb;
    std::function<void(MetricsAccess)> done;
  };
  std::deque<Job> known_waiting, waiting;  // the first goes first
  bool stopping = false;
  std::uint64_t reviews = 0, unreviewed = 0;
  std::optional<steady_clock::time_point> last_unreviewed;
  Context run;
  std::function<void()> cancel;
  std::thread worker;

  static std::unique_ptr<RestClient> OwnClient(const RestClient& r) {
    RestConfig c = r.config();
    c.qps = 0;  // the budget bounds the reviews
    auto made = RestClient::New(c);
    return made.ok() ? std::move(*made) : nullptr;
  }

  Impl(RestClient& r, MetricsAuthOptions o)
      : given(r),
        own(OwnClient(r)),
        rest(own ? *own : given),
        opts(o),
        users(o.max_entries, true),
        unknown(o.max_entries, false),
        known(o.max_entries, true),
        allowed(o.max_entries, true),
        forbidden(o.max_entries, false),
        budget(o.review_qps, o.review_burst) {
    UnreviewedCounter();
    ReviewsCounter().Add({"TokenReview"}, 0);
    ReviewsCounter().Add({"SubjectAccessReview"}, 0);
    auto [ctx, c] = Context::Background().WithCancel();
    run = ctx;
    cancel = c;
    worker = std::thread([this] { Work(); });
  }

  ~Impl() {
    std::deque<Job> left;
    {
      std::lock_guard<std::mutex> lock(mu);
      stopping = true;
      left.swap(waiting);
      for (auto& j : known_waiting) left.push_back(std::move(j));
      known_waiting.clear();
    }
    cancel();
    cv.notify_all();
    worker.join();
    for (auto& j : left) j.done(MetricsAccess::kUnavailable);
  }

  static std::string DecisionKey(const std::string& token_hash, const std::string& verb, const std::string& path) {
    return token_hash + '\0' + verb + '\0' + path;
  }

  // What the caches already say; nullopt when a review is needed. mu held.
  std::optional<MetricsAccess> FromCache(const std::string& hash, const std::string& verb, const std::string& path) {
    auto now = steady_clock::now();
    auto user = users.Get(hash, now);
    if (!user) {
      if (unknown.Has(hash, now)) return MetricsAccess::kUnauthenticated;
      return std::nullopt;
    }
    std::string key = DecisionKey(hash, verb, path);
    if (allowed.Has(key, now)) return MetricsAccess::kAllowed;
    if (forbidden.Has(key, now)) return MetricsAccess::kForbidden;
    return std::nullopt;
  }

  // A review may go out now: for a known token from the whole budget, for a stranger from
  // what is left above the reserve. mu held.
  bool TakeBudget(bool is_known) {
    if (!budget.Take(is_known ? 0 : opts.known_reserve, steady_clock::now())) return false;
    ++reviews;
    return true;
  }

  // A stranger answered without a review. mu held.
  void CountUnreviewed() {
    ++unreviewed;
    UnreviewedCounter().Add({}, 1);
    auto now = steady_clock::now();
    bool say = !last_unreviewed || now - *last_unreviewed >= opts.log_quiet;
    last_unreviewed = now;
    if (say) {
      logger.Info(
          "The review budget of the metrics endpoint is spent: requests with an unknown token are answered 401 "
          "without a review until it refills (counted in rde_enactor_metrics_unreviewed_total)",
          {{"reviewsPerSecond", opts.review_qps}, {"burst", opts.review_burst}});
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || !waiting.empty() || !known_waiting.empty(); });
      if (stopping) return;
      auto& from = known_waiting.empty() ? waiting : known_waiting;
      Job job = std::move(from.front());
      from.pop_front();
      lock.unlock();
      MetricsAccess access = MetricsAccess::kUnavailable;
      if (!RunGuarded("metrics-server", "reviewing a metrics request failed", [&] { access = Review(job); })) {
        access = MetricsAccess::kUnavailable;
      }
      // Forget the token before answering.
      std::string().swap(job.token);
      job.done(access);
      lock.lock();
    }
  }

  // Creates a review (no field manager: reviews are not stored); nullopt, logged with
  // `failed`, when the request fails. The log never holds the review, which may hold a token.
  std::optional<json> Send(const GroupVersionResource& gvr, const json& review, const char* failed,
                           const log::Fields& fields) {
    ReviewsCounter().Add({gvr.resource == "tokenreviews" ? "TokenReview" : "SubjectAccessReview"}, 1);
    WriteOptions no_manager;
    no_manager.field_manager.clear();
    auto answer = rest.Create(run, gvr, "", review, no_manager);
    if (answer.ok()) return std::move(*answer);
    if (!run.Done()) logger.Error(answer.error(), failed, fields);
    return std::nullopt;
  }

  // On the worker: the reviews the caches do not answer, and their outcome cached. A
  // stranger's TokenReview was paid for when it was let in to wait.
  MetricsAccess Review(const Job& job) {
    std::string hash = Sha256(job.token);
    std::optional<UserInfo> user;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A request that waited behind another with the same token finds its answer here.
      if (auto cached = FromCache(hash, job.verb, job.path)) return *cached;
      auto now = steady_clock::now();
      user = users.Get(hash, now);
      if (!user && known.Has(hash, now) && !TakeBudget(true)) return MetricsAccess::kUnavailable;
    }
    if (!user) {
      json review = {
          {"apiVersion", "authentication.k8s.io/v1"}, {"kind", "TokenReview"}, {"spec", {{"token", job.token}}}};
      auto answer = Send(kTokenReviews, review, "Unable to authenticate the request: the TokenReview failed",
                         {{"path", job.path}});
      if (!answer) return MetricsAccess::kUnavailable;
      const json& status = answer->contains("status") ? (*answer)["status"] : json::object();
      UserInfo info;
      info.authenticated = status.is_object() && status.value("authenticated", false) && status.contains("user");
      if (info.authenticated) info.user = status["user"];
      std::lock_guard<std::mutex> lock(mu);
      auto now = steady_clock::now();
      if (info.authenticated) {
        users.Put(hash, info, now + opts.allowed_ttl, now);
        known.Put(hash, true, now + opts.known_ttl, now);
      } else {
        unknown.Put(hash, true, now + opts.denied_ttl, now);
        known.Remove(hash);
      }
      user = info;
    }
    if (!user->authenticated) return MetricsAccess::kUnauthenticated;
    {
      // The token is known now: its SubjectAccessReview draws on the reserve too.
      std::lock_guard<std::mutex> lock(mu);
      if (!TakeBudget(true)) return MetricsAccess::kUnavailable;
    }
    const json& u = user->user;
    json spec = {{"user", u.value("username", "")},
                 {"nonResourceAttributes", {{"path", job.path}, {"verb", job.verb}}}};
    if (u.contains("groups") && u["groups"].is_array()) spec["groups"] = u["groups"];
    if (u.contains("uid") && u["uid"].is_string()) spec["uid"] = u["uid"];
    if (u.contains("extra") && u["extra"].is_object()) spec["extra"] = u["extra"];
    json review = {
        {"apiVersion", "authorization.k8s.io/v1"}, {"kind", "SubjectAccessReview"}, {"spec", std::move(spec)}};
    auto answer = Send(kSubjectAccessReviews, review, "Unable to authorize the request: the SubjectAccessReview failed",
                       {{"user", u.value("username", "")}, {"path", job.path}});
    if (!answer) return MetricsAccess::kUnavailable;
    const json& status = answer->contains("status") ? (*answer)["status"] : json::object();
    bool ok = status.is_object() && status.value("allowed", false) && !status.value("denied", false);
    {
      std::lock_guard<std::mutex> lock(mu);
      auto now = steady_clock::now();
      std::string key = DecisionKey(hash, job.verb, job.path);
      if (ok) {
        forbidden.Remove(key);
        allowed.Put(key, true, now + opts.allowed_ttl, now);
      } else {
        allowed.Remove(key);
        forbidden.Put(key, true, now + opts.denied_ttl, now);
      }
    }
    if (!ok) {
      logger.V(4).Info("Forbidden metrics request", {{"user", u.value("username", "")}, {"path", job.path}});
    }
    return ok ? MetricsAccess::kAllowed : MetricsAccess::kForbidden;
  }
};

MetricsAuthorizer::MetricsAuthorizer(RestClient& rest, MetricsAuthOptions options)
    : impl_(std::make_unique<Impl>(rest, options)) {}

MetricsAuthorizer::~MetricsAuthorizer() = default;

std::uint64_t MetricsAuthorizer::ReviewsSent() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->reviews;
}

std::uint64_t MetricsAuthorizer::Unreviewed() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->unreviewed;
}

void MetricsAuthorizer::Check(const std::string& authorization, const std::string& path, const std::string& method,
                              std::function<void(MetricsAccess)> done) {
  std::string token = BearerToken(authorization);
  if (token.empty()) return done(MetricsAccess::kUnauthenticated);
  // HEAD is a get, as the API server's own authorizer counts it.
  std::string verb = method == "GET" || method == "HEAD" ? "get" : method;
  verb = Lower(verb);
  std::string hash = Sha256(token);
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (auto cached = impl_->FromCache(hash, verb, path)) {
      lock.unlock();
      return done(*cached);
    }
    bool is_known = impl_->known.Has(hash, steady_clock::now());
    auto& queue = is_known ? impl_->known_waiting : impl_->waiting;
    size_t places = is_known ? impl_->opts.max_known_waiting : impl_->opts.max_waiting;
    if (impl_->stopping || queue.size() >= places) {
      lock.unlock();
      return done(MetricsAccess::kUnavailable);
    }
    // A stranger pays for its TokenReview now, or is turned away without one.
    if (!is_known && !impl_->users.Has(hash, steady_clock::now()) && !impl_->TakeBudget(false)) {
      impl_->CountUnreviewed();
      lock.unlock();
      return done(MetricsAccess::kUnauthenticated);
    }
    queue.push_back({std::move(token), path, verb, std::move(done)});
  }
  impl_->cv.notify_one();
}

}  // namespace enactor::kube
