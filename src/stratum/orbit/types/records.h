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
enum class BodyType { XML = 0, JSON = 1 };

// The legacy API's error document (all attributes of the root element).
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

// The OpenAPI's error object.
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

struct VersionInfo {
  std::string Version;
  std::string LoginUrl;
  std::string ProviderLoginUrl;
  std::optional<bool> Deprecated;
};

// The answer of GET /api/versions.
struct SupportedVersions {
  static constexpr const char* kTypeName = "*types.SupportedVersions";
  std::vector<VersionInfo> VersionInfos;
  enactor::Status DecodeXml(std::string_view body);
};

// The JSON answer of the refresh-token exchange; only AccessToken is used.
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

// A reference to another server object (href, type, id, name ...).
struct Reference {
  std::string HREF;
  std::string ID;
  std::string Type;
  std::string Name;
  std::string Rel;
  std::string OperationKey;
};

// The organisation list: one reference per visible organisation.
struct OrgList {
  static constexpr const char* kTypeName = "*types.OrgList";
  std::vector<Reference> Link;
  std::vector<Reference> Org;
  enactor::Status DecodeXml(std::string_view body);
};

// An organisation (GET of an org address).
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

// The administrator's view of an organisation (root element AdminOrg). Only the parts
// this system reads are kept: identity, VDC references and role and right references.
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

// A virtual data centre (GET of a VDC address); capacity and quota elements are not kept.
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

// One record element of a query answer, kept as its attributes in document order.
struct QueryRecord {
  std::vector<std::pair<std::string, std::string>> Attributes;
  std::string Attr(std::string_view name) const;  // "" when absent
};

// A VDC record of the query service (OrgVdcRecord or AdminVdcRecord elements).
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

// The answer of the query service: one page of records of one query type.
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

// A reference in OpenAPI answers.
struct OpenApiReference {
  std::string Name;
  std::string ID;
};

// An OpenAPI role.
struct Role {
  static constexpr const char* kTypeName = "*types.Role";
  std::string ID;
  std::string Name;
  std::string Description;
  std::string BundleKey;
  bool ReadOnly = false;
  enactor::Status DecodeJson(std::string_view body);
};

// An OpenAPI right.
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

// The page envelope of OpenAPI lists; `Values` is the raw JSON array text.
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

// The answer of GET /cloudapi/1.0.0/sessions/current.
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

// The server's admin document (root element "Aerie"); its Description holds the version
// and build date.
struct AdminInfo {
  static constexpr const char* kTypeName = "*types.AdminInfo";
  std::string HREF;
  std::string Description;
  enactor::Status DecodeXml(std::string_view body);
};

// Splits a JSON array text into the raw texts of its elements, in order.
enactor::Status SplitJsonArray(std::string_view body, std::vector<std::string>* elements);

// Parses a JSON text; the error reads like a JSON decoder's ("unexpected end of JSON input").
enactor::Status CheckJson(std::string_view body);

}  // namespace orbit::types
