// Everything that speaks to one API server, built from one connection config: the REST
// client, discovery and the RESTMapper over it, the object client, and caches (informers)
// of single resources. The manager, the benchmarks and the test fixtures all build their
// clients here.
#pragma once

#include <chrono>
#include <memory>

#include "common/result.h"
#include "kube/discovery.h"
#include "kube/object_client.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/informer.h"

namespace enactor::kube {

// Owns its clients; the discovery, the mapper and the object client refer to the REST client
// and go with it. Informers made by NewInformer refer to the REST client too, so they must
// not outlive the ClientSet.
class ClientSet {
 public:
  static Result<std::unique_ptr<ClientSet>> New(const RestConfig& config);
  ClientSet(const ClientSet&) = delete;
  ClientSet& operator=(const ClientSet&) = delete;

  const RestConfig& Config() const { return config_; }
  RestClient& Rest() const { return *rest_; }
  Discovery& GetDiscovery() const { return *discovery_; }
  RESTMapper& Mapper() const { return *mapper_; }
  ObjectClient& Objects() const { return *objects_; }

  // A cache of one resource; it lists and watches once its Run is called.
  std::unique_ptr<Informer> NewInformer(const GroupVersionResource& gvr, InformerOptions opts = {}) const;

 private:
  ClientSet() = default;

  RestConfig config_;
  std::unique_ptr<RestClient> rest_;
  std::unique_ptr<Discovery> discovery_;
  std::unique_ptr<RESTMapper> mapper_;
  std::unique_ptr<ObjectClient> objects_;
};

}  // namespace enactor::kube
