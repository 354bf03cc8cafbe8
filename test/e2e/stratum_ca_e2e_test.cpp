// The binary against a Stratum server whose certificate comes from a private CA (stratum-sim's
// throw-away one): refused with the system bundle, trusted through --stratum-ca-file or the
// credentials Secret's ca.crt, refused with another CA; a bad --stratum-ca-file stops the start
// with exit status 2.
#include <gtest/gtest.h>

#include <fstream>

#include "fakes/tls/self_signed_cert.h"
#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

// Where a case takes its CA from: kNone leaves the source out, kServer is the certificate of the
// running fake, kOther a separate self-signed one that the server does not present.
enum class Ca { kNone, kServer, kOther };

// One row of the trust matrix. The flag and the Secret are set independently, so a row can make
// them disagree; hint is read just for refused rows.
struct TrustCase {
  const char* name;
  Ca flag;    // --stratum-ca-file
  Ca secret;  // the Secret's ca.crt
  bool trusted;
  const char* hint;  // in the Ready message when refused
};
// GoogleTest finds this by argument-dependent lookup and prints the name instead of the struct's
// bytes.
void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.name; }

class StratumCaE2E : public SimsEnv, public ::testing::WithParamInterface<TrustCase> {
 protected:
  void SetUp() override {
    other_ca_ = enactor::testing::MakeSelfSignedCert("another CA", {"localhost"}, {"127.0.0.1"}).cert_pem;
    // Runs before the swap below, which needs the fake, the API client and the object c1 to exist.
    SimsEnv::SetUp();
    // The same world with a Stratum server over TLS, and the object pointed at it.
    fake->Stop();
    stratumfake::Options so;
    so.port = FreePort();
    so.secure_values = false;
    so.tls = true;
    // Must be in place before Pem is asked for kServer, since that reads the certificate of the
    // current fake.
    fake = std::make_unique<stratumfake::FakeStratum>(so);
    ASSERT_TRUE(fake->Start().ok());
    world.AddTenant(Password());
    fake->SetTaskScript({0, "success", "task failed"});
    auto obj = rest->Get(ctx, kEnactors, "default", "c1");
    ASSERT_TRUE(obj.ok());
    (*obj)["spec"]["site"] = fake->BaseUrl();
    ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", *obj).ok());
    // With kNone the Secret is left without ca.crt. Otherwise the PEM goes in base64, as the
    // values under a Secret's data must.
    if (auto ca = Pem(GetParam().secret)) {
      auto secret = rest->Get(ctx, kSecrets, "default", "creds");
      ASSERT_TRUE(secret.ok());
      (*secret)["data"]["ca.crt"] = kube::EncodeBase64(*ca);
      ASSERT_TRUE(rest->Update(ctx, kSecrets, "default", "creds", *secret).ok());
    }
  }
  // A nullopt means the source is not configured at all, which differs from an empty bundle.
  std::optional<std::string> Pem(Ca ca) {
    if (ca == Ca::kServer) return fake->CertificatePem();
    if (ca == Ca::kOther) return other_ca_;
    return std::nullopt;
  }
  // Returns an empty string for a failed read, a missing condition list or a missing Ready
  // condition, so the polling callers simply try again.
  std::string Ready(const char* field) {
    auto o = rest->Get(ctx, kEnactors, "default", "c1");
    if (!o.ok() || !(*o)["status"]["conditions"].is_array()) return "";
    for (const auto& c : (*o)["status"]["conditions"]) {
      if (c.value("type", "") == "Ready") return c.value(field, "");
    }
    return "";
  }
  std::string other_ca_;
};

TEST_P(StratumCaE2E, Trust) {
  const TrustCase& c = GetParam();
  Put(Document(json::array({ApplyOp("cm-ca", 1)}), 0));
  std::vector<std::string> extra;
  if (auto flag = Pem(c.flag)) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the controller opens it.
    std::ofstream(dir + "stratum-ca.pem") << *flag;
    extra = {"--stratum-ca-file", dir + "stratum-ca.pem"};
  }
  auto proc = StartEnactor(c.name, extra);
  if (c.trusted) {
    // Both parts have to hold in the same poll: the document applied and the status already
    // reporting it.
    EXPECT_TRUE(Eventually([&] { return LastApplied() == 1 && Ready("status") == "True"; }, seconds(30)))
        << proc->Output();
    EXPECT_TRUE(sim->Object("", "configmaps", "default", "cm-ca"));
  } else {
    // Waits for the reason first, so that the message read next belongs to the failed login.
    EXPECT_TRUE(Eventually([&] { return Ready("reason") == "LoginFailed"; }, seconds(30))) << proc->Output();
    std::string message = Ready("message");
    EXPECT_NE(message.find("the TLS certificate of Stratum server [127.0.0.1] could not be verified against"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(c.hint), std::string::npos) << message;
    EXPECT_EQ(message.find("skip"), std::string::npos) << message;
    EXPECT_EQ(fake->Requests().size(), 0u) << "no request gets past the handshake";
    EXPECT_EQ(LastApplied(), 0);
  }
  // `inspect` trusts what the controller trusts: the Secret's key, else the flag's file.
  std::vector<std::string> inspect = {RDE_ENACTOR_BINARY, "inspect", "default/c1", "--kubeconfig", kubeconfig};
  inspect.insert(inspect.end(), extra.begin(), extra.end());
  Process insp(inspect, dir + c.name + "-inspect.log");
  // Compares two booleans, so a refused case accepts whatever nonzero status inspect ends with.
  EXPECT_EQ(insp.Wait(seconds(60)) == 0, c.trusted) << insp.Output();
  // The controller must exit with 0 even when it was refused. Waiting for it also means the log
  // checked below is complete.
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
  std::string log = proc->Output();
  EXPECT_EQ(log.find("BEGIN CERTIFICATE"), std::string::npos) << "no CA bundle in the log";
  EXPECT_EQ(log.find("skip"), std::string::npos) << log;
}

// The last row proves precedence: the flag holds the right CA, yet the Secret's wrong one is used
// and login fails. The names become test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, StratumCaE2E,
    ::testing::Values(
        TrustCase{"SystemBundle", Ca::kNone, Ca::kNone, false,
                  "against the system's CA bundle; to trust a private CA, give its PEM bundle with --stratum-ca-file "
                  "or in key [ca.crt] of secret [creds] in namespace [default]"},
        TrustCase{"Flag", Ca::kServer, Ca::kNone, true, ""}, TrustCase{"SecretKey", Ca::kNone, Ca::kServer, true, ""},
        TrustCase{"WrongFlag", Ca::kOther, Ca::kNone, false, "against the CA bundle of --stratum-ca-file ["},
        TrustCase{"WrongSecretKeyOverTheRightFlag", Ca::kServer, Ca::kOther, false,
                  "against the CA bundle in key [ca.crt] of secret [creds] in namespace [default]"}),
    [](const ::testing::TestParamInfo<TrustCase>& info) { return std::string(info.param.name); });

// A --stratum-ca-file that cannot be used stops the start with exit status 2, naming the flag.
TEST(StratumCaFlagE2E, UnusableFileExitsWith2) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  std::string dir = ::testing::TempDir() + "stratum-ca-flag-" + std::to_string(::getpid()) + "/";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "text.pem") << "this is not a certificate\n";
  // The rows fail at different steps: opening the path, finding a certificate in the text, and
  // reading something that is not a regular file.
  struct Case {
    const char* name;
    std::string path;
    std::string says;
  } cases[] = {
      {"missing", dir + "missing.pem", "--stratum-ca-file: open " + dir + "missing.pem: no such file or directory"},
      {"not PEM", dir + "text.pem",
       "--stratum-ca-file: " + dir + "text.pem is not a PEM CA bundle: no PEM certificate"},
      {"a folder", dir, "--stratum-ca-file: read " + dir + ": not a regular file"},
  };
  for (const auto& c : cases) {
    Process p({RDE_ENACTOR_BINARY, "--stratum-ca-file", c.path}, dir + "run.log");
    EXPECT_EQ(p.Wait(seconds(20)), 2) << c.name;
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << c.name << ": " << p.Output();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace enactor::e2e
