/*
 * Builds the clients of one API server bottom up, each from those made before it.
 */
#include "kube/runtime/client_set.h"

namespace enactor::kube {

Result<std::unique_ptr<ClientSet>> ClientSet::New(const RestConfig& config) {
  std::unique_ptr<ClientSet> cs(new ClientSet());
  cs->config_ = config;
  auto rest = RestClient::New(config);
  if (!rest.ok()) return rest.error();
  cs->rest_ = std::move(*rest);
  // The layers are given the object behind rest_, whose address stays the same when the ClientSet
  // pointer is handed to the caller.
  cs->discovery_ = std::make_unique<Discovery>(*cs->rest_);
  cs->mapper_ = RESTMapper::ForDiscovery(*cs->discovery_);
  cs->objects_ = std::make_unique<ObjectClient>(*cs->rest_, *cs->mapper_);
  return cs;
}

std::unique_ptr<Informer> ClientSet::NewInformer(const GroupVersionResource& gvr, InformerOptions opts) const {
  return std::make_unique<Informer>(*rest_, gvr, std::move(opts));
}

}  // namespace enactor::kube
