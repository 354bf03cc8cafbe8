// The entity document model: typed views of the sections of an RDE that this program
// reads and writes, their JSON codecs, the conversions between the generic map the REST
// client hands over and the records, the verb/value-type table and the model's errors.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/time.h"
#include "rde/verbs.h"

namespace enactor::rde {

using Verb = std::string;
using ValueType = std::string;

// True when `verb` is in the verb table (rde/verbs.h); `valueType` accepted for `verb`.
bool IsSupportedVerb(std::string_view verb);
bool IsSupportedValueType(std::string_view verb, std::string_view value_type);

// One operation the user asks for (an entry of spec.enactor.operations).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OperationSpec {
  rde::Verb Verb;
  std::string Name;
  rde::ValueType ValueType;
  nlohmann::json Values;  // null when the key is missing, else an array of any JSON values
  std::int32_t Sequence = 0;
  bool ForceDelete = false;
  bool RetryUntilSuccess = false;
};
// NOLINTEND(readability-identifier-naming)

// The outcome of one executed operation.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OperationStatus {
  rde::Verb Verb;
  std::string Name;
  rde::ValueType ValueType;
  std::int32_t Sequence = 0;
  bool ForceDelete = false;
  std::string Output;  // "success" or the error text
};
// NOLINTEND(readability-identifier-naming)

// One entry of the retry set.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct FailedOperation {
  OperationSpec Operation;
  std::string CreateTimeStamp;  // fourteen-digit UTC stamp
};
// NOLINTEND(readability-identifier-naming)

// An entry of a component's error or event set; both have the same fields.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct BackendRecord {
  std::string Name;
  TimePoint OccurredAt{};  // the zero value is 0001-01-01T00:00:00Z
  std::string StratumResourceId;
  std::string StratumResourceName;
  nlohmann::json AdditionalDetails;  // null or an object
};
// NOLINTEND(readability-identifier-naming)
struct BackendEvent : BackendRecord {};
struct BackendError : BackendRecord {};

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct StratumResource {
  std::string Type;
  std::string ID;
  std::string Name;
  nlohmann::json AdditionalDetails;  // null or an object
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ComponentStatus {
  std::vector<StratumResource> StratumResourceSet;
  std::vector<BackendError> ErrorSet;
  std::vector<BackendEvent> EventSet;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct EnactorSpec {
  std::optional<std::vector<OperationSpec>> Operations;  // nullopt is written as null
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct EnactorStatus {
  std::string Name;
  std::string Version;
  std::optional<std::vector<BackendEvent>> EventSet;
  std::optional<std::vector<BackendError>> ErrorSet;
  std::int32_t LastAppliedSequence = 0;
  std::string LastAppliedTimestamp;
  std::optional<std::vector<OperationStatus>> Operations;
  std::optional<std::vector<FailedOperation>> RetrySet;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Metadata {
  std::string Name;
  std::string Org;
  std::string Vdc;
  std::string Site;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Spec {
  std::string CapiYaml;
  EnactorSpec ENACTOR;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Status {
  nlohmann::json TRELLISStatus;  // null or an object
  EnactorStatus ENACTORStatus;
};
// NOLINTEND(readability-identifier-naming)

// The whole document; only ever decoded.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TrellisEntity {
  rde::Metadata Metadata;
  rde::Spec Spec;
  std::string ApiVersion;
  rde::Status Status;
  std::string Kind;
};
// NOLINTEND(readability-identifier-naming)

// JSON codecs. Encoders follow the key and omission rules of each record; decoders drop
// unknown keys, give missing keys their zero value and fail on a value of the wrong kind
// (a fractional or out-of-range sequence, text where a number is expected, an occurredAt
// that is not RFC 3339 text).
nlohmann::json ToJson(const OperationSpec& v);
nlohmann::json ToJson(const OperationStatus& v);
nlohmann::json ToJson(const FailedOperation& v);
nlohmann::json ToJson(const BackendRecord& v);
nlohmann::json ToJson(const StratumResource& v);
nlohmann::json ToJson(const ComponentStatus& v);
nlohmann::json ToJson(const EnactorSpec& v);
nlohmann::json ToJson(const EnactorStatus& v);

Result<OperationSpec> DecodeOperationSpec(const nlohmann::json& j);
Result<EnactorSpec> DecodeEnactorSpec(const nlohmann::json& j);
Result<EnactorStatus> DecodeEnactorStatus(const nlohmann::json& j);
Result<ComponentStatus> DecodeComponentStatus(const nlohmann::json& j);
Result<TrellisEntity> DecodeTrellisEntity(const nlohmann::json& j);
// Decodes JSON text (what a byte buffer from the server holds) into the whole document.
Result<TrellisEntity> DecodeTrellisEntityText(std::string_view text);

// Map <-> record conversions by a JSON round trip; the input is never changed.
Result<EnactorSpec> ConvertMapToEnactorSpec(const nlohmann::json& m);
Result<nlohmann::json> ConvertEnactorSpecToMap(const EnactorSpec& s);
Result<EnactorStatus> ConvertMapToEnactorStatus(const nlohmann::json& m);
Result<nlohmann::json> ConvertEnactorStatusToMap(const EnactorStatus& s);

// Deep equality: every field; values structurally (numbers by value); null != [].
bool DeepEqual(const FailedOperation& a, const FailedOperation& b);

// A new list (never null) without every entry deeply equal to `entry`.
std::vector<FailedOperation> RemoveOperationFromRetrySet(const std::vector<FailedOperation>& set,
                                                         const FailedOperation& entry);

// True for "a:b:c:tolvane:trellisCluster:v" (six segments, exact vendor and type).
bool IsTrellisEntityType(std::string_view entity_type_id);

// Errors of the document model.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct UnsupportedVerbError {
  std::string Verb;
  std::string Error() const;  // "unsupported verb: [%s]"
};
// NOLINTEND(readability-identifier-naming)
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct UnsupportedValueTypeError {
  std::string Verb;
  std::string ValueType;
  std::string Error() const;  // "unsupported value type [%s] for verb [%s]"
};
// NOLINTEND(readability-identifier-naming)
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct NonTrellisEntityError {
  std::string EntityTypeID;
  std::string Error() const;  // "Non TRELLIS entity type found: [%s]"
};
// NOLINTEND(readability-identifier-naming)
inline constexpr const char* kEmptyYamlLinkList = "[EYL] empty yaml link list";

// As Error values carrying the record as detail.
enactor::Error ToError(const UnsupportedVerbError& e);
enactor::Error ToError(const UnsupportedValueTypeError& e);
enactor::Error ToError(const NonTrellisEntityError& e);
enactor::Error EmptyYamlLinkListError();

}  // namespace enactor::rde
