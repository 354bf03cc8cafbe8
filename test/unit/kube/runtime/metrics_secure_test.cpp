// The secure metrics endpoint: HTTPS with a certificate made at start or read (and read
// again) from a directory, bearer tokens reviewed by kube-sim's TokenReview and
// SubjectAccessReview, the caches of both, and a TLS handshake that holds up no one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/http/client.h"
#include "common/log/logger.h"
#include "common/metrics.h"
#include "fakes/kube/kube_sim.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/server_tls.h"
#include "kube/runtime/servers.h"
#include "loopback.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kReaderToken = "reader-token-7f3a";
constexpr const char* kOtherToken = "other-token-19bc";

using support::Eventually;

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Everything the peer sends until it closes or `limit` passes.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds limit) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
  return got + "<still open>";
}

struct Scrape {
  int status = 0;  // 0: the request failed (TLS refused, connection broken)
  std::string body;
  std::string error;
};

// One request on a connection of its own, trusting `ca_pem`.
Scrape Get(int port, const std::string& ca_pem, const std::string& authorization,
           const std::string& path = "/metrics") {
  http::ClientOptions o;
  o.tls.ca_pem = ca_pem;
  o.proxy_from_environment = false;
  http::Client c(o);
  http::Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + path;
  if (!authorization.empty()) req.headers.Set("Authorization", authorization);
  auto r = c.Do(Context::Background().WithTimeout(10s), req);
  if (!r.ok()) return {0, "", r.error().text()};
  return {r->status, r->body, ""};
}

CertificatePair NewPair(const std::string& cn) {
  auto pair = MakeSelfSignedCertificate(cn, {"localhost"}, {"127.0.0.1"});
  EXPECT_TRUE(pair.ok()) << pair.error().text();
  return pair.ok() ? *pair : CertificatePair{};
}

class SecureMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    before_ = log::Root();
    log::Options lo;
    lo.level = -10;  // every verbosity: the token must be in none of it
    log::SetRoot(log::Logger(log::NewSink(lo, [this](std::string_view l) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_ += std::string(l) + "\n";
    })));
    ASSERT_TRUE(sim.Start().ok());
    kubeconfig_ = ::testing::TempDir() + "metrics-secure-kubeconfig-" + std::to_string(sim.port());
    ASSERT_TRUE(sim.WriteKubeconfig(kubeconfig_).ok());
    auto cfg = LoadKubeconfig({kubeconfig_}, "", true);
    ASSERT_TRUE(cfg.ok()) << cfg.error().text();
    cfg->timeout = 5s;
    auto rc = RestClient::New(*cfg);
    ASSERT_TRUE(rc.ok());
    rest = std::move(*rc);
    sim.AddTokenUser(kReaderToken, {"system:serviceaccount:monitoring:prometheus",
                                    "uid-1",
                                    {"system:serviceaccounts", "system:authenticated"},
                                    {{"authentication.kubernetes.io/pod-name", {"prometheus-0"}}}});
    sim.AddTokenUser(kOtherToken, {"system:serviceaccount:default:nobody", "uid-2", {"system:authenticated"}, {}});
    registry.Counter("secret_series_total", "A series.").Add({}, 7);
    pair = NewPair("metrics");
  }

  void TearDown() override {
    server.reset();
    sim.Stop();
    std::filesystem::remove(kubeconfig_);
    log::SetRoot(before_);
    std::lock_guard<std::mutex> lock(log_mu_);
    for (const char* token : {kReaderToken, kOtherToken, "unknown-token"}) {
      EXPECT_EQ(log_.find(token), std::string::npos) << "a token in the log:\n" << log_;
    }
  }

  void Serve(MetricsAuthOptions opts = {}) {
    auto tls = ServerTls::FromPair(pair);
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    server = std::make_unique<MetricsServer>(registry);
    ASSERT_TRUE(server->Bind({"127.0.0.1", 0, false}).ok());
    server->Secure(*tls, *rest, opts);
    server->Serve();
  }

  Scrape Get(const std::string& authorization) { return kube::Get(server->port(), pair.cert_pem, authorization); }
  Scrape As(const std::string& token) { return Get("Bearer " + token); }

  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : sim.Requests()) n += r.path == path;
    return n;
  }
  int TokenReviews() { return Count("/apis/authentication.k8s.io/v1/tokenreviews"); }
  int AccessReviews() { return Count("/apis/authorization.k8s.io/v1/subjectaccessreviews"); }
  std::string Log() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  fakes::KubeSim sim;
  std::unique_ptr<RestClient> rest;
  metrics::Registry registry;
  CertificatePair pair;
  std::unique_ptr<MetricsServer> server;

 private:
  std::string kubeconfig_;
  log::Logger before_ = log::Root();
  std::mutex log_mu_;
  std::string log_;
};

TEST_F(SecureMetricsTest, AnswersByTokenAndGrant) {
  sim.GrantNonResource("system:serviceaccounts", "/metrics", "get");                 // a group of the reader
  sim.GrantNonResource("system:serviceaccount:default:nobody", "/metrics", "list");  // not the verb
  Serve();
  struct Case {
    const char* name;
    std::string authorization;
    int status;
  } cases[] = {
      {"no header", "", 401},
      {"no token", "Bearer ", 401},
      {"another scheme", std::string("Basic ") + kReaderToken, 401},
      {"unknown token", "Bearer unknown-token", 401},
      {"known token, no grant", std::string("Bearer ") + kOtherToken, 403},
      {"granted through a group", std::string("Bearer ") + kReaderToken, 200},
      {"scheme in lower case", std::string("bearer ") + kReaderToken, 200},
  };
  for (const auto& c : cases) {
    Scrape s = Get(c.authorization);
    EXPECT_EQ(s.status, c.status) << c.name << ": " << s.error;
    bool series = s.body.find("secret_series_total 7") != std::string::npos;
    EXPECT_EQ(series, c.status == 200) << c.name << ": " << s.body;
  }
  // Another path is checked as itself, and not served.
  sim.GrantNonResource("system:serviceaccounts", "/other", "get");
  EXPECT_EQ(kube::Get(server->port(), pair.cert_pem, std::string("Bearer ") + kReaderToken, "/other").status, 404);

  // The reviews: the token in the TokenReview, the user as the TokenReview named it in the
  // SubjectAccessReview, under the controller's own identity.
  bool saw_reader_review = false;
  for (const auto& r : sim.Requests()) {
    EXPECT_EQ(r.impersonate_user, "") << r.path;
    if (r.path != "/apis/authorization.k8s.io/v1/subjectaccessreviews") continue;
    json spec = json::parse(r.body)["spec"];
    if (spec.value("user", "") != "system:serviceaccount:monitoring:prometheus") continue;
    if (spec["nonResourceAttributes"] != json{{"path", "/metrics"}, {"verb", "get"}}) continue;
    saw_reader_review = true;
    EXPECT_EQ(spec["groups"], json({"system:serviceaccounts", "system:authenticated"}));
    EXPECT_EQ(spec["uid"], "uid-1");
    EXPECT_EQ(spec["extra"], json({{"authentication.kubernetes.io/pod-name", {"prometheus-0"}}}));
    EXPECT_EQ(r.query, "");
  }
  EXPECT_TRUE(saw_reader_review);
  EXPECT_EQ(json::parse(sim.Requests().front().body)["spec"]["token"], "unknown-token");
}

// A second scrape is answered from the cache; a revoked grant and a removed token take
// effect once their entries expire.
TEST_F(SecureMetricsTest, CachesDecisionsForTheirTime) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  MetricsAuthOptions opts;
  opts.allowed_ttl = 2s;
  opts.denied_ttl = 1s;
  Serve(opts);
  ASSERT_EQ(As(kReaderToken).status, 200);
  sim.RevokeNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  EXPECT_EQ(As(kReaderToken).status, 200);  // from the cache
  EXPECT_EQ(TokenReviews(), 1);
  EXPECT_EQ(AccessReviews(), 1);
  ASSERT_TRUE(Eventually([&] { return As(kReaderToken).status == 403; }));
  EXPECT_EQ(AccessReviews(), 2);

  // A denial is cached too, for its own time: a grant shows once it has run out.
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  EXPECT_EQ(As(kReaderToken).status, 403);
  EXPECT_EQ(AccessReviews(), 2);
  ASSERT_TRUE(Eventually([&] { return As(kReaderToken).status == 200; }));

  // So is an unknown token.
  int reviews = TokenReviews();
  EXPECT_EQ(As("unknown-token").status, 401);
  EXPECT_EQ(As("unknown-token").status, 401);
  EXPECT_EQ(TokenReviews(), reviews + 1);
}

// Each cache holds at most max_entries, the oldest going first.
TEST_F(SecureMetricsTest, CacheIsBounded) {
  for (const char* t : {"t1", "t2", "t3"}) sim.AddTokenUser(t, {std::string("user-") + t, "", {"readers"}, {}});
  sim.GrantNonResource("readers", "/metrics", "get");
  MetricsAuthOptions opts;
  opts.max_entries = 2;
  Serve(opts);
  for (const char* t : {"t1", "t2", "t3"}) ASSERT_EQ(As(t).status, 200) << t;
  EXPECT_EQ(TokenReviews(), 3);
  EXPECT_EQ(As("t3").status, 200);  // kept
  EXPECT_EQ(As("t2").status, 200);  // kept
  EXPECT_EQ(TokenReviews(), 3);
  EXPECT_EQ(As("t1").status, 200);  // pushed out by t3: reviewed again
  EXPECT_EQ(TokenReviews(), 4);
  EXPECT_EQ(AccessReviews(), 4);
}

// Unknown tokens are cached apart: however many there are, they push out no allowed entry.
TEST_F(SecureMetricsTest, UnknownTokensPushOutNoAllowedEntry) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  MetricsAuthOptions opts;
  opts.max_entries = 2;
  opts.review_qps = 0;  // no budget: every stranger is reviewed
  Serve(opts);
  ASSERT_EQ(As(kReaderToken).status, 200);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(As("stranger-" + std::to_string(i)).status, 401) << i;
  int reviews = TokenReviews();
  EXPECT_EQ(As(kReaderToken).status, 200);
  EXPECT_EQ(TokenReviews(), reviews) << "the reader's entry was pushed out by strangers";
  EXPECT_EQ(AccessReviews(), 1);
}

// A flood of random tokens from many connections: the reviews stay within the budget, the
// strangers beyond it get 401 without a review (counted, logged once), and the reader, whose
// entry runs out during the flood, gets 200 every time from the part of the budget kept for
// known tokens.
TEST_F(SecureMetricsTest, AFloodOfStrangersNeitherSpendsNorStarvesTheReader) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  MetricsAuthOptions opts;
  opts.allowed_ttl = 1s;
  opts.review_qps = 1e-6;  // the burst is all there is for the length of the test
  opts.review_burst = 8;
  opts.known_reserve = 4;
  Serve(opts);
  ASSERT_EQ(As(kReaderToken).status, 200);  // 2 reviews, from the whole budget
  std::atomic<bool> flooding{true};
  std::atomic<int> strangers{0}, not401{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&, t] {
      for (int i = 0; flooding; ++i) {
        int status = As("random-" + std::to_string(t) + "-" + std::to_string(i)).status;
        ++strangers;
        if (status != 401) ++not401;
      }
    });
  }
  ASSERT_TRUE(Eventually([&] { return strangers > 200; }, 30s));
  std::vector<int> reader;
  auto until = std::chrono::steady_clock::now() + 1500ms;  // past the reader's allowed_ttl
  while (std::chrono::steady_clock::now() < until) {
    reader.push_back(As(kReaderToken).status);
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  for (auto& t : flood) t.join();
  for (size_t i = 0; i < reader.size(); ++i) EXPECT_EQ(reader[i], 200) << "scrape " << i;
  EXPECT_EQ(not401, 0);
  // The burst: 2 for the reader, and 2 more each time its entry ran out (at least once: the
  // loop outlasts its time to live; more often on a slow machine); strangers get what is left
  // above the reserve, and never more than the budget in all.
  EXPECT_LE(TokenReviews() + AccessReviews(), 8);
  EXPECT_GE(AccessReviews(), 2);
  EXPECT_EQ(Occurrences(Log(), "The review budget of the metrics endpoint is spent"), 1u) << Log();
  EXPECT_NE(metrics::Registry::Default().Render().find("rde_enactor_metrics_unreviewed_total"), std::string::npos);
}

// A TokenReview or SubjectAccessReview that fails is never a 200, is said in the log, and is
// not cached.
TEST_F(SecureMetricsTest, FailingReviewsAnswer503) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  Serve();
  for (const char* path :
       {"/apis/authentication.k8s.io/v1/tokenreviews", "/apis/authorization.k8s.io/v1/subjectaccessreviews"}) {
    fakes::KubeFault f;
    f.path_prefix = path;
    f.status = 500;
    f.message = "etcdserver: request timed out";
    sim.AddFault(f);
    Scrape s = As(kReaderToken);
    EXPECT_EQ(s.status, 503) << path;
    EXPECT_EQ(s.body.find("secret_series_total"), std::string::npos);
    sim.ClearFaults();
  }
  EXPECT_NE(Log().find("the TokenReview failed"), std::string::npos) << Log();
  EXPECT_NE(Log().find("the SubjectAccessReview failed"), std::string::npos) << Log();
  EXPECT_NE(Log().find("etcdserver: request timed out"), std::string::npos) << Log();
  EXPECT_EQ(As(kReaderToken).status, 200);
}

// A review held up by a slow API server holds up only the scrape waiting for it: a scrape
// whose decision is cached is answered meanwhile, and so is a new TLS handshake.
TEST_F(SecureMetricsTest, SlowReviewHoldsUpOnlyItsOwnScrape) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  Serve();
  ASSERT_EQ(As(kReaderToken).status, 200);
  fakes::KubeFault slow;
  slow.path_prefix = "/apis/authentication.k8s.io/v1/tokenreviews";
  slow.delay = 2s;
  sim.AddFault(slow);
  auto held = std::async(std::launch::async, [&] { return As(kOtherToken).status; });
  // Its request is in (the TokenReview it waits on is not recorded until the delay ends).
  ASSERT_TRUE(Eventually([&] { return server->OpenConnections() == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(As(kReaderToken).status, 200);
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the slow review ended before the cached scrape";
  EXPECT_EQ(held.get(), 403);
}

// The pair of a certificate directory is served, and a new pair once the files change; a
// pair that does not load keeps the last good one and is logged once.
TEST_F(SecureMetricsTest, CertDirIsReadAgainWhenItChanges) {
  sim.GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  std::string dir = ::testing::TempDir() + "metrics-certs-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  // As a Secret's mount changes: the new files are written aside and moved in.
  auto install = [&](const std::string& cert, const std::string& key) {
    std::ofstream(dir + "/tls.crt.new") << cert;
    std::ofstream(dir + "/tls.key.new") << key;
    std::filesystem::rename(dir + "/tls.crt.new", dir + "/tls.crt");
    std::filesystem::rename(dir + "/tls.key.new", dir + "/tls.key");
  };
  CertificatePair first = NewPair("first"), second = NewPair("second");
  install(first.cert_pem, first.key_pem);
  auto tls = ServerTls::FromDir(dir);
  ASSERT_TRUE(tls.ok()) << tls.error().text();
  server = std::make_unique<MetricsServer>(registry);
  ASSERT_TRUE(server->Bind({"127.0.0.1", 0, false}).ok());
  server->Secure(*tls, *rest);
  server->Serve();
  std::string auth = std::string("Bearer ") + kReaderToken;
  EXPECT_EQ(kube::Get(server->port(), first.cert_pem, auth).status, 200);
  EXPECT_EQ(kube::Get(server->port(), second.cert_pem, auth).status, 0);

  install(second.cert_pem, second.key_pem);
  ASSERT_TRUE(Eventually([&] { return kube::Get(server->port(), second.cert_pem, auth).status == 200; }));
  EXPECT_EQ(kube::Get(server->port(), first.cert_pem, auth).status, 0);
  EXPECT_EQ((*tls)->CertificatePem(), second.cert_pem);

  // A key of another certificate: the second pair goes on being served.
  install(first.cert_pem, second.key_pem);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kube::Get(server->port(), second.cert_pem, auth).status, 200) << i;
  std::string log = Log();
  size_t first_error = log.find("keeping the last good pair");
  ASSERT_NE(first_error, std::string::npos) << log;
  EXPECT_EQ(log.find("keeping the last good pair", first_error + 1), std::string::npos) << "logged more than once";
  std::filesystem::remove_all(dir);
}

TEST(CertificateDirTest, UnusableDirectoriesAreRefused) {
  std::string dir = ::testing::TempDir() + "cert-dirs-" + std::to_string(::getpid());
  std::filesystem::remove_all(dir);
  CertificatePair a = NewPair("a"), b = NewPair("b");
  auto make = [&](const std::string& name, const std::string& cert, const std::string& key) {
    std::filesystem::create_directories(dir + "/" + name);
    if (!cert.empty()) std::ofstream(dir + "/" + name + "/tls.crt") << cert;
    if (!key.empty()) std::ofstream(dir + "/" + name + "/tls.key") << key;
    return dir + "/" + name;
  };
  struct Case {
    std::string dir;
    std::string says;
  } cases[] = {
      {dir + "/missing", "open " + dir + "/missing/tls.crt"},
      {make("no-key", a.cert_pem, ""), "open " + dir + "/no-key/tls.key"},
      {make("not-pem", "hello\n", a.key_pem), "no PEM certificate in tls.crt"},
      {make("key-not-pem", a.cert_pem, "hello\n"), "no PEM private key in tls.key"},
      {make("mismatch", a.cert_pem, b.key_pem), "the private key does not match the certificate"},
  };
  for (const auto& c : cases) {
    auto r = ReadCertificateDir(c.dir);
    ASSERT_FALSE(r.ok()) << c.dir;
    EXPECT_NE(r.error().text().find(c.says), std::string::npos) << r.error().text();
    EXPECT_FALSE(ServerTls::FromDir(c.dir).ok());
  }
  EXPECT_TRUE(ReadCertificateDir(make("good", a.cert_pem + b.cert_pem, a.key_pem)).ok());  // with a chain
  std::filesystem::remove_all(dir);
}

// A client that stops half-way through the TLS handshake holds up neither the probes nor
// other scrapes, and is closed once the request timeout has passed; plain HTTP to the TLS
// port is told so and closed, and the server goes on.
TEST(TlsEndpointTest, HalfHandshakesAndPlainHttpHoldUpNoOne) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping", Ping).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  EndpointLimits limits;
  limits.request_timeout = 500ms;
  HttpEndpoint endpoint("tls-endpoint", limits);  // answers 404 to everything
  CertificatePair pair = NewPair("endpoint");
  auto tls = ServerTls::FromPair(pair);
  ASSERT_TRUE(tls.ok());
  endpoint.UseTls(*tls);
  ASSERT_TRUE(endpoint.Bind({"127.0.0.1", 0, false}).ok());
  endpoint.Serve();

  // A TLS record header and part of a ClientHello, then nothing.
  int stuck = Connect(endpoint.port());
  ASSERT_GE(stuck, 0);
  const char partial[] = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  ASSERT_EQ(::send(stuck, partial, sizeof partial - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof partial - 1));
  int silent = Connect(endpoint.port());  // connects and sends nothing at all
  ASSERT_GE(silent, 0);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Get(endpoint.port(), pair.cert_pem, "", "/x").status, 404) << i;
    http::Client plain;
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(probes.port()) + "/healthz";
    auto r = plain.Do(Context::Background().WithTimeout(5s), req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(ReadUntilClosed(stuck, 5s), "");  // closed by the server, with nothing sent
  EXPECT_EQ(ReadUntilClosed(silent, 5s), "");
  ::close(stuck);
  ::close(silent);

  int plain = Connect(endpoint.port());
  std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ASSERT_EQ(::send(plain, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string answer = ReadUntilClosed(plain, 5s);
  ::close(plain);
  EXPECT_EQ(answer.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << answer;
  EXPECT_NE(answer.find("Client sent an HTTP request to an HTTPS server."), std::string::npos) << answer;
  EXPECT_EQ(Get(endpoint.port(), pair.cert_pem, "", "/x").status, 404);
  ASSERT_TRUE(Eventually([&] { return endpoint.OpenConnections() <= 1; })) << endpoint.OpenConnections();
  endpoint.Stop();
  probes.Stop();
}

// TLS 1.1 and older are refused.
TEST(TlsEndpointTest, OnlyTls12AndLater) {
  CertificatePair pair = NewPair("endpoint");
  auto tls = ServerTls::FromPair(pair);
  ASSERT_TRUE(tls.ok());
  HttpEndpoint endpoint("tls-endpoint");
  endpoint.UseTls(*tls);
  ASSERT_TRUE(endpoint.Bind({"127.0.0.1", 0, false}).ok());
  endpoint.Serve();
  // A ClientHello offering only TLS 1.0 (one cipher suite, no extensions) gets an alert,
  // not a handshake.
  std::string body = std::string("\x03\x01", 2) + std::string(32, '\x01') + std::string("\x00", 1) +
                     std::string("\x00\x02\x00\x2f", 4) + std::string("\x01\x00", 2);
  std::string handshake = std::string("\x01\x00\x00", 3) + static_cast<char>(body.size()) + body;
  std::string hello = std::string("\x16\x03\x01\x00", 4) + static_cast<char>(handshake.size()) + handshake;
  int fd = Connect(endpoint.port());
  ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
  std::string answer = ReadUntilClosed(fd, 5s);
  ::close(fd);
  ASSERT_GE(answer.size(), 1u);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0x15) << "an alert record";
  endpoint.Stop();
}

}  // namespace
}  // namespace enactor::kube
