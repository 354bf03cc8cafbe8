// The session bundle of one reconcile pass: a logged-in session client for the server's
// XML interface and a defined-entity REST client that carries the same login's token,
// built from the credentials of an RDEEnactor's Secret.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/http/body_limits.h"
#include "common/result.h"
#include "stratum/orbit/stratum_client.h"
#include "stratum/restclient/api_client.h"

namespace stratumsdk {

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct StratumAuthConfig {
  std::string User;
  std::string Password;
  std::string RefreshToken;
  std::string UserOrg;
  std::string Host;
  std::string CloudAPIHref;
  std::string VDC;
  bool Insecure = false;
  bool IsSysAdmin = false;
  // The PEM bundle both clients trust instead of the system's CA bundle; empty: the system's.
  std::string CaPem;
  // The largest answer either client reads.
  std::int64_t MaxResponseBytes = enactor::http::kDefaultMaxStratumResponseBytes;

  // Logs in and builds both clients.
  enactor::Result<
      std::pair<std::shared_ptr<orbit::StratumClient>, std::shared_ptr<stratumswaggerclient_37_2::APIClient>>>
  GetSwaggerClientFromSecrets(const enactor::Context& ctx);

  // Logs in: the refresh token when there is one (provider first, then the user's
  // organisation), else the password. The response is set on the password path only.
  enactor::Result<std::pair<std::shared_ptr<orbit::StratumClient>, std::optional<enactor::http::Response>>>
  GetBearerToken(const enactor::Context& ctx);
};
// NOLINTEND(readability-identifier-naming)

// The session bundle: both clients of one login, shared with whoever holds a copy; the
// managers and tasks made from it refer to it and must not outlive it.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Client {
  // The settings of the login; Password and RefreshToken are cleared once the logins are done.
  StratumAuthConfig StratumAuthConfig_;
  std::string ClusterOrgName;
  std::string ClusterOVDCName;
  std::shared_ptr<orbit::StratumClient> StratumClient;
  std::shared_ptr<stratumswaggerclient_37_2::APIClient> APIClient;
  std::shared_ptr<std::shared_mutex> RWLock = std::make_shared<std::shared_mutex>();
};
// NOLINTEND(readability-identifier-naming)

// Splits "org/user" or "user": returns {organisation, user}.
enactor::Result<std::pair<std::string, std::string>> GetUserAndOrg(const std::string& full_user_name,
                                                                   const std::string& org_name,
                                                                   const std::string& user_default_org);

// What the bundle is built from: the server, whom to log in as, and how to trust it.
struct SessionSettings {
  std::string host;              // the server's address (scheme and host)
  std::string org_name;          // the organisation to look up
  std::string vdc_name;          // kept in the bundle; the pass never looks it up
  std::string user_default_org;  // the user's organisation when the user name has none
  std::string user;              // "user" or "org/user"
  std::string password;
  std::string refresh_token;  // instead of user and password
  bool insecure = false;      // skip the certificate check (test servers only)
  std::string ca_pem;         // a PEM bundle the caller has checked; empty: the system's
  std::int64_t max_response_bytes = enactor::http::kDefaultMaxStratumResponseBytes;
};

// Builds the bundle. The VDC lookup is not part of this build (the pass never asks for it).
// Both clients verify the server's certificate against `ca_pem` when it is not empty, else
// against the system's CA bundle; both read answers up to `max_response_bytes`.
enactor::Result<Client> NewStratumClientFromSecrets(const enactor::Context& ctx, const SessionSettings& settings);

}  // namespace stratumsdk
