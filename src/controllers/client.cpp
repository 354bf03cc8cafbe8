#include "controllers/client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kube/api_error.h"

namespace enactor::controllers {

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
