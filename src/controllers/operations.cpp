/*
 * Runs one RDE operation and turns the result into an OperationStatus. Execute checks the verb and
 * value type first, then sends inline YAML straight to processYamlStrings; links are fetched by
 * processYamlLinks and then take the same string path. Values are handled in array order and the
 * first failure ends the run, and nothing here undoes what earlier values already wrote. A failed
 * write or fetch is recorded in the entity's error set as well as in the returned Output, while a
 * success adds an event.
 */
#include "controllers/operations.h"

#include <fmt/format.h>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/redact.h"
#include "controllers/enactor_metrics.h"
#include "controllers/links.h"
#include "controllers/manifests.h"

namespace enactor::controllers {

using nlohmann::json;
namespace names = enactorsdk;

namespace {

// Only words the text, for example "... expiry time of [90] minutes"; the retry window itself is
// not enforced here.
std::string RetryMessage(const std::string& failure) {
  return fmt::format(
      "The operation will continue to be retried until it reaches a default expiry time of [{}] "
      "minutes. Error Details: [{}]",
      kRetryExpiryMinutes, failure);
}

std::string OpTail(const rde::OperationSpec& op) {
  return fmt::format("Verb: {} ValueType: {} Sequence: {} Retry Until Success: {}", op.Verb, op.ValueType, op.Sequence,
                     FormatBool(op.RetryUntilSuccess));
}

}  // namespace

// Takes either the operation's own values or the texts fetched from its links. In the second case
// `op` still carries the link value type, which is what selects the shorter quote limit below.
Status OperationRunner::processYamlStrings(const Context& ctx, bool retry, const json& values,
                                           const rde::OperationSpec& op, const log::Logger& logger) const {
  // Values that are absent, null or not a list count as nothing to do, so Execute goes on to
  // report success.
  if (!values.is_array()) return OkStatus();
  const names::EnactorRDEManager& rde_manager = rde_manager_;
  ManifestApplier manifests(client_, rde_manager, rde_manager.RdeId(), logger, crd_wait_);
  manifests.CollectInto(sink_);
  for (const auto& v : values) {
    // Checked value by value, not up front: with [textA, 7], textA is already written when 7 fails
    // the operation.
    if (!v.is_string()) {
      return Error(fmt::format("value of type [{}] in operation [{}] cannot be converted to a string",
                               enactor::json::GoTypeName(v), op.Name));
    }
    const std::string& text = v.get_ref<const std::string&>();
    // A fetched body may be anything its server sent (not a manifest at all): quoted shorter.
    const size_t quote_limit = op.ValueType == rde::kValueTypeYamlLink ? kLinkQuoteLimit : kQuoteLimit;
    Status s;
    std::string failure;
    // Execute has already refused unknown verbs and handled kNothing, so the else branch below is
    // reached for creating verbs. A new ManifestAction would also land in Create unless it gets
    // its own branch.
    const rde::VerbEntry* verb = rde::FindVerb(op.Verb);
    if (verb != nullptr && verb->action == rde::ManifestAction::kApply) {
      s = manifests.Apply(ctx, text, op.Name, quote_limit);
      if (!s.ok()) {
        failure = fmt::format("error occurred during patching objects under operation [{}]:[{}]{}", op.Name,
                              s.error().text(), OpTail(op));
      }
    } else {
      s = manifests.Create(ctx, text, op, quote_limit);
      if (!s.ok()) {
        failure = fmt::format("error occurred during creating objects under operation [{}]:[{}]{}", op.Name,
                              s.error().text(), OpTail(op));
      }
    }
    if (!s.ok()) {
      // Wrapped before recording, so the error set and the returned error, which Execute puts in
      // Output, carry the same text.
      if (retry) failure = RetryMessage(failure);
      // Failing to record is only logged; the caller still gets the operation's own failure.
      if (auto a = rde_manager.AddToErrorSet(names::kEnactorOperationError, "", op.Name, failure); !a.ok()) {
        logger.Error(a.error(), "Unable to add error into [ENACTOR.ErrorSets in RDE]",
                     {{"Error", names::kEnactorOperationError}});
      }
      return Error::WithCause(failure, s.error());
    }
    // This text decoded and was written, so a parse error left under this operation's name by an
    // earlier attempt no longer applies. Failing to remove it does not fail the operation.
    if (auto r = rde_manager.RemoveFromErrorSet(names::kYamlParseError, "", op.Name); !r.ok()) {
      logger.Error(r.error(), "Unable to remove error from [ENACTOR.ErrorSets in RDE]",
                   {{"Error", names::kYamlParseError}});
    }
  }
  return OkStatus();
}

// All links are fetched before the first write, so one failed fetch leaves the cluster untouched
// by this operation.
Status OperationRunner::processYamlLinks(const Context& ctx, bool retry, const json& values,
                                         const rde::OperationSpec& op, const log::Logger& logger) const {
  const names::EnactorRDEManager& rde_manager = rde_manager_;
  auto texts = extractYamlFromLinks(ctx, values, links_);
  if (!texts.ok()) {
    logger.Error(texts.error(), "error occurred when extracting yamlstring from link",
                 {{"operation name", op.Name}, {"error type", names::kEnactorOperationError}});
    // Two texts are built for one failure: this one, with the operation's details and the retry
    // notice, goes to the error set, while the one returned below quotes the link values and ends
    // up in Output.
    std::string detail = fmt::format(
        "error occurred when extracting yamlstring from link(s) in the operation values on operation [{}]: [{}]{}",
        op.Name, texts.error().text(), OpTail(op));
    if (retry) detail = RetryMessage(detail);
    if (auto a = rde_manager.AddToErrorSet(names::kEnactorOperationError, "", op.Name, detail); !a.ok()) {
      logger.Error(a.error(), "Unable to add error to RDE", {{"operation", op.Name}});
    }
    return Error::WithCause(
        fmt::format("error occurred when extracting yamlstring from link [{}] on operation [{}]: [{}]",
                    enactor::json::GoValue(values), op.Name, texts.error().text()),
        texts.error());
  }
  json list = json::array();
  // Wrapped as a JSON array of strings because that is the form processYamlStrings reads from an
  // operation's values.
  for (auto& t : *texts) list.push_back(std::move(t));
  return processYamlStrings(ctx, retry, list, op, logger);
}

// Each return path sets Output and counts the operation exactly once; a new early return has to do
// both to keep the metrics and the recorded status consistent.
rde::OperationStatus OperationRunner::Execute(const Context& ctx, const rde::OperationSpec& op, bool retry) const {
  const std::string& entity_id = entity_id_;
  const std::string& entity_name = entity_name_;
  const names::EnactorRDEManager& rde_manager = rde_manager_;
  log::Logger logger = ctx.Log().WithValues({{"rdeId", entity_id}});
  rde::OperationStatus result;
  result.Verb = op.Verb;
  result.Name = op.Name;
  result.ValueType = op.ValueType;
  result.Sequence = op.Sequence;
  result.ForceDelete = op.ForceDelete;
  const rde::VerbEntry* verb = rde::FindVerb(op.Verb);
  // Both refusals happen before any request is made, so an unsupported verb or value type changes
  // nothing in the cluster.
  if (verb == nullptr) {
    rde::UnsupportedVerbError e{op.Verb};
    logger.Error(rde::ToError(e), "error occurred while executing the operation in the RDE");
    result.Output = e.Error();
    CountOperation(op.Verb, op.ValueType, false);
    return result;
  }
  if (!rde::Accepts(*verb, op.ValueType)) {
    rde::UnsupportedValueTypeError e{op.Verb, op.ValueType};
    logger.Error(rde::ToError(e), "error occurred while executing the operation in the RDE");
    result.Output = e.Error();
    CountOperation(op.Verb, op.ValueType, false);
    return result;
  }
  // Starts out OK, and the kNothing branch relies on that to report success. A value type newly
  // accepted for a verb needs its own branch below, or it would pass as successful without doing
  // anything.
  Status s;
  if (verb->action == rde::ManifestAction::kNothing) {
    // "delete" with "k8sKind": no deletion is defined; the operation reports success.
    logger.Info(
        fmt::format("operation [{}] (delete, k8sKind) deletes nothing in the cluster; it is recorded as "
                    "successful",
                    op.Name));
  } else if (op.ValueType == rde::kValueTypeYamlString) {
    s = processYamlStrings(ctx, retry, op.Values, op, logger);
  } else if (op.ValueType == rde::kValueTypeYamlLink) {
    s = processYamlLinks(ctx, retry, op.Values, op, logger);
  }
  if (!s.ok()) {
    Error logged(fmt::format(
        "Failed to execute operation [{}] on the cluster [{}({})]. Verb: {} ValueType: {} "
        "Sequence: {} Retry Until Success: {}",
        op.Name, entity_name, entity_id, op.Verb, op.ValueType, op.Sequence, FormatBool(op.RetryUntilSuccess)));
    logger.Error(logged, "Operation execution failed");
    // The log line above names only the operation and cluster; the cause is kept here. URL
    // credentials are redacted because a failed fetch quotes the link values.
    result.Output = RedactUrlCredentials(s.error().text());
    CountOperation(op.Verb, op.ValueType, false);
    return result;
  }
  result.Output = kSuccess;
  CountOperation(op.Verb, op.ValueType, true);
  // The objects are already written, so a failure to add the event is logged and the result stays
  // successful.
  if (auto e = rde_manager.AddToEventSet(names::kEnactorOperationEvent, entity_id, op.Name, ""); !e.ok()) {
    logger.Error(e.error(), "Unable to add event into [ENACTOR.Events in RDE]",
                 {{"Event", names::kEnactorOperationEvent}});
  }
  return result;
}

}  // namespace enactor::controllers
