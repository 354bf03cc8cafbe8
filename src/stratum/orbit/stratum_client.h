// The Stratum session client: construction, the server's version list and version tests,
// and logging in with a password or with an API (refresh) token. One is made and logged in
// per reconcile pass; nothing here outlives the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/http/body_limits.h"
#include "common/result.h"
#include "stratum/orbit/client.h"
#include "stratum/orbit/lookup.h"
#include "stratum/orbit/session_info.h"

namespace orbit {

// The API version a new session speaks when ORBIT_API_VERSION is unset or empty.
inline constexpr const char* kDefaultApiVersion = "36.0";

// ORBIT_API_VERSION as read from `getenv` (the process environment when null): the
// version text, kDefaultApiVersion when unset, or the error "unable to initialize Stratum
// client from environment variable ORBIT_API_VERSION. Version '%s' is not valid: %s".
enactor::Result<std::string> ApiVersionFromEnvironment(const std::function<const char*(const char*)>& getenv);

// Start-up check of ORBIT_API_VERSION (read once and kept for the process). Start-up
// prints the error and exits 1, so building a session never ends the process.
enactor::Status CheckApiVersionEnvironment();

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
class StratumClient : public Client {
 public:
  Url sessionHREF;
  Url QueryHREF;

  // Password login at the version's sessions address; the response (any status but 401).
  enactor::Result<enactor::http::Response> GetAuthResponse(const enactor::Context& ctx, std::string_view user,
                                                           std::string_view password, std::string_view org);
  // Token login; token type "API-token" exchanges a refresh token for an access token first.
  enactor::Status SetToken(const enactor::Context& ctx, std::string_view org, std::string_view token_type,
                           std::string_view token);
  enactor::Result<types::ApiTokenRefresh> GetBearerTokenFromApiToken(const enactor::Context& ctx, std::string_view org,
                                                                     std::string_view token);

  // --- lookups (lookup.cpp) ---
  // The organisation named exactly `name` (case matters; the first of equal names). Any
  // failure of the org list (missing name, transport, server error) is EntityNotFound.
  // The record's ID ("urn:aerie:org:<uuid>") is the tenant org of the defined-entity API.
  enactor::Result<Org> GetOrgByName(const enactor::Context& ctx, std::string_view name);
  // The admin view of the organisation whose identifier ends in the UUID of `id`.
  enactor::Result<AdminOrg> GetAdminOrgById(const enactor::Context& ctx, std::string_view id);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<std::string> getOrgHREF(const enactor::Context& ctx, std::string_view name);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<std::string> getOrgHREFById(const enactor::Context& ctx, std::string_view id);

  // --- session description (session_info.cpp) ---
  // Writes the session description block to the SDK log; never fails (failures are logged).
  // Login calls it when the SDK log is on.
  void LogSessionInfo(const enactor::Context& ctx);
  enactor::Result<ExtendedSessionInfo> GetExtendedSessionInfo(const enactor::Context& ctx);
  enactor::Result<types::CurrentSessionInfo> GetSessionInfo(const enactor::Context& ctx);
  enactor::Result<StratumVersionText> GetStratumVersion(const enactor::Context& ctx);
  enactor::Result<StratumFullVersion> GetStratumFullVersion(const enactor::Context& ctx);

  // The version tests (APIStratumMaxVersionIs, APIClientVersionIs, MaxSupportedVersion)
  // live on the request client (client.h), so that lookup handles can use them.

  // Steps, public for tests.
  enactor::Status stratumloginurl(const enactor::Context& ctx);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status validateAPIVersion(const enactor::Context& ctx);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Status stratumCheckSupportedVersion() const;

 private:
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<enactor::http::Response> stratumCloudApiAuthorize(const enactor::Context& ctx, std::string_view user,
                                                                    std::string_view password, std::string_view org);
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<types::ApiTokenRefresh> getAccessToken(const enactor::Context& ctx, std::string_view org,
                                                         std::string_view token);
};
// NOLINTEND(readability-identifier-naming)

// A session client for the API root `href` (server address + "/api"); makes no request.
// TLS certificates are verified unless `insecure`: against `ca_pem` (a PEM bundle, checked by
// the caller) when it is not empty, else against the system's CA bundle. Answers are read up
// to `max_body_bytes`.
StratumClient NewStratumClient(const Url& href, bool insecure, const std::string& ca_pem = "",
                               std::int64_t max_body_bytes = enactor::http::kDefaultMaxStratumResponseBytes);

}  // namespace orbit
