// Server records of the Stratum API that the session client reads: the two error
// documents, the version list, the token-exchange answer and the organisation list.
// Each record decodes itself from a body (XML by element/attribute local names, JSON by
// object keys); an empty body never reaches a decoder.
#pragma once

#include <cstdint>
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

// Parses a JSON text; the error reads like a JSON decoder's ("unexpected end of JSON input").
enactor::Status CheckJson(std::string_view body);

}  // namespace orbit::types
