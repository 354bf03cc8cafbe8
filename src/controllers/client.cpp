#include "controllers/client.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "kube/api_error.h"

namespace enactor::controllers {

struct Client::Owned {
  std::unique_ptr<kube::RestClient> rest;
  std::unique_ptr<kube::Discovery> discovery;
  std::unique_ptr<kube::RESTMapper> mapper;
  std::unique_ptr<kube::ObjectClient> objects;

  explicit Owned(std::unique_ptr<kube::RestClient> r) : rest(std::move(r)) {
    discovery = std::make_unique<kube::Discovery>(*rest);
    mapper = kube::RESTMapper::ForDiscovery(*discovery);
    objects = std::make_unique<kube::ObjectClient>(*rest, *mapper);
  }
};

struct Client::Kept {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Owned>> by_user;  // guarded by mu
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
    if (auto it = kept_->by_user.find(as.user); it != kept_->by_user.end()) {
      auto had = it->second->rest->Impersonated();
      if (had && had->groups == as.groups) owned = it->second;
    }
  }
  if (!owned) {
    auto view = rest_.Impersonating(as);
    if (!view.ok()) return view.error();
    owned = std::make_shared<Owned>(std::move(*view));
    std::lock_guard<std::mutex> lock(kept_->mu);
    if (kept_->by_user.size() >= kKeptIdentities) kept_->by_user.clear();
    kept_->by_user[as.user] = owned;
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

}  // namespace enactor::controllers
