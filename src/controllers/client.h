// The reconciler's view of the cluster: RDEEnactor objects served from the manager's cache,
// Secrets read with a direct GET, generic objects through the RESTMapper.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "common/result.h"
#include "kube/discovery.h"
#include "kube/object_client.h"
#include "kube/rest_client.h"
#include "kube/runtime/client_set.h"
#include "kube/runtime/informer.h"
#include "kube/secret.h"

namespace enactor::controllers {

// Refers to the clients and the cache it is made from: they (the manager or the fixture that
// owns them) must outlive it.
class Client {
 public:
  Client(kube::RestClient& rest, kube::Informer& cache, kube::ObjectClient& objects, kube::RESTMapper& mapper)
      : rest_(rest), cache_(cache), objects_(objects), mapper_(mapper) {}
  Client(kube::ClientSet& clients, kube::Informer& cache)
      : Client(clients.Rest(), cache, clients.Objects(), clients.Mapper()) {}

  // A NotFound API error when the object is not in the cache.
  Result<api::v1alpha1::RDEEnactor> GetRDEEnactor(const Context& ctx, const std::string& ns,
                                                  const std::string& name) const;
  // The cached object as the API server sent it (status included); nullopt when not cached.
  std::optional<nlohmann::json> GetRDEEnactorObject(const std::string& ns, const std::string& name) const;
  Result<kube::Secret> GetSecret(const Context& ctx, const std::string& ns, const std::string& name) const;
  kube::ObjectClient& Objects() const { return objects_; }
  kube::RESTMapper& GetRESTMapper() const { return mapper_; }
  kube::RestClient& Rest() const { return rest_; }

 private:
  kube::RestClient& rest_;
  kube::Informer& cache_;
  kube::ObjectClient& objects_;
  kube::RESTMapper& mapper_;
};

}  // namespace enactor::controllers
