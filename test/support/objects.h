// The Kubernetes objects the tests and benchmarks make: an RDEEnactor and the credentials
// Secret it names.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "kube/rest_config.h"

namespace enactor::support {

// What an RDEEnactor points at.
struct EnactorRefs {
  std::string rde_id;                       // "": "urn:x:<name>"
  std::string site = "http://127.0.0.1:1";  // the Stratum server
  std::string secret = "creds";             // the credentials Secret; "": no userContext
  std::string secret_namespace;             // "": the object's own
};

// The RDEEnactor `ns`/`name` of the organisation "acme".
inline nlohmann::json Enactor(const std::string& ns, const std::string& name, const EnactorRefs& refs) {
  nlohmann::json o = {
      {"apiVersion", "enactor.tolvane.com/v1alpha1"},
      {"kind", "RDEEnactor"},
      {"metadata", {{"name", name}, {"namespace", ns}}},
      {"spec", {{"rdeId", refs.rde_id.empty() ? "urn:x:" + name : refs.rde_id}, {"site", refs.site}, {"org", "acme"}}}};
  if (!refs.secret.empty()) {
    o["spec"]["userContext"] = {
        {"secretRef",
         {{"name", refs.secret}, {"namespace", refs.secret_namespace.empty() ? ns : refs.secret_namespace}}}};
  }
  return o;
}

inline nlohmann::json Enactor(const std::string& ns, const std::string& name, const std::string& secret = "creds") {
  EnactorRefs refs;
  refs.secret = secret;
  return Enactor(ns, name, refs);
}

// A Secret whose data are `data`, base64-encoded.
inline nlohmann::json SecretWith(const std::string& ns, const std::string& name,
                                 const std::map<std::string, std::string>& data) {
  nlohmann::json d = nlohmann::json::object();
  for (const auto& [k, v] : data) d[k] = kube::EncodeBase64(v);
  return {{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", name}, {"namespace", ns}}}, {"data", d}};
}

// The Secret "creds" with a user name and password (the user the Stratum fakes are seeded with).
inline nlohmann::json CredentialsSecret(const std::string& ns = "default", const std::string& user = "alice",
                                        const std::string& password = "pw-alice") {
  return SecretWith(ns, "creds", {{"username", user}, {"password", password}});
}

// One operation of an RDE's spec.enactor.operations.
inline nlohmann::json Op(const std::string& verb, const std::string& name, const std::string& type, int seq,
                         nlohmann::json values) {
  return {{"verb", verb}, {"name", name}, {"valueType", type}, {"sequence", seq}, {"values", std::move(values)}};
}

}  // namespace enactor::support
