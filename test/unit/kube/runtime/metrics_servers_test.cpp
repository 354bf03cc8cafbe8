/*
 * Drives the metrics registry, the bind address parser and the two HTTP endpoints, probes and
 * metrics, over real loopback sockets. The server tests share one path: bind to port 0, read the
 * chosen port back with port(), call Serve, send requests, then Stop; health checks are registered
 * before Serve. Later tests hold raw sockets open next to the probes to show that idle, malformed
 * or surplus connections do not keep a probe from its answer. The last ones make a check throw and
 * kill the listening socket, to see that a failure is counted or reported.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/http/client.h"
#include "common/metrics.h"
#include "kube/runtime/recover.h"
#include "kube/runtime/servers.h"
#include "loopback.h"
#include "support/http_get.h"
#include "support/process.h"

namespace enactor::kube {
namespace {

TEST(MetricsTest, RendersHelpTypeAndSeries) {
  metrics::Registry r;
  // Label values are matched to label names by position, so a="x" and b takes the text with the
  // quote. A raw line break would end the HELP line early and a raw quote would end the label
  // value, hence the escapes expected below.
  r.Counter("c_total", "A counter.\nSecond line", {"a", "b"}).Add({"x", "q\"uote"}, 2);
  r.Gauge("g", "A gauge.").Set({}, 1.5);
  auto& h = r.Histogram("h_seconds", "A histogram.", {"l"}, {0.1, 1});
  h.Observe({"v"}, 0.05);
  // The buckets are cumulative: 0.05 counts under 0.1 and again under 1, while 5 is past both
  // bounds and shows only in +Inf. That gives 1, 1 and 2, and +Inf equals the count.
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
  // A value outside the list collapses to one fixed word, so arbitrary input cannot create new
  // series or put a line break into the output.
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
  // Asking for the gauge again by name, with an empty help text, has to reach the one the
  // collector registered. The limits are loose floors, about 1 MB of memory and more than two
  // descriptors, because the real numbers differ between machines.
  EXPECT_GT(r.Gauge("process_resident_memory_bytes", "").Value({}), 1e6);
  EXPECT_GT(r.Gauge("process_open_fds", "").Value({}), 2);
}

TEST(BindAddressTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {{":8080", true, "0.0.0.0", 8080}, {"127.0.0.1:0", true, "127.0.0.1", 0},
               {"[::1]:9", true, "::1", 9},      {"8080", false, "", 0},
               {":http", false, "", 0},          {":99999", false, "", 0}};
  for (const auto& c : cases) {
    auto r = ParseBindAddress(c.text);
    // Fatal on a mismatch, because the lines below dereference the result and may do so only when
    // it holds a value.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
  EXPECT_TRUE(ParseBindAddress("0")->disabled);
}

using support::HttpGet;

TEST(ProbeServerTest, PathsVerboseAndFailures) {
  ProbeServer probes;
  // Port 0 makes the kernel pick a free port, so the test does not collide with other processes;
  // port() tells which one it was.
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  ASSERT_TRUE(probes.AddHealthzCheck("healthz", Ping).ok());
  ASSERT_TRUE(probes.AddReadyzCheck("readyz", Ping).ok());
  // The check holds this by reference, so flipping it later changes the answer of the running
  // server without registering anything again.
  bool broken = false;
  ASSERT_TRUE(probes
                  .AddReadyzCheck("sync",
                                  [&]() -> Status {
                                    if (broken) return Error("not synced");
                                    return OkStatus();
                                  })
                  .ok());
  probes.Serve();
  int p = probes.port();
  // One check can be asked for by its name below the group's path, and an unknown name is a 404,
  // not a failed check. The plain answer is just "ok"; verbose adds a line per check and a closing
  // summary.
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
    support::Fetched g = HttpGet(p, c.path);
    EXPECT_EQ(g.status, c.status) << c.path;
    EXPECT_EQ(g.body, c.body) << c.path;
  }
  // One failing check turns the whole group to 500, and the body names it even though verbose was
  // not asked for. /healthz keeps its own list of checks and stays at 200.
  broken = true;
  support::Fetched g = HttpGet(p, "/readyz");
  EXPECT_EQ(g.status, 500);
  EXPECT_NE(g.body.find("[-]sync failed"), std::string::npos);
  EXPECT_EQ(HttpGet(p, "/healthz").status, 200);
  probes.Stop();
}

TEST(MetricsServerTest, ServesTheRegistryAndRefusesATakenPort) {
  metrics::Registry reg;
  // With no labels the series is rendered without braces, which is why the body is searched for
  // "x_total 3".
  reg.Counter("x_total", "X.").Add({}, 3);
  MetricsServer m(reg);
  ASSERT_TRUE(m.Bind({"127.0.0.1", 0, false}).ok());
  m.Serve();
  support::Fetched g = HttpGet(m.port(), "/metrics");
  EXPECT_EQ(g.status, 200);
  EXPECT_NE(g.body.find("x_total 3\n"), std::string::npos);
  MetricsServer other(reg);
  // The first server still listens on this port, so the conflict has to surface as an error from
  // Bind, before Serve is called.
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
    // The deadline turns a blocked probe into -1, which fails the status comparison instead of
    // hanging the test run.
    auto r = c.Do(Context::Background().WithTimeout(std::chrono::seconds(10)), req);
    return r.ok() ? r->status : -1;
  };
  http::Client scraper, kubelet;
  ASSERT_EQ(get(scraper, "/healthz"), 200);  // the scraper's connection stays open in a worker
  EXPECT_EQ(get(kubelet, "/healthz"), 200);
  // Only a healthz check was registered, so this also shows that a readiness group without checks
  // passes.
  EXPECT_EQ(get(kubelet, "/readyz"), 200);
  EXPECT_EQ(scraper.ConnectionsOpened(), 1u);
  probes.Stop();
}

}  // namespace
}  // namespace enactor::kube

namespace enactor::kube {
namespace {

using namespace std::chrono_literals;

// The endpoints wait on every connection at once: 64 connections that send nothing and 64
// kept alive after a request, to each endpoint, do not keep /healthz and /metrics from
// being answered, each of 20 times, on a fresh connection as the kubelet makes them.
TEST(EndpointTest, IdleConnectionsDoNotBlockTheProbesOrTheScrape) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping", Ping).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  metrics::Registry reg;
  reg.Counter("x_total", "X.").Add({}, 1);
  MetricsServer m(reg);
  ASSERT_TRUE(m.Bind({"127.0.0.1", 0, false}).ok());
  m.Serve();
  std::vector<int> held;
  for (int port : {probes.port(), m.port()}) {
    for (int i = 0; i < 64; ++i) held.push_back(Connect(port));
    // The second half sends a complete request and leaves the answer unread, so these connections
    // sit in the keep-alive state rather than waiting for a first byte.
    for (int i = 0; i < 64; ++i) {
      int fd = Connect(port);
      std::string req = "GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n";
      ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
      held.push_back(fd);
    }
  }
  // The descriptors can be checked this late because send on -1 merely fails.
  for (int fd : held) ASSERT_GE(fd, 0);
  for (int i = 0; i < 20; ++i) {
    support::Fetched g = HttpGet(probes.port(), "/healthz");
    EXPECT_EQ(g.status, 200) << i;
    EXPECT_EQ(g.body, "ok");
    EXPECT_EQ(HttpGet(m.port(), "/metrics").status, 200) << i;
  }
  // 64 silent and 64 kept-alive connections make 128 on this endpoint. They must still be open
  // here, or the probes above could have been answered by dropping them.
  EXPECT_GE(probes.OpenConnections(), 128);
  for (int fd : held) ::close(fd);
  probes.Stop();
  m.Stop();
}

// What the endpoints answer to requests of every shape; the connection stays usable or is
// closed as HTTP says, and nothing breaks the server.
TEST(EndpointTest, RequestsOfEveryShape) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping-1", Ping).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  int p = probes.port();
  // Some rows turn on exact bytes. %2D decodes to the dash in ping-1; "hello" runs straight into
  // the next request, so exactly 5 body bytes must be skipped to find it; the oversized body is
  // only announced, so the refusal has to come from Content-Length alone. Several HTTP/1.1 rows
  // carry no Host header and are answered all the same.
  struct Case {
    const char* name;
    std::string raw;
    std::vector<std::string> want;  // in this order in the answer
    // True when the server must close after its answer; false when the same connection must serve
    // one more request.
    bool closes;
  } cases[] = {
      {"GET",
       "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n",
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n", "\r\n\r\nok"},
       false},
      {"HEAD has no body", "HEAD /healthz HTTP/1.1\r\n\r\n", {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n"}, false},
      {"escaped check name", "GET /healthz/ping%2D1 HTTP/1.1\r\n\r\n", {"200 OK", "\r\n\r\nok"}, false},
      {"verbose among other parameters",
       "GET /healthz?a=1&verbose HTTP/1.1\r\n\r\n",
       {"[+]ping-1 ok\nhealthz check passed\n"},
       false},
      {"two requests in one write",
       "GET /healthz HTTP/1.1\r\n\r\nGET /readyz/none HTTP/1.1\r\n\r\n",
       {"200 OK", "\r\n\r\nok", "404 Not Found", "404 page not found\n"},
       false},
      {"HTTP/1.0 closes", "GET /healthz HTTP/1.0\r\n\r\n", {"200 OK", "\r\n\r\nok"}, true},
      {"Connection: close", "GET /healthz HTTP/1.1\r\nConnection: close\r\n\r\n", {"Connection: close\r\n"}, true},
      {"a body is read and dropped",
       "GET /healthz HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET /healthz HTTP/1.1\r\n\r\n",
       {"200 OK", "200 OK"},
       false},
      {"POST",
       "POST /healthz HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
       {"405 Method Not Allowed", "Allow: GET, HEAD"},
       false},
      {"chunked body", "GET /healthz HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", {"501 Not Implemented"}, true},
      {"bad request line", "HELLO\r\n\r\n", {"400 Bad Request"}, true},
      {"bad escape", "GET /healthz/%zz HTTP/1.1\r\n\r\n", {"400 Bad Request"}, true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", {"505 HTTP Version Not Supported"}, true},
      {"head too large",
       "GET /healthz HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       {"431 Request Header Fields Too Large"},
       true},
      {"body too large", "GET /healthz HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", {"413 "}, true},
  };
  for (const auto& c : cases) {
    // A connection per case, so that a close or leftover bytes from one case cannot affect the
    // next.
    int fd = Connect(p);
    ASSERT_GE(fd, 0);
    ::send(fd, c.raw.data(), c.raw.size(), MSG_NOSIGNAL);
    // Reads until `done` holds, the server closes (then `closed`) or 5 s pass.
    bool closed = false;
    auto read_until = [&](std::string& into, const std::function<bool()>& done) {
      char buf[4096];
      auto end = std::chrono::steady_clock::now() + 5s;
      while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd pf{fd, POLLIN, 0};
        // Short waits let the loop look at its deadline again; a timeout and a poll error both
        // just go round.
        if (::poll(&pf, 1, 100) <= 0) continue;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // An orderly end and a reset both count as closed.
        if (n <= 0) {
          closed = true;
          return;
        }
        into.append(buf, static_cast<size_t>(n));
      }
    };
    // The wanted pieces found in order: the index of the first missing one.
    auto first_missing = [&](const std::string& got) {
      size_t at = 0;
      for (size_t i = 0; i < c.want.size(); ++i) {
        // The search resumes behind the previous match, so two equal pieces need two answers. With
        // "200 OK" wanted twice, the first is found at 9 in "HTTP/1.1 200 OK" and the next search
        // starts at 15.
        size_t found = got.find(c.want[i], at);
        if (found == std::string::npos) return i;
        at = found + c.want[i].size();
      }
      return c.want.size();
    };
    std::string got;
    // For a closing case the condition stays false on purpose: reading goes on until the server
    // hangs up, which is what sets `closed`.
    read_until(got, [&] { return !c.closes && first_missing(got) == c.want.size(); });
    size_t missing = first_missing(got);
    EXPECT_EQ(missing, c.want.size()) << c.name << ": no \"" << (missing < c.want.size() ? c.want[missing] : "")
                                      << "\" in " << got.substr(0, 300);
    // HEAD reports the length GET would have, 2, but the two bytes themselves must not follow.
    if (std::string(c.name) == "HEAD has no body") {
      EXPECT_EQ(got.find("\r\n\r\nok"), std::string::npos) << got;
    }
    if (c.closes) {
      EXPECT_TRUE(closed) << c.name << ": the connection was kept";
    } else {
      // Still open: another request on the same connection is answered.
      std::string again = "GET /healthz HTTP/1.1\r\n\r\n", more;
      ::send(fd, again.data(), again.size(), MSG_NOSIGNAL);
      // Collected in a string of its own, so the "ok" of the first answer cannot satisfy this
      // wait.
      read_until(more, [&] { return more.find("\r\n\r\nok") != std::string::npos; });
      EXPECT_NE(more.find("\r\n\r\nok"), std::string::npos) << c.name << ": the connection was not kept";
    }
    ::close(fd);
  }
  EXPECT_EQ(HttpGet(p, "/healthz").status, 200);
  probes.Stop();
}

// A check that throws answers 500 and is counted; the server goes on.
TEST(EndpointTest, AThrowingCheckFailsItsProbeOnly) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping", Ping).ok());
  ASSERT_TRUE(probes.AddReadyzCheck("broken", []() -> Status { throw std::runtime_error("no cache"); }).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  // The count is kept under a name and not per server object, so earlier failures may already be
  // in it; only the difference is compared.
  double before = CaughtExceptions("probe-server");
  support::Fetched ready = HttpGet(probes.port(), "/readyz");
  EXPECT_EQ(ready.status, 500);
  EXPECT_NE(ready.body.find("[-]broken failed"), std::string::npos) << ready.body;
  EXPECT_EQ(CaughtExceptions("probe-server"), before + 1);
  EXPECT_EQ(HttpGet(probes.port(), "/healthz").status, 200);
  probes.Stop();
}

// More connections than the bound: the quietest are closed to make room, and a probe still
// gets through.
TEST(EndpointTest, ConnectionsAreBounded) {
  ProbeServer probes;
  ASSERT_TRUE(probes.AddHealthzCheck("ping", Ping).ok());
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  probes.Serve();
  std::vector<int> held;
  // 300 connections are 44 more than the bound of 256, and the probe that follows arrives on yet
  // another one.
  for (int i = 0; i < 300; ++i) held.push_back(Connect(probes.port()));
  EXPECT_EQ(HttpGet(probes.port(), "/healthz").status, 200);
  // Surplus connections are closed while the test runs on, so the count gets up to 5 s to fall
  // before it is judged.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end && probes.OpenConnections() > 256) std::this_thread::sleep_for(10ms);
  EXPECT_LE(probes.OpenConnections(), 256);
  for (int fd : held) ::close(fd);
  probes.Stop();
}

using support::ListeningSocket;

// An endpoint whose listening socket dies says so through its failure callback.
TEST(EndpointTest, ADeadListeningSocketIsReported) {
  ProbeServer probes;
  ASSERT_TRUE(probes.Bind({"127.0.0.1", 0, false}).ok());
  // A promise accepts one value and a second set_value throws, so the callback is expected to run
  // once for the dead socket.
  std::promise<std::string> failed;
  probes.Serve([&](const Error& e) { failed.set_value(e.text()); });
  // The descriptor belongs to the server, so the test shuts it down but does not close it. On
  // Linux that makes a pending or later accept fail while the descriptor number stays valid.
  int fd = ListeningSocket(probes.port());
  ASSERT_GE(fd, 0);
  ::shutdown(fd, SHUT_RDWR);
  auto f = failed.get_future();
  // The bounded wait makes a missing report a failure; f.get() alone would block for good.
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_NE(f.get().find("accept"), std::string::npos);
  probes.Stop();
}

}  // namespace
}  // namespace enactor::kube
