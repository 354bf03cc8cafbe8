/*
 * Foretells what a reconcile pass would do to the cluster for one RDE, as rows of verdicts, and
 * turns the result into JSON. Planning walks the entity's manifest sections first and its
 * operations after them, splits each text into objects, looks up the live object, and sends the
 * apply or create as a dry run whose answer decides the verdict. The pruning part must run on a
 * plan whose rows are already filled: it rebuilds from them what the pass would have applied and
 * sets that against the recorded inventory. The object budget and the list of planned
 * CustomResourceDefinitions are shared by one planning run, so the order of objects affects later
 * verdicts. A separate step picks the client that acts as a ServiceAccount.
 */
#include "plan.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "api/v1alpha1/rdeenactor.h"
#include "controllers/inventory.h"
#include "controllers/manifests.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/object_client.h"
#include "kube/yaml.h"
#include "rde/verbs.h"

namespace enactor::cmd {
namespace {

using nlohmann::json;

// An object without metadata yields "", so callers can fill a row even from an incomplete
// manifest.
std::string Meta(const json& obj, const char* key) {
  auto m = obj.find("metadata");
  return m == obj.end() ? "" : kube::StringField(*m, key);
}

// The object without what the server maintains, for comparing a dry run with the live object.
json Comparable(json obj) {
  // A non-object has no fields to strip and goes back as it came, since erasing by key on such a
  // value would throw.
  if (!obj.is_object()) return obj;
  obj.erase("status");
  if (auto m = obj.find("metadata"); m != obj.end() && m->is_object()) {
    for (const char* k : {"managedFields", "resourceVersion", "generation", "uid", "creationTimestamp", "selfLink"}) {
      m->erase(k);
    }
    // An object whose metadata held nothing but the stripped keys must compare equal to one with
    // no metadata at all.
    if (m->empty()) obj.erase("metadata");
  }
  return obj;
}

// A key as a step of a field path: ".name", or ".[key]" when it holds a dot.
std::string Step(const std::string& key) { return key.find('.') == std::string::npos ? "." + key : ".[" + key + "]"; }

// The paths where `a` and `b` differ, depth first; at most `limit` (then `more` counts the rest).
void Diff(const json& a, const json& b, const std::string& at, std::vector<std::string>& out, std::size_t& more,
          int depth = 0) {
  // Equal subtrees end here, so the recursion descends only where something differs. With replicas
  // 1 against 2 under spec, the walk goes through "" and ".spec" and records ".spec.replicas"; a
  // label key such as "app.kubernetes.io/name" gives ".metadata.labels.[app.kubernetes.io/name]",
  // which keeps its dots apart from the path's own.
  if (a == b) return;
  auto add = [&](std::string p) {
    if (out.size() < kMaxChangedFields) {
      // The path is empty only when the two roots differ as wholes, for example an object against
      // an array; "." then names the root.
      out.push_back(p.empty() ? "." : std::move(p));
    } else {
      ++more;
    }
  };
  // The depth cap bounds the recursion. Past 32 levels a differing subtree is reported as one path
  // instead of being opened up.
  if (depth < 32 && a.is_object() && b.is_object()) {
    // The union of both key sets finds additions as well as removals, and the ordered set visits a
    // key once and in a stable order.
    std::set<std::string> keys;
    for (const auto& [k, v] : a.items()) keys.insert(k);
    for (const auto& [k, v] : b.items()) keys.insert(k);
    for (const auto& k : keys) {
      auto ia = a.find(k);
      auto ib = b.find(k);
      // A key on one side only is one change, however large the value under it is.
      if (ia == a.end() || ib == b.end()) {
        add(at + Step(k));
      } else {
        Diff(*ia, *ib, at + Step(k), out, more, depth + 1);
      }
    }
    return;
  }
  // Elements are compared by position, which says something only when the lengths match. A list
  // that went from 2 to 3 entries is reported once under its own path.
  if (depth < 32 && a.is_array() && b.is_array() && a.size() == b.size()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      Diff(a[i], b[i], at + "[" + std::to_string(i) + "]", out, more, depth + 1);
    return;
  }
  add(at);
}

// The verdict of a refused request.
void Refused(PlanRow& row, const Error& e) {
  // The status is null for an error that carries no API answer, such as a failed connection; those
  // end up as plain errors with their own text as the detail.
  const kube::ApiStatus* s = kube::ApiStatusOf(e);
  row.detail = e.text();
  if (s != nullptr && s->code == 403) {
    row.verdict = kVerdictForbidden;
  } else if (s != nullptr && s->code == 409 && s->reason == "Conflict" && !s->causes.empty()) {
    // A 409 alone is not enough, since an "already exists" answer has that code too. Only causes
    // that name a field owned by another manager make a conflict; with none of them the verdict
    // falls back to an error and the server's text stays as the detail.
    row.verdict = kVerdictConflict;
    for (const auto& c : s->causes) {
      if (c.reason == "FieldManagerConflict") row.conflicts.push_back({c.field, c.message});
    }
    if (row.conflicts.empty()) {
      row.verdict = kVerdictError;
    } else {
      row.detail = "the pass applies with force and would take these fields over";
    }
  } else {
    row.verdict = kVerdictError;
  }
}

// Plans one input into one Plan. It keeps references to its constructor arguments, so they must
// outlive it, and its counters carry on from object to object, so an instance serves a single run.
class Planner {
 public:
  Planner(const Context& ctx, const PlanInput& in, const controllers::Client& cluster, Plan& plan)
      : ctx_(ctx), in_(in), cluster_(cluster), plan_(plan) {}

  void Run() {
    // The sections come before the operations because a CustomResourceDefinition met here explains
    // an unknown kind in a later operation. A missing or non-object spec simply yields no section
    // rows.
    if (in_.spec != nullptr && in_.spec->is_object()) {
      Sections(*in_.spec);
    }
    for (const auto& p : in_.operations) Operation(p);
  }

 private:
  // Starts a row with what is known before an object is decoded. A null op marks a row of a
  // section and leaves the sequence and operation name at their defaults.
  PlanRow Row(const std::string& section, const rde::OperationSpec* op, const char* write) const {
    PlanRow r;
    r.section = section;
    r.write = write;
    if (op != nullptr) {
      r.sequence = op->Sequence;
      r.operation = op->Name;
    }
    return r;
  }

  void Add(PlanRow row) { plan_.rows.push_back(std::move(row)); }

  void Sections(const json& spec) {
    // An absent section gives no row, while one of the wrong type gives an invalid row; neither
    // keeps yamlSet below from being planned.
    if (auto it = spec.find("capiYaml"); it != spec.end()) {
      if (!it->is_string()) {
        PlanRow r = Row("capiYaml", nullptr, "apply");
        r.verdict = kVerdictInvalid;
        r.detail = "yaml format is not correct";
        Add(std::move(r));
      } else {
        Text(Row("capiYaml", nullptr, "apply"), it->get_ref<const std::string&>(), nullptr);
      }
    }
    auto it = spec.find("yamlSet");
    if (it == spec.end()) return;
    if (!it->is_array()) {
      PlanRow r = Row("yamlSet", nullptr, "apply");
      r.verdict = kVerdictInvalid;
      r.detail = "yaml format is not correct";
      return Add(std::move(r));
    }
    for (const auto& e : *it) {
      if (!e.is_string()) {
        // The pass stops the section here.
        PlanRow r = Row("yamlSet", nullptr, "apply");
        r.verdict = kVerdictInvalid;
        r.detail = "yaml format is not correct: an entry is not a text; the pass applies none after it";
        return Add(std::move(r));
      }
      // An empty entry is passed over without a row and the loop goes on, unlike a non-string
      // entry, which ends the section.
      if (!e.get_ref<const std::string&>().empty()) {
        Text(Row("yamlSet", nullptr, "apply"), e.get_ref<const std::string&>(), nullptr);
      }
    }
  }

  void Operation(const PlannedOperation& p) {
    const rde::OperationSpec& op = p.op;
    const std::string section = p.retry ? "retry" : "operation";
    const rde::VerbEntry* verb = rde::FindVerb(op.Verb);
    // The null test must come first, as Accepts gets the dereferenced entry. The same order picks
    // the detail: unknown verb, or a known verb with a value type it does not take.
    if (verb == nullptr || !rde::Accepts(*verb, op.ValueType)) {
      PlanRow r = Row(section, &op, "");
      r.verdict = kVerdictError;
      r.detail = verb == nullptr ? rde::UnsupportedVerbError{op.Verb}.Error()
                                 : rde::UnsupportedValueTypeError{op.Verb, op.ValueType}.Error();
      return Add(std::move(r));
    }
    if (verb->action == rde::ManifestAction::kNothing) {
      PlanRow r = Row(section, &op, "delete");
      r.verdict = kVerdictDelete;
      r.detail = fmt::format("a {} of value type {}: nothing is sent to the cluster for it", op.Verb, op.ValueType);
      return Add(std::move(r));
    }
    // These two literals are the only values of write, and the call to Text at the end tells them
    // apart by the first letter.
    const char* write = verb->action == rde::ManifestAction::kCreate ? "create" : "apply";
    auto skipped = [&](std::string why) {
      PlanRow r = Row(section, &op, write);
      r.verdict = kVerdictSkipped;
      r.detail = std::move(why);
      Add(std::move(r));
    };
    // This test precedes those on the values, because the values in hand say nothing about what
    // the pass would read in this case.
    if (p.values_elsewhere) {
      return skipped(
          "the summary entity holds no operation values; the pass reads them from the full entity, which the plan "
          "does not read");
    }
    if (op.ValueType == rde::kValueTypeYamlLink) {
      return skipped("the values are links, which the pass fetches; the plan does not fetch them");
    }
    if (!op.Values.is_array()) return skipped("the operation has no values: the pass writes nothing for it");
    for (const auto& v : op.Values) {
      if (!v.is_string()) {
        PlanRow r = Row(section, &op, write);
        r.verdict = kVerdictInvalid;
        r.detail = fmt::format("a value of the operation is not a text; the pass stops the operation there");
        // Rows already added for earlier values stay, as the pass would have handled those values
        // before it stopped.
        return Add(std::move(r));
      }
      // A non-null operation pointer switches Text and Object to create rules; null means apply
      // rules, and the row already carries the sequence and name for both.
      Text(Row(section, &op, write), v.get_ref<const std::string&>(), write[0] == 'c' ? &op : nullptr);
    }
  }

  // Every object of one text. An apply text is decoded whole before the pass applies any of
  // it; a create text object by object, so the objects before a bad document are created.
  void Text(const PlanRow& base, const std::string& text, const rde::OperationSpec* create_op) {
    // Decoding is finished before the first object is planned, so an apply text with a bad
    // document costs no request to the cluster. If the second of three documents is bad, an apply
    // text yields just the invalid row, while a create text yields the first object's row and then
    // the invalid one.
    std::vector<json> objects;
    std::optional<PlanRow> bad;
    kube::YamlReader reader(text);
    while (true) {
      auto next = reader.Next();
      std::string problem;
      if (!next.ok()) {
        problem = next.error().text();
      } else if (!next->has_value()) {
        break;
      } else {
        auto obj = kube::YamlToJson(**next);
        // The check gets the redacted form, so the problem text that lands in the row is made from
        // that form; the object kept for the dry run is the unredacted one.
        if (!obj.ok()) {
          problem = obj.error().text();
        } else if (auto s = kube::CheckUnstructured(controllers::RedactSecret(*obj), controllers::kQuoteLimit);
                   !s.ok()) {
          problem = s.error().text();
        } else {
          objects.push_back(std::move(*obj));
          continue;
        }
      }
      bad = base;
      bad->verdict = kVerdictInvalid;
      bad->detail = fmt::format(
          "document {} does not decode: {}{}", reader.document_number(), problem,
          create_op != nullptr ? "; the pass stops the text there" : "; the pass applies nothing of this text");
      break;
    }
    // Returning here drops the objects decoded so far, in line with an apply text being all or
    // nothing.
    if (bad && create_op == nullptr) return Add(std::move(*bad));
    for (const auto& obj : objects) Object(base, obj, create_op);
    if (bad) Add(std::move(*bad));
  }

  void Object(const PlanRow& base, const json& obj, const rde::OperationSpec* create_op) {
    PlanRow row = base;
    row.api_version = kube::StringField(obj, "apiVersion");
    row.kind = kube::StringField(obj, "kind");
    row.ns = Meta(obj, "namespace");
    row.name = Meta(obj, "name");
    // The count spans all sections and operations and is raised before any request. The first
    // object past the limit gets a row that says so; the ones after it return without a row, so
    // the plan does not grow with them.
    if (++planned_ > kMaxPlannedObjects) {
      if (planned_ == kMaxPlannedObjects + 1) {
        row.verdict = kVerdictSkipped;
        row.detail = fmt::format("the plan dry-runs at most {} objects; this one and those after it are left out",
                                 kMaxPlannedObjects);
        Add(std::move(row));
      }
      return;
    }
    // Once the context is done, each remaining object within the limit still gets an error row, so
    // the plan shows what was not examined.
    if (ctx_.Done()) {
      row.verdict = kVerdictError;
      row.detail = "the time of the command ran out before this object";
      return Add(std::move(row));
    }
    // The kind of a CustomResourceDefinition planned before this object is not served: a dry
    // run does not install it.
    auto mapping = cluster_.GetRESTMapper().MappingFor(ctx_, row.api_version, row.kind);
    // Only the group and kind are matched, not the version: after a planned definition of group
    // "example.com" and kind "Widget", an object of "example.com/v1" is cut to
    // "example.com/Widget" and found. The row is then skipped rather than failed. PlannedApply
    // searches this detail for the word CustomResourceDefinition, so the wording is part of the
    // logic.
    if (!mapping.ok()) {
      std::string group = row.api_version.substr(0, row.api_version.find('/'));
      if (planned_crds_.count(group + "/" + row.kind) != 0) {
        row.verdict = kVerdictSkipped;
        row.detail = fmt::format(
            "its kind is defined by a CustomResourceDefinition earlier in the plan, which a dry run does not "
            "install");
      } else {
        row.verdict = kVerdictError;
        row.detail = mapping.error().text();
      }
      return Add(std::move(row));
    }
    // A manifest may name a namespace for a cluster-scoped kind; it is dropped before the lookup
    // and so does not show in the row or in the inventory entry made from it.
    if (!mapping->namespaced) row.ns.clear();
    auto live = cluster_.Objects().Get(ctx_, row.api_version, row.kind, row.ns, row.name);
    // Not found is the normal answer for a new object and leads on to the dry run. Any other
    // failure ends here, because without the live state no verdict could be told from another.
    if (!live.ok() && !kube::IsNotFound(live.error())) {
      Refused(row, live.error());
      return Add(std::move(row));
    }
    // Points into live, so it is valid only within this call; null stands for an object that does
    // not exist yet.
    const json* current = live.ok() ? &*live : nullptr;
    if (create_op != nullptr) {
      CreateVerdict(row, obj, current, *create_op);
    } else {
      ApplyVerdict(row, obj, current);
    }
    // Only a definition that would be created or changed is remembered. An unchanged one is in the
    // cluster already, so a failed mapping of its kind is a real error and should not be excused.
    if (row.kind == "CustomResourceDefinition" && row.api_version.rfind("apiextensions.k8s.io/", 0) == 0 &&
        (row.verdict == kVerdictCreate || row.verdict == kVerdictChange)) {
      const json* spec = obj.contains("spec") ? &obj["spec"] : nullptr;
      if (spec != nullptr && spec->is_object() && spec->contains("names") && (*spec)["names"].is_object()) {
        planned_crds_.insert(kube::StringField(*spec, "group") + "/" + kube::StringField((*spec)["names"], "kind"));
      }
    }
    Add(std::move(row));
  }

  // The dry run is sent even when there is no live object, so that the server's validation and
  // permissions are tested before "create" is promised.
  void ApplyVerdict(PlanRow& row, const json& obj, const json* current) {
    kube::ApplyOptions dry;
    dry.dry_run = true;
    dry.force = false;  // a field of another manager comes back as a conflict
    auto would = cluster_.Objects().Apply(ctx_, obj, dry);
    if (!would.ok()) return Refused(row, would.error());
    if (current == nullptr) {
      row.verdict = kVerdictCreate;
      return;
    }
    std::size_t more = 0;
    // Compares the live object with the server's merged answer, not with the manifest, so defaults
    // and fields the manifest leaves out do not count as changes.
    Diff(Comparable(*current), Comparable(*would), "", row.changed_fields, more);
    if (row.changed_fields.empty()) {
      row.verdict = kVerdictUnchanged;
      return;
    }
    row.verdict = kVerdictChange;
    // Nonzero only when the path list is full; with 4 paths beyond the limit the detail reads "and
    // 4 more changed fields".
    row.detail = more == 0 ? "" : fmt::format("and {} more changed fields", more);
  }

  // An existing object is settled by its annotation alone, without a dry run: a mark for the same
  // RDE and sequence means a repeat of this operation, and anything else means the create would
  // collide.
  void CreateVerdict(PlanRow& row, const json& obj, const json* current, const rde::OperationSpec& op) {
    const std::string mark = controllers::CreatedByMark(in_.rde_id, op.Sequence);
    if (current != nullptr) {
      const json* notes = nullptr;
      if (auto m = current->find("metadata"); m != current->end() && m->is_object()) {
        if (auto a = m->find("annotations"); a != m->end() && a->is_object()) notes = &*a;
      }
      if (notes != nullptr && kube::StringField(*notes, controllers::kCreatedByAnnotation) == mark) {
        row.verdict = kVerdictUnchanged;
        row.detail = "made by an earlier attempt of this operation: the pass counts it as created";
      } else {
        row.verdict = kVerdictConflict;
        row.detail = fmt::format("it already exists without this operation's mark ({}: {}): the create fails",
                                 controllers::kCreatedByAnnotation, mark);
      }
      return;
    }
    // The dry run sends the object with the mark on it, in a copy. Metadata and annotations that
    // are missing or not objects are replaced first, because assigning by key into a string or a
    // list would throw.
    json marked = obj;
    json& meta = marked["metadata"];
    if (!meta.is_object()) meta = json::object();
    json& notes = meta["annotations"];
    if (!notes.is_object()) notes = json::object();
    notes[controllers::kCreatedByAnnotation] = mark;
    kube::WriteOptions dry;
    dry.dry_run = true;
    auto would = cluster_.Objects().Create(ctx_, marked, dry);
    if (!would.ok()) {
      Refused(row, would.error());
      // The lookup found nothing, yet the object may have appeared since. Refused files that
      // answer under plain errors, so the verdict is corrected after it, and the order of the two
      // lines matters.
      if (kube::IsAlreadyExists(would.error())) row.verdict = kVerdictConflict;
      return;
    }
    row.verdict = kVerdictCreate;
  }

  const Context& ctx_;
  const PlanInput& in_;
  const controllers::Client& cluster_;
  Plan& plan_;
  // Goes on counting past the limit, which is how the first object left out is told from the later
  // ones.
  std::size_t planned_ = 0;
  std::set<std::string> planned_crds_;  // "group/Kind" of the CustomResourceDefinitions planned
};

}  // namespace

std::shared_ptr<const controllers::Client> PassClient(const Context& ctx, const controllers::Client& own,
                                                      const std::string& ns, const std::string& service_account,
                                                      const std::string& who) {
  // Null means that no ServiceAccount was named, so there is no separate identity to act under;
  // callers must test for it.
  if (service_account.empty()) return nullptr;
  const std::string named = fmt::format("ServiceAccount \"{}\" of namespace \"{}\" ({})", service_account, ns, who);
  auto as = own.Impersonating(kube::Impersonation::ServiceAccount(ns, service_account));
  // With no impersonating client to build on, the refusal is made from the program's own client
  // and carries the reason.
  if (!as.ok()) return own.Refusing(Error::Wrap(named, as.error()));
  // A refusing client made from the impersonating one still names the ServiceAccount as the
  // plan's identity.
  if (!controllers::IsServiceAccountName(service_account)) {
    return (*as)->Refusing(Error(named + " is not a valid name; nothing is applied in its name"));
  }
  // The lookup runs under the program's own identity, so the ServiceAccount needs no right to read
  // itself. Only a definite "not found" refuses; another failure, such as a missing permission to
  // look, leaves the impersonating client in use.
  auto got = own.Rest().Get(ctx, {"", "v1", "serviceaccounts"}, ns, service_account);
  if (!got.ok() && kube::IsNotFound(got.error())) {
    return (*as)->Refusing(Error(named + " does not exist; nothing is applied in its name"));
  }
  return *as;
}

Plan BuildPlan(const Context& ctx, const PlanInput& in, const controllers::Client& cluster) {
  Plan plan;
  // The identity keeps its default when the client impersonates nobody.
  if (auto as = cluster.Rest().Impersonated()) plan.identity = as->user;
  Planner(ctx, in, cluster, plan).Run();
  return plan;
}

json PlanToJson(const Plan& plan) {
  json rows = json::array();
  for (const auto& r : plan.rows) {
    json conflicts = json::array();
    for (const auto& c : r.conflicts) conflicts.push_back({{"field", c.field}, {"message", c.message}});
    json row = {{"section", r.section},  {"write", r.write},   {"apiVersion", r.api_version},
                {"kind", r.kind},        {"namespace", r.ns},  {"name", r.name},
                {"verdict", r.verdict},  {"detail", r.detail}, {"changedFields", r.changed_fields},
                {"conflicts", conflicts}};
    // Rows of capiYaml and yamlSet belong to no operation, so the two keys are left out there
    // instead of showing default values.
    if (r.section == "operation" || r.section == "retry") {
      row["sequence"] = r.sequence;
      row["operation"] = r.operation;
    }
    rows.push_back(std::move(row));
  }
  json prune = json::array();
  for (const auto& p : plan.prune) {
    prune.push_back({{"apiVersion", p.api_version},
                     {"kind", p.kind},
                     {"namespace", p.ns},
                     {"name", p.name},
                     {"verdict", p.verdict},
                     {"detail", p.detail}});
  }
  return {{"identity", plan.identity},
          {"objects", std::move(rows)},
          {"prune", std::move(prune)},
          {"pruneNote", plan.prune_note}};
}

namespace {

// Whether the plan's rows of capiYaml and yamlSet stand for an apply the pass would complete,
// and the objects it would leave in the cluster.
bool PlannedApply(const Plan& plan, const json* spec, std::vector<controllers::InventoryEntry>* applied) {
  // Without a text in capiYaml the apply cannot count as complete, even if each row of yamlSet is
  // fine. The entries are collected regardless, since the caller passes both on to the prune
  // decision.
  bool complete = spec != nullptr && spec->is_object() && spec->contains("capiYaml") && (*spec)["capiYaml"].is_string();
  for (const auto& r : plan.rows) {
    if (r.section != "capiYaml" && r.section != "yamlSet") continue;
    // A conflict counts as written because the pass applies with force. With one row to change and
    // one forbidden, the first is collected and the result is false.
    const bool written = r.verdict == kVerdictCreate || r.verdict == kVerdictChange || r.verdict == kVerdictUnchanged ||
                         r.verdict == kVerdictConflict;
    // A kind of a CustomResourceDefinition planned before it: the pass would apply it.
    const bool later_kind =
        r.verdict == kVerdictSkipped && r.detail.find("CustomResourceDefinition") != std::string::npos;
    if (!written && !later_kind) {
      complete = false;
      continue;
    }
    // EntryOf takes an object, so a minimal one is built from the row's identity; if no entry
    // comes of it, the apply counts as incomplete.
    json answer = {{"apiVersion", r.api_version}, {"kind", r.kind}, {"metadata", {{"name", r.name}}}};
    if (!r.ns.empty()) answer["metadata"]["namespace"] = r.ns;
    auto e = controllers::EntryOf(answer, r.section);
    if (!e) {
      complete = false;
      continue;
    }
    applied->push_back(std::move(*e));
  }
  return complete;
}

PruneRow Row(const controllers::InventoryEntry& e, const char* verdict, std::string detail) {
  return {e.ApiVersion(), e.kind, e.ns, e.name, verdict, std::move(detail)};
}

}  // namespace

// Fills the prune rows and the note, and reads plan.rows, so BuildPlan must have run first. It
// only reads from the cluster. An entity_spec of null is allowed and makes the apply count as
// incomplete.
void PlanPruning(const Context& ctx, Plan& plan, const json* entity_spec, const json& rde_enactor,
                 const controllers::Client& cluster) {
  auto obj = api::v1alpha1::DecodeRDEEnactor(rde_enactor);
  // An enactor that does not decode is treated like one without spec.prune, and the test order
  // keeps the value from being read after a failed decode.
  if (!obj.ok() || !obj->Spec.Prune) {
    plan.prune_note = "spec.prune is not set: no inventory is kept and nothing is pruned";
    return;
  }
  const json* status = rde_enactor.contains("status") ? &rde_enactor["status"] : nullptr;
  const controllers::Inventory inventory = controllers::InventoryFromStatus(status ? *status : json());
  std::vector<controllers::InventoryEntry> applied;
  const bool complete = PlannedApply(plan, entity_spec, &applied);
  auto approval = obj->ObjectMeta.Annotations.find(api::v1alpha1::kApprovePruneAnnotation);
  // The decision itself is left to the controller's own PlanPrune, fed with planned instead of
  // real results; a missing approval annotation is passed as "".
  const controllers::PrunePlan p =
      controllers::PlanPrune(inventory, applied, complete, *obj->Spec.Prune,
                             approval == obj->ObjectMeta.Annotations.end() ? "" : approval->second);
  plan.prune_note = p.held_message;
  for (const auto& e : p.protected_kinds) {
    plan.prune.push_back(Row(e, kPruneKept, "a protected kind: list it in spec.prune.kinds to prune it"));
  }
  std::set<std::string> deletable;
  for (const auto& e : p.deletable) deletable.insert(e.Id());
  for (const auto& e : p.orphans) {
    // Protected entries already got their row above, so they are passed over to avoid listing them
    // twice. With orphans A, B and C, A protected and B deletable, A is kept, C is held with the
    // common reason, and only B is looked up in the cluster.
    bool is_protected = false;
    for (const auto& k : p.protected_kinds) is_protected = is_protected || k.Id() == e.Id();
    if (is_protected) continue;
    if (!deletable.count(e.Id())) {
      plan.prune.push_back(Row(e, kPruneHeld, p.held_reason));
      continue;
    }
    auto live = cluster.Objects().Get(ctx, e.ApiVersion(), e.kind, e.ns, e.name);
    // A lookup that fails for another reason gives a kept row with the error, so the plan does not
    // promise a deletion it could not check.
    if (!live.ok()) {
      if (!kube::IsNotFound(live.error())) plan.prune.push_back(Row(e, kPruneKept, live.error().text()));
      continue;  // gone already: nothing to delete
    }
    // The guard looks at the live object and returns a reason to keep it, or nothing; a delete row
    // is written only once this last test is passed.
    if (auto why = controllers::OrphanGuard(*live, kube::kFieldManager)) {
      plan.prune.push_back(Row(e, kPruneKept, *why));
      continue;
    }
    plan.prune.push_back(Row(e, kPruneDelete, "no longer carried by the RDE"));
  }
}

}  // namespace enactor::cmd
