#include "kube/runtime/metrics_auth.h"

#include <openssl/evp.h>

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

// Entries that expire, at most `max` of them, the oldest put in going first.
template <typename V>
class BoundedCache {
 public:
  explicit BoundedCache(size_t max) : max_(max) {}
  std::optional<V> Get(const std::string& key, steady_clock::time_point now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (now >= it->second.expires) {
      order_.erase(it->second.at);
      entries_.erase(it);
      return std::nullopt;
    }
    return it->second.value;
  }
  void Put(const std::string& key, V value, steady_clock::time_point expires) {
    if (max_ == 0) return;
    if (auto it = entries_.find(key); it != entries_.end()) {
      order_.erase(it->second.at);
      entries_.erase(it);
    }
    while (entries_.size() >= max_) {
      entries_.erase(order_.front());
      order_.pop_front();
    }
    order_.push_back(key);
    entries_.emplace(key, Entry{std::move(value), expires, std::prev(order_.end())});
  }

 private:
  struct Entry {
    V value;
    steady_clock::time_point expires;
    std::list<std::string>::iterator at;
  };
  size_t max_;
  std::list<std::string> order_;
  std::unordered_map<std::string, Entry> entries_;
};

// The user a TokenReview returned, as a SubjectAccessReview's spec takes it.
struct UserInfo {
  bool authenticated = false;
  json user;  // username, uid, groups, extra
};

}  // namespace

struct MetricsAuthorizer::Impl {
  RestClient& rest;
  MetricsAuthOptions opts;
  log::Logger logger = log::Root().WithName("controller-runtime.metrics");

  std::mutex mu;
  std::condition_variable cv;
  BoundedCache<UserInfo> users;  // by the token's hash
  BoundedCache<bool> decisions;  // by the token's hash, verb and path
  struct Job {
    std::string token;
    std::string path, verb;
    std::function<void(MetricsAccess)> done;
  };
  std::deque<Job> waiting;
  bool stopping = false;
  Context run;
  std::function<void()> cancel;
  std::thread worker;

  Impl(RestClient& r, MetricsAuthOptions o) : rest(r), opts(o), users(o.max_entries), decisions(o.max_entries) {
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
    if (!user) return std::nullopt;
    if (!user->authenticated) return MetricsAccess::kUnauthenticated;
    auto allowed = decisions.Get(DecisionKey(hash, verb, path), now);
    if (!allowed) return std::nullopt;
    return *allowed ? MetricsAccess::kAllowed : MetricsAccess::kForbidden;
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return stopping || !waiting.empty(); });
      if (stopping) return;
      Job job = std::move(waiting.front());
      waiting.pop_front();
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
    WriteOptions no_manager;
    no_manager.field_manager.clear();
    auto answer = rest.Create(run, gvr, "", review, no_manager);
    if (answer.ok()) return std::move(*answer);
    if (!run.Done()) logger.Error(answer.error(), failed, fields);
    return std::nullopt;
  }

  // On the worker: the reviews the caches do not answer, and their outcome cached.
  MetricsAccess Review(const Job& job) {
    std::string hash = Sha256(job.token);
    std::optional<UserInfo> user;
    {
      std::lock_guard<std::mutex> lock(mu);
      // A request that waited behind another with the same token finds its answer here.
      if (auto cached = FromCache(hash, job.verb, job.path)) return *cached;
      user = users.Get(hash, steady_clock::now());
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
      users.Put(hash, info, steady_clock::now() + (info.authenticated ? opts.allowed_ttl : opts.denied_ttl));
      user = info;
    }
    if (!user->authenticated) return MetricsAccess::kUnauthenticated;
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
    bool allowed = status.is_object() && status.value("allowed", false) && !status.value("denied", false);
    {
      std::lock_guard<std::mutex> lock(mu);
      decisions.Put(DecisionKey(hash, job.verb, job.path), allowed,
                    steady_clock::now() + (allowed ? opts.allowed_ttl : opts.denied_ttl));
    }
    if (!allowed) {
      logger.V(4).Info("Forbidden metrics request", {{"user", u.value("username", "")}, {"path", job.path}});
    }
    return allowed ? MetricsAccess::kAllowed : MetricsAccess::kForbidden;
  }
};

MetricsAuthorizer::MetricsAuthorizer(RestClient& rest, MetricsAuthOptions options)
    : impl_(std::make_unique<Impl>(rest, options)) {}

MetricsAuthorizer::~MetricsAuthorizer() = default;

void MetricsAuthorizer::Check(const std::string& authorization, const std::string& path, const std::string& method,
                              std::function<void(MetricsAccess)> done) {
  std::string token = BearerToken(authorization);
  if (token.empty()) return done(MetricsAccess::kUnauthenticated);
  // HEAD is a get, as the API server's own authorizer counts it.
  std::string verb = method == "GET" || method == "HEAD" ? "get" : method;
  for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string hash = Sha256(token);
  {
    std::unique_lock<std::mutex> lock(impl_->mu);
    if (auto cached = impl_->FromCache(hash, verb, path)) {
      lock.unlock();
      return done(*cached);
    }
    if (impl_->stopping || impl_->waiting.size() >= impl_->opts.max_waiting) {
      lock.unlock();
      return done(MetricsAccess::kUnavailable);
    }
    impl_->waiting.push_back({std::move(token), path, verb, std::move(done)});
  }
  impl_->cv.notify_one();
}

}  // namespace enactor::kube
