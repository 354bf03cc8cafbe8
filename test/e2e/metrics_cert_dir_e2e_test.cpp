// --metrics-cert-dir: the binary serves the pair of the directory (and a new one once the
// files change), and a directory it cannot use stops the start with exit status 2, naming
// the flag.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/http/client.h"
#include "fakes/tls/self_signed_cert.h"
#include "sims_env.h"

namespace enactor::e2e {
namespace {

using std::chrono::seconds;

void WritePair(const std::string& dir, const std::string& cert, const std::string& key) {
  std::filesystem::create_directories(dir);
  // Written aside and moved in, as a Secret's mount changes.
  std::ofstream(dir + "/tls.crt.new") << cert;
  std::ofstream(dir + "/tls.key.new") << key;
  std::filesystem::rename(dir + "/tls.crt.new", dir + "/tls.crt");
  std::filesystem::rename(dir + "/tls.key.new", dir + "/tls.key");
}

TEST(MetricsCertDirFlagE2E, UnusableDirectoryExitsWith2) {
  std::string dir = ::testing::TempDir() + "metrics-cert-flag-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  auto a = testing::MakeSelfSignedCert("a", {"localhost"}, {"127.0.0.1"});
  auto b = testing::MakeSelfSignedCert("b", {"localhost"}, {"127.0.0.1"});
  WritePair(dir + "/mismatch", a.cert_pem, b.key_pem);
  WritePair(dir + "/good", a.cert_pem, a.key_pem);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    std::string says;
  } cases[] = {
      {"missing",
       {"--metrics-secure", "--metrics-cert-dir", dir + "/missing"},
       "--metrics-cert-dir: open " + dir + "/missing/tls.crt"},
      {"mismatched pair",
       {"--metrics-secure", "--metrics-cert-dir", dir + "/mismatch"},
       "--metrics-cert-dir: " + dir + "/mismatch: the private key does not match the certificate"},
      {"without --metrics-secure",
       {"--metrics-cert-dir", dir + "/good"},
       "--metrics-cert-dir: serves only with --metrics-secure"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {RDE_ENACTOR_BINARY};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Process p(args, dir + "/run.log");
    EXPECT_EQ(p.Wait(seconds(20)), 2) << c.name;
    EXPECT_NE(p.Output().find(c.says), std::string::npos) << c.name << ": " << p.Output();
  }
  std::filesystem::remove_all(dir);
}

class MetricsCertDirE2E : public SimsEnv {};

// The certificate of the directory is the one served, verified against itself as the CA;
// a replaced pair is served from the next connection on.
TEST_F(MetricsCertDirE2E, ServesTheDirectorysPairAndItsReplacement) {
  std::string certs = dir + "metrics-certs";
  auto first = testing::MakeSelfSignedCert("first", {"localhost"}, {"127.0.0.1"});
  auto second = testing::MakeSelfSignedCert("second", {"localhost"}, {"127.0.0.1"});
  WritePair(certs, first.cert_pem, first.key_pem);
  int metrics = 0, probes = 0;
  auto p = StartEnactor("enactor", {"--metrics-secure", "--metrics-cert-dir", certs}, {}, &metrics, &probes);
  // The status of a request trusting `ca` only; 0 when TLS fails.
  auto status = [&](const std::string& ca) {
    http::ClientOptions o;
    o.tls.ca_pem = ca;
    o.proxy_from_environment = false;
    http::Client c(o);
    http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(metrics) + "/metrics";
    auto r = c.Do(Context::Background().WithTimeout(seconds(10)), req);
    return r.ok() ? r->status : 0;
  };
  ASSERT_TRUE(Eventually([&] { return status(first.cert_pem) == 401; }, seconds(30))) << p->Output();
  EXPECT_EQ(status(second.cert_pem), 0);
  WritePair(certs, second.cert_pem, second.key_pem);
  ASSERT_TRUE(Eventually([&] { return status(second.cert_pem) == 401; }, seconds(10))) << p->Output();
  EXPECT_EQ(status(first.cert_pem), 0);
  EXPECT_NE(p->Output().find("Updated current TLS certificate"), std::string::npos) << p->Output();
  EXPECT_TRUE(p->Running());
}

}  // namespace
}  // namespace enactor::e2e
