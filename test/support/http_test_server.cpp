/*
 * Runs a cpp-httplib server on a thread of its own for the lifetime of the object. Both public
 * constructors build the plain or TLS server and delegate to the private one, which binds, starts
 * the thread and waits until the server runs. The destructor reverses this with stop and join.
 * Failures to start are recorded as test failures, not thrown.
 */
#include "support/http_test_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace enactor::support {
namespace {

// How long a server may take to start listening before the test fails.
constexpr std::chrono::seconds kStartLimit{10};

// Waits until `server` runs or the start limit has passed; true when it runs.
bool WaitUntilRunning(const httplib::Server& server) {
  const auto until = std::chrono::steady_clock::now() + kStartLimit;
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::unique_ptr<httplib::Server> MakeTlsServer(const testing::SelfSignedCert& cert,
                                               const testing::SelfSignedCert* client_ca) {
  X509* x = testing::ParseCertPem(cert.cert_pem);
  EVP_PKEY* k = testing::ParseKeyPem(cert.key_pem);
  X509_STORE* store = nullptr;
  if (client_ca) {
    store = X509_STORE_new();
    X509* ca = testing::ParseCertPem(client_ca->cert_pem);
    X509_STORE_add_cert(store, ca);
    // The store holds its own reference to the certificate, so this one can be released.
    X509_free(ca);
  }
  auto s = std::make_unique<httplib::SSLServer>(x, k, store);
  // The server's TLS context keeps its own references to the certificate and key. The store is not
  // freed here, because the context takes it over.
  X509_free(x);
  EVP_PKEY_free(k);
  return s;
}

}  // namespace

HttpTestServer::HttpTestServer(std::string host)
    : HttpTestServer(std::make_unique<httplib::Server>(), std::move(host), false) {}

HttpTestServer::HttpTestServer(const testing::SelfSignedCert& cert, const testing::SelfSignedCert* client_ca,
                               std::string host)
    : HttpTestServer(MakeTlsServer(cert, client_ca), std::move(host), true) {}

HttpTestServer::HttpTestServer(std::unique_ptr<httplib::Server> server, std::string host, bool tls)
    : server_(std::move(server)), host_(std::move(host)), tls_(tls) {
  server_->set_keep_alive_max_count(1000);
  server_->set_tcp_nodelay(true);
  // Binding happens before the thread starts, so the port is known by the time the constructor
  // returns.
  port_ = server_->bind_to_any_port(host_);
  if (port_ < 0) {
    ADD_FAILURE() << "test server: cannot bind to " << host_;
    // No thread exists yet, so the destructor finds nothing to join and returns early.
    return;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  if (!WaitUntilRunning(*server_)) {
    ADD_FAILURE() << "test server on " << host_ << ":" << port_ << " did not start within " << kStartLimit.count()
                  << " s";
  }
}

HttpTestServer::~HttpTestServer() {
  if (!thread_.joinable()) return;
  // stop() is ignored until the server runs.
  WaitUntilRunning(*server_);
  server_->stop();
  // listen_after_bind returns once the server is stopped; destroying a thread that is still
  // joinable would end the program.
  thread_.join();
}

std::string HttpTestServer::Url(const std::string& scheme, const std::string& path) const {
  return scheme + "://" + host_ + ":" + std::to_string(port_) + path;
}

std::string HttpTestServer::Url(const std::string& path) const { return Url(tls_ ? "https" : "http", path); }

}  // namespace enactor::support
