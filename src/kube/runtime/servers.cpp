#include "kube/runtime/servers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "common/http/client.h"
#include "common/log/logger.h"
#include "common/strings.h"
#include "kube/runtime/recover.h"
#include "kube/runtime/server_tls.h"

namespace enactor::kube {

using namespace std::chrono;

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

bool EndpointRequest::HasParam(const std::string& param) const {
  size_t start = 0;
  while (start <= query.size()) {
    size_t amp = std::min(query.find('&', start), query.size());
    std::string_view item(query.data() + start, amp - start);
    if (item.substr(0, item.find('=')) == param) return true;
    start = amp + 1;
  }
  return false;
}

namespace {

// strerror, lower-cased at the start as a Go program words it.
std::string SysError(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

// The status line's reason phrase: the standard one, "Unknown" for a code without one.
std::string_view Reason(int status) {
  std::string_view phrase = http::ReasonPhrase(status);
  return phrase.empty() ? std::string_view("Unknown") : phrase;
}

// "/healthz/a%2Db" -> "/healthz/a-b"; nullopt for a broken escape.
std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

std::string_view Trim(std::string_view s) { return TrimBlanks(s); }

// The largest request body read (and dropped): probes and scrapes send none.
constexpr size_t kMaxRequestBody = 64 * 1024;
// The most read from one connection in one round, so that one busy client does not starve
// the others.
constexpr size_t kReadPerRound = 64 * 1024;

// What a plain HTTP client gets from a TLS endpoint, before it is closed.
constexpr std::string_view kHttpToHttps =
    "HTTP/1.0 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Client sent an HTTP request to an HTTPS server.\n";

// The first byte of a TLS handshake record.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

struct Connection {
  int fd = -1;
  std::uint64_t id = 0;
  SSL* ssl = nullptr;            // over TLS
  bool handshaking = false;      // the TLS handshake is not done yet
  bool tls_wants_write = false;  // the last TLS read or handshake step waits to write
  bool tls_wants_read = false;   // the last TLS write waits to read
  bool pending = false;          // an asynchronous handler has the request
  std::string pending_method;    // of the request `pending` waits on
  bool pending_keep_alive_1_0 = false;
  std::string in;                    // received, not yet handled
  std::string out;                   // to send
  size_t sent = 0;                   // of `out`
  size_t discard = 0;                // body bytes of the current request still to drop
  bool close_after = false;          // close once `out` is sent
  steady_clock::time_point last;     // the last byte either way
  steady_clock::time_point started;  // the first byte of the request being received
  bool Receiving() const { return handshaking || !in.empty() || discard > 0; }
};

// Where asynchronous answers wait for the loop; it may outlive the endpoint, as a handler's
// reply may come after the endpoint is gone.
struct Mailbox {
  std::mutex mu;
  int wake_fd = -1;  // -1 once the endpoint is gone
  std::vector<std::pair<std::uint64_t, EndpointResponse>> answers;
};

// Appends the answer to `r` to what `c` sends; HEAD gets the head only.
void AppendAnswer(Connection& c, const std::string& method, int status, const EndpointResponse& r,
                  bool keep_alive_1_0) {
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
      "X-Content-Type-Options: nosniff\r\n",
      status, Reason(status), r.content_type, r.body.size());
  if (status == 405) head += "Allow: GET, HEAD\r\n";
  if (c.close_after) {
    head += "Connection: close\r\n";
  } else if (keep_alive_1_0) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  c.out += head;
  if (method != "HEAD") c.out += r.body;
}

// Answers `status` with `text` and closes the connection once it is sent.
void AppendFailure(Connection& c, int status, const std::string& text) {
  c.close_after = true;
  c.in.clear();
  c.discard = 0;
  EndpointResponse r;
  r.status = status;
  r.body = text + "\n";
  AppendAnswer(c, "GET", status, r, false);
}

// A request head as read: its line and the headers the endpoint uses.
struct RequestHead {
  std::string method;
  std::string target;
  bool http10 = false;
  bool keep_alive = true;
  size_t content_length = 0;
  std::string authorization;
};

// Why a head is refused: the status and its text.
struct RefusedHead {
  int status;
  const char* text;
};

// Reads a request head (the request line and the header lines, without the blank line).
std::variant<RequestHead, RefusedHead> ParseRequestHead(const std::string& head) {
  size_t eol = head.find("\r\n");
  std::string_view line(head.data(), eol == std::string::npos ? head.size() : eol);
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return RefusedHead{400, "malformed request line"};
  RequestHead h;
  h.method = std::string(line.substr(0, sp1));
  h.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return RefusedHead{505, "only HTTP/1.0 and HTTP/1.1 are served"};
  h.http10 = version == "HTTP/1.0";
  h.keep_alive = !h.http10;
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string_view field(head.data() + pos, next - pos);
    pos = next + 2;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0) return RefusedHead{400, "malformed header line"};
    std::string_view name = field.substr(0, colon), value = Trim(field.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string_view::npos) {
        return RefusedHead{400, "malformed Content-Length"};
      }
      h.content_length = std::stoul(std::string(value));
      if (h.content_length > kMaxRequestBody) return RefusedHead{413, "request body too large"};
    } else if (EqualFold(name, "Transfer-Encoding")) {
      return RefusedHead{501, "request bodies in chunks are not served"};
    } else if (EqualFold(name, "Authorization")) {
      h.authorization = std::string(value);
    } else if (EqualFold(name, "Connection")) {
      if (EqualFold(value, "close")) h.keep_alive = false;
      if (EqualFold(value, "keep-alive")) h.keep_alive = true;
    }
  }
  return h;
}

}  // namespace

struct HttpEndpoint::Impl {
  std::string component;
  EndpointLimits limits;
  Handler handler;
  AsyncHandler async_handler;
  std::shared_ptr<ServerTls> tls;
  std::shared_ptr<Mailbox> mailbox = std::make_shared<Mailbox>();
  std::uint64_t next_id = 1;
  int listen_fd = -1;
  int wake_fd = -1;
  int port = 0;
  bool bound = false;
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::atomic<int> open{0};
  std::list<Connection> conns;  // the loop thread's only
  steady_clock::time_point accept_paused_until;

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    std::lock_guard<std::mutex> lock(mailbox->mu);
    if (wake_fd >= 0) ::close(wake_fd);
    mailbox->wake_fd = -1;
  }

  void Close(std::list<Connection>::iterator it) {
    if (it->ssl != nullptr) {
      ERR_clear_error();
      // A close_notify if the socket takes it now; nothing is waited for.
      if (!it->handshaking) SSL_shutdown(it->ssl);
      SSL_free(it->ssl);
      ERR_clear_error();
    }
    ::close(it->fd);
    conns.erase(it);
    open = static_cast<int>(conns.size());
  }

  // Closes the connection quiet for longest, preferring one that is not mid-request.
  bool Evict() {
    auto victim = conns.end();
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      if (victim == conns.end()) {
        victim = it;
        continue;
      }
      bool idle = !it->Receiving() && it->out.empty();
      bool victim_idle = !victim->Receiving() && victim->out.empty();
      if ((idle && !victim_idle) || (idle == victim_idle && it->last < victim->last)) victim = it;
    }
    if (victim == conns.end()) return false;
    Close(victim);
    return true;
  }

  void Respond(Connection& c, const std::string& method, int status, const EndpointResponse& r, bool keep_alive_1_0) {
    AppendAnswer(c, method, status, r, keep_alive_1_0);
  }
  void Fail(Connection& c, int status, const std::string& text) { AppendFailure(c, status, text); }

  // Handles the complete requests in `c.in`, one at a time: the next waits until the
  // answer to the one before has been sent.
  void Process(Connection& c) {
    while (c.out.empty() && !c.close_after && !c.pending) {
      if (c.discard > 0) {
        size_t n = std::min(c.discard, c.in.size());
        c.in.erase(0, n);
        c.discard -= n;
        if (c.discard > 0) return;
      }
      size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.in.size() > limits.max_request_head) Fail(c, 431, "request header fields too large");
        return;
      }
      if (end > limits.max_request_head) return Fail(c, 431, "request header fields too large");
      std::string head = c.in.substr(0, end);
      c.in.erase(0, end + 4);
      Handle(c, head);
    }
  }

  // Answers one request: its head parsed, the body (if any) dropped, the handler called.
  void Handle(Connection& c, const std::string& raw_head) {
    auto parsed = ParseRequestHead(raw_head);
    if (const auto* refused = std::get_if<RefusedHead>(&parsed)) return Fail(c, refused->status, refused->text);
    RequestHead& head = std::get<RequestHead>(parsed);
    const std::string& method = head.method;
    std::string_view target = head.target;
    const bool http10 = head.http10, keep_alive = head.keep_alive;
    const size_t content_length = head.content_length;
    std::string authorization = std::move(head.authorization);
    c.discard = content_length;
    c.close_after = !keep_alive;
    EndpointResponse r;
    if (method != "GET" && method != "HEAD") {
      r.status = 405;
      r.body = "method not allowed\n";
      return Respond(c, method, r.status, r, http10 && keep_alive);
    }
    if (target.empty() || target.front() != '/') return Fail(c, 400, "malformed request target");
    EndpointRequest req;
    req.method = method;
    size_t q = target.find('?');
    auto path = PercentDecode(target.substr(0, q));
    if (!path) return Fail(c, 400, "malformed request target");
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    req.authorization = std::move(authorization);
    if (async_handler) {
      c.pending = true;
      c.pending_method = method;
      c.pending_keep_alive_1_0 = http10 && keep_alive;
      Reply reply = [box = mailbox, id = c.id](EndpointResponse answer) {
        std::lock_guard<std::mutex> lock(box->mu);
        if (box->wake_fd < 0) return;
        box->answers.emplace_back(id, std::move(answer));
        std::uint64_t one = 1;
        (void)!::write(box->wake_fd, &one, sizeof one);
      };
      if (RunGuarded(component, "an endpoint's handler failed", [&] { async_handler(req, std::move(reply)); })) {
        return;
      }
      c.pending = false;
      r.status = 500;
      r.body = "internal server error\n";
      return Respond(c, method, r.status, r, http10 && keep_alive);
    }
    bool ok = RunGuarded(component, "an endpoint's handler failed", [&] { handler(req, r); });
    if (!ok) {
      r = EndpointResponse();
      r.status = 500;
      r.body = "internal server error\n";
    }
    Respond(c, method, r.status, r, http10 && keep_alive);
  }

  // One step of the TLS handshake, as far as the socket allows; false when the connection
  // is to be closed. Once done, the request that may have come with it is read.
  bool Handshake(Connection& c) {
    if (SSL_in_before(c.ssl)) {
      // Nothing of TLS has come yet: a client speaking plain HTTP is told so.
      unsigned char first = 0;
      ssize_t n = ::recv(c.fd, &first, 1, MSG_PEEK);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      if (first != kTlsHandshakeRecord) {
        // What was sent is dropped first, so that closing does not reset the answer away.
        char drop[4096];
        for (int i = 0; i < 16 && ::recv(c.fd, drop, sizeof drop, 0) > 0; ++i) {
        }
        SSL_free(c.ssl);
        c.ssl = nullptr;
        c.handshaking = false;
        c.close_after = true;
        c.out = std::string(kHttpToHttps);
        c.sent = 0;
        c.last = steady_clock::now();
        return Write(c);
      }
    }
    ERR_clear_error();
    int k = SSL_accept(c.ssl);
    c.last = steady_clock::now();
    if (k == 1) {
      c.handshaking = false;
      c.tls_wants_write = false;
      return Read(c);
    }
    int err = SSL_get_error(c.ssl, k);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      c.tls_wants_write = err == SSL_ERROR_WANT_WRITE;
      return true;
    }
    unsigned long e = ERR_peek_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    log::Root().V(4).Info("TLS handshake error", {{"component", component}, {"reason", reason ? reason : "EOF"}});
    ERR_clear_error();
    return false;
  }

  // Hands the asynchronous answers that came in to their connections.
  void DeliverAnswers() {
    std::vector<std::pair<std::uint64_t, EndpointResponse>> answers;
    {
      std::lock_guard<std::mutex> lock(mailbox->mu);
      answers.swap(mailbox->answers);
    }
    for (auto& [id, answer] : answers) {
      auto it = std::find_if(conns.begin(), conns.end(), [id = id](const Connection& c) { return c.id == id; });
      if (it == conns.end() || !it->pending) continue;  // gone meanwhile
      it->pending = false;
      Respond(*it, it->pending_method, answer.status, answer, it->pending_keep_alive_1_0);
      if (!Write(*it)) Close(it);
    }
  }

  // Reads what is there; false when the connection is to be closed.
  bool Read(Connection& c) {
    if (c.handshaking) return Handshake(c);
    char buf[16384];
    size_t got = 0;
    c.tls_wants_write = false;
    while (got < kReadPerRound) {
      ssize_t n;
      if (c.ssl != nullptr) {
        ERR_clear_error();
        int k = SSL_read(c.ssl, buf, sizeof buf);
        if (k <= 0) {
          int err = SSL_get_error(c.ssl, k);
          if (err == SSL_ERROR_WANT_READ) break;
          if (err == SSL_ERROR_WANT_WRITE) {
            c.tls_wants_write = true;
            break;
          }
          ERR_clear_error();
          return false;  // closed by the client (close_notify or not), or broken
        }
        n = k;
      } else {
        n = ::recv(c.fd, buf, sizeof buf, 0);
      }
      if (n > 0) {
        if (!c.Receiving()) c.started = steady_clock::now();
        c.in.append(buf, static_cast<size_t>(n));
        got += static_cast<size_t>(n);
        c.last = steady_clock::now();
        if (c.in.size() > limits.max_request_head + kMaxRequestBody) break;
        continue;
      }
      if (n == 0) return false;  // the client is done
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return false;
    }
    Process(c);
    return true;
  }

  // Sends what is queued, then answers the requests that arrived behind it; false when the
  // connection is to be closed.
  bool Write(Connection& c) {
    while (!c.out.empty()) {
      while (c.sent < c.out.size()) {
        if (c.ssl != nullptr) {
          ERR_clear_error();
          c.tls_wants_read = false;
          int k = SSL_write(c.ssl, c.out.data() + c.sent,
                            static_cast<int>(std::min<size_t>(c.out.size() - c.sent, 1 << 20)));
          if (k > 0) {
            c.sent += static_cast<size_t>(k);
            c.last = steady_clock::now();
            continue;
          }
          int err = SSL_get_error(c.ssl, k);
          if (err == SSL_ERROR_WANT_WRITE) return true;
          if (err == SSL_ERROR_WANT_READ) {
            c.tls_wants_read = true;
            return true;
          }
          ERR_clear_error();
          return false;
        }
        ssize_t n = ::send(c.fd, c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
        if (n > 0) {
          c.sent += static_cast<size_t>(n);
          c.last = steady_clock::now();
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        return false;
      }
      c.out.clear();
      c.sent = 0;
      if (c.close_after) return false;
      if (c.Receiving()) c.started = steady_clock::now();
      Process(c);
    }
    return true;
  }

  // Accepts what is waiting; an error when the listening socket is broken.
  std::optional<Error> Accept() {
    for (int i = 0; i < 64; ++i) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return std::nullopt;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory: give one back and wait a little before trying again.
          Evict();
          accept_paused_until = steady_clock::now() + milliseconds(100);
          return std::nullopt;
        }
        return Error(fmt::format("accept: {}", SysError(err)));
      }
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (static_cast<int>(conns.size()) >= limits.max_connections) Evict();
      Connection c;
      c.fd = fd;
      c.id = next_id++;
      c.last = steady_clock::now();
      if (tls) {
        ERR_clear_error();
        c.ssl = SSL_new(tls->Current());
        if (c.ssl == nullptr || SSL_set_fd(c.ssl, fd) != 1) {
          if (c.ssl != nullptr) SSL_free(c.ssl);
          ERR_clear_error();
          ::close(fd);
          continue;
        }
        SSL_set_accept_state(c.ssl);
        c.handshaking = true;
        c.started = c.last;  // the request timeout bounds the handshake
      }
      conns.push_back(std::move(c));
      open = static_cast<int>(conns.size());
    }
    return std::nullopt;
  }

  // The loop; returns why it ended on its own, or nullopt when it was stopped.
  std::optional<Error> Loop() {
    std::vector<pollfd> fds;
    std::vector<std::list<Connection>::iterator> order;
    while (!stopping) {
      auto now = steady_clock::now();
      // Connections past their time go first.
      for (auto it = conns.begin(); it != conns.end();) {
        auto next = std::next(it);
        if (it->pending) {  // the handler's own bound applies
          it = next;
          continue;
        }
        bool expired = it->Receiving() ? now - it->started > limits.request_timeout
                                       : it->out.empty() && now - it->last > limits.idle_timeout;
        if (expired || (!it->out.empty() && now - it->last > limits.request_timeout)) Close(it);
        it = next;
      }
      fds.clear();
      order.clear();
      fds.push_back({wake_fd, POLLIN, 0});
      bool accepting = now >= accept_paused_until;
      fds.push_back({accepting ? listen_fd : -1, POLLIN, 0});
      steady_clock::time_point wake = steady_clock::time_point::max();
      if (!accepting) wake = accept_paused_until;
      bool buffered = false;  // TLS records decrypted and not yet read: poll must not wait
      for (auto it = conns.begin(); it != conns.end(); ++it) {
        short events = 0;
        bool reading = it->in.size() <= limits.max_request_head + kMaxRequestBody && it->out.empty();
        if (it->pending) {
          events = 0;  // only a hang-up or an error
        } else if (it->handshaking) {
          events = it->tls_wants_write ? POLLOUT : POLLIN;
        } else {
          if (!it->out.empty()) events |= it->tls_wants_read ? POLLIN : POLLOUT;
          if (reading) events |= it->tls_wants_write ? POLLOUT : POLLIN;
          if (reading && it->ssl != nullptr && SSL_pending(it->ssl) > 0) buffered = true;
        }
        fds.push_back({it->fd, events, 0});
        order.push_back(it);
        if (it->pending) continue;
        auto due = it->Receiving()   ? it->started + limits.request_timeout
                   : it->out.empty() ? it->last + limits.idle_timeout
                                     : it->last + limits.request_timeout;
        wake = std::min(wake, due);
      }
      int timeout = -1;
      if (wake != steady_clock::time_point::max()) {
        auto ms = duration_cast<milliseconds>(wake - now).count() + 1;
        timeout = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60000));
      }
      if (buffered) timeout = 0;
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error(fmt::format("poll: {}", SysError(errno)));
      }
      if (fds[0].revents != 0) {
        std::uint64_t v;
        (void)!::read(wake_fd, &v, sizeof v);
        if (stopping) return std::nullopt;
      }
      for (size_t i = 0; i < order.size(); ++i) {
        auto it = order[i];
        short re = fds[i + 2].revents;
        if (re == 0 && (fds[i + 2].events & POLLIN) && it->ssl != nullptr && !it->handshaking &&
            SSL_pending(it->ssl) > 0) {
          re = POLLIN;
        }
        if (re == 0) continue;
        bool keep = true;
        if (re & POLLNVAL) {
          keep = false;
        } else if (it->pending) {
          keep = (re & (POLLHUP | POLLERR)) == 0;
        } else if (it->handshaking) {
          keep = Handshake(*it);
          if (keep && !it->out.empty()) keep = Write(*it);
        } else {
          // Over TLS a read may wait for the socket to take a write, and a write for a read.
          if (keep && (re & POLLOUT)) keep = it->out.empty() ? Read(*it) : Write(*it);
          if (keep && (re & (POLLIN | POLLHUP | POLLERR))) {
            keep = Read(*it);
            if (keep && !it->out.empty()) keep = Write(*it);
          }
        }
        if (!keep) Close(it);
      }
      // Answers from asynchronous handlers: after the loop above, which holds iterators.
      DeliverAnswers();
      // New connections last: making room for one may close a connection handled above.
      if (fds[1].fd >= 0 && fds[1].revents != 0) {
        if (fds[1].revents & (POLLERR | POLLNVAL)) return Error("the listening socket failed");
        if (auto err = Accept()) return err;
      }
    }
    return std::nullopt;
  }
};

HttpEndpoint::HttpEndpoint(std::string component, EndpointLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->component = std::move(component);
  impl_->limits = limits;
  impl_->handler = [](const EndpointRequest&, EndpointResponse& r) {
    r.status = 404;
    r.body = "404 page not found\n";
  };
}

HttpEndpoint::~HttpEndpoint() { Stop(); }

void HttpEndpoint::SetHandler(Handler handler) { impl_->handler = std::move(handler); }
void HttpEndpoint::SetAsyncHandler(AsyncHandler handler) { impl_->async_handler = std::move(handler); }
void HttpEndpoint::UseTls(std::shared_ptr<ServerTls> tls) { impl_->tls = std::move(tls); }

Status HttpEndpoint::Bind(const BindAddress& addr) {
  if (addr.disabled) return OkStatus();
  auto fail = [&](const std::string& what, int err) {
    return Error(fmt::format("failed to listen on {}:{}: listen tcp {}:{}: {}: {}", addr.host, addr.port, addr.host,
                             addr.port, what, SysError(err)));
  };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(addr.port);
  if (int rc = ::getaddrinfo(addr.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Error(
        fmt::format("failed to listen on {}:{}: lookup {}: {}", addr.host, addr.port, addr.host, ::gai_strerror(rc)));
  }
  int fd = -1;
  int last_err = 0;
  std::string stage = "socket";
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    int s = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      last_err = errno;
      stage = "socket";
      continue;
    }
    // Address reuse only: another process must not be able to share the port.
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (::bind(s, ai->ai_addr, ai->ai_addrlen) != 0) {
      last_err = errno;
      stage = "bind";
      ::close(s);
      continue;
    }
    if (::listen(s, SOMAXCONN) != 0) {
      last_err = errno;
      stage = "listen";
      ::close(s);
      continue;
    }
    fd = s;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return fail(stage, last_err);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int bound_port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return fail("eventfd", err);
  }
  impl_->listen_fd = fd;
  impl_->wake_fd = wake;
  {
    std::lock_guard<std::mutex> lock(impl_->mailbox->mu);
    impl_->mailbox->wake_fd = wake;
  }
  impl_->port = bound_port;
  impl_->bound = true;
  return OkStatus();
}

void HttpEndpoint::Serve(std::function<void(const Error&)> failed) {
  if (!impl_->bound || impl_->thread.joinable()) return;
  impl_->thread = std::thread([this, failed = std::move(failed)] {
    // A TLS write to a client that has gone must fail, not raise SIGPIPE (OpenSSL writes
    // with write(2), which has no MSG_NOSIGNAL).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    std::optional<Error> err;
    bool ok = RunGuarded(impl_->component, "the endpoint's loop failed", [&] { err = impl_->Loop(); });
    if (!ok && !impl_->stopping) err = Error("the endpoint's loop ended with an exception");
    // Nothing is served any more: the connections go now, not at Stop.
    while (!impl_->conns.empty()) impl_->Close(impl_->conns.begin());
    if (err && failed) failed(*err);
  });
}

void HttpEndpoint::Stop() {
  if (!impl_->bound) return;
  impl_->stopping = true;
  std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
  while (!impl_->conns.empty()) impl_->Close(impl_->conns.begin());
  ::close(impl_->listen_fd);
  impl_->listen_fd = -1;
  impl_->bound = false;
}

int HttpEndpoint::port() const { return impl_->port; }
int HttpEndpoint::OpenConnections() const { return impl_->open; }

MetricsServer::MetricsServer(metrics::Registry& registry) : HttpEndpoint("metrics-server"), registry_(registry) {
  SetHandler([this](const EndpointRequest& req, EndpointResponse& res) { Render(req.path, res); });
}

// The loop goes first: it hands requests to the authorizer.
MetricsServer::~MetricsServer() { Stop(); }

void MetricsServer::Render(const std::string& path, EndpointResponse& res) const {
  if (path != "/metrics") {
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  res.content_type = "text/plain; version=0.0.4; charset=utf-8";
  res.body = registry_.Render();
}

void MetricsServer::Secure(std::shared_ptr<ServerTls> tls, RestClient& rest, MetricsAuthOptions options) {
  UseTls(std::move(tls));
  auth_ = std::make_unique<MetricsAuthorizer>(rest, options);
  SetAsyncHandler([this](const EndpointRequest& req, Reply reply) {
    auth_->Check(req.authorization, req.path, req.method,
                 [this, path = req.path, reply = std::move(reply)](MetricsAccess access) {
                   EndpointResponse res;
                   switch (access) {
                     case MetricsAccess::kAllowed:
                       Render(path, res);
                       break;
                     case MetricsAccess::kUnauthenticated:
                       res.status = 401;
                       res.body = "Unauthorized\n";
                       break;
                     case MetricsAccess::kForbidden:
                       res.status = 403;
                       res.body = "Forbidden\n";
                       break;
                     case MetricsAccess::kUnavailable:
                       res.status = 503;
                       res.body = "the request could not be authorized now\n";
                       break;
                   }
                   reply(std::move(res));
                 });
  });
}

struct ProbeServer::Checks {
  std::mutex mu;
  std::vector<std::pair<std::string, Check>> healthz, readyz;
};

Status Ping() { return OkStatus(); }

namespace {

void ServeChecks(const std::string& group, const std::vector<std::pair<std::string, Check>>& checks,
                 const std::string& only, const EndpointRequest& req, EndpointResponse& res) {
  bool verbose = req.HasParam("verbose");
  std::string body;
  bool failed = false;
  bool found = only.empty();
  for (const auto& entry : checks) {
    const auto& name = entry.first;
    const auto& check = entry.second;  // captured below, so not a structured binding
    if (!only.empty() && name != only) continue;
    found = true;
    Status s = OkStatus();
    if (!RunGuarded("probe-server", "a health check failed", [&] { s = check(); })) s = Error("the check threw");
    if (s.ok()) {
      body += fmt::format("[+]{} ok\n", name);
    } else {
      failed = true;
      body += fmt::format("[-]{} failed: reason withheld\n", name);
    }
  }
  if (!found) {
    res.status = 404;
    res.body = "404 page not found\n";
    return;
  }
  if (failed) {
    res.status = 500;
    res.body = body + fmt::format("{} check failed\n", group);
    return;
  }
  res.body = verbose ? body + fmt::format("{} check passed\n", group) : "ok";
}

}  // namespace

ProbeServer::ProbeServer() : HttpEndpoint("probe-server"), checks_(std::make_shared<Checks>()) {
  auto checks = checks_;
  SetHandler([checks](const EndpointRequest& req, EndpointResponse& res) {
    for (const char* group : {"healthz", "readyz"}) {
      std::string root = std::string("/") + group;
      std::string only;
      if (req.path == root) {
        only.clear();
      } else if (req.path.size() > root.size() + 1 && req.path.rfind(root + "/", 0) == 0 &&
                 req.path.find('/', root.size() + 1) == std::string::npos) {
        only = req.path.substr(root.size() + 1);
      } else {
        continue;
      }
      std::vector<std::pair<std::string, Check>> list;
      {
        std::lock_guard<std::mutex> lock(checks->mu);
        list = std::string(group) == "healthz" ? checks->healthz : checks->readyz;
      }
      return ServeChecks(group, list, only, req, res);
    }
    res.status = 404;
    res.body = "404 page not found\n";
  });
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
