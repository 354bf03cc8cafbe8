#include "controllers/client.h"

#include <fmt/format.h>

#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "kube/api_error.h"

namespace enactor::controllers {

struct Client::Owned {
  std::unique_ptr<kube::RestClient> rest;
  std::unique_ptr<kube::Discovery> discovery;  // null when the mapper is shared
  std::unique_ptr<kube::RESTMapper> own_mapper;
  kube::RESTMapper* mapper = nullptr;
  std::shared_ptr<const Owned> keep;  // the owner of a shared mapper, when it is owned here
  std::unique_ptr<kube::ObjectClient> objects;

  // With a discovery and a RESTMapper of its own, over `r`.
  explicit Owned(std::unique_ptr<kube::RestClient> r) : rest(std::move(r)) {
    discovery = std::make_unique<kube::Discovery>(*rest);
    own_mapper = kube::RESTMapper::ForDiscovery(*discovery);
    mapper = own_mapper.get();
    objects = std::make_unique<kube::ObjectClient>(*rest, *mapper);
  }
  // Over `shared`, which `owner` (null: someone who outlives this) keeps.
  Owned(std::unique_ptr<kube::RestClient> r, kube::RESTMapper& shared, std::shared_ptr<const Owned> owner)
      : rest(std::move(r)), mapper(&shared), keep(std::move(owner)) {
    objects = std::make_unique<kube::ObjectClient>(*rest, *mapper);
  }
};

// The impersonating clients by user, the least recently used first to go.
struct Client::Kept {
  std::mutex mu;
  struct Entry {
    std::shared_ptr<Owned> owned;
    std::list<std::string>::iterator at;  // in `order`
  };
  std::list<std::string> order;                    // least recently used first; guarded by mu
  std::unordered_map<std::string, Entry> by_user;  // guarded by mu

  // mu held.
  std::shared_ptr<Owned> Find(const kube::Impersonation& as) {
    auto it = by_user.find(as.user);
    if (it == by_user.end()) return nullptr;
    auto had = it->second.owned->rest->Impersonated();
    if (!had || had->groups != as.groups) return nullptr;
    order.splice(order.end(), order, it->second.at);
    return it->second.owned;
  }
  // mu held.
  void Keep(const std::string& user, std::shared_ptr<Owned> owned) {
    if (auto it = by_user.find(user); it != by_user.end()) {
      it->second.owned = std::move(owned);
      order.splice(order.end(), order, it->second.at);
      return;
    }
    while (by_user.size() >= kKeptIdentities && !order.empty()) {
      by_user.erase(order.front());
      order.pop_front();
    }
    order.push_back(user);
    by_user.emplace(user, Entry{std::move(owned), std::prev(order.end())});
  }
};

std::shared_ptr<Client::Kept> Client::NewKept() { return std::make_shared<Kept>(); }

Client::Client(std::shared_ptr<Owned> owned, kube::Informer& cache)
    : owned_(std::move(owned)),
      rest_(*owned_->rest),
      cache_(cache),
      objects_(*owned_->objects),
      mapper_(*owned_->mapper) {}

Result<std::shared_ptr<const Client>> Client::Impersonating(const kube::Impersonation& as) const {
  std::shared_ptr<Owned> owned;
  {
    std::lock_guard<std::mutex> lock(kept_->mu);
    owned = kept_->Find(as);
  }
  if (!owned) {
    auto view = rest_.Impersonating(as);
    if (!view.ok()) return view.error();
    // Discovery is the same for every identity: the kinds come from this client's mapper,
    // while every request on an object goes out under `as`, which the API server judges.
    owned = std::make_shared<Owned>(std::move(*view), mapper_, owned_);
    std::lock_guard<std::mutex> lock(kept_->mu);
    kept_->Keep(as.user, owned);
  }
  return std::shared_ptr<const Client>(new Client(std::move(owned), cache_));
}

std::shared_ptr<const Client> Client::Refusing(const Error& why) const {
  return std::shared_ptr<const Client>(new Client(std::make_shared<Owned>(rest_.Refusing(why)), cache_));
}

std::optional<nlohmann::json> Client::GetRDEEnactorObject(const std::string& ns, const std::string& name) const {
  return cache_.Get(ns, name);
}

Result<api::v1alpha1::RDEEnactor> Client::GetRDEEnactor(const Context&, const std::string& ns,
                                                        const std::string& name) const {
  auto obj = cache_.Get(ns, name);
  if (!obj) {
    nlohmann::json status = {
        {"kind", "Status"},
        {"apiVersion", "v1"},
        {"status", "Failure"},
        {"message", fmt::format("{}.{} \"{}\" not found", api::v1alpha1::kResource, api::v1alpha1::kGroup, name)},
        {"reason", "NotFound"},
        {"details", {{"name", name}, {"group", api::v1alpha1::kGroup}, {"kind", api::v1alpha1::kResource}}},
        {"code", 404}};
    return kube::ApiErrorFromStatus(status, 404);
  }
  return api::v1alpha1::DecodeRDEEnactor(*obj);
}

Result<kube::Secret> Client::GetSecret(const Context& ctx, const std::string& ns, const std::string& name) const {
  return rest_.GetSecret(ctx, ns, name);
}

bool IsServiceAccountName(const std::string& n) {
  if (n.empty() || n.size() > 253) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '.') return false;
    if (!alnum && (i == 0 || i + 1 == n.size())) return false;
  }
  return true;
}

}  // namespace enactor::controllers
