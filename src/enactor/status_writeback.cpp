/*
 * Records operation outcomes and the retry set in an RDE's status.enactor and trims applied
 * operations from its spec.enactor. UpdateEnactorStatusInRDE hands a set of callbacks to a shared
 * update routine that retries; its edit callback runs patchOpStatusAndRetrySetLocallyInRde, which
 * changes the entity in memory only. The spec section is edited in place when it already has the
 * form the records would write, and is decoded and encoded again otherwise. Two time helpers tell
 * how old a stamp is and whether that age falls in a retry window.
 */
#include "enactor/status_writeback.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/log/leveled.h"
#include "stratum/restclient/entity_update.h"

namespace enactor::rde {
namespace {

namespace sw = stratumswaggerclient_37_2;
using nlohmann::json;
namespace leveled = log::leveled;

std::string ErrText(const enactor::Error* err) { return err ? err->text() : "<nil>"; }

// Drops the operation with the lowest sequence among those already applied (sequence at or below
// `applied`). An operation that has not run yet is never dropped, whatever its place in the list;
// when every operation is still to run, nothing is dropped.
void TrimAppliedOperation(std::vector<OperationSpec>& ops, std::int32_t applied) {
  // With sequences 4, 2, 7 and `applied` 5, the entry with 2 goes: 7 has not run yet and 4 is
  // newer. Of two equal sequences the first in the list goes. The overload for JSON below must
  // choose the same entry, since the form of the section alone decides which one runs.
  auto oldest = ops.end();
  for (auto it = ops.begin(); it != ops.end(); ++it) {
    if (it->Sequence > applied) continue;
    if (oldest == ops.end() || it->Sequence < oldest->Sequence) oldest = it;
  }
  if (oldest != ops.end()) ops.erase(oldest);
}

// No number in `v` that JSON text cannot hold (NaN, an infinity).
bool AllFinite(const json& v) {
  // Walks nested arrays and objects with its own stack of pointers instead of recursion, so deep
  // nesting costs heap and not call stack. The pointers stay valid because `v` is not changed
  // meanwhile.
  std::vector<const json*> todo = {&v};
  while (!todo.empty()) {
    const json* x = todo.back();
    todo.pop_back();
    if (x->is_number_float() && !std::isfinite(x->get<double>())) return false;
    if (x->is_structured()) {
      for (const auto& item : *x) todo.push_back(&item);
    }
  }
  return true;
}

// Whether spec.enactor already reads as its trip through EnactorSpec and back writes it:
// only "operations", null or a list of objects with exactly the members an OperationSpec
// writes, of its kinds (a sequence of either integer kind within int32 is written alike).
// Such a section is kept as it is, instead of being decoded into records and written anew.
bool WrittenAsRecords(const json& section) {
  if (!section.is_object() || section.size() != 1) return false;
  auto ops = section.find("operations");
  if (ops == section.end()) return false;
  if (ops->is_null()) return true;
  if (!ops->is_array()) return false;
  for (const auto& op : *ops) {
    if (!op.is_object()) return false;
    // Counts the members the operation must have: verb, name, valueType, values and sequence, plus
    // one for each flag that is present and true. Unknown keys are refused and keys are unique, so
    // an equal size at the end proves that all five are there. With forceDelete true both numbers
    // are 6; without a name the size is 4 against 5 and the section is refused.
    size_t members = 5;
    for (auto it = op.begin(); it != op.end(); ++it) {
      const std::string& key = it.key();
      const json& v = *it;
      if (key == "verb" || key == "name" || key == "valueType") {
        if (!v.is_string()) return false;
      } else if (key == "values") {
        if (!(v.is_null() || v.is_array()) || !AllFinite(v)) return false;
      } else if (key == "sequence") {
        // The unsigned kind is tested first because is_number_integer is true for it as well. Read
        // as int64, 18446744073709551615 would become -1 and pass the range check below.
        if (v.is_number_unsigned()) {
          if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)) return false;
        } else if (v.is_number_integer()) {
          auto n = v.get<std::int64_t>();
          if (n < INT32_MIN || n > INT32_MAX) return false;
        } else {
          return false;
        }
      } else if (key == "forceDelete" || key == "retryUntilSuccess") {
        if (!v.is_boolean() || !v.get<bool>()) return false;  // false is left out when written
        ++members;
      } else {
        return false;
      }
    }
    if (op.size() != members) return false;
  }
  return true;
}

// TrimAppliedOperation on a section WrittenAsRecords holds.
void TrimAppliedOperation(json& ops, std::int32_t applied) {
  auto oldest = ops.end();
  std::int64_t lowest = 0;
  for (auto it = ops.begin(); it != ops.end(); ++it) {
    // Relies on WrittenAsRecords having found an integer sequence within int32 in every operation;
    // a missing one would be inserted as null here and the read would throw.
    std::int64_t seq = (*it)["sequence"].get<std::int64_t>();
    if (seq > applied) continue;
    if (oldest == ops.end() || seq < lowest) {
      oldest = it;
      lowest = seq;
    }
  }
  if (oldest != ops.end()) ops.erase(oldest);
}

}  // namespace

// Works on its own copy of the entity and returns it, so an error part way leaves no half-edited
// document with the caller. The iterators into `doc` stay usable to the end because no key is
// added to the document's top level, its spec or its status before the last assignment.
Result<sw::DefinedEntity> patchOpStatusAndRetrySetLocallyInRde(const std::optional<OperationStatus>& outcome,
                                                               const std::vector<FailedOperation>& retry_set,
                                                               std::int32_t last_applied_sequence, int history_limit,
                                                               sw::DefinedEntity rde, NowFunc now) {
  const std::string who = fmt::format("{}({})", rde.Name, rde.Id);
  json& doc = rde.Entity;
  if (!doc.is_object()) {
    return Error(fmt::format("RDE [{}] has no entity document during patching operation status list", who));
  }
  auto status_it = doc.find("status");
  if (status_it == doc.end() || !status_it->is_object()) {
    return Error(fmt::format("RDE [{}] has no status object during patching operation status list", who));
  }
  auto spec_it = doc.find("spec");
  if (spec_it == doc.end() || !spec_it->is_object()) {
    return Error(fmt::format("RDE [{}] has no spec object during patching operation status list", who));
  }
  auto spec_enactor = spec_it->find("enactor");
  if (spec_enactor == spec_it->end()) {
    return Error(
        fmt::format("missing spec.enactor in the RDE spec of id [{}] during patching operation status list", rde.Id));
  }
  if (!spec_enactor->is_object()) {
    return Error(
        fmt::format("failed to convert RDE [{}] Enactor Spec from [{}] to map[string]interface {{}}: [{}] cannot be "
                    "converted to a map during patching operation status list",
                    who, enactor::json::GoTypeName(*spec_enactor), enactor::json::GoValue(*spec_enactor)));
  }
  // A section already as the records would write it is edited where it is.
  const bool as_records = WrittenAsRecords(*spec_enactor);
  // Stays an empty record when the section is edited in place. It must not be written back then,
  // as that would wipe the operations; the same flag guards the write further down.
  Result<EnactorSpec> spec = EnactorSpec{};
  if (!as_records) spec = ConvertMapToEnactorSpec(*spec_enactor);
  if (!spec.ok()) {
    return Error::WithCause(
        fmt::format("failed to convert Map [{}] to EnactorSpec during patching operation status list: [{}]", who,
                    spec.error().text()),
        spec.error());
  }

  EnactorStatus status;
  auto status_enactor = status_it->find("enactor");
  if (status_enactor != status_it->end()) {
    if (!status_enactor->is_object()) {
      return Error(
          fmt::format("failed to convert RDE [{}] Enactor Status from [{}] to map[string]interface {{}}: [{}] cannot "
                      "be converted to a map during patching operation status list",
                      who, enactor::json::GoTypeName(*status_enactor), enactor::json::GoValue(*status_enactor)));
    }
    auto st = ConvertMapToEnactorStatus(*status_enactor);
    if (!st.ok()) {
      return Error::WithCause(
          fmt::format("failed to convert Map [{}] to EnactorStatus during patching operation status list: [{}]", who,
                      st.error().text()),
          st.error());
    }
    status = std::move(*st);
    // Without an outcome the history, the last sequence and the timestamp stay as they are, and
    // only the retry set is replaced.
    if (outcome) {
      auto& ops = status.Operations;
      if (!ops) ops.emplace();
      // The size before the append. With a limit of 3 and 3 stored entries, the fourth is appended
      // and the oldest erased, which leaves 3. At most one entry goes per call.
      size_t n = ops->size();
      ops->push_back(*outcome);
      // Another writer may have raised the sequence since this pass read the entity: it never goes down.
      const std::int32_t applied = std::max(status.LastAppliedSequence, last_applied_sequence);
      if (static_cast<long>(n) + 1 > history_limit) {
        ops->erase(ops->begin());
        if (as_records) {
          json& spec_ops = (*spec_enactor)["operations"];
          // The spec list is trimmed only when the history has just overflowed and the list itself
          // is over the limit. The operation dropped is the oldest applied one, which need not be
          // the one that left the history.
          if (spec_ops.is_array() && static_cast<long>(spec_ops.size()) > history_limit) {
            TrimAppliedOperation(spec_ops, applied);
          }
        } else {
          auto& spec_ops = spec->Operations;
          if (spec_ops && static_cast<long>(spec_ops->size()) > history_limit) {
            TrimAppliedOperation(*spec_ops, applied);
          }
        }
      }
      status.LastAppliedSequence = applied;
      status.LastAppliedTimestamp = FormatStamp14(now());
    }
    // Replaces the stored retry set as a whole, so the caller must pass every entry that is to
    // remain.
    status.RetrySet = retry_set;
  } else if (outcome) {
    status.Operations = std::vector<OperationStatus>{*outcome};
    status.LastAppliedSequence = last_applied_sequence;
    status.LastAppliedTimestamp = FormatStamp14(now());
  } else {
    // Nothing to hang the retry set on: the section is made only together with an outcome.
    return Error(
        fmt::format("RDE [{}] has no status.enactor section and no operation outcome to record; the retry set "
                    "was not written",
                    who));
  }

  auto status_map = ConvertEnactorStatusToMap(status);
  if (!status_map.ok()) {
    return Error(
        fmt::format("failed to convert enactorStatus from [rde.EnactorStatus] to map[string]interface {{}}: the status "
                    "cannot be converted to a map during patching operation status list: [{}]",
                    status_map.error().text()));
  }
  // An in-place edit has already changed the document, so only a decoded section needs encoding
  // back.
  if (!as_records) {
    auto spec_map = ConvertEnactorSpecToMap(*spec);
    if (!spec_map.ok()) {
      return Error(
          fmt::format("failed to convert enactorSpec from [rde.EnactorSpec] to map[string]interface {{}}: the spec "
                      "cannot be converted to a map during patching operation status list: [{}]",
                      spec_map.error().text()));
    }
    *spec_enactor = std::move(*spec_map);
  }
  (*status_it)["enactor"] = std::move(*status_map);
  return rde;
}

namespace {

// status.enactor of an entity document, or null.
json EnactorSection(const json& doc) {
  // A missing section and an explicit null both come back as null, so they compare as equal in
  // holds_write.
  if (!doc.is_object()) return nullptr;
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object()) return nullptr;
  auto it = status->find("enactor");
  return it == status->end() ? json(nullptr) : *it;
}

// The section without the values of the retry set's operations, which the server leaves out
// of plain reads (it keeps them in its secure store).
json WithoutRetryValues(json section) {
  // Takes the section by value, so removing the values here does not touch the entity that is
  // written.
  if (!section.is_object()) return section;
  auto retry = section.find("retrySet");
  if (retry == section.end() || !retry->is_array()) return section;
  for (auto& entry : *retry) {
    if (!entry.is_object()) continue;
    auto op = entry.find("operation");
    if (op != entry.end() && op->is_object()) op->erase("values");
  }
  return section;
}

// Whether the stored status.enactor records an outcome of operation `sequence` at or below
// its lastAppliedSequence.
bool AlreadyRecorded(const json& doc, std::int32_t sequence) {
  // Both signs are needed: a last sequence that has reached `sequence`, and a history entry with
  // exactly that number. For sequence 7, a last sequence of 9 with entries 8 and 9 does not count
  // as recorded; with 7 among the entries it does.
  const json section = EnactorSection(doc);
  if (!section.is_object()) return false;
  auto last = section.find("lastAppliedSequence");
  if (last == section.end() || !last->is_number_integer() || last->get<std::int64_t>() < sequence) return false;
  auto ops = section.find("operations");
  if (ops == section.end() || !ops->is_array()) return false;
  for (const auto& op : *ops) {
    if (!op.is_object()) continue;
    auto seq = op.find("sequence");
    if (seq != op.end() && seq->is_number_integer() && seq->get<std::int64_t>() == sequence) return true;
  }
  return false;
}

}  // namespace

enactor::Status UpdateEnactorStatusInRDE(const Context& ctx, const sw::APIClient& client,
                                         const EnactorStatusUpdate& update) {
  const std::string& entity_id = update.entity_id;
  const std::string& org_id = update.org_id;
  const std::optional<OperationStatus>& outcome = update.outcome;
  const std::int32_t last_applied_sequence = update.last_applied_sequence;
  const std::vector<FailedOperation>& retry_set = update.retry_set;
  const int history_limit = update.history_limit;
  const NowFunc& now = update.now;
  // The callbacks below capture locals and `update` by reference, so `rules` must not be kept
  // beyond this call.
  sw::EntityUpdate rules;
  rules.attempts = kStatusWriteAttempts;
  rules.target = sw::EntityWriteTarget::kEntityId;
  rules.writer = "status";
  rules.own_sections = {"/status/enactor"};  // spec.enactor is also written by others
  rules.unanswered = [&](bool stored, int attempt) {
    leveled::Infof("no answer came to the write of enactor in RDE [{}]; the entity read again {}", entity_id,
                   stored ? "holds it"
                          : fmt::format("does not hold it: writing again (attempt [{}] of [{}])", attempt + 1,
                                        kStatusWriteAttempts));
  };
  // Two cases: the read itself failed and its error is kept as the cause, or an answer came with a
  // status that was not expected.
  rules.read_failed = [&](const Result<sw::SharedEntity>& read) {
    if (!read.ok()) {
      return Error::WithCause(
          fmt::format("failed to call get defined entity RDE with ID [{}]: [{}]", entity_id, read.error().text()),
          read.error());
    }
    return Error(fmt::format("unexpected status [{}] when reading RDE with ID [{}]", read->response.status, entity_id));
  };
  // Decides whether a write that got no answer was stored after all. Only status.enactor is
  // compared, since other writers may have changed the rest of the entity in between.
  rules.holds_write = [](const sw::DefinedEntity& stored, const sw::DefinedEntity& written) {
    return WithoutRetryValues(EnactorSection(stored.Entity)) == WithoutRetryValues(EnactorSection(written.Entity));
  };
  // Uses only the entity it is given and the captured update, which it leaves unchanged, so it can
  // run again on a newer copy after an etag conflict.
  rules.edit = [&](sw::DefinedEntity& entity) -> Result<sw::EntityEdit> {
    // Guards against a second history entry for the same new operation, for example when an
    // earlier write was stored but its answer was lost. Without new_operation the check is skipped
    // and the outcome is appended even if its sequence is already listed.
    const bool recorded = update.new_operation && outcome && AlreadyRecorded(entity.Entity, outcome->Sequence);
    if (recorded) {
      leveled::Infof(
          "the operation of sequence [{}] is already recorded in RDE [{}]; its outcome is not recorded again",
          outcome->Sequence, entity_id);
    }
    // When the outcome is dropped as recorded, the retry set is still written. AlreadyRecorded has
    // then found a status.enactor object, so the error for a missing section cannot arise from the
    // empty outcome.
    auto patched = patchOpStatusAndRetrySetLocallyInRde(recorded ? std::nullopt : outcome, retry_set,
                                                        last_applied_sequence, history_limit, std::move(entity), now);
    if (!patched.ok()) {
      return Error::WithCause(
          fmt::format("failed to get the patched RDE after updating EnactorSpec and EnactorStatus in the RDE "
                      "[{}]: [{}]",
                      entity_id, patched.error().text()),
          patched.error());
    }
    entity = std::move(*patched);
    return sw::EntityEdit::kWrite;
  };
  rules.retrying = [&](const Result<sw::UpdatedEntity>&, const sw::SharedEntity&, int attempt) {
    leveled::Errorf("wrong etag while updating enactor in RDE [{}]. Retry attempts remaining: [{}]", entity_id,
                    kStatusWriteAttempts - attempt);
  };
  // With no response to report, the transport error becomes the cause; otherwise the message
  // carries the status and the quoted body of the answer.
  rules.write_failed = [&](const Result<sw::UpdatedEntity>& write) {
    const auto* answer = sw::ResponseOf(write);
    if (answer == nullptr) {
      return Error::WithCause(fmt::format("error while updating the RDE [{}]: [{}]", entity_id, write.error().text()),
                              write.error());
    }
    return Error(fmt::format(
        "failed to update enactor in RDE [{}]; expected http response [{}], obtained [{}]: resp: [{}]: [{}]", entity_id,
        200, answer->status, Quote(sw::SwaggerBody(sw::ErrorOf(write))), ErrText(sw::ErrorOf(write))));
  };
  rules.exhausted = [&] {
    std::string msg =
        fmt::format("failed to update enactor in the RDE [{}] after {} attempts", entity_id, kStatusWriteAttempts);
    leveled::Info(msg);
    return Error(msg);
  };
  auto done = sw::UpdateEntityWithRetry(ctx, client.DefinedEntityApi, entity_id, org_id, rules);
  if (!done.ok()) return done.error();
  leveled::Infof("successfully updated enactor in RDE [{}]", entity_id);
  return enactor::OkStatus();
}

// The result is negative when the stamp lies after now(), for example with clocks that differ;
// ShouldExecuteRetry answers false for such a value.
Result<std::chrono::nanoseconds> GetElapsedTime(std::string_view stamp, NowFunc now) {
  auto t = ParseStamp14(stamp);
  if (!t.ok()) {
    return Error::WithCause(fmt::format("failed to convert [{}] to timeStamp: {}", stamp, t.error().text()), t.error());
  }
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now() - *t);
}

// True only inside the windows of two minutes that begin 5, 10, 20, 40 and 80 minutes after the
// start. The beginning counts and the end does not: 6m59s qualifies, 7m does not, and from 82m on
// nothing does. No state is kept, so two checks in one window both get true, and a caller that
// checks less often than every two minutes can miss a window.
bool ShouldExecuteRetry(std::chrono::nanoseconds d) {
  using std::chrono::minutes;
  for (int start : {5, 10, 20, 40, 80}) {
    if (d >= minutes(start) && d < minutes(start + 2)) {
      leveled::Infof("elapsedTime is {} and qualified for executing retry operation", FormatDuration(d));
      return true;
    }
  }
  return false;
}

}  // namespace enactor::rde
