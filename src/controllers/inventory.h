// The inventory of an RDEEnactor: the objects that the last complete apply of capiYaml and
// yamlSet put in the cluster, kept in its status, and the orphans a later complete apply no
// longer carries, with the guards that decide whether they may be pruned.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/v1alpha1/rdeenactor.h"

namespace enactor::controllers {

// Most entries the status keeps; past it the inventory is marked truncated and pruning is off.
inline constexpr std::size_t kInventoryLimit = 5000;
// Most objects one condition or Event message names.
inline constexpr std::size_t kNamedObjectsLimit = 5;

struct InventoryEntry {
  std::string group, version, kind, ns, name;
  std::string section;  // "capiYaml" or "yamlSet"
  bool orphan = false;  // no longer carried by the last complete apply, not pruned (yet)

  // "<namespace>_<name>_<group>_<kind>": none of the four may hold '_'.
  std::string Id() const;
  // "Kind namespace/name" or "Kind.group name", as messages name the object.
  std::string Text() const;
  std::string ApiVersion() const { return group.empty() ? version : group + "/" + version; }
};

// An entry for an object as the API server returned it, applied from `section`; nullopt when
// the answer does not name the object.
std::optional<InventoryEntry> EntryOf(const nlohmann::json& obj, const std::string& section);

struct Inventory {
  std::vector<InventoryEntry> entries;
  bool truncated = false;
  std::size_t count = 0;  // objects of the last complete apply, those past the limit included
};

// status.inventory; an absent or malformed one is empty (and entries that do not parse are left out).
Inventory InventoryFromStatus(const nlohmann::json& status);
nlohmann::json InventoryToJson(const Inventory& inv);

// What the pruning of one pass may do, before any object is read.
struct PrunePlan {
  std::vector<InventoryEntry> orphans;          // of the old inventory, not in the new set
  std::vector<InventoryEntry> deletable;        // orphans that may be deleted now (each still checked when read)
  std::vector<InventoryEntry> protected_kinds;  // orphans of a protected kind not listed in spec.prune.kinds
  std::string held_reason;                      // "" when nothing holds the deletions back
  std::string held_message;
  std::string digest;  // of the deletions this plan would make; the approve-prune annotation names it
};

// Reasons that hold every deletion of a pass back.
inline constexpr const char* kPruneDisabled = "PruneDisabled";
inline constexpr const char* kPruneApplyIncomplete = "ApplyIncomplete";
inline constexpr const char* kPruneEmptySet = "EmptySet";
inline constexpr const char* kPruneLimitExceeded = "PruneLimitExceeded";
inline constexpr const char* kPruneInventoryTruncated = "InventoryTruncated";

// The plan for `old_inv` against the objects of this pass's apply. `complete`: every section
// was read, parsed and applied without an error. `approved`: the approve-prune annotation's
// value ("" when none).
PrunePlan PlanPrune(const Inventory& old_inv, const std::vector<InventoryEntry>& applied, bool complete,
                    const api::v1alpha1::PruneSpec& spec, const std::string& approved);

// Why the live object `live` of an orphan must not be deleted, or nullopt: it carries the
// annotation enactor.tolvane.com/prune: disabled, or `field_manager` no longer manages any of
// its fields (another writer took it over).
std::optional<std::string> OrphanGuard(const nlohmann::json& live, const std::string& field_manager);

// The inventory the status keeps after a pass: `applied` (when the apply was complete, else
// the old entries) with the orphans not deleted marked as such.
Inventory NextInventory(const Inventory& old_inv, const std::vector<InventoryEntry>& applied, bool complete,
                        const std::vector<InventoryEntry>& still_orphans);

// The ids of the entries marked orphan.
std::set<std::string> OrphanIds(const Inventory& inv);

// "Kind ns/a, Kind ns/b and 3 more".
std::string NameObjects(const std::vector<InventoryEntry>& entries);

}  // namespace enactor::controllers
