// The HTTP client over libcurl.
//
// Connections: each pooled slot is a libcurl multi handle with one easy handle; the
// multi handle owns the connection cache, so a slot taken again reuses its keep-alive
// connection. Threads that use one Client at the same time take different slots.
// CloseIdleConnections drops the slots nobody holds.
//
// Redirects are followed here, not by libcurl, so that every hop passes the scheme check
// (only http and https), gets its own proxy decision, and the method/body rules of a
// standard client apply (301/302 turn POST into GET, 303 turns everything but HEAD into
// GET, 307/308 keep method and body; Authorization and Cookie are not sent to another
// host). libcurl is also restricted to http and https as a second guard.
//
// Proxies: chosen by ProxyConfig and handed over as CURLOPT_PROXY; a direct connection
// sets the proxy to "" so libcurl never consults the environment itself.
//
// TLS server name: when TlsOptions::server_name is set, https URLs are rewritten to that
// name and CURLOPT_CONNECT_TO sends the connection to the real host and port; the Host
// header keeps the URL's host. Certificate checks and SNI then use the server name.
//
// Body limit: a body kept whole is refused when its Content-Length is over
// ClientOptions::max_body_bytes (before any of it is read) and cut off as soon as what has
// arrived goes over it (a body without a length, or a server that sends more than it said).
//
// Address guard: a direct connection's address is checked in CURLOPT_OPENSOCKETFUNCTION,
// before the socket exists, so a refused address gets no packet; libcurl then goes on to
// the name's other addresses, if any. CURLOPT_PREREQFUNCTION checks the connection's
// address once more before the request is sent, which also covers a reused connection.
// Through a proxy, the URL's host is checked when it is an address literal.
//
// Time limits: ClientOptions::timeout (or the request's own) bounds each hop; the
// context's deadline bounds the whole call; TCP connect and TLS handshake are bounded
// together by libcurl's connect timeout (connect_timeout + tls_handshake_timeout), since
// libcurl has no separate TLS handshake limit. TCP keep-alive is on for every connection.
// Cancellation is checked between socket waits (at most every 50 ms)
// and in the body callback.
#include "common/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>

#include "common/http/ip.h"
#include "common/http/url_parts.h"
#include "common/strings.h"

namespace enactor::http {
namespace {

// Header lines and libcurl's messages, without the white space around them.
std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// "GET" -> "Get", as a standard client names the operation in its errors.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

Error UrlError(std::string_view method, std::string_view url, std::string cause) {
  return Error(fmt::format("{} \"{}\": {}", OpName(method), RedactUrl(url), cause));
}

// The bytes of a header name: visible ASCII but the separators.
struct TokenBytes {
  bool ok[256] = {};
  constexpr TokenBytes() {
    for (int c = 33; c < 127; ++c) ok[c] = true;
    for (const char* p = "()<>@,;:\\\"/[]?={}"; *p != 0; ++p) ok[static_cast<unsigned char>(*p)] = false;
  }
};
constexpr TokenBytes kTokenBytes;

bool ValidHeaderName(std::string_view n) {
  if (n.empty()) return false;
  for (unsigned char c : n) {
    if (!kTokenBytes.ok[c]) return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view v) {
  for (char c : {'\r', '\n', '\0'}) {
    if (std::memchr(v.data(), c, v.size()) != nullptr) return false;
  }
  return true;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

TransportInfo Transport() {
  GlobalInit();
  TransportInfo t;
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  t.version = curl_version();
  t.http2 = (v->features & CURL_VERSION_HTTP2) != 0;
  t.https_proxy = (v->features & CURL_VERSION_HTTPS_PROXY) != 0;
  for (const char* const* p = v->protocols; p != nullptr && *p != nullptr; ++p) t.protocols.emplace_back(*p);
  if (CURL* easy = curl_easy_init()) {
    char* file = nullptr;
    char* path = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) t.default_ca_file = file;
    if (curl_easy_getinfo(easy, CURLINFO_CAPATH, &path) == CURLE_OK && path != nullptr) t.default_ca_path = path;
    curl_easy_cleanup(easy);
  }
  return t;
}

namespace {

struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Slot() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next != nullptr) {
    (void)list.release();
    list.reset(next);
  }
}

// An AddressGuard entry, parsed.
struct GuardRule {
  IpNetwork net;
  std::string what;
};

std::vector<GuardRule> ParseGuard(const AddressGuard& guard) {
  std::vector<GuardRule> rules;
  for (const auto& n : guard.refuse) {
    if (auto net = ParseNetwork(n.network)) rules.push_back({*net, n.what});
  }
  return rules;
}

const GuardRule* FindRule(const std::vector<GuardRule>& rules, const Ip& ip) {
  for (const auto& r : rules) {
    if (CidrContains(r.net, ip)) return &r;
  }
  return nullptr;
}

// The most reserved at once for a declared body when the client has no limit.
constexpr std::int64_t kMaxReservedBody = std::int64_t{256} << 20;

// "1234" -> 1234; nullopt for anything but digits. Values past 2^62 are clamped there.
std::optional<std::int64_t> ParseContentLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (n < (std::int64_t{1} << 62) / 10)
      n = n * 10 + (c - '0');
    else
      n = std::int64_t{1} << 62;
  }
  return n;
}

// A body kept whole, while it arrives. Growing one string by doubling holds the old and
// the new buffer at once when it moves: up to three times the body, and a body cut off at
// the limit would cost twice the limit. Here a body declared by Content-Length gets its
// string at that size at once; any other body goes into a small string and then into
// blocks mapped from the system, which are joined into one string of the final size at the
// end, each block unmapped as soon as it is copied. Resident memory then stays within the
// body and one block, also for a body cut off at the limit.
class BodyBuffer {
 public:
  static constexpr size_t kInlineBytes = size_t{1} << 20;
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  BodyBuffer() = default;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  ~BodyBuffer() { Release(); }

  // The length the server declared: the string is made at that size (never past `cap`).
  void Expect(std::int64_t declared, std::int64_t cap) {
    if (size_ != 0 || declared <= 0 || declared > cap) return;
    try {
      head_.reserve(static_cast<size_t>(declared));
    } catch (...) {
      // Without the reservation the blocks take the body.
    }
  }

  // False when no memory could be had for the bytes.
  bool Append(const char* data, size_t len) {
    if (blocks_.empty() && head_.size() + len <= std::max(kInlineBytes, head_.capacity())) {
      head_.append(data, len);
      size_ += len;
      return true;
    }
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().used == kBlockBytes) {
        void* p = ::mmap(nullptr, kBlockBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        blocks_.push_back({static_cast<char*>(p), 0});
      }
      Block& b = blocks_.back();
      size_t n = std::min(len, kBlockBytes - b.used);
      std::memcpy(b.data + b.used, data, n);
      b.used += n;
      size_ += n;
      data += n;
      len -= n;
    }
    return true;
  }

  size_t size() const { return size_; }

  // The whole body; the buffer is empty afterwards.
  std::string Take() {
    if (blocks_.empty()) {
      size_ = 0;
      return std::move(head_);
    }
    std::string out;
    out.reserve(size_);
    out.append(head_);
    std::string().swap(head_);
    for (Block& b : blocks_) {
      out.append(b.data, b.used);
      ::munmap(b.data, kBlockBytes);
      b.data = nullptr;
    }
    blocks_.clear();
    size_ = 0;
    return out;
  }

 private:
  struct Block {
    char* data;
    size_t used;
  };
  void Release() {
    for (Block& b : blocks_) {
      if (b.data != nullptr) ::munmap(b.data, kBlockBytes);
    }
    blocks_.clear();
  }
  std::string head_;
  std::vector<Block> blocks_;
  size_t size_ = 0;
};

// State of one transfer (one hop), reached from libcurl's callbacks.
struct Transfer {
  const Context* ctx = nullptr;
  const Request* req = nullptr;
  bool follow = false;  // redirect bodies are discarded when we will follow them
  Response resp;
  BodyBuffer body;  // Response::body while it arrives
  bool body_alloc_failed = false;
  // Request::expected_body while the answer is all of its beginning: `expected_matched` bytes
  // of it came and were kept nowhere. The first byte that differs copies them into `body`,
  // made at the declared length then, and ends the comparison (`expected` is null again).
  const std::string* expected = nullptr;
  size_t expected_matched = 0;
  std::int64_t declared_body = 0;
  std::int64_t reserve_cap = 0;
  bool have_status = false;
  bool aborted_by_ctx = false;
  bool stopped_by_consumer = false;
  bool head = false;          // a HEAD request: Content-Length describes a body never sent
  std::int64_t max_body = 0;  // 0: no limit
  bool body_too_large = false;
  const std::vector<GuardRule>* guard = nullptr;  // set for direct connections of a guarded client
  std::optional<AddressRefused> refused;
  // The request body, handed to libcurl by OnRead. libcurl asks to rewind it (OnSeek) only to
  // send the request again on a fresh connection after a reused one closed without an answer.
  const std::string* upload = nullptr;
  size_t upload_pos = 0;
  bool resend_if_unanswered = false;
  bool resend_refused = false;  // such a resend was asked for and refused

  // Records a refused address; true when `ip` is one.
  bool Refuses(const Ip& ip) {
    if (guard == nullptr) return false;
    const GuardRule* r = FindRule(*guard, ip);
    if (r == nullptr) return false;
    refused = AddressRefused{IpString(ip), r->what};
    return true;
  }

  bool IsRedirectToFollow() const {
    if (!follow) return false;
    int s = resp.status;
    return (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && resp.headers.Has("Location");
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: a 1xx interim response or the next one replaces what came before.
    t->resp.headers = Headers();
    std::string l = Trimmed(line);
    size_t sp = l.find(' ');
    t->resp.proto = l.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : Trimmed(std::string_view(l).substr(sp + 1));
    size_t sp2 = rest.find(' ');
    std::string code = rest.substr(0, sp2);
    std::string reason = sp2 == std::string::npos ? "" : Trimmed(std::string_view(rest).substr(sp2 + 1));
    t->resp.status = 0;
    for (char c : code) {
      if (!std::isdigit(static_cast<unsigned char>(c))) break;
      t->resp.status = t->resp.status * 10 + (c - '0');
    }
    if (reason.empty()) reason = std::string(ReasonPhrase(t->resp.status));
    t->resp.status_line = reason.empty() ? code : code + " " + reason;
    if (t->resp.proto == "HTTP/2.0") t->resp.proto = "HTTP/2";
    t->have_status = true;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The end of a header block: a declared body over the limit is refused before reading it.
    int s = t->resp.status;
    bool has_body = t->have_status && s >= 200 && s != 204 && s != 304 && !t->head;
    if (has_body && !t->req->on_body_chunk && !t->IsRedirectToFollow()) {
      auto declared = ParseContentLength(t->resp.headers.Get("Content-Length"));
      if (declared && t->max_body > 0 && *declared > t->max_body) {
        t->body_too_large = true;
        return 0;
      }
      // A body of a known length is kept in one string made at that size. Without a limit
      // the reservation is bounded all the same: a larger body goes on growing in blocks.
      if (declared) {
        const std::int64_t cap = t->max_body > 0 ? t->max_body : kMaxReservedBody;
        if (t->expected != nullptr) {
          t->declared_body = *declared;
          t->reserve_cap = cap;
        } else {
          t->body.Expect(*declared, cap);
        }
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->resp.headers.Add(std::string(line.substr(0, colon)), Trimmed(line.substr(colon + 1)));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->ctx->Done()) {
    t->aborted_by_ctx = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->IsRedirectToFollow()) return len;  // the body of a redirect we follow is dropped
  if (t->req->on_body_chunk) {
    if (!t->req->on_body_chunk(std::string_view(data, len))) {
      t->stopped_by_consumer = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->max_body > 0 && t->expected_matched + t->body.size() + len > static_cast<std::uint64_t>(t->max_body)) {
    t->body_too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->expected != nullptr) {
    const std::string& x = *t->expected;
    if (len <= x.size() - t->expected_matched && std::memcmp(x.data() + t->expected_matched, data, len) == 0) {
      t->expected_matched += len;
      return len;
    }
    // The answer differs: from here on it is kept as any other.
    t->body.Expect(t->declared_body, t->reserve_cap);
    const size_t matched = t->expected_matched;
    t->expected = nullptr;
    t->expected_matched = 0;
    if (!t->body.Append(x.data(), matched)) {
      t->body_alloc_failed = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (!t->body.Append(data, len)) {
    t->body_alloc_failed = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

size_t OnRead(char* buffer, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t == nullptr || t->upload == nullptr) return 0;
  size_t left = t->upload->size() - t->upload_pos;
  size_t len = std::min(left, size * n);
  std::memcpy(buffer, t->upload->data() + t->upload_pos, len);
  t->upload_pos += len;
  return len;
}

// A body already sent, in part or whole, went on a connection that closed before any answer:
// the server may have acted on it. It goes out again only when the caller said that is safe.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(user);
  if (t == nullptr || t->upload == nullptr || origin != SEEK_SET || offset < 0 ||
      static_cast<std::uint64_t>(offset) > t->upload->size()) {
    return CURL_SEEKFUNC_FAIL;
  }
  if (!t->resend_if_unanswered) {
    t->resend_refused = true;
    return CURL_SEEKFUNC_FAIL;
  }
  t->upload_pos = static_cast<size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    auto ip = IpFromSockaddr(&address->addr);
    // An address we cannot read is not connected to either.
    if (!ip || t->Refuses(*ip)) return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Before each attempt of the request goes out (libcurl makes another one on a fresh
// connection after a reused one died): the body starts again from its beginning, as libcurl
// asks for no rewind when none of it had been sent; then the address guard, if any.
int OnPrereq(void* user, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->upload_pos = 0;
  if (t->guard == nullptr) return CURL_PREREQFUNC_OK;
  auto ip = ParseIp(primary_ip != nullptr ? primary_ip : "");
  if (!ip || t->Refuses(*ip)) return CURL_PREREQFUNC_ABORT;
  return CURL_PREREQFUNC_OK;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->ctx->Done()) {
    t->aborted_by_ctx = true;
    return 1;
  }
  return 0;
}

// Describes a libcurl failure the way a Go transport would word it, where we know how.
std::string TransportCause(CURLcode code, const char* errbuf, long os_errno, const UrlParts& u) {
  // libcurl's own text may quote a URL (a proxy's, with its credentials).
  std::string detail = errbuf[0] != '\0' ? RedactUrlsInText(Trimmed(errbuf)) : curl_easy_strerror(code);
  if (os_errno != 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR)) {
    // The system's wording, lower-cased as a Go transport prints it.
    detail = std::strerror(static_cast<int>(os_errno));
    if (!detail.empty()) detail[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(detail[0])));
  }
  std::string addr = u.host.find(':') != std::string::npos ? "[" + u.host + "]:" + u.port : u.host + ":" + u.port;
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return fmt::format("dial tcp {}: connect: {}", addr, detail);
    case CURLE_COULDNT_RESOLVE_HOST:
      return fmt::format("dial tcp: lookup {}: no such host", u.host);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fmt::format("proxyconnect tcp: {}", detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return fmt::format("tls: failed to verify certificate: {}", detail);
    case CURLE_SSL_CONNECT_ERROR:
      return fmt::format("tls: handshake failure: {}", detail);
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE:
      return fmt::format("tls: bad certificate settings: {}", detail);
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return fmt::format("EOF ({})", detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return fmt::format("unsupported protocol scheme \"{}\"", u.scheme);
    default:
      return detail;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Headers

void Headers::Add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

void Headers::Set(std::string name, std::string value) {
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return EqualFold(kv.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& kv : items_) {
    if (EqualFold(kv.first, name)) return kv.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& kv : items_) {
    if (EqualFold(kv.first, name)) out.push_back(kv.second);
  }
  return out;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

// ---------------------------------------------------------------------------------------
// Address guard

std::vector<RefusedNetwork> LinkLocalAndMetadataNetworks() {
  return {
      {"169.254.0.0/16", "link-local address"},      {"fe80::/10", "link-local address"},
      {"64:ff9b::a9fe:0/112", "link-local address"},  // 169.254.0.0/16 through NAT64
      {"fd00:ec2::254", "metadata address"},         {"100.100.100.200", "metadata address"},
  };
}

const RefusedNetwork* FindRefusedNetwork(const AddressGuard& guard, std::string_view address) {
  auto ip = ParseIp(address);
  if (!ip) return nullptr;
  for (const auto& n : guard.refuse) {
    auto net = ParseNetwork(n.network);
    if (net && CidrContains(*net, *ip)) return &n;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Client

struct Client::Impl {
  ClientOptions options;
  ProxyConfig proxy;
  std::vector<GuardRule> guard;
  std::mutex mu;
  std::vector<std::unique_ptr<Slot>> idle;
  std::atomic<std::uint64_t> connections_opened{0};

  std::unique_ptr<Slot> Take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto s = std::move(idle.back());
        idle.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Slot>();
    s->multi = curl_multi_init();
    s->easy = curl_easy_init();
    return s;
  }

  void Give(std::unique_ptr<Slot> s) {
    std::lock_guard<std::mutex> lock(mu);
    idle.push_back(std::move(s));
  }

  // What a URL's parts and proxy are: the same for every request to it, so the last URLs'
  // are kept (most requests of a pass go to a few).
  struct Route {
    std::optional<UrlParts> parts;
    std::string proxy_url;  // "" for a direct connection
  };
  Route RouteOf(const std::string& url) {
    {
      std::lock_guard<std::mutex> lock(routes_mu);
      if (auto it = routes.find(url); it != routes.end()) return it->second;
    }
    Route r{ParseUrlParts(url), std::string()};
    if (r.parts && options.proxy_from_environment) r.proxy_url = proxy.ProxyFor(url);
    std::lock_guard<std::mutex> lock(routes_mu);
    if (routes.size() >= kRoutesKept) routes.clear();
    routes.emplace(url, r);
    return r;
  }
  static constexpr size_t kRoutesKept = 64;
  std::mutex routes_mu;
  std::map<std::string, Route, std::less<>> routes;

  // One request/response exchange without redirect handling.
  Result<Response> Hop(const Context& ctx, const Request& req, const std::string& method, const std::string& url,
                       const std::string& body, const Headers& headers, bool follow);

 private:
  // How a transfer ended, besides its code.
  struct Ended {
    const char* errbuf;
    long os_errno;
    long request_bytes;     // bytes of the request sent
    bool deadline_limited;  // the context's deadline was the time limit
  };
  Error RefusedError(const std::string& method, const std::string& url, const AddressRefused& r) const;
  // The answer of a finished transfer, or the error that says why there is none.
  Result<Response> Outcome(const Context& ctx, const std::string& method, const std::string& url, const UrlParts& parts,
                           Transfer& t, CURLcode code, const Ended& ended) const;
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  GlobalInit();
  impl_->options = std::move(options);
  if (impl_->options.proxy_from_environment) impl_->proxy = ProxyConfig::FromEnvironment();
  impl_->guard = ParseGuard(impl_->options.address_guard);
}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->options; }

std::uint64_t Client::ConnectionsOpened() const { return impl_->connections_opened.load(); }

void Client::CloseIdleConnections() {
  std::vector<std::unique_ptr<Slot>> doomed;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    doomed.swap(impl_->idle);
  }
  // Slots are destroyed outside the lock; their connections close with them.
}

namespace {

// The URL (`parts`, as ParseUrlParts gave them) and headers of a request, checked before
// anything is sent.
Result<UrlParts> CheckRequest(const std::string& method, const std::string& url, const std::optional<UrlParts>& parts,
                              const Headers& headers) {
  if (!parts) return UrlError(method, url, "invalid URL");
  if (parts->scheme != "http" && parts->scheme != "https") {
    return UrlError(method, url, fmt::format("unsupported protocol scheme \"{}\"", parts->scheme));
  }
  if (parts->host.empty()) return UrlError(method, url, "no Host in request URL");
  for (const auto& [name, value] : headers.All()) {
    if (!ValidHeaderName(name)) return UrlError(method, url, fmt::format("invalid header field name \"{}\"", name));
    if (!ValidHeaderValue(value))
      return UrlError(method, url, fmt::format("invalid header field value for \"{}\"", name));
  }
  return *parts;
}

// Where the request goes: the URL as given, or rewritten to the TLS server name (the
// connection still goes to the URL's host, and Host names it). `connect_to` and `url_out`
// must live until the transfer ends.
void SetTarget(CURL* e, const std::string& url, const UrlParts& parts, const TlsOptions& tls, Headers& send,
               Slist& connect_to, std::string& url_out) {
  url_out = url;
  if (parts.scheme == "https" && !tls.server_name.empty() && !EqualFold(tls.server_name, parts.host)) {
    CURLU* u = curl_url();
    curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    curl_url_set(u, CURLUPART_HOST, tls.server_name.c_str(), 0);
    if (!parts.explicit_port) curl_url_set(u, CURLUPART_PORT, parts.port.c_str(), 0);
    char* out = nullptr;
    if (curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK && out != nullptr) {
      url_out = out;
      curl_free(out);
    }
    curl_url_cleanup(u);
    std::string real_host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
    Append(connect_to, fmt::format("{}:{}:{}:{}", tls.server_name, parts.port, real_host, parts.port));
    if (!send.Has("Host")) {
      send.Set("Host", parts.explicit_port ? real_host + ":" + parts.port : real_host);
    }
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  }
  curl_easy_setopt(e, CURLOPT_URL, url_out.c_str());
}

// Protocols, keep-alive probes, the proxy (our decision only) and, on direct connections of
// a guarded client, the address guard.
void SetConnection(CURL* e, const ClientOptions& options, const std::string& proxy_url,
                   const std::vector<GuardRule>& guard, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // TCP keep-alive probes find a peer that went away without a word (a node lost, a
  // connection dropped by a middlebox) on connections that would otherwise wait for ever.
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (options.tcp_keepalive.count() > 0) {
    long secs = std::max<long>(1, static_cast<long>(options.tcp_keepalive.count() / 1000));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, secs);
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  if (!guard.empty() && proxy_url.empty()) {
    t.guard = &guard;
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
}

// Verification, the CA bundle and the client certificate; PEM in memory is used in place
// (`tls` must outlive the transfer).
void SetTls(CURL* e, const TlsOptions& tls) {
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
  curl_blob ca_blob{}, cert_blob{}, key_blob{};
  if (!tls.ca_pem.empty()) {
    ca_blob = {const_cast<char*>(tls.ca_pem.data()), tls.ca_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &ca_blob);
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  } else if (!tls.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  }
  if (!tls.cert_pem.empty()) {
    cert_blob = {const_cast<char*>(tls.cert_pem.data()), tls.cert_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLCERT_BLOB, &cert_blob);
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, tls.cert_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSLCERTTYPE, "PEM");
  }
  if (!tls.key_pem.empty()) {
    key_blob = {const_cast<char*>(tls.key_pem.data()), tls.key_pem.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(e, CURLOPT_SSLKEY_BLOB, &key_blob);
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY, tls.key_file.c_str());
    curl_easy_setopt(e, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// The connect, whole-request and context time limits. True when the context's deadline is
// the limit that ends the request.
bool SetTimeLimits(CURL* e, const ClientOptions& options, const Request& req, const Context& ctx, bool https) {
  long connect_ms = static_cast<long>(options.connect_timeout.count());
  if (https && options.tls_handshake_timeout.count() > 0) {
    connect_ms = (connect_ms > 0 ? connect_ms : 30000) + static_cast<long>(options.tls_handshake_timeout.count());
  }
  if (connect_ms > 0) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  const std::chrono::milliseconds timeout = req.timeout.value_or(options.timeout);
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // The context's deadline as a libcurl limit too, so that it ends waits on time.
  if (auto dl = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Context::Clock::now()).count();
    long ms = std::max<long>(1, static_cast<long>(left) + 1);
    if (timeout.count() == 0 || ms < timeout.count()) {
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
      return true;
    }
  }
  return false;
}

void SetMethodAndBody(CURL* e, const std::string& method, const std::string& body, const Request& req, Transfer& t) {
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    // Also a GET with a body: libcurl would otherwise turn it into a POST.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    // The body through a read callback rather than as POSTFIELDS, which libcurl would send
    // again by itself when a reused connection closes without an answer (OnSeek decides).
    t.upload = &body;
    t.resend_if_unanswered = req.resend_if_unanswered;
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &OnRead);
    curl_easy_setopt(e, CURLOPT_READDATA, &t);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &OnSeek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &OnPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
}

// Only the headers the caller sets (libcurl would add Accept, a form Content-Type and
// Expect: 100-continue on its own). `list` must live until the transfer ends.
void SetHeaders(CURL* e, const Headers& send, const std::string& user_agent, Slist& list) {
  for (const auto& [name, value] : send.All()) {
    std::string line = name;
    line += value.empty() ? ";" : ": ";
    line += value;
    Append(list, line);
  }
  if (!send.Has("Accept")) Append(list, "Accept:");
  if (!send.Has("Content-Type")) Append(list, "Content-Type:");
  Append(list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  if (!user_agent.empty() && !send.Has("User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
}

void SetCallbacks(CURL* e, Transfer& t) {
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
}

// Runs the transfer to its end, or until the context is done.
CURLcode Perform(CURLM* multi, CURL* e, const Context& ctx, Transfer& t) {
  CURLcode code = CURLE_OK;
  bool finished = false;
  curl_multi_add_handle(multi, e);
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.Done()) {
      t.aborted_by_ctx = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  curl_multi_remove_handle(multi, e);
  return code;
}

}  // namespace

Result<Response> Client::Impl::Hop(const Context& ctx, const Request& req, const std::string& method,
                                   const std::string& url, const std::string& body, const Headers& headers,
                                   bool follow) {
  const Route route = RouteOf(url);
  auto parts = CheckRequest(method, url, route.parts, headers);
  if (!parts.ok()) return parts.error();
  const std::string& proxy_url = route.proxy_url;
  if (!guard.empty() && !proxy_url.empty()) {
    // The proxy makes the connection to the host: an address literal is checked here.
    std::string host = parts->host.substr(0, parts->host.find('%'));
    if (auto ip = ParseIp(host)) {
      if (const GuardRule* r = FindRule(guard, *ip)) return RefusedError(method, url, {IpString(*ip), r->what});
    }
  }

  std::unique_ptr<Slot> slot = Take();
  if (slot->easy == nullptr || slot->multi == nullptr) return UrlError(method, url, "cannot create a transfer handle");
  CURL* e = slot->easy;
  curl_easy_reset(e);  // keeps the handle's live connections and TLS session cache

  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.follow = follow;
  t.head = method == "HEAD";
  t.max_body = options.max_body_bytes;
  if (!req.on_body_chunk) t.expected = req.expected_body;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);

  Headers send = headers;
  Slist connect_to, header_list;
  std::string effective_url;
  SetTarget(e, url, *parts, options.tls, send, connect_to, effective_url);
  SetConnection(e, options, proxy_url, guard, t);
  SetTls(e, options.tls);
  const bool deadline_limited = SetTimeLimits(e, options, req, ctx, parts->scheme == "https");
  SetMethodAndBody(e, method, body, req, t);
  SetHeaders(e, send, options.user_agent, header_list);
  SetCallbacks(e, t);

  const CURLcode code = Perform(slot->multi, e, ctx, t);
  long os_errno = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &os_errno);
  long connects = 0;
  if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0) {
    connections_opened.fetch_add(static_cast<std::uint64_t>(connects));
  }
  long request_bytes = 0;
  curl_easy_getinfo(e, CURLINFO_REQUEST_SIZE, &request_bytes);
  // Drop references to per-call memory before the slot goes back.
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, nullptr);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_SEEKDATA, nullptr);
  Give(std::move(slot));
  return Outcome(ctx, method, url, *parts, t, code, {errbuf, os_errno, request_bytes, deadline_limited});
}

Error Client::Impl::RefusedError(const std::string& method, const std::string& url, const AddressRefused& r) const {
  const std::string& refusal = options.address_guard.refusal;
  return UrlError(
             method, url,
             fmt::format("refused to connect to {} {}{}", r.what, r.address, refusal.empty() ? "" : ": " + refusal))
      .WithDetail(r);
}

Result<Response> Client::Impl::Outcome(const Context& ctx, const std::string& method, const std::string& url,
                                       const UrlParts& parts, Transfer& t, CURLcode code, const Ended& ended) const {
  if (t.body_too_large) {
    return Error(fmt::format("response body of {} {} exceeds the limit of {} bytes", method, RedactUrl(url),
                             options.max_body_bytes))
        .WithDetail(BodyLimitExceeded{options.max_body_bytes});
  }
  if (t.body_alloc_failed) return UrlError(method, url, "cannot allocate memory for the response body");
  if (t.refused && code != CURLE_OK && !t.aborted_by_ctx) return RefusedError(method, url, *t.refused);
  if (t.aborted_by_ctx || (code != CURLE_OK && ctx.Done())) {
    auto err = ctx.Err();
    return UrlError(method, url, err ? err->text() : std::string(kContextCanceled));
  }
  // Sent (in part or whole), and no answer came: the server may have acted on it.
  const bool sent_unanswered = !t.have_status && (t.resend_refused || ended.request_bytes > 0);
  auto unanswered = [&](const Error& err) { return sent_unanswered ? err.WithDetail(SentUnanswered{}) : err; };
  if (t.resend_refused) return unanswered(UrlError(method, url, "EOF"));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (ended.deadline_limited) return unanswered(UrlError(method, url, kDeadlineExceeded));
    return unanswered(
        UrlError(method, url, "context deadline exceeded (Client.Timeout exceeded while awaiting response)"));
  }
  if (t.stopped_by_consumer) return UrlError(method, url, "body reader stopped the transfer");
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    std::string_view text(ended.errbuf);
    bool mismatch = text.find("no alternative certificate subject name") != std::string_view::npos ||
                    text.find("does not match target host name") != std::string_view::npos;
    return UrlError(method, url, TransportCause(code, ended.errbuf, ended.os_errno, parts))
        .WithDetail(TlsVerificationFailed{parts.host, mismatch});
  }
  if (code != CURLE_OK) {
    return unanswered(UrlError(method, url, TransportCause(code, ended.errbuf, ended.os_errno, parts)));
  }
  if (!t.have_status) return UrlError(method, url, "malformed HTTP response");
  t.resp.url = url;
  t.resp.body = t.body.Take();
  if (t.expected != nullptr) {
    // Every byte that came was the expected one's: all of them, or a shorter answer.
    if (t.expected_matched == t.expected->size()) {
      t.resp.body_is_expected = true;
    } else {
      t.resp.body.assign(t.expected->data(), t.expected_matched);
    }
  }
  return std::move(t.resp);
}

Result<Response> Client::Do(const Context& ctx, const Request& req) {
  std::string method = req.method.empty() ? "GET" : req.method;
  for (char& c : method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (ctx.Done()) {
    auto err = ctx.Err();
    return UrlError(method, req.url, err ? err->text() : std::string(kContextCanceled));
  }
  const ClientOptions& o = impl_->options;
  std::string url = req.url;
  std::string body = req.body;
  Headers headers = req.headers;
  auto first = impl_->RouteOf(url).parts;
  std::string first_host = first ? first->host : "";
  int redirects = 0;
  for (;;) {
    auto resp = impl_->Hop(ctx, req, method, url, body, headers, o.follow_redirects);
    if (!resp.ok() || !o.follow_redirects) return resp;
    int s = resp->status;
    bool redirect = (s == 301 || s == 302 || s == 303 || s == 307 || s == 308) && resp->headers.Has("Location");
    if (!redirect) return resp;
    if (redirects >= o.max_redirects) {
      return UrlError(method, url, fmt::format("stopped after {} redirects", o.max_redirects));
    }
    ++redirects;
    // Resolve the Location against the current URL.
    std::string location = resp->headers.Get("Location");
    CURLU* u = curl_url();
    curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
    char* out = nullptr;
    std::string next;
    if (rc == CURLUE_OK && curl_url_get(u, CURLUPART_URL, &out, 0) == CURLUE_OK && out != nullptr) {
      next = out;
      curl_free(out);
    }
    curl_url_cleanup(u);
    if (next.empty()) {
      return UrlError(method, url, fmt::format("failed to parse Location header \"{}\"", RedactUrl(location)));
    }
    if (((s == 301 || s == 302) && method == "POST") || (s == 303 && method != "HEAD")) {
      method = "GET";
      body.clear();
    } else if (s == 301 || s == 302) {
      body.clear();
    }
    if (body.empty()) {
      headers.Del("Content-Type");
      headers.Del("Content-Length");
    }
    auto next_parts = ParseUrlParts(next);
    if (!next_parts || next_parts->host != first_host) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.Del(h);
    }
    url = next;
  }
}

}  // namespace enactor::http
