// Manifest objects: YAML texts from the entity split into documents, decoded into generic
// Kubernetes objects, and created or server-side applied in the cluster under the field
// manager "rdeEnactor". Errors are recorded per object and section in the entity's error
// set; a section that went through gets a success event.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/log/logger.h"
#include "common/result.h"
#include "controllers/client.h"
#include "rde/types.h"
#include "stratum/sdk/enactor_rde_manager.h"

namespace enactor::controllers {

// Most bytes of a manifest text (or object rendering) that messages and RDE records quote; the
// rest is cut with the full length noted. Bodies fetched from links are quoted shorter: they may
// be anything a server sends.
inline constexpr size_t kQuoteLimit = 4096;
inline constexpr size_t kLinkQuoteLimit = 256;

// Every object of `yamlText`, in document order. Errors quote the failing document
// (withheld when it may hold a Secret, cut to `quoteLimit` bytes).
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<std::vector<nlohmann::json>> getObjectsFromYamlString(std::string_view yaml_text, const log::Logger& logger,
                                                             size_t quote_limit = kQuoteLimit);

// How long a pass waits, after writing a CustomResourceDefinition, for it to be served before
// it writes the next object of the same text. `limit` is the budget of one text: every wait
// for its CustomResourceDefinitions together. The wait also ends when `stop` does (the process
// is asked to stop), while the pass's own requests keep their grace period.
struct CrdWait {
  std::chrono::milliseconds poll{200};
  std::chrono::milliseconds limit{30000};
  Context stop = Context::Background();
};

// Puts the manifest texts of one entity into the cluster under the field manager
// "rdeEnactor": every object in document order, server-side applied or created, each outcome
// recorded in the entity's error set and a section that went through in its event set.
// After a CustomResourceDefinition, the next object of the same text waits until the API
// server serves the new kind (Established, and found by the RESTMapper), at most
// CrdWait::limit for all the CustomResourceDefinitions of one text, and never past the pass's
// Context or CrdWait::stop; then it goes on and fails as it would.
// Refers to the client, the RDE manager and the logger: the pass that makes it owns them,
// and they must outlive it.
// The annotation that marks an object made by a create operation: "<RDE id>/<sequence>".
inline constexpr const char* kCreatedByAnnotation = "enactor.tolvane.com/created-by";
std::string CreatedByMark(const std::string& rde_id, std::int32_t sequence);

// An object a pass wrote, as the API server answered the write.
struct WrittenObject {
  std::string section;  // "capiYaml", "yamlSet" or the operation's name
  nlohmann::json answer;
};

class ManifestApplier {
 public:
  ManifestApplier(const Client& client, const enactorsdk::EnactorRDEManager& rde_manager, std::string rde_id,
                  const log::Logger& logger, CrdWait wait = {});

  // Server-side applies every object of `yamlText` (all are decoded before the first is
  // applied); `sectionName` is "capiYaml", "yamlSet" or an operation's name.
  Status Apply(const Context& ctx, const std::string& yaml_text, const std::string& section_name,
               size_t quote_limit = kQuoteLimit) const;
  // Creates the objects of `yamlText` for operation `op`, each as soon as it is decoded. Each
  // is marked with kCreatedByAnnotation: an object that already exists with this operation's
  // mark was made by an earlier attempt of it that was cut short before the RDE recorded it,
  // and counts as created; any other object that already exists fails the create.
  Status Create(const Context& ctx, const std::string& yaml_text, const rde::OperationSpec& op,
                size_t quote_limit = kQuoteLimit) const;
  // From now on every object written is added to `sink` (null: none is kept), which must
  // outlive the applier.
  void CollectInto(std::vector<WrittenObject>* sink) { sink_ = sink; }
  // The entity's spec.capiYaml (required) and spec.yamlSet (optional) sections.
  Status ApplyCapiYaml(const Context& ctx, const nlohmann::json& spec) const;
  Status ApplyYamlSet(const Context& ctx, const nlohmann::json& spec) const;

 private:
  // What a write of one object is called in the texts around it.
  struct Write {
    const char* error_name;     // the error set's name for a failed write
    std::string failure_log;    // the log message of a failed write
    std::string failure_where;  // "during ... objects ..." in the error set's detail
  };
  // One object of a create: `marked` carries kCreatedByAnnotation with value `mark`.
  Result<nlohmann::json> CreateMarked(const Context& ctx, const nlohmann::json& marked, const std::string& mark) const;
  // The decode-write-record sequence shared by Apply and Create for one decoded object.
  Status Put(const Context& ctx, const nlohmann::json& obj, const std::string& section, const Write& w,
             const std::function<Result<nlohmann::json>()>& write, const std::function<std::string()>& wrapped) const;
  // A document that did not decode: recorded under the section's parse error.
  void Unreadable(const std::string& section, const std::string& detail) const;
  // Waits for the CustomResourceDefinitions written before the next object to be served.
  void AwaitPendingCrds(const Context& ctx) const;
  // A new text: no CustomResourceDefinition pending, the whole wait budget left.
  void StartText() const;

  const Client& client_;
  const enactorsdk::EnactorRDEManager& rde_manager_;
  std::string rde_id_;
  const log::Logger& logger_;
  CrdWait wait_;
  mutable std::vector<nlohmann::json> pending_crds_;
  std::vector<WrittenObject>* sink_ = nullptr;
  mutable std::optional<std::chrono::steady_clock::time_point> wait_until_;  // set by the text's first wait
};

// The object with the values of every Secret's data and stringData masked: the object itself
// and, in list objects ("List", "SecretList", ...), their items at any depth. Kind "Secret" is
// matched in any case. Other objects come back unchanged.
nlohmann::json RedactSecret(const nlohmann::json& obj);
// A YAML text as it may be quoted in logs and errors: a text that could spell a Secret in any
// style (the word in any case, an escape, a binary scalar) is replaced by a note of its length;
// any other text is cut to `limit` bytes.
std::string QuotableYaml(std::string_view text, size_t limit = kQuoteLimit);
// A YAML text as it may be logged: decoded, whatever its style, and every Secret in it masked
// (the documents are then logged as JSON). A text that does not decode and could spell a
// Secret is replaced by a note of its length.
std::string LoggableYaml(std::string_view text);
// %v of a generic object, as messages quote it: "&{map[apiVersion:v1 kind:ConfigMap ...]}",
// Secrets masked, cut to kQuoteLimit bytes.
std::string FormatObject(const nlohmann::json& obj);

}  // namespace enactor::controllers
