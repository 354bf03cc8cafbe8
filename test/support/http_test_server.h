// A cpp-httplib server for tests: plain HTTP or HTTPS on a loopback address and a free port,
// listening once constructed and stopped by its destructor. Routes may be added after start
// as long as no request has been sent yet.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "fakes/tls/self_signed_cert.h"

namespace enactor::support {

class HttpTestServer {
 public:
  // Plain HTTP on `host` (127.0.0.1 unless another loopback address is wanted).
  explicit HttpTestServer(std::string host = "127.0.0.1");
  // HTTPS with `cert`; with `client_ca`, a client certificate signed by it is required.
  explicit HttpTestServer(const testing::SelfSignedCert& cert, const testing::SelfSignedCert* client_ca = nullptr,
                          std::string host = "127.0.0.1");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  httplib::Server& operator*() { return *server_; }
  httplib::Server* operator->() { return server_.get(); }

  int port() const { return port_; }
  const std::string& host() const { return host_; }
  // "<scheme>://<host>:<port><path>"; the one-argument form uses http or https as served.
  std::string Url(const std::string& scheme, const std::string& path) const;
  std::string Url(const std::string& path) const;

 private:
  HttpTestServer(std::unique_ptr<httplib::Server> server, std::string host, bool tls);

  std::unique_ptr<httplib::Server> server_;
  std::string host_;
  bool tls_ = false;
  int port_ = -1;
  std::thread thread_;
};

}  // namespace enactor::support
