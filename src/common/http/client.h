// The one HTTP client of the project, over libcurl. It behaves like a standard HTTP
// client: a connection pool per client object (keep-alive), only http and https (also on
// redirects, at most 10), proxies by the usual environment rule (resolved here, never for
// loopback), TLS verified unless turned off, per-client time limits, cancellation through
// the Context, whole or streamed bodies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace enactor::http {

// Case-insensitive, multi-valued header set that keeps insertion order.
class Headers {
 public:
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);  // replaces every value of `name`
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or "" when absent.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct TlsOptions {
  bool insecure_skip_verify = false;
  std::string ca_file;    // PEM bundle on disk
  std::string ca_pem;     // PEM bundle in memory
  std::string cert_file;  // client certificate
  std::string key_file;
  std::string cert_pem;  // client certificate in memory
  std::string key_pem;
  std::string server_name;  // name to verify instead of the URL's host
};

// A network a client refuses to connect to, and how its error names such an address.
struct RefusedNetwork {
  std::string network;  // "169.254.0.0/16", "fe80::/10", or one address: "fd00:ec2::254"
  std::string what;     // "link-local address", "metadata address"
};

// The link-local networks (169.254.0.0/16, fe80::/10, and 169.254.0.0/16 in the NAT64 prefix)
// and the cloud metadata addresses outside them (fd00:ec2::254, 100.100.100.200). IPv4
// entries also cover their IPv4-mapped IPv6 forms (::ffff:169.254.169.254).
std::vector<RefusedNetwork> LinkLocalAndMetadataNetworks();

// Addresses a client does not connect to. The check is made on the address of every
// connection the client opens, after name resolution and on every redirect hop, so that
// neither a name nor a redirect leads around it. Through a proxy the connection is the
// proxy's, which the environment names: then the URL's host is checked instead when it is
// an address literal (a name is resolved by the proxy, out of our sight).
struct AddressGuard {
  std::vector<RefusedNetwork> refuse;  // entries that do not parse are ignored
  // The end of the error text, saying who refuses and how to allow it.
  std::string refusal;
  bool empty() const { return refuse.empty(); }
};

// The entry of `guard` that refuses `address` (an IP literal), or null.
const RefusedNetwork* FindRefusedNetwork(const AddressGuard& guard, std::string_view address);

// Typed detail of the error that ends a request to a refused address.
struct AddressRefused {
  std::string address;  // "169.254.169.254"
  std::string what;     // RefusedNetwork::what
};

// Typed detail of the error that ends a request whose server certificate failed verification
// ("tls: failed to verify certificate: ..."), so that callers can say how to trust it.
struct TlsVerificationFailed {
  std::string host;            // the URL's host
  bool name_mismatch = false;  // the certificate does not name the host (no CA bundle helps)
};

// Typed detail of the error that ends a request which reached the server (it was sent, whole
// or in part) but got no answer: the connection closed or the time ran out first. The server
// may have carried it out. Such a request is never sent again on its own (unless the caller
// marked it Request::resend_if_unanswered): a caller that needs to know reads the state back.
struct SentUnanswered {};

// The largest body a client keeps by default: 128 MiB.
inline constexpr std::int64_t kDefaultMaxBodyBytes = std::int64_t{128} << 20;

// Typed detail of the error that ends a request whose body is over the limit.
struct BodyLimitExceeded {
  std::int64_t limit = 0;
};

struct ClientOptions {
  TlsOptions tls;
  std::chrono::milliseconds timeout{0};                // whole request, 0 = none
  std::chrono::milliseconds connect_timeout{0};        // TCP connect, 0 = libcurl's default
  std::chrono::milliseconds tls_handshake_timeout{0};  // TLS handshake, 0 = none
  // Idle time of a connection before TCP keep-alive probes start, and between probes;
  // 0 leaves the system's settings.
  std::chrono::milliseconds tcp_keepalive{30000};
  bool follow_redirects = true;
  int max_redirects = 10;
  bool proxy_from_environment = true;
  std::string user_agent;
  // The largest response body kept in Response::body, checked against Content-Length before
  // reading and while reading; 0 = no limit. Streamed bodies (Request::on_body_chunk) are
  // their consumer's to bound. A body over the limit ends the request with an error
  // "response body of GET https://host/path exceeds the limit of N bytes".
  std::int64_t max_body_bytes = kDefaultMaxBodyBytes;
  // Addresses not connected to; empty: any.
  AddressGuard address_guard;
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // When set, the body is handed over chunk by chunk and not kept in Response::body.
  // Returning false stops the transfer (the call then ends with an error).
  std::function<bool(std::string_view chunk)> on_body_chunk;
  // Replaces ClientOptions::timeout for this request (0 = none), e.g. for a watch that
  // stays open for minutes on a client whose other requests are bounded.
  std::optional<std::chrono::milliseconds> timeout;
  // A request with a body that a reused connection lost before any answer came is sent again
  // on a fresh one only when this is set: for requests whose repetition changes nothing (a
  // server-side apply). Otherwise the call ends with a SentUnanswered error. Requests without
  // a body are always sent again.
  bool resend_if_unanswered = false;
  // When set, a kept body is compared with these bytes while it arrives instead of being
  // copied: an answer of exactly these bytes leaves Response::body empty and sets
  // Response::body_is_expected; any other answer is kept in Response::body as without it.
  // The answer is received whole either way, under the same limit and with the same errors.
  // The bytes must outlive the call. Not used with on_body_chunk.
  const std::string* expected_body = nullptr;
};

struct Response {
  int status = 0;
  std::string status_line;  // "412 Precondition Failed"; the standard phrase when none was sent
  std::string proto;        // "HTTP/1.1", "HTTP/2"
  Headers headers;
  std::string body;
  std::string url;  // final URL after redirects
  // The body was exactly Request::expected_body and is not in `body`.
  bool body_is_expected = false;
};

// Descriptions for messages and logs. They never include header values, credentials, TLS
// material or bodies: header names, lengths and settings only.
//   request:  &{Method:GET URL:https://h/p Header:[Accept Authorization] ContentLength:0}
//   response: &{Status:412 Precondition Failed StatusCode:412 Proto:HTTP/1.1 Header:[Content-Type Etag]
//   ContentLength:42}
std::string DescribeRequest(const Request& req);
std::string DescribeResponse(const Response& resp);
class Client;
//   client:   &http.Client{Timeout:10s, Redirects:10, InsecureSkipVerify:false, Proxy:environment}
std::string DescribeClient(const Client& client);

// The standard reason phrase of an HTTP status code ("Precondition Failed"), "" if unknown.
std::string_view ReasonPhrase(int status);

// Proxy selection by the usual environment rule.
struct ProxyConfig {
  std::string http_proxy;   // HTTP_PROXY, else http_proxy
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy
  std::string no_proxy;     // NO_PROXY, else no_proxy
  static ProxyConfig FromEnvironment();
  // The proxy URL for `url`, or "" for a direct connection.
  std::string ProxyFor(std::string_view url) const;
};

// What the HTTP library under the client was built with: read by the tests that keep the
// release link honest.
struct TransportInfo {
  std::string version;          // "libcurl/7.88.1 OpenSSL/3.0.19 zlib/1.2.13 nghttp2/1.52.0"
  bool http2 = false;           // HTTP/2 over TLS, chosen by ALPN
  bool https_proxy = false;     // proxies reached over HTTPS
  std::string default_ca_file;  // the CA bundle verification reads when none is given
  std::string default_ca_path;  // the CA folder likewise
  std::vector<std::string> protocols;
};
TransportInfo Transport();

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request; a transport failure, a refused scheme or a done context is an Error.
  // HTTP error statuses are not errors: they come back in Response::status.
  Result<Response> Do(const Context& ctx, const Request& req);

  // Closes the pooled connections that are not in use.
  void CloseIdleConnections();

  const ClientOptions& options() const;
  // Connections opened over the client's life (for tests and benchmarks).
  std::uint64_t ConnectionsOpened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::http
