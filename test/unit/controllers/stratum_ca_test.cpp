// Whose CA a pass trusts for the Stratum server: the system's bundle, the --stratum-ca-file
// bundle, or the "ca.crt" key of the object's credentials Secret (which wins), against a
// Stratum fake that serves TLS with a throw-away certificate.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/http/ca_bundle.h"
#include "fakes/tls/self_signed_cert.h"
#include "pass_fixture.h"
#include "support/kube_sim_fixture.h"

namespace enactor::testing {
namespace {

using nlohmann::json;
using support::kSecretsGVR;
using support::SecretWith;

constexpr const char* kSecretCanary = "NOT-A-CERTIFICATE-5e1f0c";

class StratumCaTest : public PassFixture {
 public:
  stratumfake::Options StratumOptions() override {
    stratumfake::Options o;
    o.tls = true;
    return o;
  }
  void SetUp() override {
    PassFixture::SetUp();
    ASSERT_EQ(fake->BaseUrl().rfind("https://", 0), 0u);
    server_ca = fake->CertificatePem();
    other_ca = MakeSelfSignedCert("another CA", {"localhost"}, {"127.0.0.1"}).cert_pem;
    dir = ::testing::TempDir() + "stratum-ca-" + std::to_string(sim->port()) + "/";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir);
    PassFixture::TearDown();
  }
  // The credentials Secret again, with "ca.crt" = `ca` when given.
  void SetSecretCa(const std::optional<std::string>& ca) {
    std::map<std::string, std::string> data = {{"username", "alice"}, {"password", "pw-alice"}};
    if (ca) data["ca.crt"] = *ca;
    ASSERT_TRUE(rest->Delete(ctx, kSecretsGVR, "default", "creds").ok());
    ASSERT_TRUE(rest->Create(ctx, kSecretsGVR, "default", SecretWith("default", "creds", data)).ok());
  }
  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = dir + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }
  // A field of the object's Ready condition as the pass left it.
  std::string Ready(const char* field) {
    auto obj = sim->Object("enactor.tolvane.com", "rdeenactors", "default", "c1");
    if (!obj || !(*obj)["status"]["conditions"].is_array()) return "";
    for (const auto& c : (*obj)["status"]["conditions"]) {
      if (c.value("type", "") == "Ready") return c.value(field, "");
    }
    return "";
  }

  std::string server_ca, other_ca, dir;
};

TEST_F(StratumCaTest, TrustTable) {
  enum Ca { kNone, kServer, kOther, kEmpty, kNotPem };
  const std::string secret_name = "secret [creds] in namespace [default]";
  struct Case {
    const char* name;
    Ca flag;    // the --stratum-ca-file bundle
    Ca secret;  // the Secret's ca.crt
    bool ok;
    // In the Ready message on failure (the returned error keeps the texts of its steps).
    std::string hint;
    bool reaches_server;  // a TLS handshake is tried (the CA check passed)
  } cases[] = {
      {"system bundle", kNone, kNone, false,
       "the TLS certificate of Stratum server [127.0.0.1] could not be verified against the system's CA bundle; to "
       "trust a private CA, give its PEM bundle with --stratum-ca-file or in key [ca.crt] of " +
           secret_name,
       true},
      {"flag", kServer, kNone, true, "", true},
      {"secret key", kNone, kServer, true, "", true},
      {"wrong flag", kOther, kNone, false,
       "could not be verified against the CA bundle of --stratum-ca-file [" + dir +
           "flag.pem]; add the CA that "
           "signed it to that file, or give this object's CA bundle in key [ca.crt] of " +
           secret_name,
       true},
      {"wrong secret key", kNone, kOther, false,
       "could not be verified against the CA bundle in key [ca.crt] of " + secret_name +
           "; put the PEM bundle of the "
           "CA that signed it in that key",
       true},
      {"secret key wins over a wrong flag", kOther, kServer, true, "", true},
      {"wrong secret key wins over the flag", kServer, kOther, false, "against the CA bundle in key [ca.crt]", true},
      {"empty secret key", kServer, kEmpty, false,
       "invalid CA bundle in key [ca.crt] of " + secret_name + ": the key is empty", false},
      {"secret key not PEM", kNone, kNotPem, false,
       "invalid CA bundle in key [ca.crt] of " + secret_name + ": no PEM certificate found", false},
  };
  auto pem = [&](Ca ca) -> std::optional<std::string> {
    switch (ca) {
      case kNone:
        return std::nullopt;
      case kServer:
        return server_ca;
      case kOther:
        return other_ca;
      case kEmpty:
        return std::string();
      case kNotPem:
        return std::string(kSecretCanary);
    }
    return std::nullopt;
  };
  Put(Document(json::array(), Status(0)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opts.stratum_ca_file = nullptr;
    if (auto flag = pem(c.flag)) {
      auto file = http::CaBundleFile::Open(WriteFile("flag.pem", *flag));
      ASSERT_TRUE(file.ok()) << file.error().text();
      opts.stratum_ca_file = *file;
    }
    SetSecretCa(pem(c.secret));
    logs->lines.clear();
    fake->ClearRequests();
    auto r = RunPass();
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().text()) << logs->All();
    EXPECT_EQ(Ready("status"), c.ok ? "True" : "False");
    EXPECT_EQ(!fake->Requests().empty(), c.ok) << "only a trusted server answers";
    if (c.ok) continue;
    std::string message = Ready("message");
    EXPECT_EQ(Ready("reason"), "LoginFailed");
    EXPECT_NE(message.find(c.hint), std::string::npos) << message;
    // The error chain keeps its texts: the first step's wrapping, and no hint.
    std::string err = r.error().text();
    EXPECT_EQ(err.rfind(std::string("Error creating Stratum client to reconcile RDE [") + kRdeId + "]: ", 0), 0u)
        << err;
    if (c.reaches_server) {
      EXPECT_NE(err.find("tls: failed to verify certificate"), std::string::npos) << err;
      EXPECT_EQ(err.find("could not be verified against"), std::string::npos) << err;
      EXPECT_EQ(message.find(err), message.size() - err.size()) << "the hint goes before the error: " << message;
      EXPECT_TRUE(logs->Has(c.hint)) << logs->All();
    } else {
      EXPECT_EQ(err.find("tls:"), std::string::npos) << err;
    }
    // Verification is never offered away, and the key's content is never shown.
    for (const std::string& text : {message, logs->All()}) {
      EXPECT_EQ(text.find("insecure"), std::string::npos) << text;
      EXPECT_EQ(text.find("skip"), std::string::npos) << text;
      EXPECT_EQ(text.find(kSecretCanary), std::string::npos) << text;
      EXPECT_EQ(text.find("BEGIN CERTIFICATE"), std::string::npos) << text;
    }
  }
}

// The flag's file is read again when it changes: a pass after the CA was replaced trusts the
// new one, and a file that turned bad keeps the bundle read before (and says so once).
TEST_F(StratumCaTest, FlagFileChangesReachTheNextPass) {
  Put(Document(json::array(), Status(0)));
  std::string path = WriteFile("ca.pem", other_ca);
  auto file = http::CaBundleFile::Open(path);
  ASSERT_TRUE(file.ok());
  opts.stratum_ca_file = *file;
  EXPECT_FALSE(RunPass().ok());

  // Replaced as a mounted ConfigMap is: a new file renamed over the old.
  std::ofstream(dir + "ca.pem.new") << server_ca;
  std::filesystem::rename(dir + "ca.pem.new", path);
  auto r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ((*file)->Reads(), 2);

  std::ofstream(dir + "ca.pem.new") << "truncated";
  std::filesystem::rename(dir + "ca.pem.new", path);
  logs->lines.clear();
  r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(logs->Has("the changed file of --stratum-ca-file cannot be used; the bundle read before stays in use"))
      << logs->All();
  EXPECT_TRUE(logs->Has(path + " is not a PEM CA bundle: no PEM certificate found")) << logs->All();
  logs->lines.clear();
  ASSERT_TRUE(RunPass().ok());
  EXPECT_FALSE(logs->Has("--stratum-ca-file")) << "reported once per change: " << logs->All();
}

}  // namespace
}  // namespace enactor::testing
