#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/http/client.h"
#include "common/http/url_parts.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"

namespace enactor::http {
namespace {

using namespace std::chrono_literals;

using TestServer = support::HttpTestServer;

using support::ScopedEnv;

// Clears every proxy variable so that a developer's settings do not leak into a test.
struct NoProxyEnv {
  ScopedEnv a{"HTTP_PROXY", nullptr}, b{"http_proxy", nullptr}, c{"HTTPS_PROXY", nullptr}, d{"https_proxy", nullptr},
      e{"NO_PROXY", nullptr}, f{"no_proxy", nullptr};
};

Result<Response> Get(Client& c, const std::string& url, const Context& ctx = Context::Background()) {
  Request r;
  r.url = url;
  return c.Do(ctx, r);
}

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A socket listening on a free port of 127.0.0.1; sets `port`.
int ListenOnLoopback(int backlog, int& port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, backlog);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Answers one connection with `raw` bytes, as a server that writes its own status line.
class RawServer {
 public:
  explicit RawServer(std::string raw) {
    fd_ = ListenOnLoopback(1, port_);
    thread_ = std::thread([this, raw] {
      timeval tv{5, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      std::string got;
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)!send(c, raw.data(), raw.size(), 0);
      close(c);
    });
  }
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST(HttpHeaders, CaseInsensitiveAndMultiValued) {
  Headers h;
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Add("Content-Type", "text/plain");
  EXPECT_TRUE(h.Has("SET-COOKIE"));
  EXPECT_EQ(h.Get("content-type"), "text/plain");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  h.Set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  h.Del("content-TYPE");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("Content-Type"), "");
  EXPECT_EQ(h.All().size(), 1u);
}

TEST(HttpReasonPhrase, StandardPhrases) {
  const std::vector<std::pair<int, std::string>> cases = {{200, "OK"},
                                                          {201, "Created"},
                                                          {304, "Not Modified"},
                                                          {404, "Not Found"},
                                                          {409, "Conflict"},
                                                          {410, "Gone"},
                                                          {412, "Precondition Failed"},
                                                          {422, "Unprocessable Entity"},
                                                          {429, "Too Many Requests"},
                                                          {500, "Internal Server Error"},
                                                          {503, "Service Unavailable"},
                                                          {299, ""},
                                                          {0, ""}};
  for (const auto& [code, phrase] : cases) EXPECT_EQ(ReasonPhrase(code), phrase) << code;
}

TEST(HttpClient, GetReturnsStatusHeadersAndBody) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/hello", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Multi", "one");
    res.set_header("X-Multi", "two");
    res.set_content("hi " + req.get_header_value("X-Who"), "text/plain");
  });
  Client c;
  Request r;
  r.url = srv.Url("/hello");
  r.headers.Add("x-who", "there");
  auto resp = c.Do(Context::Background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 201);
  EXPECT_EQ(resp->status_line, "201 Created");
  EXPECT_EQ(resp->proto, "HTTP/1.1");
  EXPECT_EQ(resp->body, "hi there");
  EXPECT_EQ(resp->headers.Get("content-type"), "text/plain");
  EXPECT_EQ(resp->headers.Values("x-multi"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(resp->url, r.url);
}

TEST(HttpClient, MethodsSendTheirBodiesAndNoHeadersOfTheirOwn) {
  NoProxyEnv env;
  TestServer srv;
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.body + "|" + req.get_header_value("Content-Type") + "|" +
                        (req.has_header("Accept") ? "accept" : "-") + "|" + (req.has_header("Expect") ? "expect" : "-"),
                    "text/plain");
  };
  srv->Post("/e", echo);
  srv->Put("/e", echo);
  srv->Patch("/e", echo);
  srv->Delete("/e", echo);
  srv->Get("/e", echo);
  srv->Options("/e", echo);
  struct Case {
    std::string method, body, content_type, want;
  };
  const std::vector<Case> cases = {
      {"POST", "{\"a\":1}", "application/json", "POST|{\"a\":1}|application/json|-|-"},
      {"PUT", "x", "", "PUT|x||-|-"},
      {"PATCH", "p: 1", "application/apply-patch+yaml", "PATCH|p: 1|application/apply-patch+yaml|-|-"},
      {"DELETE", "", "", "DELETE|||-|-"},
      {"POST", "", "", "POST|||-|-"},
      {"get", "", "", "GET|||-|-"},
      {"OPTIONS", "", "", "OPTIONS|||-|-"},
  };
  Client c;
  for (const auto& tc : cases) {
    Request r;
    r.method = tc.method;
    r.url = srv.Url("/e");
    r.body = tc.body;
    if (!tc.content_type.empty()) r.headers.Set("Content-Type", tc.content_type);
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->body, tc.want) << tc.method;
  }
}

TEST(HttpClient, StatusLineGetsTheStandardPhraseWhenNoneWasSent) {
  NoProxyEnv env;
  RawServer raw("HTTP/1.1 412\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno");
  Client c;
  auto resp = Get(c, "http://127.0.0.1:" + std::to_string(raw.port()) + "/x");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status, 412);
  EXPECT_EQ(resp->status_line, "412 Precondition Failed");
  EXPECT_EQ(resp->body, "no");
}

TEST(HttpClient, StatusLineKeepsTheServersOwnPhrase) {
  NoProxyEnv env;
  RawServer raw("HTTP/1.1 404 Nothing Here\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  Client c;
  auto resp = Get(c, "http://127.0.0.1:" + std::to_string(raw.port()) + "/x");
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->status_line, "404 Nothing Here");
}

TEST(HttpClient, TenRequestsShareOneConnectionUntilIdleOnesAreClosed) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/k", [](const httplib::Request&, httplib::Response& res) { res.set_content("k", "text/plain"); });
  Client c;
  for (int i = 0; i < 10; ++i) {
    auto resp = Get(c, srv.Url("/k"));
    ASSERT_TRUE(resp.ok()) << resp.error().text();
  }
  EXPECT_EQ(c.ConnectionsOpened(), 1u);
  c.CloseIdleConnections();
  ASSERT_TRUE(Get(c, srv.Url("/k")).ok());
  EXPECT_EQ(c.ConnectionsOpened(), 2u);
}

// Keeps connections alive and answers every request with 200, except the first one carrying
// a body on a connection that already served a request: that one it reads whole, then closes
// the connection without a word, as a server that stored a write and lost its answer.
class LosingServer {
 public:
  LosingServer() {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this] {
      timeval tv{5, 0};
      setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      for (int conns = 0; conns < 4; ++conns) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Serve(c);
        close(c);
      }
    });
  }
  ~LosingServer() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  int bodies() const { return bodies_.load(); }

 private:
  void Serve(int c) {
    std::string got;
    char buf[4096];
    for (int served = 0;; ++served) {
      size_t end;
      while ((end = got.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      size_t length = 0;
      if (auto at = got.find("Content-Length: "); at != std::string::npos && at < end) {
        length = std::stoul(got.substr(at + 16));
      }
      while (got.size() < end + 4 + length) {
        ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        got.append(buf, static_cast<size_t>(n));
      }
      got.erase(0, end + 4 + length);
      if (length > 0) ++bodies_;
      if (length > 0 && served > 0 && !lost_) {
        lost_ = true;
        return;  // stored, and the answer lost
      }
      static const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      (void)!send(c, ok.data(), ok.size(), 0);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  bool lost_ = false;
  std::atomic<int> bodies_{0};
  std::thread thread_;
};

TEST(HttpClient, AWriteWhoseAnswerWasLostIsNotSentAgainUnlessTheCallerSaysSo) {
  NoProxyEnv env;
  struct Case {
    const char* method;
    const char* op;  // the method as the error names it
    bool resend;
    int bodies_seen;  // requests with a body that reached the server
  };
  for (const Case& tc :
       {Case{"PUT", "Put", false, 1}, Case{"POST", "Post", false, 1}, Case{"PATCH", "Patch", true, 2}}) {
    SCOPED_TRACE(tc.method);
    LosingServer srv;
    Client c;
    const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
    ASSERT_TRUE(Get(c, base + "/warm").ok());  // the connection the write then reuses
    Request w;
    w.method = tc.method;
    w.url = base + "/entity";
    w.body = R"({"k":"v"})";
    w.headers.Set("Content-Type", "application/json");
    w.resend_if_unanswered = tc.resend;
    auto resp = c.Do(Context::Background(), w);
    if (tc.resend) {
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
    } else {
      ASSERT_FALSE(resp.ok());
      EXPECT_NE(resp.error().detail<SentUnanswered>(), nullptr) << resp.error().text();
      EXPECT_EQ(resp.error().text(), std::string(tc.op) + " \"" + base + "/entity\": EOF");
    }
    EXPECT_EQ(srv.bodies(), tc.bodies_seen);
    // The client goes on working on a fresh connection.
    EXPECT_TRUE(Get(c, base + "/after").ok());
  }
}

TEST(HttpClient, ARequestNeverSentCarriesNoSentUnansweredMark) {
  NoProxyEnv env;
  Client c;
  Request w;
  w.method = "PUT";
  w.url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/entity";
  w.body = "{}";
  auto resp = c.Do(Context::Background(), w);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().detail<SentUnanswered>(), nullptr) << resp.error().text();
}

TEST(HttpClient, SeveralThreadsShareOneClient) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/t", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-N"), "text/plain");
  });
  Client c;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        Request r;
        r.url = srv.Url("/t");
        std::string n = std::to_string(t * 100 + i);
        r.headers.Set("X-N", n);
        auto resp = c.Do(Context::Background(), r);
        if (resp.ok() && resp->body == n) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 40);
  EXPECT_LE(c.ConnectionsOpened(), 4u);
}

TEST(HttpClient, OnlyHttpAndHttpsAreFetchedAlsoOnRedirects) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/to-file",
           [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/hostname"); });
  srv->Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  Client c;
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"file:///etc/hostname", "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {srv.Url("/to-file"), "Get \"file:///etc/hostname\": unsupported protocol scheme \"file\""},
      {srv.Url("/to-ftp"), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& tc : cases) {
    auto resp = Get(c, tc.url);
    ASSERT_FALSE(resp.ok()) << tc.url;
    EXPECT_EQ(resp.error().text(), tc.want);
  }
}

TEST(HttpClient, RedirectsFollowTheStandardMethodRules) {
  NoProxyEnv env;
  TestServer srv;
  for (int code : {301, 302, 303, 307, 308}) {
    srv->Post("/r" + std::to_string(code),
              [code](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", code); });
  }
  auto target = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + "|" + req.body + "|" + (req.has_header("Authorization") ? "auth" : "-"), "text/plain");
  };
  srv->Get("/target", target);
  srv->Post("/target", target);
  const std::vector<std::pair<int, std::string>> cases = {
      {301, "GET||auth"}, {302, "GET||auth"}, {303, "GET||auth"}, {307, "POST|data|auth"}, {308, "POST|data|auth"}};
  Client c;
  for (const auto& [code, want] : cases) {
    Request r;
    r.method = "POST";
    r.url = srv.Url("/r" + std::to_string(code));
    r.body = "data";
    r.headers.Set("Authorization", "Bearer t");
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->body, want) << code;
    EXPECT_EQ(resp->url, srv.Url("/target"));
  }
}

TEST(HttpClient, RedirectLimitAndRedirectsTurnedOff) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    if (n == 0) {
      res.set_content("landed", "text/plain");
      return;
    }
    res.set_redirect("/hop/" + std::to_string(n - 1));
  });
  Client c;
  auto ten = Get(c, srv.Url("/hop/10"));
  ASSERT_TRUE(ten.ok()) << ten.error().text();
  EXPECT_EQ(ten->body, "landed");
  auto eleven = Get(c, srv.Url("/hop/11"));
  ASSERT_FALSE(eleven.ok());
  EXPECT_EQ(eleven.error().text(), "Get \"" + srv.Url("/hop/1") + "\": stopped after 10 redirects");

  ClientOptions o;
  o.follow_redirects = false;
  Client no_follow(o);
  auto first = Get(no_follow, srv.Url("/hop/3"));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->status, 302);
  EXPECT_EQ(first->headers.Get("Location"), "/hop/2");
}

TEST(HttpClient, TransportErrorsNameMethodUrlAndCause) {
  NoProxyEnv env;
  int port = ClosedPort();
  Client c;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  auto resp = Get(c, url);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(),
            "Get \"" + url + "\": dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");

  // A password in the URL is never repeated in a message, nor the user name beside it.
  auto secret = Get(c, "http://user:s3cret@127.0.0.1:" + std::to_string(port) + "/x");
  ASSERT_FALSE(secret.ok());
  EXPECT_EQ(secret.error().text().find("s3cret"), std::string::npos) << secret.error().text();
  EXPECT_NE(secret.error().text().find("\"http://***@127.0.0.1:"), std::string::npos) << secret.error().text();
}

TEST(HttpClient, HeaderInjectionIsRefused) {
  NoProxyEnv env;
  TestServer srv;
  std::atomic<int> hits{0};
  srv->Get("/h", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  Client c;
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"X-A", "v\r\nX-Injected: 1"}, {"X-B", std::string("v\0w", 3)}, {"Bad Name", "v"}, {"", "v"}};
  for (const auto& [name, value] : bad) {
    Request r;
    r.url = srv.Url("/h");
    r.headers.Add(name, value);
    auto resp = c.Do(Context::Background(), r);
    EXPECT_FALSE(resp.ok()) << name;
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(HttpClient, StreamedBodyArrivesInChunks) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/stream", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      if (offset == 0) {
        for (int i = 0; i < 3; ++i) {
          std::string line = "{\"n\":" + std::to_string(i) + "}\n";
          sink.write(line.data(), line.size());
        }
      }
      sink.done();
      return true;
    });
  });
  Client c;
  std::string seen;
  int calls = 0;
  Request r;
  r.url = srv.Url("/stream");
  r.on_body_chunk = [&](std::string_view chunk) {
    seen.append(chunk);
    ++calls;
    return true;
  };
  auto resp = c.Do(Context::Background(), r);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(seen, "{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n");
  EXPECT_GE(calls, 1);
  EXPECT_TRUE(resp->body.empty());

  // The consumer can stop the transfer.
  r.on_body_chunk = [](std::string_view) { return false; };
  auto stopped = c.Do(Context::Background(), r);
  ASSERT_FALSE(stopped.ok());
  EXPECT_NE(stopped.error().text().find("Get \"" + r.url + "\""), std::string::npos);
}

// A handler that holds the response until released (or five seconds pass).
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait_for(lock, 5s, [&] { return open; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(HttpClient, CancellationAndDeadlineEndARequest) {
  NoProxyEnv env;
  TestServer srv;
  Gate gate;
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait();
    res.set_content("late", "text/plain");
  });
  Client c;
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(100ms);
      cancel();
    });
    auto resp = Get(c, srv.Url("/slow"), ctx);
    canceller.join();
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), "Get \"" + srv.Url("/slow") + "\": context canceled");
  }
  {
    auto ctx = Context::Background().WithTimeout(150ms);
    auto resp = Get(c, srv.Url("/slow"), ctx);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text(), "Get \"" + srv.Url("/slow") + "\": context deadline exceeded");
  }
  {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel();
    auto resp = Get(c, srv.Url("/slow"), ctx);
    ASSERT_FALSE(resp.ok());
    EXPECT_NE(resp.error().text().find("context canceled"), std::string::npos);
  }
  gate.Open();
}

TEST(HttpClient, ClientTimeoutEndsARequest) {
  NoProxyEnv env;
  TestServer srv;
  Gate gate;
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response&) { gate.Wait(); });
  ClientOptions o;
  o.timeout = 150ms;
  Client c(o);
  auto resp = Get(c, srv.Url("/slow"));
  gate.Open();
  ASSERT_FALSE(resp.ok());
  EXPECT_NE(resp.error().text().find("Client.Timeout exceeded"), std::string::npos) << resp.error().text();
}

// A request's own time limit replaces the client's, both ways: a watch on a bounded client
// stays open, a request on an unbounded client is cut.
TEST(HttpClient, ARequestsOwnTimeoutReplacesTheClients) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(400ms);
    res.set_content("late", "text/plain");
  });
  ClientOptions bounded;
  bounded.timeout = 100ms;
  Client c(bounded);
  Request r;
  r.url = srv.Url("/slow");
  r.timeout = 0ms;
  auto open = c.Do(Context::Background().WithTimeout(10s), r);
  ASSERT_TRUE(open.ok()) << open.error().text();
  EXPECT_EQ(open->body, "late");
  Client unbounded;
  r.timeout = 100ms;
  auto cut = unbounded.Do(Context::Background().WithTimeout(10s), r);
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.error().text().find("Client.Timeout exceeded"), std::string::npos) << cut.error().text();
}

// Bodies of every size around the buffer's block edges arrive whole, with a declared length
// and without one.
TEST(HttpBodyLimit, BodiesAcrossBlockEdgesArriveWhole) {
  NoProxyEnv env;
  TestServer srv;
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return s;
  };
  srv->Get(R"(/sized/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(pattern(std::stoul(req.matches[1])), "text/plain");
  });
  srv->Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    auto body = std::make_shared<std::string>(pattern(std::stoul(req.matches[1])));
    res.set_chunked_content_provider("text/plain", [body](size_t offset, httplib::DataSink& sink) {
      if (offset >= body->size()) {
        sink.done();
        return true;
      }
      size_t n = std::min<size_t>(50000, body->size() - offset);
      return sink.write(body->data() + offset, n);
    });
  });
  Client c;
  const size_t mib = size_t{1} << 20;
  for (size_t n : {size_t{0}, size_t{1}, mib - 1, mib, mib + 1, 3 * mib + 12345}) {
    for (const char* kind : {"/sized/", "/chunked/"}) {
      auto resp = Get(c, srv.Url(kind + std::to_string(n)), Context::Background().WithTimeout(20s));
      ASSERT_TRUE(resp.ok()) << kind << n << ": " << resp.error().text();
      ASSERT_EQ(resp->body.size(), n) << kind << n;
      EXPECT_TRUE(resp->body == pattern(n)) << kind << n;
    }
  }
}

// Resident memory while a body without an end is read up to the limit stays within the
// limit and a few megabytes: the buffer never holds an old and a new copy at once.
TEST(HttpBodyLimit, ACutOffBodyCostsNoMoreThanTheLimit) {
  NoProxyEnv env;
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) GTEST_SKIP() << "the peak resident memory cannot be reset here";
  auto status_kb = [](const std::string& field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return 0L;
  };
  TestServer srv;
  srv->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string block(256 * 1024, 'y');
      return sink.write(block.data(), block.size());
    });
  });
  ClientOptions o;
  o.max_body_bytes = std::int64_t{64} << 20;
  Client c(o);
  ASSERT_TRUE(Get(c, srv.Url("/sized-nothing")).ok());  // the connection and the TLS-free pool are set up
  clear << "5" << std::flush;
  long before = status_kb("VmRSS");
  auto resp = Get(c, srv.Url("/endless"), Context::Background().WithTimeout(60s));
  long peak = status_kb("VmHWM");
  ASSERT_FALSE(resp.ok());
  ASSERT_NE(resp.error().detail<BodyLimitExceeded>(), nullptr) << resp.error().text();
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators and shadow memory keep freed blocks resident: the bound holds
  // for the allocator the binary ships with.
  EXPECT_LE(peak - before, (64 + 32) * 1024) << "peak grew by " << (peak - before) << " KiB";
#else
  (void)before;
  (void)peak;
#endif
}

// ---------------------------------------------------------------------------------------
// Proxies

TEST(HttpProxy, RuleTable) {
  ProxyConfig p;
  p.http_proxy = "http://proxy.corp:3128";
  p.https_proxy = "secure-proxy.corp:3129";
  p.no_proxy =
      " example.com, .internal ,*.wild.org, 10.0.0.0/8, 192.168.1.7, fd00::/16, [fd01::1]:8443, "
      "ported.net:8080, 172.16.0.5:9000 ";
  const std::string kHttp = "http://proxy.corp:3128";
  const std::string kHttps = "http://secure-proxy.corp:3129";
  struct Case {
    std::string url, want;
  };
  const std::vector<Case> cases = {
      {"http://other.org/x", kHttp},
      {"https://other.org/x", kHttps},
      {"ftp://other.org/x", ""},
      // never for loopback
      {"http://localhost:8080/", ""},
      {"http://LOCALHOST/", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.9.9.9/", ""},
      {"http://[::1]:6443/", ""},
      // domains: the name itself and its subdomains
      {"http://example.com/", ""},
      {"http://api.example.com/", ""},
      {"http://notexample.com/", kHttp},
      {"http://EXAMPLE.COM/", ""},
      // ".internal": subdomains, and (like a standard client) the bare name too
      {"http://a.internal/", ""},
      {"http://internal/", kHttp},
      {"http://a.wild.org/", ""},
      {"http://wild.org/", kHttp},
      // IPs and CIDRs
      {"http://10.1.2.3/", ""},
      {"http://11.1.2.3/", kHttp},
      {"http://192.168.1.7:8080/", ""},
      {"http://192.168.1.8/", kHttp},
      {"https://[fd00::5]/", ""},
      {"https://[fd01::1]:8443/", ""},
      {"https://[fd01::1]/", kHttps},
      // ports
      {"http://ported.net:8080/", ""},
      {"http://ported.net/", kHttp},
      {"http://172.16.0.5:9000/", ""},
      {"http://172.16.0.5:9001/", kHttp},
  };
  for (const auto& tc : cases) EXPECT_EQ(p.ProxyFor(tc.url), tc.want) << tc.url;

  ProxyConfig star = p;
  star.no_proxy = "*";
  EXPECT_EQ(star.ProxyFor("http://other.org/"), "");
  ProxyConfig ported = p;
  ported.no_proxy = "example.com:443";
  EXPECT_EQ(ported.ProxyFor("https://example.com/"), "") << "the default port counts";
  EXPECT_EQ(ported.ProxyFor("http://example.com/"), kHttp);
}

TEST(HttpProxy, EnvironmentUpperCaseWinsAndLowerCaseIsRead) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::string http, https, no;
  };
  const std::vector<Case> cases = {
      {{{"HTTP_PROXY", "up:1"}, {"http_proxy", "low:1"}}, "up:1", "", ""},
      {{{"http_proxy", "low:1"}}, "low:1", "", ""},
      {{{"HTTPS_PROXY", "up:2"}, {"https_proxy", "low:2"}}, "", "up:2", ""},
      {{{"https_proxy", "low:2"}, {"no_proxy", "a.b"}}, "", "low:2", "a.b"},
      {{{"NO_PROXY", "x.y"}, {"no_proxy", "a.b"}}, "", "", "x.y"},
      {{{"HTTP_PROXY", ""}, {"http_proxy", "low:1"}}, "low:1", "", ""},
  };
  for (const auto& tc : cases) {
    NoProxyEnv clean;
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [k, v] : tc.env) set.push_back(std::make_unique<ScopedEnv>(k, v));
    ProxyConfig p = ProxyConfig::FromEnvironment();
    EXPECT_EQ(p.http_proxy, tc.http);
    EXPECT_EQ(p.https_proxy, tc.https);
    EXPECT_EQ(p.no_proxy, tc.no);
  }
}

TEST(HttpProxy, RequestsGoThroughTheProxyTheEnvironmentNames) {
  // The "proxy" is a plain server that answers every request itself and reports the
  // request target it saw (absolute form when a client talks to a proxy).
  TestServer proxy;
  proxy->Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("proxied " + req.target, "text/plain");
  });
  TestServer direct;
  direct->Get("/d", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  for (const char* var : {"HTTP_PROXY", "http_proxy"}) {
    NoProxyEnv clean;
    ScopedEnv set(var, proxy_addr.c_str());
    ScopedEnv no("no_proxy", "skip.test");
    Client c;
    auto via = Get(c, "http://far.test/x");
    ASSERT_TRUE(via.ok()) << var << ": " << via.error().text();
    EXPECT_EQ(via->body, "proxied http://far.test/x") << var;
    auto loop = Get(c, direct.Url("/d"));
    ASSERT_TRUE(loop.ok()) << loop.error().text();
    EXPECT_EQ(loop->body, "direct") << var;
    // NO_PROXY sends skip.test direct, where it does not resolve.
    auto skipped = Get(c, "http://skip.test/x");
    EXPECT_FALSE(skipped.ok() && skipped->body.rfind("proxied", 0) == 0) << var;

    ClientOptions off;
    off.proxy_from_environment = false;
    Client no_env(off);
    auto unproxied = Get(no_env, "http://far.test/x");
    EXPECT_FALSE(unproxied.ok() && unproxied->body.rfind("proxied", 0) == 0) << var;
  }
}

// ---------------------------------------------------------------------------------------
// TLS

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ip_cert_ = new testing::SelfSignedCert(testing::MakeSelfSignedCert("test server", {"localhost"}, {"127.0.0.1"}));
    named_cert_ = new testing::SelfSignedCert(testing::MakeSelfSignedCert("named", {"kube.internal"}, {}));
    client_cert_ = new testing::SelfSignedCert(testing::MakeSelfSignedCert("client", {}, {}));
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    std::filesystem::remove_all(TempDir(), ec);
    delete ip_cert_;
    delete named_cert_;
    delete client_cert_;
  }

  // An HTTPS server with `cert` answering /tls; when `client_ca` is given it requires a
  // client certificate signed by it.
  static std::unique_ptr<TestServer> Start(const testing::SelfSignedCert& cert,
                                           const testing::SelfSignedCert* client_ca = nullptr) {
    auto s = std::make_unique<TestServer>(cert, client_ca);
    (*s)->Get("/tls", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("secure " + req.get_header_value("Host"), "text/plain");
    });
    return s;
  }

  static std::filesystem::path TempDir() {
    return std::filesystem::temp_directory_path() / ("http_client_test_" + std::to_string(getpid()));
  }
  static std::filesystem::path TempFile(const std::string& name, const std::string& content) {
    auto dir = TempDir();
    std::filesystem::create_directories(dir);
    auto p = dir / name;
    std::ofstream(p) << content;
    return p;
  }

  NoProxyEnv env_;
  static testing::SelfSignedCert* ip_cert_;
  static testing::SelfSignedCert* named_cert_;
  static testing::SelfSignedCert* client_cert_;
};
testing::SelfSignedCert* HttpsTest::ip_cert_ = nullptr;
testing::SelfSignedCert* HttpsTest::named_cert_ = nullptr;
testing::SelfSignedCert* HttpsTest::client_cert_ = nullptr;

TEST_F(HttpsTest, VerificationFailsByDefaultAndPassesWhenTurnedOffOrTrusted) {
  auto srv = Start(*ip_cert_);
  std::string url = srv->Url("https", "/tls");
  {
    Client c;
    auto resp = Get(c, url);
    ASSERT_FALSE(resp.ok());
    EXPECT_EQ(resp.error().text().rfind("Get \"" + url + "\": tls: failed to verify certificate", 0), 0u)
        << resp.error().text();
  }
  {
    ClientOptions o;
    o.tls.insecure_skip_verify = true;
    Client c(o);
    auto resp = Get(c, url);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->body, "secure 127.0.0.1:" + std::to_string(srv->port()));
  }
  {
    ClientOptions o;
    o.tls.ca_pem = ip_cert_->cert_pem;
    Client c(o);
    for (int i = 0; i < 10; ++i) {
      auto resp = Get(c, url);
      ASSERT_TRUE(resp.ok()) << resp.error().text();
    }
    EXPECT_EQ(c.ConnectionsOpened(), 1u) << "one TLS handshake for ten requests";
  }
  {
    ClientOptions o;
    o.tls.ca_file = TempFile("ca.pem", ip_cert_->cert_pem).string();
    Client c(o);
    auto resp = Get(c, url);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
  }
  {
    ClientOptions o;
    o.tls.ca_pem = named_cert_->cert_pem;  // a CA that did not sign the server's certificate
    Client c(o);
    EXPECT_FALSE(Get(c, url).ok());
  }
}

TEST_F(HttpsTest, ServerNameToVerifyOtherThanTheHost) {
  auto srv = Start(*named_cert_);
  std::string url = srv->Url("https", "/tls");
  ClientOptions o;
  o.tls.ca_pem = named_cert_->cert_pem;
  {
    Client c(o);
    EXPECT_FALSE(Get(c, url).ok()) << "the certificate does not name 127.0.0.1";
  }
  o.tls.server_name = "kube.internal";
  Client c(o);
  auto resp = Get(c, url);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  EXPECT_EQ(resp->body, "secure 127.0.0.1:" + std::to_string(srv->port())) << "Host keeps the URL's host";
  EXPECT_EQ(resp->url, url);
  o.tls.server_name = "other.internal";
  Client wrong(o);
  EXPECT_FALSE(Get(wrong, url).ok());
}

TEST_F(HttpsTest, ClientCertificateFromMemoryOrFiles) {
  auto srv = Start(*ip_cert_, client_cert_);
  std::string url = srv->Url("https", "/tls");
  ClientOptions base;
  base.tls.ca_pem = ip_cert_->cert_pem;
  {
    Client c(base);
    EXPECT_FALSE(Get(c, url).ok()) << "the server requires a client certificate";
  }
  {
    ClientOptions o = base;
    o.tls.cert_pem = client_cert_->cert_pem;
    o.tls.key_pem = client_cert_->key_pem;
    Client c(o);
    auto resp = Get(c, url);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
  }
  {
    ClientOptions o = base;
    o.tls.cert_file = TempFile("client.crt", client_cert_->cert_pem).string();
    o.tls.key_file = TempFile("client.key", client_cert_->key_pem).string();
    Client c(o);
    auto resp = Get(c, url);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
  }
}

// ---------------------------------------------------------------------------------------
// Body limit

// What the HTTP library was built with. The release link builds its own libcurl; a build that
// lost HTTP/2, HTTPS proxies or the system's CA bundle would still pass every loopback test.
TEST(HttpTransport, Http2HttpsProxiesAndTheSystemCaBundle) {
  TransportInfo t = Transport();
  EXPECT_NE(t.version.find("OpenSSL/"), std::string::npos) << t.version;
  EXPECT_TRUE(t.http2) << t.version;
  EXPECT_TRUE(t.https_proxy) << t.version;
  EXPECT_EQ(t.default_ca_file, "/etc/ssl/certs/ca-certificates.crt");
  EXPECT_EQ(t.default_ca_path, "/etc/ssl/certs");
  auto has = [&](const char* p) { return std::find(t.protocols.begin(), t.protocols.end(), p) != t.protocols.end(); };
  EXPECT_TRUE(has("http"));
  EXPECT_TRUE(has("https"));
#ifdef ENACTOR_LEAN_LINK
  // The release link speaks nothing else.
  EXPECT_EQ(t.protocols, (std::vector<std::string>{"http", "https"}));
#endif
}

TEST(HttpBodyLimit, DefaultIs128MiB) { EXPECT_EQ(ClientOptions{}.max_body_bytes, 134217728); }

TEST(HttpBodyLimit, BodiesOverTheLimitEndTheRequest) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  // No length, no end: only the limit stops it (the context's deadline keeps the test bounded).
  srv->Get("/endless", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string block(64 * 1024, 'y');
      return sink.write(block.data(), block.size());
    });
  });
  ClientOptions o;
  o.max_body_bytes = 1000;
  Client c(o);
  struct Case {
    std::string path;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"/bytes/0", true}, {"/bytes/1000", true}, {"/bytes/1001", false}, {"/bytes/70000", false}, {"/endless", false}};
  for (const auto& tc : cases) {
    auto resp = Get(c, srv.Url(tc.path), Context::Background().WithTimeout(20s));
    if (tc.fits) {
      ASSERT_TRUE(resp.ok()) << tc.path << ": " << resp.error().text();
      EXPECT_EQ(resp->body.size(), std::stoul(tc.path.substr(7))) << tc.path;
      continue;
    }
    ASSERT_FALSE(resp.ok()) << tc.path;
    EXPECT_EQ(resp.error().text(), "response body of GET " + srv.Url(tc.path) + " exceeds the limit of 1000 bytes");
    ASSERT_NE(resp.error().detail<BodyLimitExceeded>(), nullptr) << tc.path;
    EXPECT_EQ(resp.error().detail<BodyLimitExceeded>()->limit, 1000);
  }
  // The client goes on working after a cut-off body.
  auto after = Get(c, srv.Url("/bytes/10"));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(after->body, "xxxxxxxxxx");

  // 0 turns the limit off.
  o.max_body_bytes = 0;
  Client unlimited(o);
  auto big = Get(unlimited, srv.Url("/bytes/70000"));
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->body.size(), 70000u);
}

TEST(HttpBodyLimit, DeclaredLengthIsRefusedBeforeReading) {
  NoProxyEnv env;
  // The server declares ten gigabytes and sends none of it: a client that waited for the
  // body to grow past the limit would see the connection close early instead.
  RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 10000000000\r\n\r\n");
  ClientOptions o;
  o.max_body_bytes = 1000;
  Client c(o);
  std::string url = "http://user:pw@127.0.0.1:" + std::to_string(raw.port()) + "/huge";
  auto resp = Get(c, url, Context::Background().WithTimeout(20s));
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text(), "response body of GET http://***@127.0.0.1:" + std::to_string(raw.port()) +
                                     "/huge exceeds the limit of 1000 bytes");
}

// A request that brings the bytes it expects gets what the plain request gets, except that an
// answer of exactly those bytes is not kept: for every answer against the expected bytes, as
// one sized body or in chunks of every size, the two requests end alike.
TEST(HttpExpectedBody, ComparedOnArrivalItEndsAsThePlainRequest) {
  NoProxyEnv env;
  const std::string base = [] {
    std::string s(100000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
    return s;
  }();
  const std::int64_t limit = static_cast<std::int64_t>(base.size()) + 10;
  auto with = [&](size_t at, char c) {
    std::string s = base;
    s[at] = c;
    return s;
  };
  struct Case {
    const char* name;
    std::string expected, answer;
  };
  const std::vector<Case> cases = {
      {"equal", base, base},
      {"differing at the start", base, with(0, '#')},
      {"differing in the middle", base, with(base.size() / 2, '#')},
      {"differing at the end", base, with(base.size() - 1, '#')},
      {"longer", base, base + "tail"},
      {"shorter", base, base.substr(0, base.size() - 4097)},
      {"empty answer", base, ""},
      {"nothing expected", "", base},
      {"both empty", "", ""},
      {"over the limit", base, base + std::string(11, 'z')},
      {"equal and over the limit", base + std::string(11, 'z'), base + std::string(11, 'z')},
  };
  std::string answer;  // the one the server gives now
  TestServer srv;
  srv->Get("/sized", [&](const httplib::Request&, httplib::Response& res) { res.set_content(answer, "text/plain"); });
  srv->Get(R"(/chunked/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
    const size_t step = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("text/plain", [&answer, step](size_t offset, httplib::DataSink& sink) {
      if (offset >= answer.size()) {
        sink.done();
        return true;
      }
      return sink.write(answer.data() + offset, std::min(step, answer.size() - offset));
    });
  });
  srv->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/sized");
    res.set_content(base, "text/plain");
  });
  ClientOptions o;
  o.max_body_bytes = limit;
  Client c(o);
  for (const auto& tc : cases) {
    answer = tc.answer;
    for (const char* path : {"/sized", "/chunked/1000", "/chunked/4096", "/chunked/65537", "/moved"}) {
      SCOPED_TRACE(std::string(tc.name) + " " + path);
      const auto ctx = Context::Background().WithTimeout(20s);
      auto plain = Get(c, srv.Url(path), ctx);
      Request r;
      r.url = srv.Url(path);
      r.expected_body = &tc.expected;
      auto compared = c.Do(ctx, r);
      ASSERT_EQ(compared.ok(), plain.ok());
      if (!plain.ok()) {
        EXPECT_EQ(compared.error().text(), plain.error().text());
        EXPECT_NE(compared.error().detail<BodyLimitExceeded>(), nullptr);
        continue;
      }
      EXPECT_FALSE(plain->body_is_expected);
      EXPECT_EQ(compared->status, plain->status);
      EXPECT_EQ(compared->headers.All(), plain->headers.All());
      EXPECT_EQ(compared->body_is_expected, plain->body == tc.expected);
      EXPECT_TRUE(compared->body == (compared->body_is_expected ? "" : plain->body));
    }
  }
  // A streamed body goes to its consumer whatever is expected.
  answer = base;
  Request streamed;
  streamed.url = srv.Url("/chunked/4096");
  streamed.expected_body = &base;
  std::string got;
  streamed.on_body_chunk = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  auto s = c.Do(Context::Background().WithTimeout(20s), streamed);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->body_is_expected);
  EXPECT_TRUE(got == base);
}

TEST(HttpBodyLimit, WhatCarriesNoBodyOrIsStreamedIsNotLimited) {
  NoProxyEnv env;
  TestServer srv;
  const std::string big(5000, 'z');
  srv->Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  srv->Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
    // A redirect's own body is dropped, however long it is.
    res.status = 302;
    res.set_header("Location", "/small");
    res.set_content(big, "text/plain");
  });
  srv->Get("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  ClientOptions o;
  o.max_body_bytes = 100;
  Client c(o);
  {
    // HEAD: the length describes a body that is never sent.
    Request r;
    r.method = "HEAD";
    r.url = srv.Url("/big");
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->headers.Get("Content-Length"), "5000");
  }
  {
    Request r;
    r.url = srv.Url("/big");
    size_t seen = 0;
    r.on_body_chunk = [&](std::string_view chunk) {
      seen += chunk.size();
      return true;
    };
    auto resp = c.Do(Context::Background(), r);
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(seen, 5000u);
  }
  {
    auto resp = Get(c, srv.Url("/moved"));
    ASSERT_TRUE(resp.ok()) << resp.error().text();
    EXPECT_EQ(resp->body, "ok");
  }
}

// ---------------------------------------------------------------------------------------
// Address guard (loopback addresses stand in for the refused ones: no test connects off
// this machine)

TEST(HttpAddressGuard, LinkLocalAndMetadataAddresses) {
  AddressGuard guard{LinkLocalAndMetadataNetworks(), ""};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"169.254.169.254", "link-local address"},
      {"169.254.0.0", "link-local address"},
      {"169.254.255.255", "link-local address"},
      {"169.254.170.2", "link-local address"},
      {"::ffff:169.254.169.254", "link-local address"},
      {"[::ffff:a9fe:a9fe]", "link-local address"},
      {"fe80::1", "link-local address"},
      {"febf:ffff::1", "link-local address"},
      {"64:ff9b::169.254.169.254", "link-local address"},
      {"fd00:ec2::254", "metadata address"},
      {"100.100.100.200", "metadata address"},
      {"::ffff:100.100.100.200", "metadata address"},
      {"169.253.255.255", ""},
      {"169.255.0.0", ""},
      {"fec0::1", ""},
      {"fd00:ec2::253", ""},
      {"100.100.100.201", ""},
      {"127.0.0.1", ""},
      {"::1", ""},
      {"10.0.0.1", ""},
      {"2001:db8::1", ""},
      {"not an address", ""},
  };
  for (const auto& [address, what] : cases) {
    const RefusedNetwork* n = FindRefusedNetwork(guard, address);
    EXPECT_EQ(n == nullptr ? "" : n->what, what) << address;
  }
}

class AddressGuardTest : public ::testing::Test {
 protected:
  static ClientOptions Guarded(std::vector<RefusedNetwork> refuse) {
    ClientOptions o;
    o.address_guard.refuse = std::move(refuse);
    o.address_guard.refusal = "tests refuse it";
    return o;
  }
  NoProxyEnv env_;
};

TEST_F(AddressGuardTest, TheConnectedAddressIsCheckedAlsoBehindANameOrARedirect) {
  std::atomic<int> refused_hits{0};
  TestServer refused("127.0.0.2");
  refused->Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++refused_hits;
    res.set_content("secret", "text/plain");
  });
  TestServer open;
  open->Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  open->Get("/to-refused",
            [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(refused.Url("/latest")); });
  Client c(Guarded({{"127.0.0.2/32", "test address"}}));

  auto direct = Get(c, refused.Url("/latest"));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error().text(),
            "Get \"" + refused.Url("/latest") + "\": refused to connect to test address 127.0.0.2: tests refuse it");
  ASSERT_NE(direct.error().detail<AddressRefused>(), nullptr);
  EXPECT_EQ(direct.error().detail<AddressRefused>()->address, "127.0.0.2");

  auto redirected = Get(c, open.Url("/to-refused"));
  ASSERT_FALSE(redirected.ok());
  EXPECT_EQ(redirected.error().text(),
            "Get \"" + refused.Url("/latest") + "\": refused to connect to test address 127.0.0.2: tests refuse it");

  // Other addresses are connected to as before, on the same client.
  auto ok = Get(c, open.Url("/ok"));
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(ok->body, "ok");
  EXPECT_EQ(refused_hits.load(), 0);

  // Without the guard the same requests get through: the guard is what stopped them.
  Client plain;
  auto through = Get(plain, open.Url("/to-refused"));
  ASSERT_TRUE(through.ok()) << through.error().text();
  EXPECT_EQ(through->body, "secret");
  EXPECT_EQ(refused_hits.load(), 1);
}

TEST_F(AddressGuardTest, ANameIsCheckedOnTheAddressesItResolvesTo) {
  std::atomic<int> hits{0};
  TestServer srv;
  srv->Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("x", "text/plain");
  });
  // "localhost" resolves to 127.0.0.1 and ::1: both are refused, so no connection is made.
  Client c(Guarded({{"127.0.0.0/8", "test address"}, {"::1", "test address"}}));
  std::string url = "http://localhost:" + std::to_string(srv.port()) + "/x";
  auto resp = Get(c, url);
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().text().rfind("Get \"" + url + "\": refused to connect to test address ", 0), 0u)
      << resp.error().text();
  ASSERT_NE(resp.error().detail<AddressRefused>(), nullptr);
  EXPECT_TRUE(resp.error().detail<AddressRefused>()->address == "127.0.0.1" ||
              resp.error().detail<AddressRefused>()->address == "::1")
      << resp.error().detail<AddressRefused>()->address;
  EXPECT_EQ(hits.load(), 0);

  // Refusing only ::1 leaves 127.0.0.1 to connect to.
  Client v4(Guarded({{"::1", "test address"}}));
  auto fallback = Get(v4, url);
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(AddressGuardTest, ThroughAProxyTheHostLiteralIsCheckedAndNotTheProxy) {
  // The proxy is a loopback server that answers for every host: if the check failed, the
  // request would end there, never at the address it names.
  std::vector<std::string> seen;
  std::mutex mu;
  TestServer proxy;
  proxy->Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.target);
    res.set_content("proxied", "text/plain");
  });
  std::string proxy_addr = "127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv set("HTTP_PROXY", proxy_addr.c_str());
  auto refuse = LinkLocalAndMetadataNetworks();
  refuse.push_back({"127.0.0.1/32", "test address"});  // the proxy's own address: not checked
  Client c(Guarded(refuse));
  for (const std::string url : {"http://169.254.169.254/latest/meta-data/", "http://[fd00:ec2::254]/latest",
                                "http://[::ffff:169.254.169.254]/latest", "http://[fe80::1%25eth0]/x"}) {
    auto resp = Get(c, url);
    ASSERT_FALSE(resp.ok()) << url;
    EXPECT_NE(resp.error().text().find(": refused to connect to "), std::string::npos) << resp.error().text();
  }
  auto named = Get(c, "http://files.test/a.yaml");
  ASSERT_TRUE(named.ok()) << named.error().text();
  EXPECT_EQ(named->body, "proxied");
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"http://files.test/a.yaml"}));
}

// ---------------------------------------------------------------------------------------
// User information in messages

TEST(HttpRedact, UrlsLoseTheirUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://host/path?q=1", "https://host/path?q=1"},
      {"https://user:pw@host/path", "https://***@host/path"},
      {"https://token@host:8443/p", "https://***@host:8443/p"},
      {"https://user:p@ss@host/p", "https://***@host/p"},
      {"https://host/p?mail=a@b", "https://host/p?mail=a@b"},
      {"http://user:pw@[::1]:80/", "http://***@[::1]:80/"},
      {"http://us er:p/w@host/x", "http://***@host/x"},  // not a URL libcurl takes: up to the last '@'
      {"user:pw@host/x", "***@host/x"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactUrl(in), want) << in;

  EXPECT_EQ(RedactUrlsInText("Unsupported proxy scheme for 'socks9://u:p@proxy:1080' and http://h/x@y"),
            "Unsupported proxy scheme for 'socks9://***@proxy:1080' and http://h/x@y");
}

TEST(HttpRedact, ClientErrorsNeverShowUserInformation) {
  NoProxyEnv env;
  TestServer srv;
  srv->Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://owner:hunter2@[bad/x");
  });
  int port = ClosedPort();
  Client c;
  const std::vector<std::string> urls = {
      "ftp://owner:hunter2@127.0.0.1/x",
      "http://owner:hunter2@127.0.0.1:" + std::to_string(port) + "/x",
      "http://owner:hunter2@" + srv.Url("/bad-location").substr(7),
  };
  for (const auto& url : urls) {
    auto resp = Get(c, url, Context::Background().WithTimeout(20s));
    ASSERT_FALSE(resp.ok()) << url;
    EXPECT_EQ(resp.error().text().find("hunter2"), std::string::npos) << resp.error().text();
    EXPECT_EQ(resp.error().text().find("owner"), std::string::npos) << resp.error().text();
  }
}

}  // namespace
}  // namespace enactor::http
