// Operations on generic objects (JSON with apiVersion, kind and metadata): the RESTMapper
// picks the resource and scope; the object's own metadata gives name and namespace.
// Nothing is defaulted: a namespaced object without a namespace is sent without one and
// the API server's answer comes back unchanged.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "kube/discovery.h"
#include "kube/rest_client.h"

namespace enactor::kube {

// Checks that a decoded document is a generic object: a JSON object with a non-empty
// "kind" (error "Object 'Kind' is missing in '<json>'") and "apiVersion". The quoted JSON is
// cut to `quote_limit` bytes (see CutText).
Status CheckUnstructured(const nlohmann::json& obj, std::size_t quote_limit = static_cast<std::size_t>(-1));

// Refers to the RestClient and the RESTMapper, which must outlive it (a ClientSet owns all three).
class ObjectClient {
 public:
  ObjectClient(RestClient& rest, RESTMapper& mapper) : rest_(rest), mapper_(mapper) {}

  Result<nlohmann::json> Create(const Context& ctx, const nlohmann::json& obj, const WriteOptions& opts = {});
  Result<nlohmann::json> Apply(const Context& ctx, const nlohmann::json& obj, const ApplyOptions& opts = {});
  Result<nlohmann::json> Update(const Context& ctx, const nlohmann::json& obj, const WriteOptions& opts = {});
  Result<nlohmann::json> Get(const Context& ctx, const std::string& api_version, const std::string& kind,
                             const std::string& ns, const std::string& name);
  Status Delete(const Context& ctx, const std::string& api_version, const std::string& kind, const std::string& ns,
                const std::string& name, const DeleteOptions& opts = {});

 private:
  struct Target {
    GroupVersionResource gvr;
    std::string ns;
    std::string name;
  };
  Result<Target> Locate(const Context& ctx, const nlohmann::json& obj);

  RestClient& rest_;
  RESTMapper& mapper_;
};

}  // namespace enactor::kube
