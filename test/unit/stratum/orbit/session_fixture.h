// A FakeStratum with a provider organisation, two tenants and their users, and helpers
// that make logged-in session clients against it. The SDK log is off unless a test opens it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_stratum.h"
#include "orbit_test_util.h"
#include "stratum/orbit/stratum_client.h"

namespace orbit::testing {

inline constexpr const char* kAdminPassword = "Adm1n-pa55-canary";
inline constexpr const char* kAlicePassword = "Al1ce-pa55-canary";
inline constexpr const char* kAcmeOrgUuid = "0a1b2c3d-1111-4222-8333-444455556666";
inline constexpr const char* kSystemOrgUuid = "5e5e5e5e-0000-4000-8000-000000000001";

class StratumSessionTest : public SdkLogTest {
 protected:
  void SetUp() override {
    SdkLogTest::SetUp();
    fake_ = std::make_unique<stratumfake::FakeStratum>(FakeOptions());
    Seed();
    ASSERT_TRUE(fake_->Start().ok());
  }
  virtual stratumfake::Options FakeOptions() { return {}; }
  virtual void Seed() {
    fake_->AddOrg({"system", kSystemOrgUuid, "Provider", {}});
    fake_->AddOrg({"acme", kAcmeOrgUuid, "Acme Corp", {{"vdc-1", ""}, {"vdc two", ""}}});
    fake_->AddRole({"Organization Administrator", {"Organization: View", "vApp: Create"}});
    fake_->AddRole({"System Administrator", {"General: Administrator View"}});
    fake_->AddUser({"administrator", "system", kAdminPassword, {"System Administrator"}});
    fake_->AddUser({"alice", "acme", kAlicePassword, {"Organization Administrator"}});
  }
  // A new session client (API version 37.2) for the fake; not logged in.
  StratumClient NewClient() {
    StratumClient c = NewStratumClient(*ParseUrl(fake_->BaseUrl() + "/api"), /*insecure=*/true);
    c.APIVersion = "37.2";
    return c;
  }
  // A session client logged in with a password.
  std::unique_ptr<StratumClient> LoggedIn(const std::string& user, const std::string& password,
                                          const std::string& org) {
    auto c = std::make_unique<StratumClient>(NewClient());
    auto resp = c->GetAuthResponse(enactor::Context::Background(), user, password, org);
    EXPECT_TRUE(resp.ok()) << (resp.ok() ? "" : resp.error().text());
    return c;
  }
  std::unique_ptr<StratumClient> Alice() { return LoggedIn("alice", kAlicePassword, "acme"); }
  std::unique_ptr<StratumClient> Admin() { return LoggedIn("administrator", kAdminPassword, "system"); }

  std::vector<stratumfake::LoggedRequest> Gets(std::string_view prefix) const {
    std::vector<stratumfake::LoggedRequest> out;
    for (auto& r : fake_->Requests()) {
      if (r.method == "GET" && r.path.rfind(prefix, 0) == 0) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<stratumfake::FakeStratum> fake_;
};

}  // namespace orbit::testing
