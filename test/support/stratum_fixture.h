// A FakeStratum with one organisation, one user and one cluster entity, and a REST client
// logged in to it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "fake_stratum.h"
#include "stratum/restclient/api_client.h"
#include "support/rde_document.h"

namespace enactor::support {

inline constexpr const char* kEntityId = "urn:aerie:entity:kiln:trellis:11111111-1111-4111-8111-111111111111";
inline constexpr const char* kEntityType = "urn:vcloud:type:tolvane:trellisCluster:1.2.0";

class StratumFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.Start().ok());
    stratumfake::OrgSeed org{"acme", "", "Acme", {}};
    fake.AddOrg(org);
    fake.AddUser({"admin", "acme", "secret", {"Organization Administrator"}});
    PutDocument(DefaultDocument());
    http = std::make_shared<http::Client>();
    http::Request login;
    login.method = "POST";
    login.url = fake.BaseUrl() + "/cloudapi/1.0.0/sessions";
    login.headers.Set("Authorization", "Basic YWRtaW5AYWNtZTpzZWNyZXQ=");  // admin@acme:secret
    login.headers.Set("Accept", "application/json;version=37.2");
    auto r = http->Do(Context::Background(), login);
    ASSERT_TRUE(r.ok()) << r.error().text();
    ASSERT_EQ(r->status, 200) << r->body;
    std::string token = r->headers.Get("X-Tolvane-Aerie-Access-Token");
    stratumswaggerclient_37_2::Configuration cfg;
    cfg.BasePath = fake.BaseUrl() + "/cloudapi";
    cfg.DefaultHeader["Authorization"] = "Bearer " + token;
    cfg.HTTPClient = http;
    api = stratumswaggerclient_37_2::NewAPIClient(cfg);
    orgId = "urn:aerie:org:" + fake.OrgUuid("acme");
    fake.ClearRequests();
  }

  // One create operation, an empty capiYaml, release 0.7.1 in status.enactor, and a number
  // too large for a double in another component's section.
  static nlohmann::json DefaultDocument() {
    RdeDocumentOptions o;
    o.operations = nlohmann::json::array(
        {{{"verb", "create"}, {"name", "op1"}, {"valueType", "yamlString"}, {"values", {"a: b"}}, {"sequence", 1}}});
    o.status_enactor = EnactorStatus(0, "0.7.1");
    o.capi_yaml = "";
    o.trellis = {{"phase", "provisioned"}, {"big", 12345678901234567}};
    return RdeDocument(std::move(o));
  }

  void PutDocument(const nlohmann::json& doc) { fake.PutEntity({kEntityId, kEntityType, "c1", "acme", doc.dump()}); }

  nlohmann::json Stored() { return nlohmann::json::parse(fake.EntityJson(kEntityId)); }

  size_t Reads() { return fake.CountRequests("GET", "/cloudapi/1.0.0/entities/"); }
  size_t Writes() { return fake.CountRequests("PUT", "/cloudapi/1.0.0/entities/"); }

  stratumfake::FakeStratum fake;
  std::shared_ptr<http::Client> http;
  std::unique_ptr<stratumswaggerclient_37_2::APIClient> api;
  std::string orgId;
};

}  // namespace enactor::support
