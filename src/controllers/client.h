// The reconciler's view of the cluster: RDEEnactor objects served from the manager's cache,
// Secrets read with a direct GET, generic objects through the RESTMapper.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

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

// A DNS subdomain name (RFC 1123), as a ServiceAccount's name must be: it then cannot change
// the meaning of the user name "system:serviceaccount:<ns>:<name>".
bool IsServiceAccountName(const std::string& name);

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

  // A client whose requests on the cluster's objects (Rest, Objects) impersonate `as`, over
  // this client's connections and rate limit; the cache and the RESTMapper (with the
  // discovery behind it) stay this one's, shared by every identity: which kinds the server
  // serves does not depend on who asks, and whether `as` may write an object is decided by
  // the API server on the write itself. The client is kept for the next call with the same
  // identity; at most kKeptIdentities are kept, the least recently used going first. It may
  // outlive this client but not the cache and the RESTMapper.
  Result<std::shared_ptr<const Client>> Impersonating(const kube::Impersonation& as) const;
  // A client whose requests on the cluster's objects all fail with `why` before they are sent.
  std::shared_ptr<const Client> Refusing(const Error& why) const;
  static constexpr std::size_t kKeptIdentities = 256;

 private:
  struct Owned;  // the clients of an impersonating or refusing client
  struct Kept;   // the impersonating clients kept by identity
  Client(std::shared_ptr<Owned> owned, kube::Informer& cache);

  std::shared_ptr<Owned> owned_;  // null for a client over clients it does not own
  static std::shared_ptr<Kept> NewKept();
  std::shared_ptr<Kept> kept_ = NewKept();
  kube::RestClient& rest_;
  kube::Informer& cache_;
  kube::ObjectClient& objects_;
  kube::RESTMapper& mapper_;
};

}  // namespace enactor::controllers
