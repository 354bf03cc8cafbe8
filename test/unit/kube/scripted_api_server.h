// A stand-in Kubernetes API server on 127.0.0.1 that answers every request with what the
// test's handler returns, for the bodies a real API server would never send: nesting
// past any limit, events of unbounded size, objects of the wrong shape, ERROR events.
// Plain HTTP/1.1, one request per connection, bodies delimited by closing it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace enactor::testing {

class ScriptedApiServer {
 public:
  struct Reply {
    Reply() = default;
    Reply(int s, std::string b) : status(s), body(std::move(b)) {}

    int status = 200;
    std::string body;
    // Called after `body` is sent, to send more; it returns once `write` returns false
    // (the client went away or the server stops) or when it has nothing more to send.
    std::function<void(const std::function<bool(std::string_view)>& write)> stream;
    // Keep the connection open after the body, as a watch does, until the client closes
    // it or the server stops.
    bool hold_open = false;
  };
  // Called with the method and the request target ("/api/v1/configmaps?watch=true").
  using Handler = std::function<Reply(const std::string& method, const std::string& target)>;

  explicit ScriptedApiServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }

  ~ScriptedApiServer() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conns.swap(connections_);
    }
    for (auto& t : conns) t.join();
    if (listener_ >= 0) close(listener_);
  }

  ScriptedApiServer(const ScriptedApiServer&) = delete;
  ScriptedApiServer& operator=(const ScriptedApiServer&) = delete;

  bool ok() const { return port_ != 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Requests so far whose target begins with `prefix` and holds `part`.
  int Count(const std::string& prefix, const std::string& part = "") const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& t : targets_) n += t.rfind(prefix, 0) == 0 && t.find(part) != std::string::npos;
    return n;
  }

 private:
  void Accept() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mu_);
      connections_.emplace_back([this, fd] {
        Serve(fd);
        close(fd);
      });
    }
  }

  // Waits (20 ms at a time, while the server runs) until `fd` is readable or closed.
  bool WaitReadable(int fd) const {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      int r = poll(&p, 1, 20);
      if (r < 0) return false;
      if (r > 0) return true;
    }
    return false;
  }

  bool Write(int fd, std::string_view data) const {
    while (!data.empty() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return data.empty();
  }

  void Serve(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
      if (!WaitReadable(fd)) return;
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    size_t sp1 = head.find(' ');
    size_t sp2 = head.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    std::string method = head.substr(0, sp1);
    std::string target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    {
      std::lock_guard<std::mutex> lock(mu_);
      targets_.push_back(target);
    }
    Reply reply = handler_(method, target);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) +
                      " Scripted\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + reply.body;
    if (!Write(fd, out)) return;
    if (reply.stream) reply.stream([&](std::string_view more) { return Write(fd, more); });
    if (!reply.hold_open) return;
    // Until the client hangs up (readable with nothing to read) or the server stops.
    while (WaitReadable(fd)) {
      if (recv(fd, buf, sizeof buf, 0) <= 0) return;
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> targets_;
};

}  // namespace enactor::testing
