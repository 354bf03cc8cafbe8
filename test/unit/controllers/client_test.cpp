#include "controllers/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kube/api_error.h"
#include "kube/runtime/client_set.h"
#include "support/kube_sim_fixture.h"

namespace enactor::controllers {
namespace {

class ImpersonatingClientTest : public support::KubeSimFixture {
 protected:
  void SetUp() override {
    KubeSimFixture::SetUp();
    config.qps = 0;  // hundreds of applies
    auto cs = kube::ClientSet::New(config);
    ASSERT_TRUE(cs.ok());
    clients = std::move(*cs);
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<Client>(*clients, *cache);
  }
  static kube::Impersonation As(int i) { return kube::Impersonation::ServiceAccount("ns1", "sa-" + std::to_string(i)); }
  // Reads of the discovery documents kube-sim has seen.
  size_t DiscoveryReads() const {
    size_t n = 0;
    for (const auto& r : sim->Requests()) n += r.method == "GET" && (r.path == "/api" || r.path == "/apis");
    return n;
  }
  // Applies a ConfigMap as `as`, which maps its kind first.
  Status ApplyAs(const kube::Impersonation& as, const std::string& name) {
    auto c = client->Impersonating(as);
    if (!c.ok()) return c.error();
    nlohmann::json cm = {{"apiVersion", "v1"},
                         {"kind", "ConfigMap"},
                         {"metadata", {{"name", name}, {"namespace", "ns1"}}},
                         {"data", {{"k", "v"}}}};
    auto applied = (*c)->Objects().Apply(ctx, cm);
    if (!applied.ok()) return applied.error();
    return OkStatus();
  }

  std::unique_ptr<kube::ClientSet> clients;
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<Client> client;
};

// More identities than are kept: discovery is read once for all of them, and again by none.
TEST_F(ImpersonatingClientTest, DiscoveryIsSharedByEveryIdentity) {
  const int identities = static_cast<int>(Client::kKeptIdentities) + 50;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < identities; ++i) ASSERT_TRUE(ApplyAs(As(i), "cm").ok()) << i;
  }
  EXPECT_LE(DiscoveryReads(), 2u);  // one load: /api and /apis
  for (const auto& r : sim->Requests()) {
    if (r.path == "/api" || r.path == "/apis") {
      EXPECT_EQ(r.impersonate_user, "") << r.path;
    }
  }
}

// The mapper is shared, but the write is the identity's own: a refused write is refused.
TEST_F(ImpersonatingClientTest, AForbiddenWriteStillComesFromTheWrite) {
  const std::string user = "system:serviceaccount:ns1:sa-1";
  sim->LimitImpersonatedWrites(user, {"secrets"});
  ASSERT_TRUE(ApplyAs(As(2), "allowed").ok());  // loads discovery under another identity
  sim->ClearRequests();
  auto refused = ApplyAs(As(1), "refused");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(kube::IsForbidden(refused.error())) << refused.error().text();
  bool sent = false;
  for (const auto& r : sim->Requests()) sent |= r.method == "PATCH" && r.impersonate_user == user;
  EXPECT_TRUE(sent);
  EXPECT_EQ(DiscoveryReads(), 0u);
}

// Identities leave by least recent use, one at a time: one used all along stays.
TEST_F(ImpersonatingClientTest, IdentitiesLeaveLeastRecentlyUsedFirst) {
  auto kept = [&](int i) {
    auto c = client->Impersonating(As(i));
    EXPECT_TRUE(c.ok());
    return &(*c)->Rest();
  };
  kube::RestClient* hot = kept(0);
  kube::RestClient* second = kept(1);
  const int n = static_cast<int>(Client::kKeptIdentities);
  for (int i = 2; i < n + 10; ++i) {
    EXPECT_EQ(kept(0), hot) << "the identity used all along was forgotten at " << i;
    kept(i);
  }
  EXPECT_EQ(kept(0), hot);
  EXPECT_NE(kept(1), second);  // the least recently used went
  // Recent ones are still there: no clearing of the whole cache.
  kube::RestClient* recent = kept(n + 5);
  EXPECT_EQ(kept(n + 5), recent);
}

}  // namespace
}  // namespace enactor::controllers
