// Discovery of the API server's resources and the RESTMapper that maps an object's
// apiVersion and kind to its resource and scope. A miss reloads discovery once, since a
// manifest may install a CRD and then objects of it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "kube/rest_client.h"

namespace enactor::kube {

struct APIResource {
  std::string group;
  std::string version;
  std::string name;           // plural resource name: "deployments"
  std::string singular_name;  // "deployment"
  std::string kind;           // "Deployment"
  bool namespaced = false;
  std::vector<std::string> verbs;
  std::vector<std::string> short_names;
};

// Reads /api and /apis. The aggregated form (apidiscovery.k8s.io/v2) is asked for first;
// a server that answers with the per-group-version form is read group-version by
// group-version. Group-versions that fail to load are left out.
// Refers to the RestClient, which must outlive it.
class Discovery {
 public:
  explicit Discovery(RestClient& client) : client_(client) {}
  Result<std::vector<APIResource>> ServerResources(const Context& ctx);
  // The /version document.
  Result<nlohmann::json> ServerVersion(const Context& ctx);
  // When false, only the per-group-version form is used.
  void set_prefer_aggregated(bool v) { prefer_aggregated_ = v; }

 private:
  RestClient& client_;
  bool prefer_aggregated_ = true;
};

// Parses one APIResourceList document (per-group-version discovery).
Result<std::vector<APIResource>> ParseAPIResourceList(const nlohmann::json& doc);
// Parses an APIGroupDiscoveryList document (aggregated discovery).
Result<std::vector<APIResource>> ParseAPIGroupDiscoveryList(const nlohmann::json& doc);

struct RESTMapping {
  GroupVersionResource resource;
  std::string kind;
  bool namespaced = false;
};

// Splits "apps/v1" into {"apps", "v1"} and "v1" into {"", "v1"}.
std::pair<std::string, std::string> SplitAPIVersion(const std::string& api_version);

class RESTMapper {
 public:
  using Loader = std::function<Result<std::vector<APIResource>>(const Context&)>;
  explicit RESTMapper(Loader loader) : loader_(std::move(loader)) {}
  // A mapper over `discovery`; the caller keeps `discovery` alive.
  static std::unique_ptr<RESTMapper> ForDiscovery(Discovery& discovery);

  // The resource for apiVersion and kind. A miss reloads discovery once; a second miss is
  // the error `no matches for kind "K" in version "g/v"`.
  Result<RESTMapping> MappingFor(const Context& ctx, const std::string& api_version, const std::string& kind);

  // Forgets what was loaded; the next look-up loads again.
  void Reset();
  // How many times discovery was loaded.
  int loads() const;

 private:
  Status LoadLocked(const Context& ctx);

  Loader loader_;
  mutable std::mutex mu_;
  bool loaded_ = false;
  int loads_ = 0;
  std::map<std::string, RESTMapping> by_gvk_;  // "group/version/Kind"
};

}  // namespace enactor::kube
