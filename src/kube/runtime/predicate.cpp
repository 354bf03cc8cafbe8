/*
 * Decides whether a notification queues its key by comparing a digest of the object's trigger
 * fields with the one remembered for that key. The digests and their mutex sit in one shared
 * block, so copies of the predicate work on the same memory.
 */
#include "kube/runtime/predicate.h"

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json.h"

namespace enactor::kube {

namespace {

std::string TriggerDigest(const nlohmann::json& obj) {
  static const nlohmann::json kNone;
  auto field = [](const nlohmann::json& o, const char* k) -> const nlohmann::json& {
    if (!o.is_object()) return kNone;
    auto it = o.find(k);
    return it == o.end() ? kNone : *it;
  };
  const nlohmann::json& meta = field(obj, "metadata");
  nlohmann::json d = nlohmann::json::array(
      {field(meta, "generation"), field(meta, "labels"), field(meta, "annotations"), field(meta, "deletionTimestamp")});
  if (d[0].is_null()) d.push_back(field(obj, "spec"));  // a server that keeps no generation
  return enactor::json::Encode(d);
}

}  // namespace

Predicate GenerationOrMetadataChanged() {
  struct Seen {
    std::mutex mu;
    std::map<std::string, std::string> digests;
  };
  auto seen = std::make_shared<Seen>();
  return [seen](const std::string& key, const std::optional<nlohmann::json>& obj, Informer::Change change) {
    std::lock_guard<std::mutex> lock(seen->mu);
    std::string digest = obj ? TriggerDigest(*obj) : std::string();
    auto it = seen->digests.find(key);
    // Stays false for a deletion and for a key without a remembered digest, so both pass. Since a
    // deletion also erases the digest, an object created again under the same key passes even with
    // identical fields.
    bool unchanged = obj && it != seen->digests.end() && it->second == digest;
    if (obj) {
      seen->digests[key] = std::move(digest);
    } else {
      seen->digests.erase(key);
    }
    return !unchanged || change == Informer::Change::kResync;
  };
}

}  // namespace enactor::kube
