#include "controllers/links.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "controllers/rdeenactor_controller.h"
#include "fake_stratum.h"
#include "stratum/sdk/session.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace enactor::controllers {
namespace {

using namespace std::chrono;

class LinkServer {
 public:
  explicit LinkServer(std::string host = "127.0.0.1") : svr_(std::move(host)) {
    svr_->Get("/a.yaml",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("kind: A\n", "text/yaml"); });
    svr_->Get("/empty.yaml", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/yaml"); });
    svr_->Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/a.yaml"); });
    svr_->Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    svr_->Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(milliseconds(600));
      res.set_content("kind: S\n", "text/yaml");
    });
    svr_->Get("/to-meta", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      if (redirect_to_) res.set_redirect(*redirect_to_);
    });
    svr_->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'k'), "text/yaml");
    });
    // Declares a body one byte over the default limit; none of it is read.
    svr_->Get("/over-default", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kDefaultMaxLinkBytes + 1, "text/yaml",
                               [](size_t, size_t length, httplib::DataSink& sink) {
                                 std::string block(std::min<size_t>(length, 64 * 1024), 'k');
                                 return sink.write(block.data(), block.size());
                               });
    });
    svr_->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/yaml", [](size_t, httplib::DataSink& sink) {
        std::string block(64 * 1024, 'k');
        return sink.write(block.data(), block.size());
      });
    });
    svr_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      ++hits_;
      res.set_content("answered " + req.target, "text/plain");
    });
  }
  std::string Url(const std::string& path) const { return svr_.Url(path); }
  int port() const { return svr_.port(); }
  // Set from the test's thread, read on the server's: the request between them goes over a
  // socket, which orders nothing that ThreadSanitizer can see.
  void RedirectTo(std::string url) {
    std::lock_guard<std::mutex> lock(mu_);
    redirect_to_ = std::move(url);
  }
  // Requests answered by the catch-all route.
  int hits() const { return hits_.load(); }

 private:
  std::mutex mu_;
  std::optional<std::string> redirect_to_;
  std::atomic<int> hits_{0};
  support::HttpTestServer svr_;
};

// Fetches `values` with a link client made now under `settings` (it reads the proxy
// environment as it is then).
Result<std::vector<std::string>> Fetch(const nlohmann::json& values, const LinkFetchSettings& settings = {},
                                       std::chrono::nanoseconds deadline = kYamlLinksDeadline) {
  auto client = NewLinkClient(settings);
  return extractYamlFromLinks(Context::Background(), values, *client, deadline);
}

TEST(LinksTest, FetchesInOrderAndFollowsRedirects) {
  LinkServer s;
  auto r = Fetch(nlohmann::json::array({s.Url("/a.yaml"), s.Url("/empty.yaml"), s.Url("/moved")}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (std::vector<std::string>{"kind: A\n", "", "kind: A\n"}));
}

TEST(LinksTest, FailuresNameTheLink) {
  LinkServer s;
  struct Case {
    nlohmann::json values;
    std::string want;
  } cases[] = {
      {nlohmann::json::array(), "[EYL] empty yaml link list"},
      {nlohmann::json::array({s.Url("/a.yaml"), s.Url("/missing")}),
       "obtained unexpected response status code [404] when fetching yamlLink [" + s.Url("/missing") +
           "]. expected [200]"},
      {nlohmann::json::array({5}), "error occurred when converting interface [5] to string"},
      {nlohmann::json::array({"file:///etc/passwd"}),
       "failed to create HTTP request for yamlLink [file:///etc/passwd]"},
      {nlohmann::json::array({"http://127.0.0.1:1/x"}),
       "error occurred when getting content from yamlLink [http://127.0.0.1:1/x]: "},
  };
  for (const auto& c : cases) {
    auto r = Fetch(c.values);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
  }
}

TEST(LinksTest, OneDeadlineCoversTheWholeList) {
  LinkServer s;
  // Each link alone fits in the budget; together they do not.
  auto r = Fetch(nlohmann::json::array({s.Url("/slow"), s.Url("/slow")}), {}, milliseconds(1000));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("error occurred when getting content from yamlLink [" + s.Url("/slow") + "]"),
            std::string::npos);
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos) << r.error().text();
}

using support::ScopedEnv;

// Tests of the settings a link client is made with.
class LinkSettingsTest : public ::testing::Test {};

TEST_F(LinkSettingsTest, BodiesOverTheLimitFailTheLink) {
  LinkServer s;
  // The default: a body that declares one byte more than 32 MiB is refused before reading.
  auto over = Fetch(nlohmann::json::array({s.Url("/over-default")}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text(), "error occurred when getting content from yamlLink [" + s.Url("/over-default") +
                                     "]: response body of GET " + s.Url("/over-default") +
                                     " exceeds the limit of 33554432 bytes");

  LinkFetchSettings settings;
  settings.max_bytes = 1024;
  auto fits = Fetch(nlohmann::json::array({s.Url("/bytes/1024")}), settings);
  ASSERT_TRUE(fits.ok()) << fits.error().text();
  EXPECT_EQ((*fits)[0].size(), 1024u);
  for (const std::string path : {"/bytes/1025", "/endless"}) {
    auto r = Fetch(nlohmann::json::array({s.Url("/a.yaml"), s.Url(path)}), settings);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().text(), "error occurred when getting content from yamlLink [" + s.Url(path) +
                                    "]: response body of GET " + s.Url(path) + " exceeds the limit of 1024 bytes");
    EXPECT_NE(r.error().detail<http::BodyLimitExceeded>(), nullptr);
  }
}

TEST_F(LinkSettingsTest, RedirectsToARefusedAddressFailTheLink) {
  // 127.0.0.2 stands in for the metadata service.
  LinkServer meta("127.0.0.2");
  LinkServer s;
  s.RedirectTo(meta.Url("/latest/meta-data/iam"));
  LinkFetchSettings settings;
  settings.also_refuse = {{"127.0.0.2/32", "link-local address"}};
  auto r = Fetch(nlohmann::json::array({s.Url("/to-meta")}), settings);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "error occurred when getting content from yamlLink [" + s.Url("/to-meta") + "]: Get \"" +
                                  meta.Url("/latest/meta-data/iam") +
                                  "\": refused to connect to link-local address 127.0.0.2: link fetches refuse "
                                  "link-local and metadata addresses; --allow-link-local-links allows them");
  EXPECT_EQ(meta.hits(), 0);

  // A link straight to it fails the same way; the other server is still fetched from.
  auto direct = Fetch(nlohmann::json::array({meta.Url("/latest")}), settings);
  ASSERT_FALSE(direct.ok());
  EXPECT_NE(direct.error().text().find("refused to connect to link-local address 127.0.0.2"), std::string::npos);
  auto other = Fetch(nlohmann::json::array({s.Url("/a.yaml")}), settings);
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(meta.hits(), 0);
}

TEST_F(LinkSettingsTest, MetadataAddressesAreRefusedUnlessAllowed) {
  // A loopback proxy answers for every host, so no request can leave this machine: were the
  // check missing, the proxy would answer in the metadata service's place.
  LinkServer proxy;
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv a("HTTP_PROXY", proxy_addr.c_str()), b("http_proxy", nullptr), c("NO_PROXY", nullptr),
      d("no_proxy", nullptr);
  const std::vector<std::string> links = {
      "http://169.254.169.254/latest/meta-data/iam/security-credentials/", "http://[fd00:ec2::254]/latest/meta-data/",
      "http://[::ffff:169.254.169.254]/latest/meta-data/", "http://100.100.100.200/latest/meta-data/"};
  for (const auto& link : links) {
    auto r = Fetch(nlohmann::json::array({link}));
    ASSERT_FALSE(r.ok()) << link;
    EXPECT_NE(r.error().text().find("link fetches refuse link-local and metadata addresses; "
                                    "--allow-link-local-links allows them"),
              std::string::npos)
        << r.error().text();
  }
  EXPECT_EQ(proxy.hits(), 0);

  LinkFetchSettings allow;
  allow.allow_link_local = true;
  auto r = Fetch(nlohmann::json::array({links[0]}), allow);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, std::vector<std::string>{"answered " + links[0]});
}

TEST(LinksTest, CredentialsInALinkStayOutOfItsErrors) {
  LinkServer s;
  auto with_creds = [&](const std::string& path) {
    return "http://deploy:t0ken@127.0.0.1:" + std::to_string(s.port()) + path;
  };
  const std::string shown = "http://***@127.0.0.1:" + std::to_string(s.port());
  struct Case {
    std::string link, want;
  } cases[] = {
      {with_creds("/missing"),
       "obtained unexpected response status code [404] when fetching yamlLink [" + shown + "/missing]. expected [200]"},
      {"ftp://deploy:t0ken@127.0.0.1/x",
       "failed to create HTTP request for yamlLink [ftp://***@127.0.0.1/x]: parse \"ftp://***@127.0.0.1/x\": "
       "unsupported protocol scheme or invalid URL"},
      {"http://deploy:t0ken@127.0.0.1:1/x",
       "error occurred when getting content from yamlLink [http://***@127.0.0.1:1/x]: Get "
       "\"http://***@127.0.0.1:1/x\": "},
  };
  for (const auto& c : cases) {
    auto r = Fetch(nlohmann::json::array({c.link}));
    ASSERT_FALSE(r.ok()) << c.link;
    EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
    EXPECT_EQ(r.error().text().find("t0ken"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("deploy"), std::string::npos) << r.error().text();
  }
}

// Both Stratum clients of a pass take the limit for Stratum answers they are given.
TEST(StratumResponseLimit, BothClientsOfASessionStopAtTheLimit) {
  EXPECT_EQ(ReconcilerOptions{}.max_stratum_response_bytes, 67108864);
  stratumfake::FakeStratum fake;
  ASSERT_TRUE(fake.Start().ok());
  fake.AddOrg({"acme", "", "Acme", {}});
  fake.AddUser({"alice", "acme", "pw-alice", {}});
  const std::string id = "urn:vcloud:entity:tolvane:trellisCluster:22222222-2222-4222-8222-222222222222";
  nlohmann::json doc = {{"spec", {{"padding", std::string(65536, 'p')}}}};
  fake.PutEntity({id, "urn:vcloud:type:tolvane:trellisCluster:1.2.0", "c1", "acme", doc.dump()});

  stratumsdk::SessionSettings settings;
  settings.host = fake.BaseUrl();
  settings.org_name = settings.user_default_org = "acme";
  settings.user = "alice";
  settings.password = "pw-alice";
  settings.max_response_bytes = 16384;
  auto bundle = stratumsdk::NewStratumClientFromSecrets(Context::Background(), settings);
  ASSERT_TRUE(bundle.ok()) << bundle.error().text();
  EXPECT_EQ(bundle->StratumClient->Http->options().max_body_bytes, 16384);
  EXPECT_EQ(bundle->APIClient->GetConfig().HTTPClient->options().max_body_bytes, 16384);
  auto got = bundle->APIClient->DefinedEntityApi.GetDefinedEntity(Context::Background(), id, "");
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().text().find("exceeds the limit of 16384 bytes"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace enactor::controllers
