// The reconcile pass of one RDEEnactor: log in to Stratum, read the RDE, stamp the release
// version, apply the manifests it carries, retry failed operations that are due, execute
// every operation beyond the last applied sequence and record each outcome in the RDE.
// Nothing survives the pass except what it wrote to the RDE and to the cluster.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>
#include <set>

#include "common/gofmt.h"
#include "common/http/ca_bundle.h"
#include "common/http/client.h"
#include "common/json.h"
#include "common/log/logger.h"
#include "common/release.h"
#include "controllers/enactor_metrics.h"
#include "controllers/enactor_status.h"
#include "controllers/health.h"
#include "controllers/inventory.h"
#include "controllers/manifests.h"
#include "controllers/operations.h"
#include "controllers/rdeenactor_controller.h"
#include "controllers/status_reporter.h"
#include "enactor/status_writeback.h"
#include "enactor/version_stamp.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "stratum/orbit/lookup.h"

namespace enactor::controllers {

using nlohmann::json;
using ReconcileOutcome = Result<kube::ReconcileResult>;

namespace {

constexpr const char* kNoValuesMessage =
    "None of the operation under [entity.spec.enactor.operations] has 'values' property. Attempting to retrieve the "
    "full operation list from the RDE secure spec section for the cluster";

bool HasValues(const std::vector<rde::OperationSpec>& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const rde::OperationSpec& op) { return !op.Values.is_null(); });
}

void SortBySequence(std::vector<rde::OperationSpec>& ops) {
  std::sort(ops.begin(), ops.end(),
            [](const rde::OperationSpec& a, const rde::OperationSpec& b) { return a.Sequence < b.Sequence; });
}

}  // namespace

// The working values of one pass and its steps, in the order they run. A pass lives on the
// reconciling worker's stack for one Reconcile call: the reconciler, the object and the
// report it refers to outlive it. It owns the session bundle and the RDE manager, which
// refers to the bundle (declared after it, so it goes first); the ManifestApplier and
// OperationRunner of a step refer to both and never outlive the step.
class Pass {
 public:
  // `cached`: the object as the cache holds it (its status holds the inventory).
  Pass(RDEEnactorReconciler& r, const Context& ctx, const api::v1alpha1::RDEEnactor& obj, const json& cached,
       PassReport& report)
      : r_(r),
        obj_(obj),
        cached_(cached),
        report_(report),
        rde_id_(obj.Spec.RDEId),
        logger_(std::make_shared<log::Logger>(ctx.Log().WithValues({{"rdeId", obj.Spec.RDEId}}))),
        ctx_(ctx.WithLogger(logger_)),
        crd_wait_(r.opts_.crd_wait) {
    if (r.opts_.stopping) crd_wait_.stop = *r.opts_.stopping;
  }

  ReconcileOutcome Run() {
    auto started = std::chrono::steady_clock::now();
    collect_ = obj_.Spec.Health.Enabled || obj_.Spec.Prune.has_value();
    report_.health_enabled = obj_.Spec.Health.Enabled;
    report_.inventory_enabled = obj_.Spec.Prune.has_value();
    auto outcome = Steps();
    if (reached_manifests_) {
      if (obj_.Spec.Prune) PruneOrphans(*obj_.Spec.Prune);
      if (obj_.Spec.Health.Enabled) AssessWritten();
    }
    if (walked_) {
      report_.walked = true;
      report_.last_applied = last_applied_;
      report_.pending = static_cast<int>(operations_.size() - NextPosition());
      report_.retrying = static_cast<int>(retry_set_.size());
    }
    CloseIdleConnections();
    ObservePassSeconds(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    if (rde_manager_) SetRetrySetSize(obj_.ObjectMeta.Namespace, obj_.ObjectMeta.Name, retry_set_.size());
    return outcome;
  }

 private:
  ReconcileOutcome Steps() {
    if (auto s = ReadCredentials(); !s.ok()) {
      if (!obj_.Spec.UserCredentialsContextSecret.SecretRef) report_.stalled_reason = kReasonSecretRefMissing;
      return Failed(kReasonCredentialsNotFound, s.error());
    }
    if (auto s = OpenSession(); !s.ok()) {
      const std::string& site = obj_.Spec.Site;
      if (site.rfind("http://", 0) != 0 && site.rfind("https://", 0) != 0) report_.stalled_reason = kReasonInvalidSite;
      return Failed(kReasonLoginFailed, s.error());
    }
    if (auto s = LookUpOrganisation(); !s.ok()) return Failed(kReasonOrganisationNotFound, s.error());
    if (auto s = ReadEntity(); !s.ok()) return Failed(kReasonEntityReadFailed, s.error());
    rde_manager_.emplace(ctx_, *bundle_, rde_id_, OrgLookup(), r_.opts_.now);
    auto spec = TakeSpec();
    if (!spec.ok()) return Failed(kReasonEntityReadFailed, spec.error());
    StampReleaseVersion();
    cluster_ = ClusterClient();
    reached_manifests_ = true;
    const bool capi_applied = ApplyCapiYaml(*spec);
    const bool set_applied = ApplyYamlSet(*spec);
    manifests_complete_ = capi_applied && set_applied;
    auto enactor_spec = ReadEnactorSpec(*spec);
    if (!enactor_spec.ok()) return Failed(kReasonEntityReadFailed, enactor_spec.error());
    if (!*enactor_spec) return Requeue();  // no spec.enactor
    auto enactor_status = ReadEnactorStatus();
    if (!enactor_status.ok()) return Failed(kReasonEntityReadFailed, enactor_status.error());
    if (!*enactor_status) return Requeue();  // no status.enactor
    SetUpWalk(**enactor_spec, **enactor_status);
    if (auto s = RetryFailedOperations(); !s.ok()) return Failed(kReasonEntityReadFailed, s.error());
    size_t next = NextPosition();
    if (next == operations_.size()) {
      logger_->Info(
          fmt::format("all the user-specified operations are executed. The last applied sequence number is "
                      "[{}]. Requeue after [{}]",
                      last_applied_, RequeueText()));
      return Requeue();
    }
    if (auto s = UseFullEntityWhenValuesAreMissing(); !s.ok()) return Failed(kReasonEntityReadFailed, s.error());
    if (next >= operations_.size()) {
      logger_->Info(
          fmt::format("the full operation list of RDE [{}] holds {} operations, fewer than the position {} "
                      "found on the summary list; nothing is executed. Requeue after [{}]",
                      entity_.Id, operations_.size(), next, RequeueText()));
      return Requeue();
    }
    if (auto s = ExecuteOperationsFrom(next); !s.ok()) {
      report_.failed_reason.clear();  // the write that ended the pass outranks an operation's failure
      return Failed(kReasonStatusWriteFailed, s.error());
    }
    return Requeue();
  }

  // Notes the failed step for the RDEEnactor's status, and ends the pass with its error. The
  // error is returned as it is; a server certificate that failed verification adds what would
  // trust it to the log and to the Ready message only.
  ReconcileOutcome Failed(const char* reason, const Error& err) {
    if (const auto* tls = err.detail<http::TlsVerificationFailed>()) {
      std::string hint = TrustHint(*tls);
      logger_->ErrorMsg(hint, {{"host", tls->host}});
      report_.Fail(reason, hint + ": " + err.text());
      return err;
    }
    report_.Fail(reason, err.text());
    return err;
  }

  // The Secret named by the object, in messages: "secret [creds] in namespace [default]".
  std::string SecretName() const {
    const auto& ref = obj_.Spec.UserCredentialsContextSecret.SecretRef;
    return ref ? fmt::format("secret [{}] in namespace [{}]", ref->Name, ref->Namespace) : std::string("the secret");
  }

  // Why the Stratum server's certificate was refused, and which setting would trust its CA.
  // It never suggests turning verification off.
  std::string TrustHint(const http::TlsVerificationFailed& tls) const {
    if (tls.name_mismatch) {
      return fmt::format(
          "the TLS certificate of Stratum server [{}] does not name that host; no CA bundle can "
          "change this: the site must use a name that the certificate carries",
          tls.host);
    }
    switch (trust_) {
      case Trust::kSecret:
        return fmt::format(
            "the TLS certificate of Stratum server [{}] could not be verified against the CA bundle in "
            "key [{}] of {}; put the PEM bundle of the CA that signed it in that key",
            tls.host, kSecretCaKey, SecretName());
      case Trust::kFlag:
        return fmt::format(
            "the TLS certificate of Stratum server [{}] could not be verified against the CA bundle of "
            "--stratum-ca-file [{}]; add the CA that signed it to that file, or give this object's CA "
            "bundle in key [{}] of {}",
            tls.host, r_.opts_.stratum_ca_file->path(), kSecretCaKey, SecretName());
      case Trust::kSystem:
        break;
    }
    return fmt::format(
        "the TLS certificate of Stratum server [{}] could not be verified against the system's CA "
        "bundle; to trust a private CA, give its PEM bundle with --stratum-ca-file or in key [{}] of {}",
        tls.host, kSecretCaKey, SecretName());
  }

  // The CA bundle this pass's Stratum clients trust: the Secret's "ca.crt", else the
  // --stratum-ca-file bundle as the file is now, else "" (the system's).
  Result<std::string> StratumTrust() {
    if (creds_.CaCert) {
      trust_ = Trust::kSecret;
      std::string where = fmt::format("invalid CA bundle in key [{}] of {}", kSecretCaKey, SecretName());
      if (creds_.CaCert->empty()) return Error(where + ": the key is empty");
      if (auto s = http::CheckPemBundle(*creds_.CaCert); !s.ok()) return Error::Wrap(where, s.error());
      return *creds_.CaCert;
    }
    if (r_.opts_.stratum_ca_file) {
      trust_ = Trust::kFlag;
      auto now = r_.opts_.stratum_ca_file->Current();
      if (now.reload_error) {
        logger_->Error(*now.reload_error,
                       "the changed file of --stratum-ca-file cannot be used; the bundle read "
                       "before stays in use",
                       {{"path", r_.opts_.stratum_ca_file->path()}});
      }
      return std::move(now.pem);
    }
    trust_ = Trust::kSystem;
    return std::string();
  }

  // An executed operation, for the RDEEnactor's status and Events.
  void Report(const rde::OperationStatus& result) {
    bool ok = result.Output == kSuccess;
    report_.operations.push_back({result.Verb, result.Name, result.Sequence, ok, result.Output});
    if (!ok) report_.Fail(kReasonOperationFailed, result.Output);
  }

  // Step: the credentials Secret.
  Status ReadCredentials() {
    auto c = getUserCredentialsForCluster(ctx_, r_.client_, obj_.Spec.UserCredentialsContextSecret.SecretRef);
    if (!c.ok()) {
      return Error::Wrap(
          fmt::format("Error getting client credentials to reconcile Cluster [{}] infrastructure", rde_id_), c.error());
    }
    creds_ = std::move(*c);
    return OkStatus();
  }

  // Step: a fresh session with the Stratum server.
  Status OpenSession() {
    auto trust = StratumTrust();
    if (!trust.ok()) {
      creds_ = Credentials{};
      return Error::Wrap(fmt::format("Error creating Stratum client to reconcile RDE [{}]", rde_id_), trust.error());
    }
    stratumsdk::SessionSettings settings;
    settings.host = obj_.Spec.Site;
    settings.org_name = obj_.Spec.Org;
    settings.user_default_org = obj_.Spec.Org;
    settings.insecure = r_.opts_.stratum_insecure_skip_tls_verify;
    settings.user = std::move(creds_.Username);
    settings.password = std::move(creds_.Password);
    settings.refresh_token = std::move(creds_.RefreshToken);
    settings.ca_pem = *trust;
    settings.max_response_bytes = r_.opts_.max_stratum_response_bytes;
    auto b = stratumsdk::NewStratumClientFromSecrets(ctx_, settings);
    settings = stratumsdk::SessionSettings{};
    creds_ = Credentials{};  // the secrets are not needed any more
    if (!b.ok())
      return Error::Wrap(fmt::format("Error creating Stratum client to reconcile RDE [{}]", rde_id_), b.error());
    bundle_.emplace(std::move(*b));
    return OkStatus();
  }

  // Every way out of the pass closes the session client's idle connections.
  void CloseIdleConnections() {
    if (!bundle_ || !bundle_->StratumClient || !bundle_->StratumClient->Http) return;
    bundle_->StratumClient->Http->CloseIdleConnections();
    if (bundle_->APIClient && bundle_->APIClient->GetConfig().HTTPClient) {
      bundle_->APIClient->GetConfig().HTTPClient->CloseIdleConnections();
    }
    logger_->Info(
        fmt::format("closed connection to the http client [{}]", http::DescribeClient(*bundle_->StratumClient->Http)));
  }

  // The error and event editors look the organisation up once per edit; within a pass the
  // organisation found at the start serves them all (it cannot change during the pass).
  stratumsdk::OrgIdLookup OrgLookup() {
    auto session = bundle_->StratumClient;
    std::string found_name = bundle_->ClusterOrgName, found_id = org_id_;
    return [session, found_name, found_id](const Context& ctx, const std::string& name) -> Result<std::string> {
      if (name == found_name && !found_id.empty()) return found_id;
      return orbit::OrgTenantContext(ctx, *session, name);
    };
  }

  // Step: the organisation, whose identifier is the tenant context of entity requests.
  Status LookUpOrganisation() {
    const std::string& name = bundle_->ClusterOrgName;
    auto id = orbit::OrgTenantContext(ctx_, *bundle_->StratumClient, name);
    if (!id.ok()) return Error::Wrap(fmt::format("Errpr getting organization name by org name [{}]", name), id.error());
    if (id->empty())
      return Error(fmt::format("obtained empty org when getting organization struct by org name [{}]", name));
    org_id_ = *id;
    return OkStatus();
  }

  // Step: the entity. Nothing is acted on when it could not be read.
  Status ReadEntity() {
    auto read = bundle_->APIClient->DefinedEntityApi.GetDefinedEntity(ctx_, rde_id_, org_id_);
    if (const auto* answer = stratumswaggerclient_37_2::ResponseOf(read); answer && answer->status != 200) {
      logger_->ErrorMsg("Error retrieving RDEId of the cluster", {{"Status Code", answer->status}});
    }
    if (!read.ok()) {
      return Error::WithCause(fmt::format("failed to read RDE [{}]: [{}]", rde_id_, read.error().text()), read.error());
    }
    if (read->response.status != 200) {
      return Error(fmt::format("failed to read RDE [{}]: unexpected status [{}]", rde_id_, read->response.status));
    }
    entity_ = std::move(read->entity);
    return OkStatus();
  }

  Result<json> TakeSpec() {
    const json& doc = entity_.Entity;
    auto it = doc.is_object() ? doc.find("spec") : doc.end();
    if (!doc.is_object() || it == doc.end()) {
      return Error::Wrap(fmt::format("missing spec section in the RDE spec of id [{}]", entity_.Id),
                         Error("missing spec section"));
    }
    if (!it->is_object()) {
      return Error(
          fmt::format("the RDE spec of type [{}] cannot be converted to map[string]interface {{}} in the RDE "
                      "spec of id [{}]",
                      enactor::json::GoTypeName(*it), entity_.Id));
    }
    return *it;
  }

  // The client of the steps that touch the entity's objects: the controller's own when the
  // object names no ServiceAccount and there is no default; else one that impersonates the
  // ServiceAccount, or, when it does not exist or its name is not valid, one whose every
  // request fails with that reason, so that the steps fail and record it as any refusal.
  std::shared_ptr<const Client> ClusterClient() { return r_.ObjectsClient(ctx_, obj_); }

  const Client& Cluster() const { return cluster_ ? *cluster_ : r_.client_; }

  // Step: the release version in status.enactor.version. Never ends the pass.
  void StampReleaseVersion() {
    auto stored = rde::getEnactorVersionFromRDE(entity_.Entity, entity_.Id);
    if (!stored.ok()) {
      logger_->Info(fmt::format("Enactor version get error: {}", stored.error().text()));
      return;
    }
    if (*stored == release::Version) return;
    auto updated =
        rde::UpdateEnactorVersionInRDE(ctx_, *bundle_->APIClient, org_id_, entity_.Id, release::Version, *logger_);
    if (!updated.ok()) {
      logger_->Info(fmt::format("Enactor version update error: {}", updated.error().text()));
      return;
    }
    logger_->Info(
        fmt::format("Enactor version in entity {} is changed from {} to {}", entity_.Id, *stored, release::Version));
  }

  // Whether every object of the section was read, parsed and applied.
  bool ApplyCapiYaml(const json& spec) {
    ManifestApplier manifests(Cluster(), *rde_manager_, rde_id_, *logger_, crd_wait_);
    manifests.CollectInto(Sink());
    if (auto s = manifests.ApplyCapiYaml(ctx_, spec); !s.ok()) {
      if (spec.contains("capiYaml"))
        report_.Fail(kReasonManifestsFailed, s.error().text());  // absent: nothing to apply
      logger_->Error(s.error(), fmt::format("error occurred while applying the objects in capiYaml from the cluster "
                                            "[{}({})]",
                                            entity_.Name, rde_id_));
      return false;
    }
    return true;
  }

  bool ApplyYamlSet(const json& spec) {
    ManifestApplier manifests(Cluster(), *rde_manager_, rde_id_, *logger_, crd_wait_);
    manifests.CollectInto(Sink());
    if (auto s = manifests.ApplyYamlSet(ctx_, spec); !s.ok()) {
      report_.Fail(kReasonManifestsFailed, s.error().text());
      logger_->Error(s.error(), fmt::format("error occurred while applying the objects in yamlSet from the cluster "
                                            "[{}({})]",
                                            entity_.Name, rde_id_));
      return false;
    }
    return true;
  }

  std::vector<WrittenObject>* Sink() { return collect_ ? &written_ : nullptr; }
  // Objects of operations are not in the inventory: their answers are kept for health only.
  std::vector<WrittenObject>* OperationSink() { return obj_.Spec.Health.Enabled ? &written_ : nullptr; }

  // The objects of capiYaml and yamlSet this pass applied; `complete` turns false when an
  // answer does not name its object.
  std::vector<InventoryEntry> AppliedEntries(bool* complete) const {
    std::vector<InventoryEntry> out;
    for (const auto& w : written_) {
      if (w.section != "capiYaml" && w.section != "yamlSet") continue;
      auto e = EntryOf(w.answer, w.section);
      if (!e) {
        *complete = false;
        continue;
      }
      out.push_back(std::move(*e));
    }
    return out;
  }

  // Step (after the pass): the inventory, its orphans, and the pruning of those the guards let go.
  void PruneOrphans(const api::v1alpha1::PruneSpec& spec) {
    const Inventory old_inv = InventoryFromStatus(kube::FieldOf(cached_, "status"));
    bool complete = manifests_complete_;
    const std::vector<InventoryEntry> applied = AppliedEntries(&complete);
    auto approved = obj_.ObjectMeta.Annotations.find(api::v1alpha1::kApprovePruneAnnotation);
    const PrunePlan plan = PlanPrune(old_inv, applied, complete, spec,
                                     approved == obj_.ObjectMeta.Annotations.end() ? "" : approved->second);
    std::set<std::string> gone;  // deleted, or not in the cluster any more, or no longer ours
    std::vector<InventoryEntry> pruned;
    std::vector<std::string> skipped, failures;
    for (const auto& e : plan.deletable) {
      auto live = Cluster().Objects().Get(ctx_, e.ApiVersion(), e.kind, e.ns, e.name);
      if (!live.ok()) {
        if (kube::IsNotFound(live.error())) {
          gone.insert(e.Id());
        } else {
          failures.push_back(e.Text() + ": " + live.error().text());
        }
        continue;
      }
      if (auto why = OrphanGuard(*live, kube::kFieldManager)) {
        skipped.push_back(e.Text() + ": " + *why);
        gone.insert(e.Id());  // not ours to delete: it leaves the inventory
        continue;
      }
      kube::DeleteOptions del;
      del.propagation_policy = "Background";
      const json& meta = (*live)["metadata"];
      del.precondition_uid = meta.value("uid", "");
      del.precondition_resource_version = meta.value("resourceVersion", "");
      auto deleted = Cluster().Objects().Delete(ctx_, e.ApiVersion(), e.kind, e.ns, e.name, del);
      if (!deleted.ok() && !kube::IsNotFound(deleted.error())) {
        failures.push_back(e.Text() + ": " + deleted.error().text());
        continue;
      }
      gone.insert(e.Id());
      if (deleted.ok()) pruned.push_back(e);
    }
    std::vector<InventoryEntry> still;
    for (const auto& e : plan.orphans) {
      if (!gone.count(e.Id())) still.push_back(e);
    }
    InventoryReport r;
    r.inventory = NextInventory(old_inv, applied, complete, still);
    r.orphans = still.size();
    r.orphans_changed = OrphanIds(old_inv) != OrphanIds(r.inventory);
    for (const auto& e : pruned) r.pruned.push_back(e.Text());
    if (!pruned.empty()) {
      logger_->Info(fmt::format("pruned {} orphan(s) of the inventory: {}", pruned.size(), NameObjects(pruned)));
    }
    if (plan.held_reason == kPruneApplyIncomplete) {
      r.status = "Unknown";
      r.reason = plan.held_reason;
      r.message = plan.held_message;
    } else if (!plan.held_reason.empty()) {
      r.status = "False";
      r.reason = plan.held_reason;
      r.message = plan.held_message;
      if (plan.held_reason == std::string(kPruneLimitExceeded)) {
        report_.stalled_reason = kPruneLimitExceeded;
        report_.stalled_message = plan.held_message;
      }
    } else if (!failures.empty()) {
      r.status = "False";
      r.reason = kReasonPruneFailed;
      r.message = fmt::format("{} orphan(s) could not be pruned: {}", failures.size(), fmt::join(failures, "; "));
    } else if (!plan.protected_kinds.empty() || !skipped.empty()) {
      r.status = "False";
      r.reason = kReasonOrphansKept;
      std::string text;
      if (!plan.protected_kinds.empty()) {
        text =
            fmt::format("{} orphan(s) of protected kinds kept (list their kinds in spec.prune.kinds to prune them): {}",
                        plan.protected_kinds.size(), NameObjects(plan.protected_kinds));
      }
      if (!skipped.empty()) {
        text += fmt::format("{}{} orphan(s) left alone: {}", text.empty() ? "" : "; ", skipped.size(),
                            fmt::join(skipped, "; "));
      }
      if (!pruned.empty()) text = fmt::format("Pruned {}; {}", NameObjects(pruned), text);
      r.message = text;
    } else if (!pruned.empty()) {
      r.reason = kReasonPruned;
      r.message = fmt::format("Pruned {} orphan(s): {}", pruned.size(), NameObjects(pruned));
    } else {
      r.reason = kReasonNoOrphans;
      r.message = fmt::format("The inventory holds {} object(s); none is an orphan", r.inventory.count);
    }
    if (r.inventory.truncated && plan.held_reason.empty()) {
      r.status = "False";
      r.reason = kPruneInventoryTruncated;
      r.message = fmt::format("The apply wrote {} objects, more than the {} the inventory keeps: pruning is off",
                              applied.size(), kInventoryLimit);
    }
    report_.inventory = std::move(r);
  }

  // Step (after the pass): the health of every object the pass wrote, from the API server's
  // answers to the writes (no read of its own). An object written twice counts once, as last written.
  void AssessWritten() {
    HealthReport h;
    h.timeout = obj_.Spec.Health.Timeout;
    std::vector<std::optional<InventoryEntry>> entries;
    entries.reserve(written_.size());
    std::map<std::string, size_t> last;  // by id, the position of its last write
    for (size_t i = 0; i < written_.size(); ++i) {
      entries.push_back(EntryOf(written_[i].answer, written_[i].section));
      last[entries[i] ? entries[i]->Id() : std::to_string(i)] = i;
    }
    for (size_t i = 0; i < written_.size(); ++i) {
      const auto& e = entries[i];
      if (last[e ? e->Id() : std::to_string(i)] != i) continue;  // written again later
      h.Add(AssessHealth(written_[i].answer), e ? e->Text() : std::string("an object"), e ? &*e : nullptr);
    }
    report_.health = std::move(h);
  }

  // spec.enactor as a record; nullopt when it is missing (the pass requeues).
  Result<std::optional<rde::EnactorSpec>> ReadEnactorSpec(const json& spec) {
    auto it = spec.find("enactor");
    if (it == spec.end()) {
      logger_->Info(fmt::format("missing spec.enactor in the RDE spec of id [{}]. Requeue after [{}]", entity_.Id,
                                RequeueText()));
      return std::optional<rde::EnactorSpec>();
    }
    if (!it->is_object()) {
      return Error(
          fmt::format("the enactor spec of RDE [{}({})] of type [{}] cannot be converted to "
                      "map[string]interface {{}}",
                      entity_.Name, entity_.Id, enactor::json::GoTypeName(*it)));
    }
    auto s = rde::ConvertMapToEnactorSpec(*it);
    if (!s.ok()) {
      return Error::WithCause(fmt::format("failed to convert Map [{}({})] to EnactorSpec: [{}]", entity_.Name,
                                          entity_.Id, s.error().text()),
                              s.error());
    }
    return std::optional<rde::EnactorSpec>(std::move(*s));
  }

  // status.enactor as a record; nullopt when it is missing (the pass requeues).
  Result<std::optional<rde::EnactorStatus>> ReadEnactorStatus() {
    const json& doc = entity_.Entity;
    auto status = doc.find("status");
    if (status == doc.end()) {
      return Error::Wrap(fmt::format("missing status section in the RDE spec of id [{}]", entity_.Id),
                         Error("missing status section"));
    }
    if (!status->is_object()) {
      return Error(
          fmt::format("the RDE status of type [{}] cannot be converted to map[string]interface {{}} in the RDE "
                      "spec of id [{}]",
                      enactor::json::GoTypeName(*status), entity_.Id));
    }
    auto it = status->find("enactor");
    if (it == status->end()) {
      logger_->Info(fmt::format("missing status.enactor in the RDE status of id [{}]. Requeue after [{}]", entity_.Id,
                                RequeueText()));
      return std::optional<rde::EnactorStatus>();
    }
    if (!it->is_object()) {
      return Error(
          fmt::format("the enactor status of RDE [{}({})] of type [{}] cannot be converted to "
                      "map[string]interface {{}}",
                      entity_.Name, entity_.Id, enactor::json::GoTypeName(*it)));
    }
    auto s = rde::ConvertMapToEnactorStatus(*it);
    if (!s.ok()) {
      return Error::WithCause(fmt::format("failed to convert Map [{}({})] to EnactorStatus: [{}]", entity_.Name,
                                          entity_.Id, s.error().text()),
                              s.error());
    }
    return std::optional<rde::EnactorStatus>(std::move(*s));
  }

  void SetUpWalk(const rde::EnactorSpec& spec, const rde::EnactorStatus& status) {
    operations_ = spec.Operations.value_or(std::vector<rde::OperationSpec>{});
    last_applied_ = status.LastAppliedSequence;
    retry_set_ = status.RetrySet.value_or(std::vector<rde::FailedOperation>{});
    SortBySequence(operations_);
    walked_ = true;
  }

  // The full entity, read through the server behaviour at most once per pass.
  Status FetchFullEntity() {
    if (full_entity_) return OkStatus();
    logger_->Info(kNoValuesMessage, {{"clusterId", entity_.Id}});
    auto full = enactorsdk::GetDecryptedRDE(ctx_, *bundle_, entity_.Id, entity_.Name, r_.opts_.full_entity);
    if (!full.ok()) {
      return Error::Wrap(fmt::format("error occurred while getting the decrypted RDE via cluster ID [{}]", entity_.Id),
                         full.error());
    }
    full_entity_.emplace(std::move(*full));
    return OkStatus();
  }

  // Step: the retry walk. Entries are run again inside their retry windows, dropped when they
  // succeed, and dropped once they are 90 minutes old.
  Status RetryFailedOperations() {
    if (retry_set_.empty()) return OkStatus();
    if (!HasValues(operations_)) {
      if (auto s = FetchFullEntity(); !s.ok()) return s;
      retry_set_ = full_entity_->Entity.Status.ENACTORStatus.RetrySet.value_or(std::vector<rde::FailedOperation>{});
    }
    const std::vector<rde::FailedOperation> snapshot = retry_set_;
    for (const auto& entry : snapshot) {
      const rde::OperationSpec& op = entry.Operation;
      if (entry.CreateTimeStamp.empty()) {
        logger_->ErrorMsg(
            fmt::format("skipping retrying the operation [{}] as it does not have CreateTimeStamp", op.Name));
        continue;
      }
      auto age = rde::GetElapsedTime(entry.CreateTimeStamp, r_.opts_.now);
      if (!age.ok()) {
        logger_->Error(age.error(), fmt::format("error occurred while getting the elapsed time for operation [{}] from "
                                                "the cluster [{}]",
                                                op.Name, entity_.Id));
        continue;
      }
      if (std::chrono::duration<double, std::ratio<60>>(*age).count() >= kRetryExpiryMinutes) {
        logger_->Info(
            fmt::format("removing the operation [{}] with the sequence [{}] from the retrySet as it is expired",
                        op.Name, op.Sequence));
        retry_set_ = removeExpiredOperation(entry);
        continue;
      }
      if (!rde::ShouldExecuteRetry(*age)) continue;
      rde::OperationStatus result =
          OperationRunner(Cluster(), *rde_manager_, entity_.Id, entity_.Name, *r_.links_, crd_wait_)
              .CollectInto(OperationSink())
              .Execute(ctx_, op, true);
      Report(result);
      if (result.Output == kSuccess) {
        logger_->Info(
            fmt::format("Previously failed operation {} [{}] is now successful, removing it from the "
                        "enactorStatus.retrySet",
                        result.Name, enactor::json::GoValue(rde::ToJson(entry))));
        retry_set_ = rde::RemoveOperationFromRetrySet(retry_set_, entry);
      }
      last_applied_ = std::max(last_applied_, result.Sequence);
      if (auto s = WriteOutcome(result); !s.ok()) {
        logger_->Error(s.error(), "error occurred while updating the status.enactor.retrySet in the RDE.");
      }
    }
    return OkStatus();
  }

  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  std::vector<rde::FailedOperation> removeExpiredOperation(const rde::FailedOperation& entry) {
    logger_->Info(
        fmt::format("The Operation reached its expiry ([{}] minutes). Removing the operation [{}] from the "
                    "RetrySet.",
                    kRetryExpiryMinutes, enactor::json::GoValue(rde::ToJson(entry.Operation))));
    auto next = rde::RemoveOperationFromRetrySet(retry_set_, entry);
    auto s = rde::UpdateEnactorStatusInRDE(ctx_, *bundle_->APIClient, StatusUpdate(std::nullopt, next));
    if (!s.ok()) {
      logger_->Error(s.error(), "error occurred while updating the status.enactor.retrySet in the RDE.");
      return retry_set_;
    }
    return next;
  }

  // The first position whose sequence is beyond the last applied one.
  size_t NextPosition() const {
    auto it = std::upper_bound(operations_.begin(), operations_.end(), last_applied_,
                               [](std::int32_t seq, const rde::OperationSpec& op) { return seq < op.Sequence; });
    return static_cast<size_t>(it - operations_.begin());
  }

  // When no operation carries values, the full entity's list takes the summary's place,
  // sorted the same way, so that the position found on the summary applies to it.
  Status UseFullEntityWhenValuesAreMissing() {
    if (HasValues(operations_)) return OkStatus();
    if (auto s = FetchFullEntity(); !s.ok()) return s;
    operations_ = full_entity_->Entity.Spec.ENACTOR.Operations.value_or(std::vector<rde::OperationSpec>{});
    SortBySequence(operations_);
    return OkStatus();
  }

  // Step: every remaining operation, in order, with one status write after each.
  Status ExecuteOperationsFrom(size_t next) {
    for (size_t i = next; i < operations_.size(); ++i) {
      const rde::OperationSpec& op = operations_[i];
      rde::OperationStatus result =
          OperationRunner(Cluster(), *rde_manager_, entity_.Id, entity_.Name, *r_.links_, crd_wait_)
              .CollectInto(OperationSink())
              .Execute(ctx_, op, false);
      Report(result);
      if (result.Output != kSuccess && op.RetryUntilSuccess) {
        retry_set_.push_back(rde::FailedOperation{op, FormatStamp14(r_.opts_.now())});
      }
      last_applied_ = result.Sequence;
      if (auto s = WriteOutcome(result, /*new_operation=*/true); !s.ok()) {
        return Error::Wrap(
            fmt::format("error occurred when updating the latest enactor status into RDE [{}]", entity_.Id), s.error());
      }
    }
    return OkStatus();
  }

  // `new_operation`: beyond the pass's lastAppliedSequence, not a retry.
  Status WriteOutcome(const rde::OperationStatus& result, bool new_operation = false) {
    rde::EnactorStatusUpdate u = StatusUpdate(result, retry_set_);
    u.new_operation = new_operation;
    return rde::UpdateEnactorStatusInRDE(ctx_, *bundle_->APIClient, u);
  }

  // A status write of this pass's entity: `outcome` (if any), the last applied sequence and
  // `retry_set`.
  rde::EnactorStatusUpdate StatusUpdate(std::optional<rde::OperationStatus> outcome,
                                        std::vector<rde::FailedOperation> retry_set) const {
    rde::EnactorStatusUpdate u;
    u.entity_id = entity_.Id;
    u.org_id = org_id_;
    u.outcome = std::move(outcome);
    u.last_applied_sequence = last_applied_;
    u.retry_set = std::move(retry_set);
    u.now = r_.opts_.now;
    return u;
  }

  ReconcileOutcome Requeue() const { return kube::ReconcileResult{false, r_.opts_.requeue_interval}; }
  std::string RequeueText() const { return FormatDuration(r_.opts_.requeue_interval); }

  RDEEnactorReconciler& r_;
  const api::v1alpha1::RDEEnactor& obj_;
  const json& cached_;
  PassReport& report_;
  bool walked_ = false;
  bool collect_ = false;            // keep what was written, for health or the inventory
  bool reached_manifests_ = false;  // the pass got as far as applying capiYaml
  bool manifests_complete_ = false;
  std::vector<WrittenObject> written_;
  std::string rde_id_;
  std::shared_ptr<log::Logger> logger_;
  Context ctx_;
  CrdWait crd_wait_;                       // the reconciler's, ending also when the process is asked to stop
  std::shared_ptr<const Client> cluster_;  // null: the entity's objects go with the controller's rights
  Credentials creds_;
  // Whose CA bundle the Stratum clients trust (set when the session is opened).
  enum class Trust { kSystem, kFlag, kSecret } trust_ = Trust::kSystem;
  std::optional<stratumsdk::Client> bundle_;  // the session; rde_manager_ refers to it
  std::string org_id_;
  stratumswaggerclient_37_2::DefinedEntity entity_;
  std::optional<enactorsdk::EnactorRDEManager> rde_manager_;
  std::vector<rde::OperationSpec> operations_;
  std::int32_t last_applied_ = 0;
  std::vector<rde::FailedOperation> retry_set_;
  std::optional<enactorsdk::TrellisFullDefinedEntity> full_entity_;
};

std::shared_ptr<const Client> RDEEnactorReconciler::ObjectsClient(const Context& ctx,
                                                                  const api::v1alpha1::RDEEnactor& obj) {
  const std::string& named = obj.Spec.ServiceAccountName;
  const std::string& name = named.empty() ? opts_.default_service_account : named;
  if (name.empty()) return nullptr;
  const std::string& ns = obj.ObjectMeta.Namespace;
  std::string who =
      fmt::format("ServiceAccount \"{}\" of namespace \"{}\" (the {} of RDEEnactor {}/{})", name, ns,
                  named.empty() ? "--default-service-account" : "spec.serviceAccountName", ns, obj.ObjectMeta.Name);
  if (!IsServiceAccountName(name)) {
    return client_.Refusing(Error(who + " is not a valid name; nothing is applied in its name"));
  }
  // With the controller's own rights. Any answer but NotFound (the controller may not read
  // ServiceAccounts) leaves the decision to the API server, which sees the impersonation.
  auto got = client_.Rest().Get(ctx, {"", "v1", "serviceaccounts"}, ns, name);
  if (!got.ok() && kube::IsNotFound(got.error())) {
    return client_.Refusing(Error(who + " does not exist; nothing is applied in its name"));
  }
  auto as = client_.Impersonating(kube::Impersonation::ServiceAccount(ns, name));
  if (!as.ok()) return client_.Refusing(Error::Wrap(who, as.error()));
  return *as;
}

Result<kube::ReconcileResult> RDEEnactorReconciler::reconcileNormal(const Context& ctx,
                                                                    const api::v1alpha1::RDEEnactor& obj) {
  auto cached = client_.GetRDEEnactorObject(obj.ObjectMeta.Namespace, obj.ObjectMeta.Name);
  StatusReporter status(client_, events_, opts_.now, ctx.Log(),
                        cached ? std::move(*cached) : api::v1alpha1::ToJson(obj));
  const std::optional<bool> was_suspended =
      SwapSuspended(obj.ObjectMeta.Namespace + "/" + obj.ObjectMeta.Name, obj.Spec.Suspend);
  if (obj.Spec.Suspend) {
    // Nothing goes to Stratum and nothing changes in the cluster; a change of the spec (setting
    // suspend back to false) starts a pass at once.
    status.AfterPass(ctx, nullptr, true, was_suspended);
    return kube::ReconcileResult{false, opts_.requeue_interval};
  }
  if (auto checked = CheckHealthBetweenPasses(ctx, obj, status.Object())) return std::move(*checked);
  status.BeforePass(ctx);
  PassReport report;
  Result<kube::ReconcileResult> outcome = kube::ReconcileResult{};
  const auto& ref = obj.Spec.UserCredentialsContextSecret.SecretRef;
  if (opts_.no_cross_namespace_refs && ref && ref->Namespace != obj.ObjectMeta.Namespace) {
    Error refused(
        fmt::format("secretRef [{}/{}] of RDEEnactor [{}/{}] names another namespace, which "
                    "--no-cross-namespace-refs refuses",
                    ref->Namespace, ref->Name, obj.ObjectMeta.Namespace, obj.ObjectMeta.Name));
    report.Fail(kReasonCredentialsNotFound, refused.text());
    outcome = refused;
  } else {
    outcome = Pass(*this, ctx, obj, status.Object(), report).Run();
  }
  status.AfterPass(ctx, &report, false, was_suspended);
  WatchHealth(obj, report, outcome);
  return outcome;
}

}  // namespace enactor::controllers
