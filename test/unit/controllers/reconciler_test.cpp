/*
 * Checks how the reconciler finds an object and the credentials its secretRef names, against a
 * simulated Kubernetes API. Objects are created first and the informer is started with Sync
 * afterwards, because Reconcile looks them up through the cached client. Secrets are read
 * directly, so the tests that only fetch credentials never start the informer. No Stratum server
 * answers here: a pass that gets as far as creating the Stratum client has passed all earlier
 * checks, and its error text is the proof.
 */
#include <gtest/gtest.h>

#include "controllers/rdeenactor_controller.h"
#include "kube/runtime/client_set.h"
#include "support/kube_sim_fixture.h"

namespace enactor::controllers {
namespace {

using namespace std::chrono;
using support::Enactor;
using support::SecretWith;

class ReconcilerTest : public support::KubeSimFixture {
 protected:
  void SetUp() override {
    KubeSimFixture::SetUp();
    auto cs = kube::ClientSet::New(config);
    // Stops the setup before the result is dereferenced below.
    ASSERT_TRUE(cs.ok());
    clients = std::move(*cs);
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
  }
  // Kept out of SetUp so that a test can create its objects before the cache is filled.
  void Sync() { ASSERT_TRUE(running.Start(*cache)); }
  // The informer stops first, while the simulated server it watches is still up.
  void TearDown() override {
    running.Stop();
    KubeSimFixture::TearDown();
  }
  std::optional<api::v1alpha1::SecretReference> Ref(const std::string& name) {
    return api::v1alpha1::SecretReference{name, "ns1"};
  }

  // Declared in the order they depend on each other. Members are destroyed in reverse, so client
  // goes before the cache and the client set it was built from.
  std::unique_ptr<kube::ClientSet> clients;
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  support::RunningInformer running;
};

TEST_F(ReconcilerTest, CredentialsTable) {
  // Trailing line breaks are cut and inner ones kept: "alice\n\n" gives "alice" and "p\na\n" gives
  // "p\na". A value of "\n" is empty after that, so the last row fails just like a Secret without
  // any known key. A refresh token alone is enough.
  struct Case {
    const char* name;
    std::map<std::string, std::string> data;
    bool ok;
    Credentials want;
  } cases[] = {
      {"trailing", {{"username", "alice\n\n"}, {"password", "p\na\n"}}, true, {"alice", "p\na", ""}},
      {"token only", {{"refreshToken", "tok\n"}}, true, {"", "", "tok"}},
      {"none", {{"other", "x"}}, false, {}},
      {"empty values", {{"username", "\n"}, {"password", ""}}, false, {}},
  };
  // The loop variable is a reference into the array, so subtracting cases from its address gives
  // the row index: "trailing" is stored as s-0 and "none" as s-2. The lookup has to build the same
  // name as the create.
  for (const auto& c : cases) {
    ASSERT_TRUE(
        rest->Create(
                ctx, support::kSecretsGVR, "ns1",
                SecretWith("ns1",
                           c.name == std::string("token only") ? "tok" : std::string("s-") + std::to_string(&c - cases),
                           c.data))
            .ok());
    auto r = getUserCredentialsForCluster(
        ctx, *client,
        Ref(c.name == std::string("token only") ? "tok" : std::string("s-") + std::to_string(&c - cases)));
    ASSERT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->Username, c.want.Username) << c.name;
      EXPECT_EQ(r->Password, c.want.Password) << c.name;
      EXPECT_EQ(r->RefreshToken, c.want.RefreshToken) << c.name;
    } else {
      EXPECT_EQ(r.error().text(),
                "Please check rde enactor instance file to ensure secretRef is not empty: SecretRef is nil");
    }
  }
  auto no_ref = getUserCredentialsForCluster(ctx, *client, std::nullopt);
  ASSERT_FALSE(no_ref.ok());
  EXPECT_EQ(no_ref.error().text(),
            "Please check rde enactor instance file to ensure secretRef is not empty: SecretRef is nil");
  // A reference to a Secret that does not exist gets its own message with name and namespace, so
  // it can be told apart from a missing reference.
  auto missing = getUserCredentialsForCluster(ctx, *client, Ref("absent"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "error getting secret [absent] in namespace [ns1]: secrets \"absent\" not found");
}

TEST_F(ReconcilerTest, ReconcileForgetsAMissingObjectAndReadsTheCredentials) {
  ASSERT_TRUE(
      rest->Create(ctx, support::kSecretsGVR, "ns1", SecretWith("ns1", "creds", {{"username", "u"}, {"password", "p"}}))
          .ok());
  ASSERT_TRUE(rest->Create(ctx, support::kRDEEnactorsGVR, "ns1", Enactor("ns1", "a")).ok());
  // The empty last argument leaves this object without a usable reference, for the final check of
  // the test.
  ASSERT_TRUE(rest->Create(ctx, support::kRDEEnactorsGVR, "ns1", Enactor("ns1", "nocreds", "")).ok());
  Sync();
  RDEEnactorReconciler r(*client);
  auto missing = r.Reconcile(ctx, {"ns1", "gone"});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->RequeueAfter, seconds(0));  // gone: not looked up again
  EXPECT_FALSE(missing->Requeue);
  // Taken just before the pass, so that the difference covers the reads of that pass only.
  size_t secret_reads_before = 0;
  for (const auto& q : sim->Requests()) secret_reads_before += q.path.find("/secrets/") != std::string::npos;
  auto found = r.Reconcile(ctx, {"ns1", "a"});
  // The credentials were read; the object names a Stratum server that does not answer.
  ASSERT_FALSE(found.ok());
  // Only the beginning is compared, because the rest depends on how the connection fails.
  EXPECT_EQ(found.error().text().rfind("Error creating Stratum client to reconcile RDE [urn:x:a]: ", 0), 0u)
      << found.error().text();
  size_t secret_reads = 0;
  for (const auto& q : sim->Requests()) secret_reads += q.path == "/api/v1/namespaces/ns1/secrets/creds";
  EXPECT_EQ(secret_reads - secret_reads_before, 1u);  // a direct GET, no Secret cache
  auto bad = r.Reconcile(ctx, {"ns1", "nocreds"});
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().text().find("SecretRef is nil"), std::string::npos);
}

// The object lives in ns2 and names a Secret in ns1. The same object goes through two reconcilers
// that differ only in the option, so the option alone explains the different outcome.
TEST_F(ReconcilerTest, CrossNamespaceReferenceIsRefusedWhenLockedDown) {
  auto obj = Enactor("ns2", "x");
  obj["spec"]["userContext"]["secretRef"]["namespace"] = "ns1";
  ASSERT_TRUE(rest->Create(ctx, support::kRDEEnactorsGVR, "ns2", obj).ok());
  ASSERT_TRUE(rest->Create(ctx, support::kSecretsGVR, "ns1", SecretWith("ns1", "creds", {{"username", "u"}})).ok());
  Sync();
  ReconcilerOptions locked;
  locked.no_cross_namespace_refs = true;
  // The second one uses the default options, which allow such references.
  RDEEnactorReconciler strict(*client, locked), open(*client);
  auto refused = strict.Reconcile(ctx, {"ns2", "x"});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().text().find("--no-cross-namespace-refs"), std::string::npos);
  auto passed = open.Reconcile(ctx, {"ns2", "x"});
  ASSERT_FALSE(passed.ok());  // past the check: the pass went on to the Stratum server
  EXPECT_NE(passed.error().text().find("Error creating Stratum client"), std::string::npos);
}

}  // namespace
}  // namespace enactor::controllers

namespace enactor::controllers {
namespace {

TEST_F(ReconcilerTest, StringDataIsReadAsTheApiServerStoresIt) {
  // The API server moves stringData into data when it stores a Secret, so the reader needs no case
  // for it. The line break after "bob" is cut here too.
  nlohmann::json secret = {{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "strdata"}, {"namespace", "ns1"}}},
                           {"stringData", {{"username", "bob\n"}, {"password", "pw"}}}};
  ASSERT_TRUE(rest->Create(ctx, support::kSecretsGVR, "ns1", secret).ok());
  auto r = getUserCredentialsForCluster(ctx, *client, api::v1alpha1::SecretReference{"strdata", "ns1"});
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Username, "bob");
  EXPECT_EQ(r->Password, "pw");
}

}  // namespace
}  // namespace enactor::controllers
