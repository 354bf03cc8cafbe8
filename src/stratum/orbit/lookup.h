// Organisation and VDC lookup, and the lookups of the session description: the admin view
// of an organisation, a role and its rights. Each lookup returns a handle that holds the
// server's record, the request client that fetched it and (for organisations and roles)
// the tenant context that later OpenAPI calls carry.
//
// Handles keep a plain pointer to the request client: the session client of a pass
// outlives every handle made from it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "stratum/orbit/client.h"
#include "stratum/orbit/types/records.h"

namespace orbit {

class StratumClient;

// The organisation OpenAPI calls act in: its UUID and its name.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TenantContext {
  std::string OrgId;
  std::string OrgName;
};
// NOLINTEND(readability-identifier-naming)

// "X-TOLVANE-AERIE-TENANT-CONTEXT" (the UUID of OrgId) and "X-TOLVANE-AERIE-AUTH-CONTEXT"
// (OrgName); nullopt without a context, without a name, or for the system organisation.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
std::optional<StringMap> getTenantContextHeader(const TenantContext* context);

struct Vdc;

// An organisation and the session client it was read through; the client must outlive it
// (and the VDCs found through it, which refer to the same client).
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Org {
  types::Org Org_;
  Client* client = nullptr;
  TenantContext TenantContext_;

  // The VDC of this organisation named `name`, found through the query service.
  // `refresh` is accepted for callers and not used.
  enactor::Result<Vdc> GetVDCByName(const enactor::Context& ctx, std::string_view name, bool refresh) const;
  enactor::Result<Vdc> GetVDCByHref(const enactor::Context& ctx, std::string_view href) const;

  // Steps of GetVDCByName, public for tests.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  enactor::Result<types::QueryResultOrgVdcRecordType> queryOrgVdcByName(const enactor::Context& ctx,
                                                                        std::string_view name) const;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Vdc {
  types::Vdc Vdc_;
  Client* client = nullptr;
  std::optional<Org> parent;
};
// NOLINTEND(readability-identifier-naming)

struct Role;

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct AdminOrg {
  types::AdminOrg AdminOrg_;
  Client* client = nullptr;
  std::optional<TenantContext> TenantContext_;

  // A role by identifier ("urn:aerie:role:<uuid>"), read with this org's tenant headers.
  enactor::Result<Role> GetRoleById(const enactor::Context& ctx, std::string_view id);
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Role {
  types::Role Role_;
  Client* client = nullptr;
  std::optional<TenantContext> TenantContext_;

  // Every right of the role (all pages, 128 per page unless `params` says otherwise).
  enactor::Result<std::vector<types::Right>> GetRights(const enactor::Context& ctx, const Values& params) const;
};
// NOLINTEND(readability-identifier-naming)

// The answer of the query service and the client that asked.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Results {
  types::QueryResultRecordsType Results_;
  Client* client = nullptr;
};
// NOLINTEND(readability-identifier-naming)

// The query types of the cumulative query and the record element of each.
const std::map<std::string, std::string>& QueryRecordElements();
// The admin form of a query type for a system session ("orgVdc" -> "adminOrgVdc").
std::string GetQueryType(const Client& client, std::string_view query_type);

// The three-part-and-UUID identifier rule: the UUID of "urn:aerie:org:<uuid>", or the error
// "error extracting ID from '%s'".
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
enactor::Result<std::string> getBareEntityUuid(std::string_view id);
// The UUID at the end of an "https://.../<uuid>" address, or "error extracting UUID from '%s'".
enactor::Result<std::string> GetUuidFromHref(std::string_view href, bool id_at_end);

// The organisation identifier the defined-entity API takes as tenant org
// ("urn:aerie:org:<uuid>"): GetOrgByName, then the record's `id`. A missing organisation
// is EntityNotFound; an organisation record without an id is an error naming it.
enactor::Result<std::string> OrgTenantContext(const enactor::Context& ctx, StratumClient& client,
                                              std::string_view org_name);

}  // namespace orbit
