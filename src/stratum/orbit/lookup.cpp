/*
 * Finds organisations, their admin view, VDCs and roles on a Stratum server and returns handles
 * that hold the record and the client that read it. An organisation is matched in the session's
 * org list first, by name or by UUID, and the address found there is then read. A VDC goes through
 * the paged query service instead: a filter is built, the pages are merged, and the address of the
 * one matching record is read. Roles and rights use the OpenAPI calls, with tenant headers built
 * from the context that the organisation hands on to the role.
 */
#include "stratum/orbit/lookup.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>

#include "common/gofmt.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/stratum_client.h"

namespace orbit {

using enactor::Error;
using enactor::Result;
using enactor::Status;
using enactor::http::Request;
using types::BodyType;

namespace {

// Lower-case hex only, so an identifier with upper-case digits fails every pattern built from this
// one.
constexpr const char* kUuidPattern = "[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}";

bool IsSystemName(std::string_view name) {
  // The size test comes first because std::equal reads as many characters of the literal as `name`
  // has. The cast is needed because tolower on a negative char is undefined.
  return name.size() == 6 && std::equal(name.begin(), name.end(), "system", [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == b;
         });
}

// Appends to the path and keeps the rest of the base address, so `suffix` must bring its own
// leading slash. The base's query is dropped so that it can't end up on the derived address.
Url WithPath(const Url& base, std::string_view suffix) {
  Url u = base;
  u.path += suffix;
  u.raw_query.clear();
  return u;
}

// %#v of a map[string]string: keys sorted, values quoted.
std::string GoStringMap(const StringMap& m) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    out += enactor::Quote(k) + ":" + enactor::Quote(v);
  }
  return out + "}";
}

// The org list of the session (GET StratumHREF/org).
Result<types::OrgList> FetchOrgList(const enactor::Context& ctx, Client& c) {
  types::OrgList list;
  auto resp = c.executeRequest(ctx, WithPath(c.StratumHREF, "/org").String(), "GET", "",
                               "error retrieving org list: %s", nullptr, Into(list), c.APIVersion);
  if (!resp) return resp.error();
  return list;
}

// Appends the records of `type`'s element from `page` to `into`; the number appended.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<size_t> addResults(types::QueryResultRecordsType& into, const types::QueryResultRecordsType& page,
                          std::string_view query_type) {
  const auto& elements = QueryRecordElements();
  auto it = elements.find(std::string(query_type));
  if (it == elements.end()) return Error(fmt::format("query type {} not supported", query_type));
  auto from = page.Records.find(it->second);
  // A page without the element is not an error here: it counts as zero, and
  // cumulativeQueryWithHeaders decides what an empty page means.
  if (from == page.Records.end()) return size_t{0};
  // operator[] creates the list if the pages merged so far had no such element.
  auto& list = into.Records[it->second];
  list.insert(list.end(), from->second.begin(), from->second.end());
  return from->second.size();
}

}  // namespace

std::optional<StringMap> getTenantContextHeader(const TenantContext* context) {
  // With nullopt the call goes out without tenant headers; GetRoleById and GetRights turn it into
  // an empty map. The system test ignores case, so "System" and "SYSTEM" both give nullopt.
  if (context == nullptr || context->OrgName.empty() || IsSystemName(context->OrgName)) return std::nullopt;
  return StringMap{{"X-TOLVANE-AERIE-TENANT-CONTEXT", extractUuid(context->OrgId)},
                   {"X-TOLVANE-AERIE-AUTH-CONTEXT", context->OrgName}};
}

const std::map<std::string, std::string>& QueryRecordElements() {
  // Built on first use and never deleted, so references to it stay valid even while other statics
  // are destroyed at exit. The keys decide which types cumulativeQueryWithHeaders accepts. The
  // element can't be derived from the type by rule: "adminOrgVdc" maps to "AdminVdcRecord",
  // without "Org".
  static const auto* table = new std::map<std::string, std::string>{
      {"vAppTemplate", "VAppTemplateRecord"},
      {"adminVAppTemplate", "AdminVAppTemplateRecord"},
      {"catalog", "CatalogRecord"},
      {"adminCatalog", "AdminCatalogRecord"},
      {"catalogItem", "CatalogItemRecord"},
      {"adminCatalogItem", "AdminCatalogItemRecord"},
      {"media", "MediaRecord"},
      {"adminMedia", "AdminMediaRecord"},
      {"vm", "VMRecord"},
      {"adminVM", "AdminVMRecord"},
      {"vApp", "VAppRecord"},
      {"adminVApp", "AdminVAppRecord"},
      {"orgVdc", "OrgVdcRecord"},
      {"adminOrgVdc", "AdminVdcRecord"},
      {"task", "TaskRecord"},
      {"adminTask", "AdminTaskRecord"},
      {"edgeGateway", "EdgeGatewayRecord"},
      {"orgVdcNetwork", "OrgVdcNetworkRecord"},
      {"resourcePool", "ResourcePoolRecord"},
      {"networkPool", "NetworkPoolRecord"},
      {"providerVdcStorageProfile", "ProviderVdcStorageProfileRecord"},
  };
  return *table;
}

std::string GetQueryType(const Client& client, std::string_view query_type) {
  if (!client.IsSysAdmin) return std::string(query_type);
  // std::less<> lets find take the string_view without a temporary string. Each value here must
  // also be a key of QueryRecordElements, or a system session's cumulative query would be refused.
  static const auto* admin = new std::map<std::string, std::string, std::less<>>{{"vAppTemplate", "adminVAppTemplate"},
                                                                                 {"catalog", "adminCatalog"},
                                                                                 {"catalogItem", "adminCatalogItem"},
                                                                                 {"media", "adminMedia"},
                                                                                 {"vm", "adminVM"},
                                                                                 {"vApp", "adminVApp"},
                                                                                 {"orgVdc", "adminOrgVdc"}};
  auto it = admin->find(query_type);
  // A type without an admin form, such as "edgeGateway", passes through unchanged, and so does one
  // that is already an admin type.
  return it == admin->end() ? std::string(query_type) : it->second;
}

Result<std::string> getBareEntityUuid(std::string_view id) {
  // Compiled once and shared by later calls. Exactly three colon-separated parts must come before
  // the UUID, so a bare UUID fails, and so does an identifier with anything after the UUID.
  static const RE2 re(std::string("^[\\w-]+:[\\w-]+:[\\w-]+:(") + kUuidPattern + ")$");
  std::string uuid;
  if (!RE2::FullMatch(re2::StringPiece(id.data(), id.size()), re, &uuid)) {
    return Error(fmt::format("error extracting ID from '{}'", id));
  }
  return uuid;
}

Result<std::string> GetUuidFromHref(std::string_view href, bool id_at_end) {
  log::Printf("[TRACE] GetUuidFromHref got href: {} with idAtEnd: {}", href, enactor::FormatBool(id_at_end));
  static const RE2 at_end(std::string("^https://.+/(") + kUuidPattern + ")$");
  static const RE2 inside(std::string("^https://.+/(") + kUuidPattern + ")/");
  std::string uuid;
  re2::StringPiece in(href.data(), href.size());
  // FullMatch refuses a trailing slash or a query after the UUID, while PartialMatch lets more of
  // the path follow it.
  bool ok = id_at_end ? RE2::FullMatch(in, at_end, &uuid) : RE2::PartialMatch(in, inside, &uuid);
  if (!ok) return Error(fmt::format("error extracting UUID from '{}'", href));
  log::Printf("[TRACE] GetUuidFromHref returns UUID : {}", uuid);
  return uuid;
}

// --- organisations -------------------------------------------------------------------

Result<std::string> StratumClient::getOrgHREF(const enactor::Context& ctx, std::string_view name) {
  auto list = FetchOrgList(ctx, *this);
  if (!list) return list.error();
  for (const auto& org : list->Org) {
    // The comparison is exact and the first match wins, which is why the error below points to the
    // case of the name.
    if (org.Name == name) return org.HREF;
  }
  return Error(fmt::format("couldn't find org with name: {}. Please check Org name as it is case sensitive", name));
}

Result<Org> StratumClient::GetOrgByName(const enactor::Context& ctx, std::string_view name) {
  ORBIT_LOG_SCOPE("orbit.(*StratumClient).GetOrgByName");
  auto href = getOrgHREF(ctx, name);
  if (!href) return EntityNotFound();
  types::Org record;
  auto resp = executeRequest(ctx, *href, "GET", "", "error retrieving org: %s", nullptr, Into(record), APIVersion);
  if (!resp) return resp.error();
  Org org;
  // The context must be taken before `record` is moved from on the next line. It holds the
  // extracted UUID, whereas Org_.ID keeps the identifier as the server sent it.
  org.TenantContext_ = TenantContext{extractUuid(record.ID), record.Name};
  org.Org_ = std::move(record);
  org.client = this;
  return org;
}

Result<std::string> StratumClient::getOrgHREFById(const enactor::Context& ctx, std::string_view id) {
  auto list = FetchOrgList(ctx, *this);
  if (!list) return list.error();
  // Both sides are reduced to the bare UUID before comparing, since `id` is a prefixed identifier
  // and the list entries are matched by their addresses.
  auto wanted = getBareEntityUuid(id);
  if (!wanted) return wanted.error();
  for (const auto& org : list->Org) {
    auto uuid = GetUuidFromHref(org.HREF, true);
    // An address that doesn't end in a UUID stops the search with an error; it isn't skipped.
    if (!uuid) return uuid.error();
    if (*uuid == *wanted) return org.HREF;
  }
  return Error(fmt::format("couldn't find org with ID: {}", id));
}

Result<AdminOrg> StratumClient::GetAdminOrgById(const enactor::Context& ctx, std::string_view id) {
  ORBIT_LOG_SCOPE("orbit.(*StratumClient).GetAdminOrgById");
  auto href = getOrgHREFById(ctx, id);
  if (!href) return EntityNotFound();
  constexpr std::string_view kOrgPath = "/api/org/";
  size_t at = href->find(kOrgPath);
  if (at == std::string::npos) {
    return Error(
        fmt::format("error forming the admin address of org {}: '{}' does not contain '{}'", id, *href, kOrgPath));
  }
  Url admin = WithPath(StratumHREF, "/admin/org/" + href->substr(at + kOrgPath.size()));
  types::AdminOrg record;
  auto resp =
      executeRequest(ctx, admin.String(), "GET", "", "error retrieving org: %s", nullptr, Into(record), APIVersion);
  if (!resp) return resp.error();
  AdminOrg org;
  // Read from `record` before the move below.
  org.TenantContext_ = TenantContext{extractUuid(record.ID), record.Name};
  org.AdminOrg_ = std::move(record);
  org.client = this;
  return org;
}

Result<std::string> OrgTenantContext(const enactor::Context& ctx, StratumClient& client, std::string_view org_name) {
  auto org = client.GetOrgByName(ctx, org_name);
  if (!org) return org.error();
  // Without this check an empty tenant identifier would be returned as a success.
  if (org->Org_.ID.empty()) return Error(fmt::format("organisation {} has no identifier", org_name));
  return org->Org_.ID;
}

// --- roles and rights ----------------------------------------------------------------

Result<Role> AdminOrg::GetRoleById(const enactor::Context& ctx, std::string_view id) {
  ORBIT_LOG_SCOPE("orbit.(*AdminOrg).GetRoleById");
  // Yields the API version to send and stops here when the server is too old for the endpoint. The
  // string must equal a key of endpointMinimumVersions, trailing slash included.
  auto version = client->checkOpenApiEndpointCompatibility(ctx, "1.0.0/roles/");
  if (!version) return version.error();
  // An empty id would leave the address of the role collection instead of that of one role.
  if (id.empty()) return Error("empty role id");
  auto url = client->OpenApiBuildEndpoint({"1.0.0/roles/", id});
  if (!url) return url.error();
  // Filled in from the record when absent and then kept on this AdminOrg, which is why the method
  // isn't const. GetAdminOrgById already sets it, so this branch serves an AdminOrg put together
  // in another way.
  if (!TenantContext_) {
    auto uuid = getBareEntityUuid(AdminOrg_.ID);
    if (!uuid) return uuid.error();
    TenantContext_ = TenantContext{*uuid, AdminOrg_.Name};
  }
  auto headers = getTenantContextHeader(&*TenantContext_);
  Role role;
  auto got =
      client->OpenApiGetItemAndHeaders(ctx, *version, *url, {}, Into(role.Role_), headers ? *headers : StringMap{});
  if (!got) return got.error();
  // The role takes over client and context so that GetRights can ask as the same tenant.
  role.client = client;
  role.TenantContext_ = TenantContext_;
  return role;
}

Result<std::vector<types::Right>> Role::GetRights(const enactor::Context& ctx, const Values& params) const {
  ORBIT_LOG_SCOPE("orbit.(*Role).GetRights");
  auto headers = getTenantContextHeader(TenantContext_ ? &*TenantContext_ : nullptr);
  // The rights list is checked under the roles entry, because the version table has no row of its
  // own for it.
  auto version = client->checkOpenApiEndpointCompatibility(ctx, "1.0.0/roles/");
  if (!version) return version.error();
  auto url = client->OpenApiBuildEndpoint({"1.0.0/roles/", Role_.ID, "/rights"});
  if (!url) return url.error();
  std::vector<types::Right> rights;
  if (auto st =
          client->OpenApiGetAllItems(ctx, *version, *url, params, IntoList(rights), headers ? *headers : StringMap{});
      !st.ok()) {
    return st.error();
  }
  return rights;
}

// --- the query service ---------------------------------------------------------------

Result<Results> Client::QueryWithNotEncodedParamsWithApiVersionWithHeaders(const enactor::Context& ctx,
                                                                           const StringMap& params,
                                                                           const StringMap& not_encoded,
                                                                           std::string_view api_version,
                                                                           const StringMap& headers) {
  Url url = WithPath(StratumHREF, "/query");
  Request req = newRequest(params, not_encoded, "GET", url, nullptr, api_version, nullptr);
  // The version appears in the Accept header and is also passed to newRequest, so both must come
  // from the same `api_version`.
  req.headers.Add("Accept", fmt::format("vnd.tolvane.aerie.org+xml;version={}", api_version));
  for (const auto& [name, value] : headers) req.headers.Add(name, value);
  Results results;
  if (auto st = getResult(ctx, req, &results); !st.ok()) return st.error();
  return results;
}

Status Client::getResult(const enactor::Context& ctx, const Request& req, Results* out) {
  // The result of Send goes straight into the check, so a failed send and an error status are both
  // handled by the one test below.
  auto resp = checkRespWithErrType(BodyType::XML, Send(ctx, req), types::Error{});
  if (!resp) return Error::Wrap("error retrieving query", resp.error());
  types::QueryResultRecordsType records;
  if (auto st = decodeBody(BodyType::XML, *resp, Into(records)); !st.ok()) {
    return Error::Wrap("error decoding query results", st.error());
  }
  // `out` is written only after decoding succeeded, so a failed query leaves it as it was.
  out->Results_ = std::move(records);
  out->client = this;
  return enactor::OkStatus();
}

// Reads the first page, then asks for the following ones by number and merges their records into
// `out`. `not_encoded` is taken by value because the walk sets "page" in it. When a later page
// fails, `out` still holds what was gathered before it.
Status Client::cumulativeQueryWithHeaders(const enactor::Context& ctx, std::string_view query_type,
                                          const StringMap& params, StringMap not_encoded, const StringMap& headers,
                                          Results* out) {
  // Checked before anything is sent; addResults would refuse the type only once a second page had
  // been read.
  if (QueryRecordElements().count(std::string(query_type)) == 0) {
    return Error(fmt::format("[cumulativeQuery] query type {} not supported", query_type));
  }
  auto first = QueryWithNotEncodedParamsWithApiVersionWithHeaders(ctx, params, not_encoded, APIVersion, headers);
  if (!first) return first.error();
  *out = std::move(*first);
  const auto wanted = static_cast<std::int64_t>(out->Results_.Total);
  // The first page counts as a full page, capped at the total so that a short list skips the loop.
  // With a total of 60 and pages of 25 the count starts at 25, page 2 brings it to 50, and page 3
  // adds 10 and ends the loop. With a total of 10 it starts at 10 and no further page is asked
  // for.
  std::int64_t retrieved = std::min(out->Results_.PageSize, wanted);
  std::int64_t page = out->Results_.Page;
  // The walk ends once the records add up to the total. A page that adds nothing (the
  // server's list shrank between pages) ends it too, with what was gathered and an error;
  // so does a list that grew past its total, rather than asking for pages for ever.
  while (retrieved < wanted) {
    ++page;
    not_encoded["page"] = std::to_string(page);
    auto next = QueryWithNotEncodedParamsWithApiVersionWithHeaders(ctx, params, not_encoded, APIVersion, headers);
    if (!next) return next.error();
    auto added = addResults(out->Results_, next->Results_, query_type);
    if (!added) return added.error();
    if (*added == 0) {
      return Error(fmt::format("[cumulativeQuery] query type {}: page {} added no records; {} of {} retrieved",
                               query_type, page, retrieved, wanted));
    }
    retrieved += static_cast<std::int64_t>(*added);
  }
  return enactor::OkStatus();
}

// --- VDCs ----------------------------------------------------------------------------

namespace {

// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<std::vector<types::QueryResultOrgVdcRecordType>> queryOrgVdcList(const enactor::Context& ctx, Client& c,
                                                                        const StringMap& filter) {
  log::Printf("[DEBUG] queryOrgVdcList with filter {}", GoStringMap(filter));
  std::string query_type = GetQueryType(c, "orgVdc");
  std::string clauses;
  for (const auto& [name, value] : filter) {
    // An empty value would give a clause such as "name==", so it adds nothing to the filter.
    if (name.empty() || value.empty()) continue;
    // Only a system session filters by the organisation's address; other sessions are still
    // narrowed by "orgName", which queryOrgVdcByName passes as well.
    if (name == "org" && !c.IsSysAdmin) continue;
    if (!clauses.empty()) clauses += ';';
    // Values are escaped here because the filter travels with the parameters that are not encoded
    // later. A ";" inside a name would otherwise read as the separator between two clauses.
    clauses += name + "==" + QueryEscape(value);
  }
  StringMap not_encoded{{"type", query_type}};
  if (!clauses.empty()) {
    not_encoded["filter"] = clauses;
    not_encoded["filterEncoded"] = "true";
  }
  Results results;
  if (auto st = c.cumulativeQueryWithHeaders(ctx, query_type, {}, not_encoded, {}, &results); !st.ok()) {
    return Error::WithCause(fmt::format("error querying Org VDCs {}", st.error().text()), st.error());
  }
  std::vector<types::QueryResultOrgVdcRecordType> out;
  // This must be the element that QueryRecordElements gives for the type chosen above:
  // "adminOrgVdc" for a system session, "orgVdc" otherwise.
  auto it = results.Results_.Records.find(c.IsSysAdmin ? "AdminVdcRecord" : "OrgVdcRecord");
  // A missing element means that no VDC matched; the empty list is a success here, and
  // queryOrgVdcByName turns it into EntityNotFound.
  if (it != results.Results_.Records.end()) {
    for (const auto& r : it->second) out.push_back(types::QueryResultOrgVdcRecordType::From(r));
  }
  return out;
}

}  // namespace

Result<types::QueryResultOrgVdcRecordType> Org::queryOrgVdcByName(const enactor::Context& ctx,
                                                                  std::string_view name) const {
  StringMap filter{{"org", Org_.HREF}, {"orgName", Org_.Name}, {"name", std::string(name)}};
  auto records = queryOrgVdcList(ctx, *client, filter);
  if (!records) return records.error();
  if (records->empty()) return EntityNotFound();
  // Two or more matches are an error, so that a caller isn't handed an arbitrary one of them.
  if (records->size() > 1) return Error(fmt::format("found more than 1 VDC with Name '{}'", name));
  return records->front();
}

Result<Vdc> Org::GetVDCByName(const enactor::Context& ctx, std::string_view name, bool /*refresh*/) const {
  ORBIT_LOG_SCOPE("orbit.(*Org).GetVDCByName");
  auto record = queryOrgVdcByName(ctx, name);
  if (!record) {
    // Not found is passed on as plain EntityNotFound, so that callers can tell a missing VDC from
    // a query that failed.
    if (ContainsNotFound(record.error())) return EntityNotFound();
    return Error::Wrap("error querying VDC", record.error());
  }
  std::string href = record->HREF;
  if (size_t at = href.find("/api/admin"); at != std::string::npos) href.replace(at, 10, "/api");
  return GetVDCByHref(ctx, href);
}

Result<Vdc> Org::GetVDCByHref(const enactor::Context& ctx, std::string_view href) const {
  types::Vdc record;
  auto resp = client->executeRequest(ctx, href, "GET", "", "error retrieving VDC: %s", nullptr, Into(record),
                                     client->APIVersion);
  if (!resp) return resp.error();
  Vdc vdc;
  vdc.Vdc_ = std::move(record);
  vdc.client = client;
  // A copy of this Org, so the VDC doesn't depend on how long the Org lives, though both still
  // need the client.
  vdc.parent = *this;
  return vdc;
}

}  // namespace orbit
