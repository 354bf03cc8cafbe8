// The one builder of RDE documents for the tests and benchmarks: a cluster entity with the
// enactor's operations in spec.enactor, its status.enactor section, and the sections other
// components own. Every suite's documents are this builder with its own options.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace enactor::support {

// status.enactor as a fresh RDE carries it: nothing applied past `last`, no history.
inline nlohmann::json EnactorStatus(int last = 0, const std::string& version = "0.7.2",
                                    nlohmann::json retry_set = nullptr) {
  return {{"name", "enactor"},          {"version", version},    {"lastAppliedSequence", last},
          {"lastAppliedTimestamp", ""}, {"operations", nullptr}, {"retrySet", std::move(retry_set)},
          {"errorSet", nullptr},        {"eventSet", nullptr}};
}

struct RdeDocumentOptions {
  nlohmann::json operations = nlohmann::json::array();                // spec.enactor.operations
  nlohmann::json status_enactor = EnactorStatus();                    // null: no status.enactor section
  std::optional<std::string> capi_yaml;                               // none: no spec.capiYaml key
  nlohmann::json trellis = {{"phase", "provisioned"}, {"nodes", 3}};  // status.trellis
  // status.capvcd and spec.topology, which only other components write (every write must keep them).
  bool other_components = false;
};

inline nlohmann::json RdeDocument(RdeDocumentOptions o = {}) {
  nlohmann::json doc = {{"apiVersion", "capi.tolvane.com/v1"},
                        {"kind", "TrellisCluster"},
                        {"metadata", {{"name", "c1"}, {"orgName", "acme"}}},
                        {"spec", {{"enactor", {{"operations", std::move(o.operations)}}}}},
                        {"status", {{"trellis", std::move(o.trellis)}}}};
  if (o.capi_yaml) doc["spec"]["capiYaml"] = *o.capi_yaml;
  if (!o.status_enactor.is_null()) doc["status"]["enactor"] = std::move(o.status_enactor);
  if (o.other_components) {
    doc["spec"]["topology"] = {{"workers", 3}};
    doc["status"]["capvcd"] = {{"uid", "x-1"}, {"conditions", nlohmann::json::array({"Ready"})}};
  }
  return doc;
}

}  // namespace enactor::support
