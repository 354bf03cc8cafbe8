// CA bundles given as PEM text: the check, the file read again when it changes, and the
// typed detail of a refused server certificate.
#include "common/http/ca_bundle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "common/http/client.h"
#include "support/http_test_server.h"

namespace enactor::http {
namespace {

using enactor::testing::MakeSelfSignedCert;

class CaBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = ::testing::TempDir() + "ca-bundle-" + std::to_string(::getpid()) + "/";
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir + name, std::ios::trunc) << text;
    return dir + name;
  }
  // Replaces `path` the way a mounted ConfigMap is updated: a new file renamed over it.
  void Replace(const std::string& path, const std::string& text) {
    Write("next.tmp", text);
    std::filesystem::rename(dir + "next.tmp", path);
  }
  std::string dir;
};

TEST_F(CaBundleTest, CheckTable) {
  std::string a = MakeSelfSignedCert("a", {"a.test"}, {}).cert_pem;
  std::string b = MakeSelfSignedCert("b", {"b.test"}, {}).cert_pem;
  std::string key = MakeSelfSignedCert("k", {}, {}).key_pem;
  std::string a_body = a.substr(a.find('\n') + 1, a.rfind("-----END") - a.find('\n') - 1);
  struct Case {
    const char* name;
    std::string pem;
    std::string error;  // "" = accepted
  } cases[] = {
      {"one certificate", a, ""},
      {"two certificates with comments around", "# corporate root\n" + a + "\nsecond:\n" + b, ""},
      {"a key beside a certificate", key + a, ""},
      {"trusted certificate block",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" + a_body + "-----END TRUSTED CERTIFICATE-----\n", ""},
      {"empty", "", "no PEM certificate found"},
      {"plain text", "not a certificate\n", "no PEM certificate found"},
      {"a key only", key, "no PEM certificate found"},
      {"bad base64", "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n", "malformed PEM block"},
      {"no end line", "-----BEGIN CERTIFICATE-----\n" + a_body, "malformed PEM block"},
      {"bad block after a good one", a + "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n",
       "malformed PEM block after certificate 1"},
      {"not a certificate inside", "-----BEGIN CERTIFICATE-----\nAAAAAAAA\n-----END CERTIFICATE-----\n",
       "certificate 1 cannot be parsed"},
  };
  for (const auto& c : cases) {
    auto s = CheckPemBundle(c.pem);
    EXPECT_EQ(s.ok() ? std::string() : s.error().text(), c.error) << c.name;
  }
}

TEST_F(CaBundleTest, ReadErrorsNameThePathNeverTheContent) {
  EXPECT_EQ(ReadCaBundleFile(dir + "missing.pem").error().text(),
            "open " + dir + "missing.pem: no such file or directory");
  EXPECT_EQ(ReadCaBundleFile(dir).error().text(), "read " + dir + ": not a regular file");
  ASSERT_EQ(::mkfifo((dir + "fifo.pem").c_str(), 0600), 0);  // opening it to read would wait for a writer
  EXPECT_EQ(ReadCaBundleFile(dir + "fifo.pem").error().text(), "read " + dir + "fifo.pem: not a regular file");
  EXPECT_EQ(ReadRegularFile("/dev/zero", 10).error().text(), "read /dev/zero: not a regular file");
  std::string secretish = Write("key.pem", "hunter2-not-pem");
  EXPECT_EQ(ReadCaBundleFile(secretish).error().text(),
            secretish + " is not a PEM CA bundle: no PEM certificate found");
  std::string big = Write("big.pem", std::string(kMaxCaBundleBytes + 1, '#'));
  EXPECT_NE(ReadCaBundleFile(big).error().text().find("larger than"), std::string::npos);
  EXPECT_FALSE(CaBundleFile::Open(dir + "missing.pem").ok());
}

// Read again only when the file changed; a change it cannot use keeps the last good bundle
// and is reported once; the file is tried again on its next change.
TEST_F(CaBundleTest, FileIsReadAgainWhenItChanges) {
  std::string first = MakeSelfSignedCert("first", {}, {}).cert_pem;
  std::string second = MakeSelfSignedCert("second", {}, {}).cert_pem;
  std::string third = MakeSelfSignedCert("third", {}, {}).cert_pem;
  std::string path = Write("ca.pem", first);
  auto file = CaBundleFile::Open(path);
  ASSERT_TRUE(file.ok()) << file.error().text();
  CaBundleFile& ca = **file;
  EXPECT_EQ(ca.path(), path);
  for (int i = 0; i < 3; ++i) {
    auto now = ca.Current();
    EXPECT_EQ(now.pem, first);
    EXPECT_FALSE(now.reload_error);
  }
  EXPECT_EQ(ca.Reads(), 1);

  struct Step {
    const char* name;
    std::function<void()> change;
    std::string want_pem;
    bool reports;  // this Current() carries a reload error
  } steps[] = {
      {"renamed over", [&] { Replace(path, second); }, second, false},
      {"unchanged", [] {}, second, false},
      {"turned bad", [&] { Replace(path, "garbage"); }, second, true},
      {"still bad: reported once", [] {}, second, false},
      {"removed", [&] { std::filesystem::remove(path); }, second, true},
      {"still missing", [] {}, second, false},
      {"back, written in place", [&] { Write("ca.pem", third); }, third, false},
      {"appended to in place", [&] { std::ofstream(path, std::ios::app) << first; }, third + first, false},
      {"swapped for a FIFO: not waited on",
       [&] {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       },
       third + first, true},
  };
  for (const auto& s : steps) {
    s.change();
    auto now = ca.Current();
    EXPECT_EQ(now.pem, s.want_pem) << s.name;
    EXPECT_EQ(now.reload_error.has_value(), s.reports) << s.name;
  }
  EXPECT_EQ(ca.Reads(), 4);
}

TEST_F(CaBundleTest, RefusedCertificateCarriesTheHost) {
  auto server_cert = MakeSelfSignedCert("server", {"localhost"}, {"127.0.0.1"});
  auto other = MakeSelfSignedCert("other", {"localhost"}, {"127.0.0.1"});
  auto elsewhere = MakeSelfSignedCert("elsewhere", {"elsewhere.test"}, {});
  enactor::support::HttpTestServer server(server_cert);
  server->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  struct Case {
    const char* name;
    std::string ca_pem;  // "" = the system's bundle
    bool ok;
    bool name_mismatch;
  } cases[] = {
      {"system bundle", "", false, false},
      {"its own CA", server_cert.cert_pem, true, false},
      {"another CA", other.cert_pem, false, false},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.tls.ca_pem = c.ca_pem;
    Client client(o);
    Request req;
    req.url = server.Url("https", "/");
    auto r = client.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    ASSERT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : r.error().text());
    if (c.ok) continue;
    const auto* d = r.error().detail<TlsVerificationFailed>();
    ASSERT_NE(d, nullptr) << c.name << r.error().text();
    EXPECT_EQ(d->host, "127.0.0.1") << c.name;
    EXPECT_EQ(d->name_mismatch, c.name_mismatch) << c.name;
    EXPECT_NE(r.error().text().find("tls: failed to verify certificate"), std::string::npos) << r.error().text();
  }
  // A trusted certificate that names another host: no CA bundle changes that.
  enactor::support::HttpTestServer misnamed(elsewhere);
  misnamed->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ClientOptions o;
  o.tls.ca_pem = elsewhere.cert_pem;
  Client client(o);
  Request req;
  req.url = misnamed.Url("https", "/");
  auto r = client.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
  ASSERT_FALSE(r.ok());
  const auto* d = r.error().detail<TlsVerificationFailed>();
  ASSERT_NE(d, nullptr) << r.error().text();
  EXPECT_TRUE(d->name_mismatch) << r.error().text();
}

}  // namespace
}  // namespace enactor::http
