#include "stratum/orbit/lookup.h"

#include <gtest/gtest.h>

#include "session_fixture.h"

namespace orbit {
namespace {

using enactor::Context;
using testing::kAcmeOrgUuid;

// Query parameters of a logged request target, decoded ("+" and %XX).
std::map<std::string, std::string> TargetQuery(const std::string& target) {
  std::map<std::string, std::string> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  auto parsed = ParseQuery(target.substr(q + 1));
  if (!parsed) return out;
  for (const auto& [k, v] : *parsed) out[k] = v.empty() ? "" : v.front();
  return out;
}

TEST(TenantContextTest, HeadersOnlyForNamedTenants) {
  TenantContext acme{"urn:aerie:org:0a1b2c3d-1111-4222-8333-444455556666", "acme"};
  TenantContext system{"urn:aerie:org:0a1b2c3d-1111-4222-8333-444455556666", "SyStEm"};
  TenantContext unnamed{"urn:aerie:org:0a1b2c3d-1111-4222-8333-444455556666", ""};
  EXPECT_FALSE(getTenantContextHeader(nullptr));
  EXPECT_FALSE(getTenantContextHeader(&system));
  EXPECT_FALSE(getTenantContextHeader(&unnamed));
  auto h = getTenantContextHeader(&acme);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (StringMap{{"X-TOLVANE-AERIE-TENANT-CONTEXT", "0a1b2c3d-1111-4222-8333-444455556666"},
                           {"X-TOLVANE-AERIE-AUTH-CONTEXT", "acme"}}));
}

TEST(IdentifierTest, UuidsFromIdentifiersAndAddresses) {
  const std::string uuid = "0a1b2c3d-1111-4222-8333-444455556666";
  struct Case {
    std::string text;
    bool href;         // GetUuidFromHref (at the end) instead of getBareEntityUuid
    std::string want;  // "" = error
  } cases[] = {
      {"urn:aerie:org:" + uuid, false, uuid},
      {"urn:aerie-x:org_1:" + uuid, false, uuid},
      {"urn:aerie:org:" + std::string("0A1B2C3D-1111-4222-8333-444455556666"), false, ""},
      {"aerie:org:" + uuid, false, ""},
      {"urn:aerie:org:" + uuid + ":x", false, ""},
      {"https://h.example/api/org/" + uuid, true, uuid},
      {"http://h.example/api/org/" + uuid, true, ""},
      {"https://h.example/api/org/" + uuid + "/", true, ""},
  };
  for (const auto& c : cases) {
    auto got = c.href ? GetUuidFromHref(c.text, true) : getBareEntityUuid(c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().text(),
                (c.href ? "error extracting UUID from '" : "error extracting ID from '") + c.text + "'");
    } else {
      ASSERT_TRUE(got.ok()) << c.text;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(*GetUuidFromHref("https://h/api/vdc/" + uuid + "/disks", false), uuid);
}

class LookupTest : public testing::StratumSessionTest {};

TEST_F(LookupTest, OrgByExactName) {
  auto c = Admin();
  struct Case {
    std::string name;
    bool found;
  } cases[] = {{"acme", true}, {"ACME", false}, {"acm", false}, {"", false}};
  for (const auto& cs : cases) {
    auto org = c->GetOrgByName(Context::Background(), cs.name);
    ASSERT_EQ(org.ok(), cs.found) << cs.name;
    if (!cs.found) {
      EXPECT_EQ(org.error().text(), "[ENF] entity not found");
      continue;
    }
    EXPECT_EQ(org->Org_.Name, "acme");
    EXPECT_EQ(org->Org_.ID, std::string("urn:aerie:org:") + kAcmeOrgUuid);
    EXPECT_EQ(org->Org_.FullName, "Acme Corp");
    EXPECT_EQ(org->TenantContext_.OrgId, kAcmeOrgUuid);
    EXPECT_EQ(org->TenantContext_.OrgName, "acme");
    EXPECT_EQ(org->client, c.get());
  }
}

TEST_F(LookupTest, TheFirstOfTwoEqualNamesIsTaken) {
  fake_->AddOrg({"twin", "11111111-1111-4111-8111-111111111111", "", {}});
  fake_->AddOrg({"twin", "22222222-2222-4222-8222-222222222222", "", {}});
  auto c = Admin();
  auto org = c->GetOrgByName(Context::Background(), "twin");
  ASSERT_TRUE(org.ok());
  EXPECT_EQ(org->Org_.ID, "urn:aerie:org:11111111-1111-4111-8111-111111111111");
}

TEST_F(LookupTest, OrgLookupFailures) {
  auto c = Admin();
  struct Case {
    std::string prefix;
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      // Every failure of the list step is "not found", whatever it was.
      {"/api/org", 500, "", "[ENF] entity not found"},
      {"/api/org", 401, "<Error majorErrorCode=\"401\" message=\"expired\"/>", "[ENF] entity not found"},
      {"/api/org/", 404, "", "error retrieving org: 404 Not Found"},
  };
  for (const auto& cs : cases) {
    fake_->FailNext("GET", cs.prefix, cs.status, 1, cs.body, "application/xml");
    auto org = c->GetOrgByName(Context::Background(), "acme");
    ASSERT_FALSE(org.ok());
    EXPECT_EQ(org.error().text(), cs.want);
  }
  fake_->DropNext("/api/org", 1);  // the connection is lost mid-answer
  auto down = c->GetOrgByName(Context::Background(), "acme");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().text(), "[ENF] entity not found");
}

TEST_F(LookupTest, TenantOrgIdentifierForTheEntityApi) {
  auto c = Alice();
  auto id = OrgTenantContext(Context::Background(), *c, "acme");
  ASSERT_TRUE(id.ok()) << id.error().text();
  EXPECT_EQ(*id, "urn:aerie:org:" + fake_->OrgUuid("acme"));
  auto missing = OrgTenantContext(Context::Background(), *c, "other");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(ContainsNotFound(missing.error()));
}

TEST_F(LookupTest, VdcQueryOfTenantAndSystemSessions) {
  struct Case {
    bool system;
    std::string type;
  } cases[] = {{false, "orgVdc"}, {true, "adminOrgVdc"}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.type);
    auto c = cs.system ? Admin() : Alice();
    auto org = c->GetOrgByName(Context::Background(), "acme");
    ASSERT_TRUE(org.ok());
    fake_->ClearRequests();
    auto vdc = org->GetVDCByName(Context::Background(), "vdc two", false);
    ASSERT_TRUE(vdc.ok()) << vdc.error().text();
    EXPECT_EQ(vdc->Vdc_.Name, "vdc two");
    ASSERT_TRUE(vdc->parent);
    EXPECT_EQ(vdc->parent->Org_.Name, "acme");

    auto queries = Gets("/api/query");
    ASSERT_EQ(queries.size(), 1u);
    const std::string& target = queries[0].target;
    EXPECT_EQ(target.rfind("/api/query?&", 0), 0u) << target;  // unencoded parameters only
    EXPECT_NE(target.find("name==vdc+two"), std::string::npos) << target;
    EXPECT_NE(target.find("orgName==acme"), std::string::npos) << target;
    std::string org_clause = "org==" + QueryEscape(org->Org_.HREF);
    EXPECT_EQ(target.find(org_clause) != std::string::npos, cs.system) << target;
    if (cs.system) {
      EXPECT_NE(org_clause.find("%3A%2F%2F"), std::string::npos);
    }
    auto q = TargetQuery(target);
    EXPECT_EQ(q["type"], cs.type);
    EXPECT_EQ(q["filterEncoded"], "true");
    std::vector<std::string> accepts;
    for (const auto& [k, v] : queries[0].headers) {
      if (k == "Accept") accepts.push_back(v);
    }
    EXPECT_EQ(accepts,
              (std::vector<std::string>{"application/*+xml;version=37.2", "vnd.tolvane.aerie.org+xml;version=37.2"}));
    // The system session's record address is an admin one; the VDC is read at the tenant address.
    EXPECT_EQ(Gets("/api/vdc/").size(), 1u);
    EXPECT_TRUE(Gets("/api/admin/vdc/").empty());
  }
}

TEST_F(LookupTest, VdcLookupFailures) {
  fake_->AddOrg({"dups", "", "", {{"dup", ""}, {"dup", ""}}});
  auto c = Admin();
  auto acme = c->GetOrgByName(Context::Background(), "acme");
  auto dups = c->GetOrgByName(Context::Background(), "dups");
  ASSERT_TRUE(acme.ok() && dups.ok());

  auto missing = acme->GetVDCByName(Context::Background(), "nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "[ENF] entity not found");

  auto twice = dups->GetVDCByName(Context::Background(), "dup", false);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text(), "error querying VDC: found more than 1 VDC with Name 'dup'");

  fake_->FailNext("GET", "/api/query", 500, 1, "<Error majorErrorCode=\"500\" message=\"boom\"/>", "application/xml");
  auto broken = acme->GetVDCByName(Context::Background(), "vdc-1", false);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().text(),
            "error querying VDC: error querying Org VDCs error retrieving query: API Error: 500: boom");
}

// The cumulative query: pages until the records add up to the total.
TEST(CumulativeQueryTest, PagesUntilTheTotal) {
  struct Case {
    int vdcs;
    int total_extra;  // the server claims more records than it has (its list shrank)
    size_t requests;
    size_t records;
    std::string error;
  } cases[] = {
      {30, 0, 2, 30, ""},
      {25, 0, 1, 25, ""},
      {0, 0, 1, 0, ""},
      {30, 5, 3, 30, "[cumulativeQuery] query type orgVdc: page 3 added no records; 30 of 35 retrieved"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.vdcs);
    stratumfake::Options opts;
    opts.query_page_size = 25;
    opts.query_total_extra = cs.total_extra;
    stratumfake::FakeStratum fake(opts);
    stratumfake::OrgSeed big{"big", "", "", {}};
    for (int i = 0; i < cs.vdcs; ++i) big.vdcs.push_back({"vdc-" + std::to_string(i), ""});
    fake.AddOrg(big);
    fake.AddUser({"bob", "big", "pw", {}});
    ASSERT_TRUE(fake.Start().ok());
    StratumClient c = NewStratumClient(*ParseUrl(fake.BaseUrl() + "/api"), false);
    c.APIVersion = "37.2";
    ASSERT_TRUE(c.GetAuthResponse(Context::Background(), "bob", "pw", "big").ok());
    fake.ClearRequests();

    Results out;
    auto st = c.cumulativeQueryWithHeaders(Context::Background(), "orgVdc", {}, {{"type", "orgVdc"}}, {}, &out);
    EXPECT_EQ(st.ok() ? std::string() : st.error().text(), cs.error);
    EXPECT_EQ(out.Results_.Records["OrgVdcRecord"].size(), cs.records);
    auto log = fake.Requests();
    ASSERT_EQ(log.size(), cs.requests);
    for (size_t i = 1; i < log.size(); ++i) {
      EXPECT_EQ(TargetQuery(log[i].target)["page"], std::to_string(i + 1));
    }
    if (cs.vdcs == 30 && cs.total_extra == 0) {
      EXPECT_EQ(out.Results_.Records["OrgVdcRecord"].back().Attr("name"), "vdc-29");
    }
  }
}

TEST_F(LookupTest, AnUnknownQueryTypeSendsNothing) {
  auto c = Alice();
  fake_->ClearRequests();
  Results out;
  auto st = c->cumulativeQueryWithHeaders(Context::Background(), "nonsense", {}, {}, {}, &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "[cumulativeQuery] query type nonsense not supported");
  EXPECT_TRUE(fake_->Requests().empty());
}

// Organisation addresses must be https for the lookup by identifier, so these run over TLS.
class SecureLookupTest : public testing::StratumSessionTest {
 protected:
  stratumfake::Options FakeOptions() override {
    stratumfake::Options o;
    o.tls = true;
    return o;
  }
};

TEST_F(SecureLookupTest, AdminOrgByIdentifier) {
  auto c = Alice();
  auto admin = c->GetAdminOrgById(Context::Background(), std::string("urn:aerie:org:") + kAcmeOrgUuid);
  ASSERT_TRUE(admin.ok()) << admin.error().text();
  EXPECT_EQ(admin->AdminOrg_.Name, "acme");
  ASSERT_TRUE(admin->TenantContext_);
  EXPECT_EQ(admin->TenantContext_->OrgId, kAcmeOrgUuid);
  EXPECT_EQ(Gets("/api/admin/org/" + std::string(kAcmeOrgUuid)).size(), 1u);

  for (const char* id : {"urn:aerie:org:99999999-9999-4999-8999-999999999999", "not-an-id"}) {
    auto missing = c->GetAdminOrgById(Context::Background(), id);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "[ENF] entity not found") << id;
  }
}

TEST_F(SecureLookupTest, AnOrgAddressWithoutTheOrgPathIsNamed) {
  auto c = Alice();
  std::string odd = fake_->BaseUrl() + "/tenants/" + kAcmeOrgUuid;
  fake_->RespondNext(
      "GET", "/api/org", 200,
      "<OrgList><Org href=\"" + odd + "\" name=\"acme\" id=\"urn:aerie:org:" + kAcmeOrgUuid + "\"/></OrgList>",
      "application/xml", {});
  auto admin = c->GetAdminOrgById(Context::Background(), std::string("urn:aerie:org:") + kAcmeOrgUuid);
  ASSERT_FALSE(admin.ok());
  EXPECT_EQ(admin.error().text(), "error forming the admin address of org urn:aerie:org:" + std::string(kAcmeOrgUuid) +
                                      ": '" + odd + "' does not contain '/api/org/'");
}

TEST_F(SecureLookupTest, RolesAndRightsCarryTheTenantContext) {
  auto c = Alice();
  auto info = c->GetSessionInfo(Context::Background());
  ASSERT_TRUE(info.ok());
  std::string role_id = info->RoleRefs.at(0).ID;
  struct Case {
    std::string org_name;
    bool headers;
  } cases[] = {{"acme", true}, {"System", false}};
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.org_name);
    AdminOrg admin;  // no tenant context yet: derived from the record on first need
    admin.client = c.get();
    admin.AdminOrg_.ID = std::string("urn:aerie:org:") + kAcmeOrgUuid;
    admin.AdminOrg_.Name = cs.org_name;
    fake_->ClearRequests();
    auto role = admin.GetRoleById(Context::Background(), role_id);
    ASSERT_TRUE(role.ok()) << role.error().text();
    EXPECT_EQ(role->Role_.Name, "Organization Administrator");
    auto rights = role->GetRights(Context::Background(), {});
    ASSERT_TRUE(rights.ok()) << rights.error().text();
    ASSERT_EQ(rights->size(), 2u);
    EXPECT_EQ((*rights)[1].Name, "vApp: Create");
    auto gets = Gets("/cloudapi/1.0.0/roles/");
    ASSERT_EQ(gets.size(), 2u);
    for (const auto& g : gets) {
      EXPECT_EQ(g.Header("X-TOLVANE-AERIE-TENANT-CONTEXT"), cs.headers ? kAcmeOrgUuid : "");
      EXPECT_EQ(g.Header("X-TOLVANE-AERIE-AUTH-CONTEXT"), cs.headers ? cs.org_name : "");
      EXPECT_EQ(g.Header("Accept"), "application/json;version=37.2");
    }
  }

  AdminOrg bad;
  bad.client = c.get();
  bad.AdminOrg_.ID = "bad";
  EXPECT_EQ(bad.GetRoleById(Context::Background(), role_id).error().text(), "error extracting ID from 'bad'");
  EXPECT_EQ(bad.GetRoleById(Context::Background(), "").error().text(), "empty role id");
}

}  // namespace
}  // namespace orbit
