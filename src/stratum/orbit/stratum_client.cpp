/*
 * Sets up a session client, negotiates the API version with the server and logs in by password or
 * token. Both logins go through stratumloginurl, which fetches the version list, checks APIVersion
 * against it and sets sessionHREF; the list is then kept in supportedVersions and reused by the
 * version tests. A password login posts the credentials and takes the token from the answer,
 * whereas SetToken stores a token, exchanged first if it is an API token, and tries it on the
 * organisation list. Both leave the token, its header name, IsSysAdmin and QueryHREF set on the
 * client.
 */
#include "stratum/orbit/stratum_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>

#include "common/http/body_limits.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/version.h"

namespace orbit {

using enactor::Error;
using enactor::Result;
using enactor::Status;
using enactor::http::Response;

namespace {

// Used in both directions: the password login reads the token from this response header, and the
// name is then stored as StratumAuthHeader.
constexpr const char* kAccessTokenHeader = "X-Tolvane-Aerie-Access-Token";

// Ignores case, so "System" matches too. The length test must come first: std::equal takes its
// length from `org`, so a shorter name such as "sys" would match as a prefix and a longer one
// would read past the literal.
bool IsSystemOrg(std::string_view org) {
  return org.size() == 6 && std::equal(org.begin(), org.end(), "system",
                                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::string Base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Turns three bytes into four characters of six bits. Writing the bound as i + 2 < size avoids
  // the unsigned wrap-around that size - 2 would have on short input.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or above would otherwise be
    // sign-extended and overwrite the other bits of the group.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over, and padding fills the group to four characters: "M" gives
  // "TQ==" and "Ma" gives "TWE=".
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Url WithQueryPath(const Url& href) {
  Url q = href;
  q.path += "/query";
  return q;
}

// The environment is read on the first call and the result, value or error, is kept. The object is
// deliberately not deleted, so the reference stays valid even while other statics are destroyed at
// exit.
const Result<std::string>& ProcessApiVersion() {
  static const Result<std::string>* version = new Result<std::string>(ApiVersionFromEnvironment(nullptr));
  return *version;
}

}  // namespace

Result<std::string> ApiVersionFromEnvironment(const std::function<const char*(const char*)>& getenv_fn) {
  const char* value = getenv_fn ? getenv_fn("ORBIT_API_VERSION") : std::getenv("ORBIT_API_VERSION");
  // An empty variable counts as unset.
  if (value == nullptr || *value == '\0') return std::string(kDefaultApiVersion);
  auto parsed = Version::Parse(value);
  if (!parsed) {
    return Error::WithCause(fmt::format("unable to initialize Stratum client from environment variable "
                                        "ORBIT_API_VERSION. Version '{}' is not valid: {}",
                                        value, parsed.error().text()),
                            parsed.error());
  }
  // Parsing only validates. The text is returned as written, because it goes into the Accept
  // header and is compared as text with the server's list in stratumloginurl.
  return std::string(value);
}

Status CheckApiVersionEnvironment() {
  // Calling this early makes the first read happen at start-up, where an error can still be
  // reported.
  const auto& v = ProcessApiVersion();
  if (!v) return v.error();
  return enactor::OkStatus();
}

StratumClient NewStratumClient(const Url& href, bool insecure, const std::string& ca_pem, std::int64_t max_body_bytes) {
  StratumClient c;
  const auto& version = ProcessApiVersion();
  // An invalid value is refused at start-up; should it slip through, fall back to the default.
  c.APIVersion = version ? *version : std::string(kDefaultApiVersion);
  enactor::http::ClientOptions opts;
  opts.tls.insecure_skip_verify = insecure;
  opts.tls.ca_pem = ca_pem;
  opts.tls_handshake_timeout = std::chrono::seconds(120);
  opts.timeout = std::chrono::seconds(600);
  opts.proxy_from_environment = true;
  opts.max_body_bytes = max_body_bytes;
  // Held by shared pointer, so copies of the session client use the same HTTP client.
  c.Http = std::make_shared<enactor::http::Client>(opts);
  c.UserAgent = "orbit-sdk";
  c.StratumHREF = href;
  c.MaxRetryTimeout = 60;
  return c;
}

Status Client::stratumFetchSupportedVersions(const enactor::Context& ctx) {
  ORBIT_LOG_SCOPE("orbit.(*Client).stratumFetchSupportedVersions");
  // A stored list is reused for the life of the client. An empty one does not count as stored, so
  // the next call asks the server again.
  if (!supportedVersions.VersionInfos.empty()) {
    log::Printf("[TRACE] skipping fetch of versions because {} are stored", supportedVersions.VersionInfos.size());
    return enactor::OkStatus();
  }
  // The copy keeps StratumHREF unchanged as the API root.
  Url url = StratumHREF;
  url.path += "/versions";
  types::SupportedVersions fetched;
  auto resp =
      executeRequest(ctx, url.String(), "GET", "", "error fetching versions: %s", nullptr, Into(fetched), APIVersion);
  supportedVersions = std::move(fetched);
  std::string joined;
  for (const auto& v : supportedVersions.VersionInfos) {
    if (!joined.empty()) joined += ',';
    joined += v.Version;
  }
  log::Printf("[DEBUG] supported API versions : {}", joined);
  if (!resp) return resp.error();
  return enactor::OkStatus();
}

// Keeps two outcomes apart: text that does not parse is an error, while a version outside the
// constraint is a plain false.
Result<bool> Client::apiVersionMatchesConstraint(std::string_view version, std::string_view constraint) {
  auto v = Version::Parse(version);
  if (!v) {
    return Error::WithCause(fmt::format("[ERROR] unable to parse version {} : {}", version, v.error().text()),
                            v.error());
  }
  auto c = Constraints::Parse(constraint);
  if (!c) {
    return Error::WithCause(
        fmt::format("[ERROR] unable to parse given version constraint '{}' : {}", constraint, c.error().text()),
        c.error());
  }
  bool ok = c->Check(*v);
  if (ok) {
    log::Printf("[INFO] API version {} satisfies constraints '{}'", version, constraint);
  } else {
    log::Printf("[TRACE] API version {} does not satisfy constraints '{}'", version, constraint);
  }
  return ok;
}

// Works on the stored list alone and makes no request, so stratumFetchSupportedVersions has to run
// first. A single entry that does not parse fails the whole call.
Result<std::string> Client::MaxSupportedVersion() const {
  std::vector<Version> versions;
  for (const auto& info : supportedVersions.VersionInfos) {
    auto v = Version::Parse(info.Version);
    if (!v)
      return Error::WithCause(fmt::format("error parsing version {}: {}", info.Version, v.error().text()), v.error());
    versions.push_back(std::move(*v));
  }
  if (versions.empty()) return Error("could not identify supported versions");
  // Sorts parsed versions rather than text, since as text "9.0" would come after "36.0". The
  // highest ends up last and is returned in the server's own spelling.
  std::stable_sort(versions.begin(), versions.end());
  return versions.back().original();
}

// Fetches the version list if none is stored, so the first call may make a request. Errors are
// logged and reported as false, which the caller cannot tell from an unmet constraint.
bool Client::APIStratumMaxVersionIs(const enactor::Context& ctx, std::string_view constraint) {
  if (auto st = stratumFetchSupportedVersions(ctx); !st.ok()) {
    log::Printf("[ERROR] could not retrieve supported versions: {}", st.error().text());
    return false;
  }
  log::Printf("[TRACE] checking max API version against constraints '{}'", constraint);
  auto max = MaxSupportedVersion();
  if (!max) {
    log::Printf("[ERROR] unable to find max supported version : {}", max.error().text());
    return false;
  }
  auto ok = apiVersionMatchesConstraint(*max, constraint);
  if (!ok) {
    log::Printf("[ERROR] unable to find max supported version : {}", ok.error().text());
    return false;
  }
  return *ok;
}

// Tests the version this client speaks, not what the server offers, and so needs no version list.
// As above, an error becomes false.
bool Client::APIClientVersionIs(std::string_view constraint) const {
  log::Printf("[TRACE] checking current API version against constraints '{}'", constraint);
  auto ok = apiVersionMatchesConstraint(APIVersion, constraint);
  if (!ok) {
    log::Printf("[ERROR] unable to find supported version : {}", ok.error().text());
    return false;
  }
  return *ok;
}

Status StratumClient::stratumCheckSupportedVersion() const {
  // With APIVersion "36.0" the constraint is "= 36.0", and the listed versions are tested against
  // it until one matches. An entry that does not parse before then ends the search with an error;
  // an empty list means not supported.
  std::string constraint = "= " + APIVersion;
  for (const auto& info : supportedVersions.VersionInfos) {
    auto ok = apiVersionMatchesConstraint(info.Version, constraint);
    if (!ok) return Error::Wrap("cannot match version", ok.error());
    if (*ok) return enactor::OkStatus();
  }
  return Error(fmt::format("version {} is not supported", constraint));
}

Status StratumClient::validateAPIVersion(const enactor::Context& ctx) {
  // The check below reads just the stored list, so the fetch has to succeed first.
  if (auto st = stratumFetchSupportedVersions(ctx); !st.ok()) {
    return Error::Wrap("could not retrieve supported versions", st.error());
  }
  if (auto st = stratumCheckSupportedVersion(); !st.ok()) {
    return Error::Wrap(fmt::format("API version {} is not supported", APIVersion), st.error());
  }
  return enactor::OkStatus();
}

Status StratumClient::stratumloginurl(const enactor::Context& ctx) {
  if (auto st = validateAPIVersion(ctx); !st.ok()) {
    return Error::Wrap("could not find valid version for login", st.error());
  }
  std::string login;
  for (const auto& info : supportedVersions.VersionInfos) {
    // This is an exact text comparison, and the first entry with that text supplies the address.
    if (info.Version == APIVersion) {
      login = info.LoginUrl;
      break;
    }
  }
  auto url = ParseUrl(login);
  if (!url) return Error::WithCause(fmt::format("couldn't find a LoginUrl for version {}", APIVersion), url.error());
  // Assigned after the parse has succeeded, so a failure leaves the earlier address in place.
  sessionHREF = *url;
  return enactor::OkStatus();
}

Result<Response> StratumClient::GetAuthResponse(const enactor::Context& ctx, std::string_view user,
                                                std::string_view password, std::string_view org) {
  ORBIT_LOG_SCOPE("orbit.(*Client).GetAuthResponse");
  // Must come first, because the authorisation takes scheme and host from the sessionHREF set
  // here.
  if (auto st = stratumloginurl(ctx); !st.ok()) return Error::Wrap("error finding LoginUrl", st.error());
  auto resp = stratumCloudApiAuthorize(ctx, user, password, org);
  if (!resp) return Error::Wrap("error authorizing", resp.error());
  // The description costs several requests of its own, so it is collected just when the log is on,
  // and after the login has stored its token.
  if (log::Enabled()) LogSessionInfo(ctx);
  return resp;
}

Result<Response> StratumClient::stratumCloudApiAuthorize(const enactor::Context& ctx, std::string_view user,
                                                         std::string_view password, std::string_view org) {
  ORBIT_LOG_SCOPE("orbit.(*Client).stratumCloudApiAuthorize");
  // Gathers the missing items before failing, so that one error names them together.
  std::vector<std::string> missing;
  if (user.empty()) missing.push_back("user");
  if (password.empty()) missing.push_back("password");
  if (org.empty()) missing.push_back("org");
  if (!missing.empty()) {
    return Error(
        fmt::format("authorization is not possible because of these missing items: {}", log::ValuesText(missing)));
  }
  log::Printf("[TRACE] Connecting to Stratum using cloudapi");
  // Keeps only scheme and host of the LoginUrl and puts the cloudapi sessions path after them. The
  // system organisation logs in at the "/provider" address below it.
  std::string address = sessionHREF.scheme + "://" + sessionHREF.host + "/cloudapi/1.0.0/sessions";
  if (IsSystemOrg(org)) address += "/provider";
  log::Printf("[TRACE] URL {}\n", address);
  auto url = ParseRequestUri(address);
  if (!url) return Error::WithCause(fmt::format("error parsing URL {}", address), url.error());
  // From here on sessionHREF holds the address the login is really sent to, in place of the
  // LoginUrl.
  sessionHREF = *url;

  auto req = NewRequest({}, "POST", sessionHREF, nullptr);
  // Basic credentials take the form user@org:password, encoded as one string; the organisation is
  // part of the user name.
  req.headers.Set("Authorization", "Basic " + Base64(fmt::format("{}@{}:{}", user, org, password)));
  req.headers.Add("Accept", "application/*;version=" + APIVersion);
  auto resp = Send(ctx, req);
  if (!resp) return resp.error();
  // Other statuses are handed to the caller in the response, so the caller must look at the status
  // itself. The number is attached as detail for code that needs more than the message.
  if (resp->status == 401) {
    return Error(fmt::format("received response HTTP {} (Unauthorized). Please check if your credentials are valid",
                             resp->status))
        .WithDetail(resp->status);
  }
  // These fields are set after the 401 test, so rejected credentials leave the client's previous
  // token and header in place.
  StratumToken = resp->headers.Get(kAccessTokenHeader);
  StratumAuthHeader = kAccessTokenHeader;
  IsSysAdmin = IsSystemOrg(org);
  QueryHREF = WithQueryPath(StratumHREF);
  return resp;
}

Status StratumClient::SetToken(const enactor::Context& ctx, std::string_view org, std::string_view token_type,
                               std::string_view token) {
  ORBIT_LOG_SCOPE("orbit.(*Client).SetToken");
  std::string header, value;
  // With any other type, `token_type` is itself the name of the header that carries the token, and
  // the token is used as given.
  if (token_type == "API-token") {
    log::Printf("[DEBUG] Attempt authentication using API token");
    auto refreshed = GetBearerTokenFromApiToken(ctx, org, token);
    if (!refreshed) {
      log::Printf("[DEBUG] Authentication using API token was UNSUCCESSFUL: {}", refreshed.error().text());
      // Returns before any field has been changed, so a failed exchange leaves the client as it
      // was.
      return refreshed.error();
    }
    log::Printf("[DEBUG] Authentication using API token was SUCCESSFUL");
    // This flag and UsingBearerToken decide the connection type shown in the session description.
    UsingAccessToken = true;
    value = refreshed->AccessToken;
    header = kAccessTokenHeader;
  } else {
    value = std::string(token);
    header = std::string(token_type);
    // A client that has already exchanged an API token keeps counting as such, even if it is later
    // given a token directly.
    if (!UsingAccessToken) UsingBearerToken = true;
  }
  // Stored ahead of the requests below, so the token and header remain set even if one of those
  // fails.
  StratumAuthHeader = header;
  StratumToken = value;
  if (auto st = stratumloginurl(ctx); !st.ok()) return Error::Wrap("error finding LoginUrl", st.error());
  IsSysAdmin = IsSystemOrg(org);
  QueryHREF = WithQueryPath(StratumHREF);

  // Setting a token proves nothing by itself, so the organisation list is requested to see whether
  // the server accepts it. The list itself is not used.
  Url url = StratumHREF;
  url.path += "/org";
  types::OrgList orgs;
  auto resp = executeRequest(ctx, url.String(), "GET", "", "error connecting to Stratum using token: %s", nullptr,
                             Into(orgs), APIVersion);
  if (!resp) return resp.error();
  if (log::Enabled()) LogSessionInfo(ctx);
  return enactor::OkStatus();
}

Result<types::ApiTokenRefresh> StratumClient::GetBearerTokenFromApiToken(const enactor::Context& ctx,
                                                                         std::string_view org, std::string_view token) {
  ORBIT_LOG_SCOPE("orbit.(*Client).GetBearerTokenFromApiToken");
  auto result = getAccessToken(ctx, org, token);
  // Adds the outer context to the error; the exchange itself is done by getAccessToken.
  if (!result) return Error::Wrap("error getting bearer token", result.error());
  return result;
}

Result<types::ApiTokenRefresh> StratumClient::getAccessToken(const enactor::Context& ctx, std::string_view org,
                                                             std::string_view token) {
  ORBIT_LOG_SCOPE("orbit.(*Client).getAccessToken");
  // The system organisation uses the "provider" path and others "tenant/" plus their name: "acme"
  // leads to /oauth/tenant/acme/token. Escaping keeps a name with a slash or blank within one path
  // segment.
  std::string tenant = IsSystemOrg(org) ? std::string("provider") : "tenant/" + PathEscape(org);
  // Built from StratumHREF because SetToken calls this before stratumloginurl has set sessionHREF.
  std::string address = fmt::format("{}://{}/oauth/{}/token", StratumHREF.scheme, StratumHREF.host, tenant);
  auto url = ParseUrl(address);
  if (!url) {
    return Error::WithCause(fmt::format("error getting request url from {}: {}", address, url.error().text()),
                            url.error());
  }
  types::ApiTokenRefresh out;
  // The form fields of an OAuth 2.0 refresh token grant: the API token is sent as the refresh
  // token and an access token comes back.
  StringMap fields{{"grant_type", "refresh_token"}, {"refresh_token", std::string(token)}};
  // The version is fixed for this request and does not follow APIVersion, whose default is the
  // lower 36.0.
  if (auto st = OpenApiPostUrlEncoded(ctx, "36.1", *url, {}, fields, Into(out), {}); !st.ok()) {
    return Error::Wrap("error authorizing service account", st.error());
  }
  return out;
}

}  // namespace orbit
