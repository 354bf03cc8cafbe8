// Server records of the Stratum API that the session client reads: the two error
// documents, the version list, the token-exchange answer, organisations and VDCs, query
// results, roles and rights, OpenAPI page envelopes and the current session.
// Each record decodes itself from a body (XML by element/attribute local names, JSON by
// object keys); an empty body never reaches a decoder.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace orbit::types {

// Encoding of a response body: the legacy API speaks XML, the OpenAPI JSON.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enum class BodyType { XML = 0, JSON = 1 };

// The legacy API's error document (all attributes of the root element).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Error {
  static constexpr const char* kTypeName = "*types.Error";
  std::string Message;
  std::int64_t MajorErrorCode = 0;
  std::string MinorErrorCode;
  std::string VendorSpecificErrorCode;
  std::string StackTrace;

  // "API Error: %d: %s" (major code, message).
  std::string Text() const;
  enactor::Status DecodeXml(std::string_view body);
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The OpenAPI's error object.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OpenApiError {
  static constexpr const char* kTypeName = "*types.OpenApiError";
  std::string MinorErrorCode;
  std::string Message;
  std::string StackTrace;

  // "%s - %s" (minor code, message).
  std::string Text() const;
  enactor::Status DecodeJson(std::string_view body);
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct VersionInfo {
  std::string Version;
  std::string LoginUrl;
  std::string ProviderLoginUrl;
  std::optional<bool> Deprecated;
};
// NOLINTEND(readability-identifier-naming)

// The answer of GET /api/versions.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct SupportedVersions {
  static constexpr const char* kTypeName = "*types.SupportedVersions";
  std::vector<VersionInfo> VersionInfos;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The JSON answer of the refresh-token exchange; only AccessToken is used.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ApiTokenRefresh {
  static constexpr const char* kTypeName = "*types.ApiTokenRefresh";
  std::string AccessToken;
  std::string TokenType;
  std::int64_t ExpiresIn = 0;
  std::string RefreshToken;
  std::string UpdatedBy;
  std::string UpdatedOn;
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// A reference to another server object (href, type, id, name ...).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Reference {
  std::string HREF;
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Rel;
  std::string OperationKey;
};
// NOLINTEND(readability-identifier-naming)

// The organisation list: one reference per visible organisation.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OrgList {
  static constexpr const char* kTypeName = "*types.OrgList";
  std::vector<Reference> Link;
  std::vector<Reference> Org;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// An organisation (GET of an org address).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Org {
  static constexpr const char* kTypeName = "*types.Org";
  std::string HREF;
  std::string Type;
  std::string ID;  // "urn:aerie:org:<uuid>"
  std::string OperationKey;
  std::string Name;
  std::string Description;
  std::string FullName;
  bool IsEnabled = false;
  std::vector<Reference> Link;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The administrator's view of an organisation (root element AdminOrg). Only the parts
// this system reads are kept: identity, VDC references and role and right references.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct AdminOrg {
  static constexpr const char* kTypeName = "*types.AdminOrg";
  std::string Xmlns;
  std::string HREF;
  std::string Type;
  std::string ID;
  std::string OperationKey;
  std::string Name;
  std::string Description;
  std::string FullName;
  bool IsEnabled = false;
  std::vector<Reference> Link;
  std::vector<Reference> Vdcs;
  std::vector<Reference> RoleReferences;
  std::vector<Reference> RightReferences;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// A virtual data centre (GET of a VDC address); capacity and quota elements are not kept.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Vdc {
  static constexpr const char* kTypeName = "*types.Vdc";
  std::string HREF;
  std::string Type;
  std::string ID;
  std::string OperationKey;
  std::string Name;
  std::int64_t Status = 0;
  std::string Description;
  std::string AllocationModel;
  bool IsEnabled = false;
  std::vector<Reference> Link;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// One record element of a query answer, kept as its attributes in document order.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct QueryRecord {
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::string Attr(std::string_view name) const;  // "" when absent
};
// NOLINTEND(readability-identifier-naming)

// A VDC record of the query service (OrgVdcRecord or AdminVdcRecord elements).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct QueryResultOrgVdcRecordType {
  std::string HREF;
  std::string Name;
  std::string OrgName;
  std::string Org;
  bool IsEnabled = false;
  std::string Status;
  std::string AllocationModel;
  static QueryResultOrgVdcRecordType From(const QueryRecord& r);
};
// NOLINTEND(readability-identifier-naming)

// The answer of the query service: one page of records of one query type.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct QueryResultRecordsType {
  static constexpr const char* kTypeName = "*types.QueryResultRecordsType";
  std::string HREF;
  std::string Type;
  std::string Name;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  double Total = 0;  // the server writes a decimal number; callers truncate it
  std::vector<Reference> Link;
  // Record elements by local name ("OrgVdcRecord", "AdminVdcRecord", ...), in order.
  std::map<std::string, std::vector<QueryRecord>> Records;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// A reference in OpenAPI answers.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OpenApiReference {
  std::string Name;
  std::string ID;
};
// NOLINTEND(readability-identifier-naming)

// An OpenAPI role.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Role {
  static constexpr const char* kTypeName = "*types.Role";
  std::string ID;
  std::string Name;
  std::string Description;
  std::string BundleKey;
  bool ReadOnly = false;
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// An OpenAPI right.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Right {
  static constexpr const char* kTypeName = "*types.Right";
  std::string Name;
  std::string ID;
  std::string Description;
  std::string BundleKey;
  std::string Category;
  std::string ServiceNamespace;
  std::string RightType;
  std::vector<OpenApiReference> ImpliedRights;
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The page envelope of OpenAPI lists; `Values` is the raw JSON array text.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct OpenApiPages {
  static constexpr const char* kTypeName = "*types.OpenApiPages";
  std::int64_t ResultTotal = 0;
  std::int64_t PageCount = 0;
  std::int64_t Page = 0;
  std::int64_t PageSize = 0;
  std::string Associations;  // raw JSON, not used
  std::string Values;        // raw JSON array
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The answer of GET /cloudapi/1.0.0/sessions/current.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct CurrentSessionInfo {
  static constexpr const char* kTypeName = "*types.CurrentSessionInfo";
  std::string ID;
  OpenApiReference User;
  OpenApiReference Org;
  std::string Location;
  std::optional<std::vector<std::string>> Roles;
  std::vector<OpenApiReference> RoleRefs;
  std::int64_t SessionIdleTimeoutMinutes = 0;
  enactor::Status DecodeJson(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// The server's admin document (root element "Aerie"); its Description holds the version
// and build date.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct AdminInfo {
  static constexpr const char* kTypeName = "*types.AdminInfo";
  std::string HREF;
  std::string Description;
  enactor::Status DecodeXml(std::string_view body);
};
// NOLINTEND(readability-identifier-naming)

// Splits a JSON array text into the raw texts of its elements, in order.
enactor::Status SplitJsonArray(std::string_view body, std::vector<std::string>* elements);

// Parses a JSON text; the error reads like a JSON decoder's ("unexpected end of JSON input").
enactor::Status CheckJson(std::string_view body);

}  // namespace orbit::types
