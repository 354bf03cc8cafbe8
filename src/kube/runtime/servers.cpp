#include "kube/runtime/servers.h"

#include <fmt/format.h>
#include <httplib.h>

#include <mutex>
#include <thread>

namespace enactor::kube {

Result<BindAddress> ParseBindAddress(const std::string& text) {
  BindAddress a;
  if (text == "0") {
    a.disabled = true;
    return a;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error(fmt::format("address {}: missing port in address", text));
  a.host = text.substr(0, colon);
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  if (a.host.empty()) a.host = "0.0.0.0";
  std::string port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return Error(fmt::format("address {}: invalid port", text));
  }
  a.port = std::stoi(port);
  return a;
}

struct HttpEndpoint::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  bool bound = false;
};

HttpEndpoint::HttpEndpoint() : impl_(std::make_unique<Impl>()) {
  // Two workers: a scraper that keeps its connection open holds one, a probe gets the other.
  // (The library's default is a pool of eight or more threads that sit idle here.)
  impl_->server.new_task_queue = [] { return new httplib::ThreadPool(kEndpointWorkers); };
  // Address reuse only: another process must not be able to share the port.
  impl_->server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&yes), sizeof(yes));
  });
}
HttpEndpoint::~HttpEndpoint() { Stop(); }

Status HttpEndpoint::Bind(const BindAddress& addr) {
  if (addr.disabled) return OkStatus();
  int port = addr.port == 0 ? impl_->server.bind_to_any_port(addr.host)
                            : (impl_->server.bind_to_port(addr.host, addr.port) ? addr.port : -1);
  if (port < 0) {
    return Error(fmt::format("failed to listen on {}:{}: listen tcp {}:{}: bind: address already in use", addr.host,
                             addr.port, addr.host, addr.port));
  }
  impl_->port = port;
  impl_->bound = true;
  return OkStatus();
}

void HttpEndpoint::Serve() {
  if (!impl_->bound) return;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
}

void HttpEndpoint::Stop() {
  if (!impl_->bound) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->bound = false;
}

int HttpEndpoint::port() const { return impl_->port; }

MetricsServer::MetricsServer(metrics::Registry& registry) {
  impl_->server.Get("/metrics", [&registry](const httplib::Request&, httplib::Response& res) {
    res.set_content(registry.Render(), "text/plain; version=0.0.4; charset=utf-8");
  });
}

struct ProbeServer::Checks {
  std::mutex mu;
  std::vector<std::pair<std::string, Check>> healthz, readyz;
};

Status Ping() { return OkStatus(); }

namespace {

void ServeChecks(const std::string& group, const std::vector<std::pair<std::string, Check>>& checks,
           const std::string& only, const httplib::Request& req, httplib::Response& res) {
  bool verbose = req.has_param("verbose");
  std::string body;
  bool failed = false;
  bool found = only.empty();
  for (const auto& [name, check] : checks) {
    if (!only.empty() && name != only) continue;
    found = true;
    Status s = check();
    if (s.ok()) {
      body += fmt::format("[+]{} ok\n", name);
    } else {
      failed = true;
      body += fmt::format("[-]{} failed: reason withheld\n", name);
    }
  }
  if (!found) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
    return;
  }
  if (failed) {
    res.status = 500;
    res.set_content(body + fmt::format("{} check failed\n", group), "text/plain; charset=utf-8");
    return;
  }
  res.set_content(verbose ? body + fmt::format("{} check passed\n", group) : "ok", "text/plain; charset=utf-8");
}

}  // namespace

ProbeServer::ProbeServer() : checks_(std::make_shared<Checks>()) {
  auto checks = checks_;
  for (const char* group : {"healthz", "readyz"}) {
    std::string g = group;
    auto list = [checks, g]() {
      std::lock_guard<std::mutex> lock(checks->mu);
      return g == "healthz" ? checks->healthz : checks->readyz;
    };
    impl_->server.Get("/" + g, [list, g](const httplib::Request& req, httplib::Response& res) {
      ServeChecks(g, list(), "", req, res);
    });
    impl_->server.Get("/" + g + "/([^/]+)", [list, g](const httplib::Request& req, httplib::Response& res) {
      ServeChecks(g, list(), req.matches[1].str(), req, res);
    });
  }
}

Status ProbeServer::AddHealthzCheck(const std::string& name, Check check) {
  if (name.empty() || !check) return Error("a check needs a name and a function");
  std::lock_guard<std::mutex> lock(checks_->mu);
  checks_->healthz.emplace_back(name, std::move(check));
  return OkStatus();
}

Status ProbeServer::AddReadyzCheck(const std::string& name, Check check) {
  if (name.empty() || !check) return Error("a check needs a name and a function");
  std::lock_guard<std::mutex> lock(checks_->mu);
  checks_->readyz.emplace_back(name, std::move(check));
  return OkStatus();
}

}  // namespace enactor::kube
