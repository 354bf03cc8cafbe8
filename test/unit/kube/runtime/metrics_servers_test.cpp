#include <gtest/gtest.h>

#include "common/http/client.h"
#include "common/metrics.h"
#include "kube/runtime/servers.h"

namespace enactor::kube {
namespace {

TEST(MetricsTest, RendersHelpTypeAndSeries) {
  metrics::Registry r;
  r.Counter("c_total", "A counter.\nSecond line", {"a", "b"}).Add({"x", "q\"uote"}, 2);
  r.Gauge("g", "A gauge.").Set({}, 1.5);
  auto& h = r.Histogram("h_seconds", "A histogram.", {"l"}, {0.1, 1});
  h.Observe({"v"}, 0.05);
  h.Observe({"v"}, 5);
  std::string out = r.Render();
  EXPECT_NE(out.find("# HELP c_total A counter.\\nSecond line\n# TYPE c_total counter\n"), std::string::npos);
  EXPECT_NE(out.find("c_total{a=\"x\",b=\"q\\\"uote\"} 2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("# TYPE g gauge\ng 1.5\n"), std::string::npos);
  EXPECT_NE(out.find("h_seconds_bucket{l=\"v\",le=\"0.1\"} 1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("h_seconds_bucket{l=\"v\",le=\"1\"} 1\n"), std::string::npos);
  EXPECT_NE(out.find("h_seconds_bucket{l=\"v\",le=\"+Inf\"} 2\n"), std::string::npos);
  EXPECT_NE(out.find("h_seconds_count{l=\"v\"} 2\n"), std::string::npos);
  EXPECT_EQ(metrics::FixedLabel("create", {"create", "apply"}), "create");
  EXPECT_EQ(metrics::FixedLabel("patch\n", {"create", "apply"}), "unsupported");
}

TEST(MetricsTest, ProcessCollectorReportsMemoryAndFds) {
  metrics::Registry r;
  metrics::RegisterProcessCollector(r);
  std::string out = r.Render();
  for (const char* name : {"process_resident_memory_bytes", "process_cpu_seconds_total", "process_open_fds",
                           "process_start_time_seconds", "process_max_fds"}) {
    EXPECT_NE(out.find(std::string("# TYPE ") + name), std::string::npos) << name;
  }
  EXPECT_GT(r.Gauge("process_resident_memory_bytes", "").Value({}), 1e6);
  EXPECT_GT(r.Gauge("process_open_fds", "").Value({}), 2);
}

TEST(BindAddressTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{":8080", true, "0.0.0.0", 8080},       {"127.0.0.1:0", true, "127.0.0.1", 0},
               {"[::1]:9", true, "::1", 9},             {"8080", false, "", 0},
               {":http", false, "", 0},                 {":99999", false, "", 0}};
  for (const auto& c : cases) {
    auto r = ParseBindAddress(c.text);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_TRUE(ParseBindAddress("0")->disabled);
}

struct Got {
  int status;
  std::string body;
};

Got Fetch(int port, const std::string& path) {
  http::Client c;
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = c.Do(Context::Background().WithTimeout(std::chrono::seconds(5)), req);
  EXPECT_TRUE(r.ok());
  return r.ok() ? Got{r->status, r->body} : Got{0, ""};
}

TEST(ProbeServerTest, PathsVerboseAndFailures) {
  ProbeServer probes;
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  ASSERT_TRUE(probes.AddHealthzCheck("healthz", Ping).ok());
  ASSERT_TRUE(probes.AddReadyzCheck("readyz", Ping).ok());
  bool broken = false;
  ASSERT_TRUE(probes.AddReadyzCheck("sync", [&]() -> Status {
    if (broken) return Error("not synced");
    return OkStatus();
  }).ok());
  probes.Serve();
  int p = probes.port();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/healthz", 200, "ok"},
      {"/healthz/healthz", 200, "ok"},
      {"/readyz/readyz", 200, "ok"},
      {"/healthz?verbose", 200, "[+]healthz ok\nhealthz check passed\n"},
      {"/readyz?verbose", 200, "[+]readyz ok\n[+]sync ok\nreadyz check passed\n"},
      {"/healthz/nothing", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Got g = Fetch(p, c.path);
    EXPECT_EQ(g.status, c.status) << c.path;
    EXPECT_EQ(g.body, c.body) << c.path;
  }
  broken = true;
  Got g = Fetch(p, "/readyz");
  EXPECT_EQ(g.status, 500);
  EXPECT_NE(g.body.find("[-]sync failed"), std::string::npos);
  EXPECT_EQ(Fetch(p, "/healthz").status, 200);
  probes.Stop();
}

TEST(MetricsServerTest, ServesTheRegistryAndRefusesATakenPort) {
  metrics::Registry reg;
  reg.Counter("x_total", "X.").Add({}, 3);
  MetricsServer m(reg);
  ASSERT_TRUE(m.Bind({"127.0.0.1", 0, false}).ok());
  m.Serve();
  Got g = Fetch(m.port(), "/metrics");
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.body.find("x_total 3\n"), std::string::npos);
  MetricsServer other(reg);
  auto taken = other.Bind({"127.0.0.1", m.port(), false});
  ASSERT_FALSE(taken.ok());
  EXPECT_NE(taken.error().text().find("address already in use"), std::string::npos);
  m.Stop();
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

// The endpoints run small pools; a client that keeps its connection open (a scraper) must not
// keep the probes from being answered.
TEST(ProbeServerTest, AKeepAliveClientDoesNotBlockTheProbes) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping", Ping).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  auto get = [&](http::Client& c, const char* path) {
    http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(probes.port()) + path;
    auto r = c.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    return r.ok() ? r->status : -1;
  };
  http::Client scraper, kubelet;
  ASSERT_EQ(get(scraper, "/healthz"), 200);  // the scraper's connection stays open in a worker
  EXPECT_EQ(get(kubelet, "/healthz"), 200);
  EXPECT_EQ(get(kubelet, "/readyz"), 200);
  EXPECT_EQ(scraper.ConnectionsOpened(), 1u);
  probes.Stop();
}

}  // namespace
}  // namespace enactor::kube
