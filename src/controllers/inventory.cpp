#include "controllers/inventory.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "kube/json_fields.h"

namespace enactor::controllers {

using nlohmann::json;

namespace {

using kube::FieldOf;
using kube::StringField;

bool HasUnderscore(const InventoryEntry& e) {
  for (const std::string* s : {&e.group, &e.kind, &e.ns, &e.name}) {
    if (s->find('_') != std::string::npos) return true;
  }
  return false;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool IsProtected(const InventoryEntry& e, const api::v1alpha1::PruneSpec& spec) {
  const bool core = e.group.empty();
  const bool protected_kindskind =
      (core && (e.kind == "Namespace" || e.kind == "PersistentVolume" || e.kind == "PersistentVolumeClaim")) ||
      (e.group == "apiextensions.k8s.io" && e.kind == "CustomResourceDefinition");
  if (!protected_kindskind) return false;
  return std::find(spec.Kinds.begin(), spec.Kinds.end(), e.kind) == spec.Kinds.end();
}

}  // namespace

std::string InventoryEntry::Id() const { return ns + "_" + name + "_" + group + "_" + kind; }

std::string InventoryEntry::Text() const {
  std::string k = group.empty() ? kind : kind + "." + group;
  return ns.empty() ? k + " " + name : k + " " + ns + "/" + name;
}

std::optional<InventoryEntry> EntryOf(const json& obj, const std::string& section) {
  const std::string api_version = StringField(obj, "apiVersion");
  InventoryEntry e;
  if (auto slash = api_version.find('/'); slash != std::string::npos) {
    e.group = api_version.substr(0, slash);
    e.version = api_version.substr(slash + 1);
  } else {
    e.version = api_version;
  }
  e.kind = StringField(obj, "kind");
  e.ns = StringField(FieldOf(obj, "metadata"), "namespace");
  e.name = StringField(FieldOf(obj, "metadata"), "name");
  e.section = section;
  if (e.version.empty() || e.kind.empty() || e.name.empty() || HasUnderscore(e)) return std::nullopt;
  return e;
}

Inventory InventoryFromStatus(const json& status) {
  Inventory inv;
  const json& i = FieldOf(status, "inventory");
  if (!i.is_object()) return inv;
  inv.truncated = FieldOf(i, "truncated").is_boolean() && FieldOf(i, "truncated").get<bool>();
  const json& entries = FieldOf(i, "entries");
  if (entries.is_array()) {
    for (const auto& e : entries) {
      if (inv.entries.size() >= kInventoryLimit) {
        inv.truncated = true;
        break;
      }
      const std::string id = StringField(e, "id");
      InventoryEntry entry;
      size_t a = id.find('_'), b = a == std::string::npos ? a : id.find('_', a + 1),
             c = b == std::string::npos ? b : id.find('_', b + 1);
      if (c == std::string::npos || id.find('_', c + 1) != std::string::npos) continue;
      entry.ns = id.substr(0, a);
      entry.name = id.substr(a + 1, b - a - 1);
      entry.group = id.substr(b + 1, c - b - 1);
      entry.kind = id.substr(c + 1);
      entry.version = StringField(e, "v");
      entry.section = StringField(e, "s");
      entry.orphan = FieldOf(e, "orphan").is_boolean() && FieldOf(e, "orphan").get<bool>();
      if (entry.name.empty() || entry.kind.empty() || entry.version.empty()) continue;
      inv.entries.push_back(std::move(entry));
    }
  }
  const json& count = FieldOf(i, "count");
  inv.count = count.is_number_unsigned() ? count.get<std::size_t>() : inv.entries.size();
  return inv;
}

json InventoryToJson(const Inventory& inv) {
  json entries = json::array();
  std::size_t orphans = 0;
  for (const auto& e : inv.entries) {
    json j = {{"id", e.Id()}, {"v", e.version}, {"s", e.section}};
    if (e.orphan) {
      j["orphan"] = true;
      ++orphans;
    }
    entries.push_back(std::move(j));
  }
  json out = {{"count", inv.count}, {"orphans", orphans}, {"entries", std::move(entries)}};
  if (inv.truncated) out["truncated"] = true;
  return out;
}

PrunePlan PlanPrune(const Inventory& old_inv, const std::vector<InventoryEntry>& applied, bool complete,
                    const api::v1alpha1::PruneSpec& spec, const std::string& approved) {
  PrunePlan plan;
  if (!complete) {
    for (const auto& e : old_inv.entries) {
      if (e.orphan) plan.orphans.push_back(e);
    }
    plan.held_reason = kPruneApplyIncomplete;
    plan.held_message =
        "The last apply of capiYaml and yamlSet did not complete: nothing is pruned and the inventory is kept";
    return plan;
  }
  std::set<std::string> now;
  for (const auto& e : applied) now.insert(e.Id());
  std::vector<InventoryEntry> candidates;
  for (auto e : old_inv.entries) {
    if (now.count(e.Id())) continue;
    e.orphan = true;
    plan.orphans.push_back(e);
    if (IsProtected(e, spec)) {
      plan.protected_kinds.push_back(e);
    } else {
      candidates.push_back(e);
    }
  }
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& e : candidates) ids.push_back(e.Id());
  std::sort(ids.begin(), ids.end());
  std::string joined;
  for (const auto& id : ids) joined += id + "\n";
  plan.digest = candidates.empty() ? "" : Sha256Hex(joined).substr(0, 16);
  if (candidates.empty()) return plan;
  if (!spec.Enabled) {
    plan.held_reason = kPruneDisabled;
    plan.held_message = fmt::format("{} orphan(s) kept, as spec.prune.enabled is false: {}", candidates.size(),
                                    NameObjects(candidates));
    return plan;
  }
  if (old_inv.truncated || applied.size() > kInventoryLimit) {
    plan.held_reason = kPruneInventoryTruncated;
    plan.held_message =
        fmt::format("The inventory holds more than {} objects and is truncated: nothing is pruned", kInventoryLimit);
    return plan;
  }
  if (applied.empty() && !spec.AllowEmpty) {
    plan.held_reason = kPruneEmptySet;
    plan.held_message = fmt::format(
        "The apply carried no object at all: the {} object(s) of the inventory are not pruned unless "
        "spec.prune.allowEmpty is true",
        candidates.size());
    return plan;
  }
  if (static_cast<std::int64_t>(candidates.size()) > spec.MaxDeletions && approved != plan.digest) {
    plan.held_reason = kPruneLimitExceeded;
    plan.held_message = fmt::format(
        "{} objects would be pruned, more than spec.prune.maxDeletions ({}): nothing is deleted. To approve "
        "this prune ({}), annotate the RDEEnactor with {}={}",
        candidates.size(), spec.MaxDeletions, NameObjects(candidates), api::v1alpha1::kApprovePruneAnnotation,
        plan.digest);
    return plan;
  }
  plan.deletable = std::move(candidates);
  return plan;
}

std::optional<std::string> OrphanGuard(const json& live, const std::string& field_manager) {
  const json& meta = FieldOf(live, "metadata");
  if (StringField(FieldOf(meta, "annotations"), api::v1alpha1::kPruneAnnotation) == "disabled") {
    return fmt::format("it is annotated {}: disabled", api::v1alpha1::kPruneAnnotation);
  }
  const json& managed = FieldOf(meta, "managedFields");
  if (managed.is_array()) {
    for (const auto& m : managed) {
      if (StringField(m, "manager") == field_manager) return std::nullopt;
    }
  }
  return fmt::format("the field manager {} no longer manages any of its fields (another writer took it over)",
                     field_manager);
}

Inventory NextInventory(const Inventory& old_inv, const std::vector<InventoryEntry>& applied, bool complete,
                        const std::vector<InventoryEntry>& still_orphans) {
  if (!complete) return old_inv;
  Inventory next;
  next.count = applied.size();
  std::set<std::string> seen;
  auto add = [&](const std::vector<InventoryEntry>& from, bool orphan) {
    for (const auto& e : from) {
      if (!seen.insert(e.Id()).second) continue;  // the same object twice: one entry
      if (next.entries.size() >= kInventoryLimit) {
        next.truncated = true;
        return;
      }
      InventoryEntry kept = e;
      kept.orphan = orphan;
      next.entries.push_back(std::move(kept));
    }
  };
  add(applied, false);
  add(still_orphans, true);
  return next;
}

std::set<std::string> OrphanIds(const Inventory& inv) {
  std::set<std::string> ids;
  for (const auto& e : inv.entries) {
    if (e.orphan) ids.insert(e.Id());
  }
  return ids;
}

std::string NameObjects(const std::vector<InventoryEntry>& entries) {
  std::string out;
  const std::size_t shown = std::min(entries.size(), kNamedObjectsLimit);
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == shown && shown == entries.size() ? " and " : ", ";
    out += entries[i].Text();
  }
  if (entries.size() > shown) out += fmt::format(" and {} more", entries.size() - shown);
  return out;
}

}  // namespace enactor::controllers
