/*
 * Turns login settings into a ready session bundle. The user name is first split into organisation
 * and user, then a session client logs in by refresh token or password, and the token it obtains
 * becomes the default Authorization header of a second, REST client. Both clients get the same
 * trust settings and answer limit from one config struct, which the login may also update. Each
 * step wraps the failure of the one below, keeping it as the cause. The secrets in the config are
 * wiped last, before the bundle is returned.
 */
#include "stratum/sdk/session.h"

#include <fmt/format.h>

#include "common/http/body_limits.h"
#include "common/log/leveled.h"
#include "stratum/orbit/url.h"

namespace stratumsdk {

namespace leveled = enactor::log::leveled;
using enactor::Error;

namespace {

// Overwrites the text's bytes before letting it go, so that no copy of it lingers in freed memory.
void ClearSecret(std::string& s) {
  // Writes through a volatile pointer must be carried out, whereas plain stores to a buffer about
  // to be released could be optimised away.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  // Clearing sets the size to zero, so it has to follow the loop, which takes its bound from the
  // size.
  s.clear();
  s.shrink_to_fit();
}

}  // namespace

// The number of slash-separated fields decides the result: "acme/alice" gives {acme, alice}, while
// "a/b/c" is refused with a count of 3. An empty name still yields one empty field, so it passes,
// as a refresh token login without a user needs.
enactor::Result<std::pair<std::string, std::string>> GetUserAndOrg(const std::string& full_user_name,
                                                                   const std::string& org_name,
                                                                   const std::string& user_default_org) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t pos = full_user_name.find('/', start);
    parts.push_back(full_user_name.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  // Only a name without a slash falls back to a default organisation. "/alice" has two fields and
  // returns an empty organisation as it stands.
  if (parts.size() == 1) return std::make_pair(user_default_org.empty() ? org_name : user_default_org, full_user_name);
  if (parts.size() == 2) return std::make_pair(parts[0], parts[1]);
  return Error(
      fmt::format("invalid username format; expected at most two fields separated by /, obtained [{}]", parts.size()));
}

enactor::Result<std::pair<std::shared_ptr<orbit::StratumClient>, std::optional<enactor::http::Response>>>
StratumAuthConfig::GetBearerToken(const enactor::Context& ctx) {
  // Paths are appended to Host as plain text, here and for the REST client, so Host should not end
  // in a slash.
  std::string root = Host + "/api";
  auto href = orbit::urlParseRequestURI(root);
  if (!href) {
    return Error(
        fmt::format("unable to parse url [{}]: {}", root, fmt::format("parse \"{}\": invalid URI for request", root)));
  }
  auto client =
      std::make_shared<orbit::StratumClient>(orbit::NewStratumClient(*href, Insecure, CaPem, MaxResponseBytes));
  client->APIVersion = "37.2";
  leveled::Infof("Using Stratum OpenAPI version [{}]", client->APIVersion);

  // A refresh token takes precedence: when one is set, User and Password are not used, and failure
  // of both attempts does not fall back to them.
  if (!RefreshToken.empty()) {
    auto first = client->SetToken(ctx, "system", "API-token", RefreshToken);
    if (first.ok()) {
      // Records the organisation that accepted the token, replacing the one taken from the user
      // name.
      UserOrg = "system";
    } else {
      leveled::V(3).Infof("Authenticate as system org user didn't go through. Attempting as [{}] org user: [{}]",
                          UserOrg, first.error().text());
      // If this attempt fails too, the caller gets only its error; the first one appears just in
      // the verbose log.
      auto second = client->SetToken(ctx, UserOrg, "API-token", RefreshToken);
      if (!second.ok()) {
        leveled::Error("failed to authenticate using refresh token");
        return Error::WithCause(fmt::format("failed to set authorization header: [{}]", second.error().text()),
                                second.error());
      }
    }
    IsSysAdmin = client->IsSysAdmin;
    leveled::Infof("Running module as sysadmin [{}]", IsSysAdmin);
    return std::make_pair(client, std::optional<enactor::http::Response>());
  }

  // Success here means that an answer arrived. Its HTTP status is not examined but handed back
  // with the response.
  auto resp = client->GetAuthResponse(ctx, User, Password, UserOrg);
  if (!resp.ok()) {
    return Error::WithCause(fmt::format("unable to authenticate [{}/{}] for url [{}]: [{}] : [{}]", UserOrg, User,
                                        href->String(), "<nil>", resp.error().text()),
                            resp.error());
  }
  return std::make_pair(client, std::optional<enactor::http::Response>(std::move(*resp)));
}

enactor::Result<std::pair<std::shared_ptr<orbit::StratumClient>, std::shared_ptr<stratumswaggerclient_37_2::APIClient>>>
StratumAuthConfig::GetSwaggerClientFromSecrets(const enactor::Context& ctx) {
  auto login = GetBearerToken(ctx);
  if (!login.ok()) {
    return Error::WithCause(fmt::format("unable to get bearer token from secrets: [{}]", login.error().text()),
                            login.error());
  }
  auto& [client, resp] = *login;
  stratumswaggerclient_37_2::Configuration cfg;
  cfg.BasePath = Host + "/cloudapi";
  // The header text is formatted once from the token held at this point, so the login has to come
  // first.
  cfg.DefaultHeader["Authorization"] = fmt::format("Bearer {}", client->StratumToken);
  enactor::http::ClientOptions opts;
  opts.tls.insecure_skip_verify = Insecure;
  opts.tls.ca_pem = CaPem;
  opts.max_body_bytes = MaxResponseBytes;
  cfg.HTTPClient = std::make_shared<enactor::http::Client>(opts);
  std::shared_ptr<stratumswaggerclient_37_2::APIClient> api = stratumswaggerclient_37_2::NewAPIClient(cfg);
  return std::make_pair(client, api);
}

enactor::Result<Client> NewStratumClientFromSecrets(const enactor::Context& ctx, const SessionSettings& settings) {
  const std::string& host = settings.host;
  const std::string& org_name = settings.org_name;
  const std::string& vdc_name = settings.vdc_name;
  const std::string& user_default_org = settings.user_default_org;
  const bool insecure = settings.insecure;
  const std::string& user = settings.user;
  const std::string& password = settings.password;
  const std::string& refresh_token = settings.refresh_token;
  const std::string& ca_pem = settings.ca_pem;
  const std::int64_t max_response_bytes = settings.max_response_bytes;
  auto split = GetUserAndOrg(user, org_name, user_default_org);
  if (!split.ok()) {
    return Error::WithCause(
        fmt::format("error parsing username before authenticating to Stratum: [{}]", split.error().text()),
        split.error());
  }
  const auto& [userOrg, userName] = *split;
  StratumAuthConfig cfg;
  cfg.Host = host;
  cfg.User = userName;
  cfg.Password = password;
  cfg.RefreshToken = refresh_token;
  cfg.UserOrg = userOrg;
  cfg.Insecure = insecure;
  cfg.CaPem = ca_pem;
  cfg.MaxResponseBytes = max_response_bytes;
  auto clients = cfg.GetSwaggerClientFromSecrets(ctx);
  if (!clients.ok()) {
    return Error::WithCause(fmt::format("unable to get swagger client from secrets: [{}]", clients.error().text()),
                            clients.error());
  }
  auto& [session, api] = *clients;
  // Password logins are repeated on the same session client to check the status, which the earlier
  // steps leave unread; a 401, for example, becomes an error here.
  if (refresh_token.empty()) {
    auto resp = session->GetAuthResponse(ctx, userName, password, userOrg);
    if (!resp.ok()) {
      return Error::WithCause(fmt::format("error getting auth response from Stratum with username [{}] and org "
                                          "[{}]: [{}]",
                                          userName, userOrg, resp.error().text()),
                              resp.error());
    }
    if (resp->status != 200) {
      return Error(fmt::format("failed to authenticate with Stratum with username [{}] and org [{}]: [{}]", userName,
                               userOrg, resp->status_line));
    }
  }
  Client bundle;
  bundle.StratumAuthConfig_ = std::move(cfg);
  // The logins are done: the bundle lives for the whole pass and keeps no secret it no longer needs.
  ClearSecret(bundle.StratumAuthConfig_.Password);
  // This wipes the bundle's copies only; the caller's settings are const and keep theirs.
  ClearSecret(bundle.StratumAuthConfig_.RefreshToken);
  // This is the configured organisation, not the login's: user "ops/bob" with org_name "acme" logs
  // in to ops but stores acme.
  bundle.ClusterOrgName = org_name;
  bundle.ClusterOVDCName = vdc_name;
  bundle.StratumClient = session;
  bundle.APIClient = api;
  leveled::Infof("Client is sysadmin: [{}]", session->IsSysAdmin);
  return bundle;
}

}  // namespace stratumsdk
