// The plan of `rde-enactor inspect NS/NAME --plan`: what the next pass would do to the
// cluster, found by server-side dry runs (dryRun=All) of every object the pass would write:
// spec.capiYaml, spec.yamlSet, the retry-set entries whose retry is due and the operations
// beyond lastAppliedSequence, in the order the pass takes them. The API server stores
// nothing of a dry run; the plan itself only reads (the live objects, the ServiceAccount).
//
// Each object gets a verdict (kVerdict*). Applies are sent without force, so that a field
// another manager owns comes back as a conflict instead of being taken over (the pass
// forces, and would take it). Nothing of an object's values is kept: only field paths, kinds
// and names, and the server's messages.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "controllers/client.h"
#include "rde/types.h"

namespace enactor::cmd {

inline constexpr const char* kVerdictCreate = "create";        // not there; the dry run went through
inline constexpr const char* kVerdictChange = "change";        // there; these fields would change
inline constexpr const char* kVerdictUnchanged = "unchanged";  // there, as the pass would leave it
inline constexpr const char* kVerdictConflict = "conflict";    // another manager owns fields, or a create meets
                                                               // an object this operation did not make
inline constexpr const char* kVerdictForbidden = "forbidden";  // 403 for the identity of the pass
inline constexpr const char* kVerdictError = "error";          // any other refusal or failure
inline constexpr const char* kVerdictInvalid = "invalid";      // the text does not decode
inline constexpr const char* kVerdictDelete = "delete";        // a delete operation: listed only
inline constexpr const char* kVerdictSkipped = "skipped";      // not planned; the detail says why

// At most this many objects are dry-run; a row says when more were left out.
inline constexpr std::size_t kMaxPlannedObjects = 1000;
// At most this many changed field paths are listed per object.
inline constexpr std::size_t kMaxChangedFields = 50;

// An operation the pass would run, as the summary entity holds it.
struct PlannedOperation {
  rde::OperationSpec op;
  bool retry = false;  // a retry-set entry whose retry is due
  // The summary entity holds no operation's values: the pass would read the full entity,
  // which the plan does not.
  bool values_elsewhere = false;
};

// What the plan is made of: the entity's spec (capiYaml and yamlSet are read from it; null
// or not an object: neither) and the operations, in the order the pass runs them.
struct PlanInput {
  std::string rde_id;  // for the created-by mark of create operations
  const nlohmann::json* spec = nullptr;
  std::vector<PlannedOperation> operations;
};

struct PlanConflict {
  std::string field;    // ".data.key", as the server names it
  std::string message;  // `conflict with "manager" using v1`
};

// One object (or one text or operation that gives no object) of the plan.
struct PlanRow {
  std::string section;  // "capiYaml", "yamlSet", "retry" or "operation"
  std::int32_t sequence = 0;
  std::string operation;  // the operation's name ("" for capiYaml and yamlSet)
  std::string write;      // "apply", "create" or "delete": what the pass would send
  std::string api_version, kind, ns, name;
  std::string verdict;
  std::string detail;
  std::vector<std::string> changed_fields;  // change
  std::vector<PlanConflict> conflicts;      // conflict of an apply
};

// An orphan of the RDEEnactor's inventory: whether the next pass would delete it.
inline constexpr const char* kPruneDelete = "delete";  // it would be deleted
inline constexpr const char* kPruneHeld = "held";      // a guard of the whole pass holds every deletion back
inline constexpr const char* kPruneKept = "kept";      // a guard of its own keeps it (the detail says which)

struct PruneRow {
  std::string api_version, kind, ns, name;
  std::string verdict;  // kPrune*
  std::string detail;
};

struct Plan {
  std::string identity;  // the user the dry runs impersonate; "" for the caller's own
  std::vector<PlanRow> rows;
  std::vector<PruneRow> prune;
  std::string prune_note;  // what holds pruning back, or why there is no inventory; "" when nothing
};

// The pruning the next pass would do, from the RDEEnactor as the API server holds it
// (`rde_enactor`: its spec.prune, approve-prune annotation and status.inventory) and the
// plan's rows of capiYaml and yamlSet, which stand for the pass's apply of `entity_spec`
// (the RDE's spec). Orphans are read through `cluster` to check the guards of each object;
// nothing is deleted.
void PlanPruning(const Context& ctx, Plan& plan, const nlohmann::json* entity_spec, const nlohmann::json& rde_enactor,
                 const controllers::Client& cluster);

// The client the pass would write the entity's objects with: the caller's own when
// `service_account` is empty, else one impersonating that ServiceAccount of `ns`; when the
// name is not valid or the ServiceAccount does not exist (read with `own`'s rights), one whose
// every request fails with that reason, as in the pass. `who` names where the name came from.
std::shared_ptr<const controllers::Client> PassClient(const Context& ctx, const controllers::Client& own,
                                                      const std::string& ns, const std::string& service_account,
                                                      const std::string& who);

// Dry-runs every object of `in` through `cluster` (the client PassClient gives).
Plan BuildPlan(const Context& ctx, const PlanInput& in, const controllers::Client& cluster);

// The plan as the `plan` member of `inspect -o json`.
nlohmann::json PlanToJson(const Plan& plan);

}  // namespace enactor::cmd
