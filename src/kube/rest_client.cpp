/*
 * Builds API server paths, queries and bodies, sends them with credentials under a rate limit, and
 * turns the answers into JSON, watch events or errors. Resource operations get their path from
 * ResourcePath, and requests go out through Impl::Send, by way of SendJson except for Watch and
 * GetPath. Clients made by Impersonating or Refusing share one Impl, and with it the connections,
 * token bucket and credentials; they differ in the View that Send reads. New has to fill the Impl
 * before a client is used, as the constructor leaves its pointers empty.
 */
#include "kube/rest_client.h"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/log/leveled.h"
#include "common/metrics.h"
#include "kube/api_error.h"
#include "kube/json_stream.h"
#include "kube/rate_limiter.h"
#include "kube/secret.h"

namespace enactor::kube {
namespace {

using nlohmann::json;

// Percent-encodes everything outside the unreserved set (a query value, a path segment).
std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The bytes are read as unsigned because isalnum must not be given a negative value. UTF-8 text
  // is encoded byte by byte, and a space becomes "%20".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A name used as a path segment: no "/", no "%", not "." or "..".
Status CheckSegment(std::string_view what, const std::string& v) {
  std::string problem;
  // Escape leaves dots as they are, so a "." or ".." segment could be resolved as a relative path
  // and reach another resource.
  if (v == ".")
    problem = "may not be '.'";
  else if (v == "..")
    problem = "may not be '..'";
  else if (v.find('/') != std::string::npos)
    problem = "may not contain '/'";
  else if (v.find('%') != std::string::npos)
    problem = "may not contain '%'";
  // An empty value passes, because ResourcePath also checks the group, namespace and name when
  // they are not given.
  if (problem.empty()) return OkStatus();
  return Error(fmt::format("invalid {} \"{}\": [{}]", what, v, problem));
}

// "?a=1&b=2" from pairs with a value; keys in the order given.
std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string q;
  for (const auto& [k, v] : params) {
    // Callers write an option that is not set as "", which leaves it out of the URL: {"dryRun",
    // ""} and {"fieldManager", "a b"} give "?fieldManager=a%20b".
    if (v.empty()) continue;
    q += q.empty() ? "?" : "&";
    q += Escape(k) + "=" + Escape(v);
  }
  return q;
}

// Shared by List and by Watch, which appends parameters of its own. A limit of 0 or less becomes
// "" and is then dropped by Query.
std::vector<std::pair<std::string, std::string>> ListParams(const ListOptions& o) {
  return {{"continue", o.continue_token},
          {"fieldSelector", o.field_selector},
          {"labelSelector", o.label_selector},
          {"limit", o.limit > 0 ? std::to_string(o.limit) : ""},
          {"resourceVersion", o.resource_version}};
}

// A body that did not parse: "<what>: the server answered with a body that is not JSON",
// or one nested too deeply, which says so.
Error BodyError(const std::string& what, const Error& cause) {
  if (cause.detail<enactor::json::DepthExceeded>() != nullptr) {
    return Error::Wrap(what + ": the server answered with a body nested too deeply", cause);
  }
  return Error::WithCause(what + ": the server answered with a body that is not JSON", cause);
}

// The most a single watch event may take; a longer one ends the watch with an error.
constexpr size_t kMaxWatchEventBytes = size_t{128} << 20;

}  // namespace

// Missing metadata, type or data leave their fields at the defaults, whereas metadata that does
// not decode, or a data value that is not valid base64 text, fails the whole Secret.
Result<Secret> Secret::FromJson(const json& j) {
  if (!j.is_object()) return Error("decoding Secret: not an object");
  Secret s;
  if (auto m = j.find("metadata"); m != j.end()) {
    auto meta = api::DecodeObjectMeta(*m);
    if (!meta.ok()) return Error::Wrap("decoding Secret", meta.error());
    s.ObjectMeta = *meta;
  }
  if (auto t = j.find("type"); t != j.end() && t->is_string()) s.Type = t->get<std::string>();
  if (auto d = j.find("data"); d != j.end() && d->is_object()) {
    for (auto it = d->begin(); it != d->end(); ++it) {
      // A null value keeps its key in Data with empty content, so a lookup still finds it.
      if (it->is_null()) {
        s.Data[it.key()] = "";
        continue;
      }
      // The message names the key and leaves the value out, since the value may be secret
      // material.
      if (!it->is_string()) return Error(fmt::format("decoding Secret: data[{}] is not a string", it.key()));
      auto bytes = DecodeBase64(it->get<std::string>());
      if (!bytes.ok()) return Error::Wrap(fmt::format("decoding Secret: data[{}]", it.key()), bytes.error());
      s.Data[it.key()] = std::move(*bytes);
    }
  }
  return s;
}

// The wait a 429 or 5xx answer asks for in "Retry-After: <seconds>"; nullopt when it asks
// for none (no header, an HTTP date, or not a whole number of seconds).
static std::optional<std::chrono::seconds> RetryAfter(const http::Response& resp) {
  if (resp.status != 429 && resp.status < 500) return std::nullopt;
  if (!resp.headers.Has("Retry-After")) return std::nullopt;
  std::string v = resp.headers.Get("Retry-After");
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
  // Nine digits at most keep the value within even a 32-bit long, so stol cannot throw. "30" gives
  // 30 seconds; "-1", "1.5" and a date fail the digit test.
  if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return std::chrono::seconds(std::stol(v));
}

// Namespace "ops" and name "bot" give "system:serviceaccount:ops:bot". The groups stay empty, and
// the API server then supplies the usual service account groups itself.
Impersonation Impersonation::ServiceAccount(const std::string& ns, const std::string& name) {
  return {fmt::format("system:serviceaccount:{}:{}", ns, name), {}};
}

// The part of a client that is its own while Impl is shared. It is const once made, so requests
// read it without a lock. A client without a View acts under its own identity.
struct RestClient::View {
  std::optional<Impersonation> as;
  std::optional<Error> refusal;
};

// Held by shared_ptr, so it lives until the last client derived from it is gone. Once New has
// filled it, http is the one pointer that is replaced, which is why it has a mutex.
struct RestClient::Impl {
  RestConfig config;
  std::shared_ptr<http::Client> http;
  std::unique_ptr<TokenSource> tokens;
  std::unique_ptr<TokenBucket> limiter;
  std::unique_ptr<ExecCredentialSource> exec;  // when the kubeconfig user has an exec plugin
  // A plugin's new client certificate needs a new connection pool: the HTTP client is
  // replaced. Requests hold the client they use, so a replaced one (and its connections)
  // goes when the last request on it ends.
  std::mutex http_mu;

  std::shared_ptr<http::Client> CurrentHttp() {
    std::lock_guard<std::mutex> lock(http_mu);
    return http;
  }

  // The HTTP client that presents `cred`'s client certificate (the current one when it
  // already does, or when the credential has none).
  std::shared_ptr<http::Client> HttpFor(const ExecCredential& cred) {
    // The comparison and the replacement happen under one lock, so concurrent requests with the
    // same new certificate build one client between them rather than one each.
    std::lock_guard<std::mutex> lock(http_mu);
    if (cred.client_certificate_pem.empty()) return http;
    const http::TlsOptions& tls = http->options().tls;
    if (tls.cert_pem == cred.client_certificate_pem && tls.key_pem == cred.client_key_pem) return http;
    // Starting from the current options carries the CA, timeout and user agent over to the new
    // client.
    http::ClientOptions o = http->options();
    // The file paths are cleared so that the options name a single source for the certificate and
    // key.
    o.tls.cert_file.clear();
    o.tls.key_file.clear();
    o.tls.cert_pem = cred.client_certificate_pem;
    o.tls.key_pem = cred.client_key_pem;
    http = std::make_shared<http::Client>(o);
    return http;
  }

  // Sends a request to the API server; a non-2xx answer becomes the API error. A 429 or 5xx
  // answer that carries "Retry-After: <seconds>" is sent again after that wait, at most
  // kMaxRetryAfter times, as the API server asks of its clients. Streamed requests (watches)
  // are not: their callers retry with a back-off of their own.
  static constexpr int kMaxRetryAfter = 10;

  // rest_client_requests_total{code,method} (code "<error>" when no answer came) and
  // rest_client_request_duration_seconds{verb}, every attempt counted; a streamed request
  // (a watch, open for minutes) is counted but not timed.
  static void ObserveRequest(const std::string& method, int status,
                             const std::chrono::steady_clock::time_point* started) {
    // The static references register each metric once, on first use, and later calls reuse them.
    // Label values must be given in the order of the label names.
    static metrics::Family& requests = metrics::Registry::Default().Counter(
        "rest_client_requests_total", "Requests to the Kubernetes API server, by status code and method.",
        {"code", "method"});
    static metrics::Family& latency = metrics::Registry::Default().Histogram(
        "rest_client_request_duration_seconds", "Request latency to the Kubernetes API server, by method.", {"verb"},
        {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60});
    requests.Add({status == 0 ? std::string("<error>") : std::to_string(status), method}, 1);
    if (started) {
      // The "verb" label receives the HTTP method, such as "PATCH" for an apply.
      latency.Observe({method}, std::chrono::duration<double>(std::chrono::steady_clock::now() - *started).count());
    }
  }

  // One request to the API server, as Send takes it.
  struct ApiRequest {
    std::string method;
    std::string path_query;  // the path and query below the server's address
    std::string body;
    std::string content_type;
    std::string accept = "application/json";
    std::function<bool(std::string_view)> on_chunk;  // a streamed answer (a watch)
    std::function<void()> before_retry;              // before the request goes again after a 401
    std::optional<std::chrono::milliseconds> timeout;
    bool resend_if_unanswered = true;  // see WriteOptions
  };

  // Each pass of the loop takes a rate limit token, builds the request anew with the credential
  // valid at that moment, and sends it. A 2xx answer is returned; a 401 to a plugin's credential,
  // or an answer with a usable Retry-After, may lead to another pass; any other answer becomes an
  // API error.
  Result<http::Response> Send(const View* view, const Context& ctx, const ApiRequest& r) {
    const std::string& method = r.method;
    const std::string& path_query = r.path_query;
    const std::string& body = r.body;
    const std::string& content_type = r.content_type;
    const std::string& accept = r.accept;
    const std::function<bool(std::string_view)>& on_chunk = r.on_chunk;
    const std::function<void()>& before_retry = r.before_retry;
    const std::optional<std::chrono::milliseconds>& timeout = r.timeout;
    // Checked before the limiter, so a refusing client uses up no token and runs no plugin.
    if (view && view->refusal) return *view->refusal;
    bool refreshed = false;  // the exec credential was run again after a 401
    // Every resend counts, including the one after a 401. Without a 401, attempts 0 to 9 may wait
    // and resend, so a request goes out at most 11 times; a 401 on the first attempt leaves nine
    // such waits.
    for (int attempt = 0;; ++attempt) {
      // Inside the loop, so that resends are held to the rate limit as well.
      if (auto s = limiter->Wait(ctx); !s.ok()) return s.error();
      http::Request req;
      req.method = method;
      req.url = config.host + path_query;
      req.body = body;
      req.headers.Set("Accept", accept);
      // Impersonation only adds headers. The request still authenticates with the client's own
      // credential, which needs the right to impersonate. Each group goes in a header of its own.
      if (view && view->as) {
        req.headers.Set("Impersonate-User", view->as->user);
        for (const auto& g : view->as->groups) req.headers.Add("Impersonate-Group", g);
      }
      if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
      std::shared_ptr<http::Client> client;
      std::optional<std::uint64_t> generation;
      // An exec plugin takes the place of the token source and of the user name and password. A
      // credential with only a certificate sends no Authorization header, because the TLS
      // connection identifies the client.
      if (exec) {
        auto cred = exec->Get(ctx);
        if (!cred.ok()) return cred.error();
        // Remembered so that a 401 drops exactly the credential this request used, and not a newer
        // one that another request has obtained meanwhile.
        generation = cred->generation;
        client = HttpFor(*cred);
        if (!cred->token.empty()) req.headers.Set("Authorization", "Bearer " + cred->token);
      } else {
        client = CurrentHttp();
        // Asked for on every attempt. Basic authentication is used only when the token is empty,
        // so a token wins over a user name and password.
        auto token = tokens->Token();
        if (!token.ok()) return token.error();
        if (!token->empty()) {
          req.headers.Set("Authorization", "Bearer " + *token);
        } else if (!config.username.empty() || !config.password.empty()) {
          req.headers.Set("Authorization", "Basic " + EncodeBase64(config.username + ":" + config.password));
        }
      }
      req.on_body_chunk = on_chunk;
      req.timeout = timeout;
      req.resend_if_unanswered = r.resend_if_unanswered;
      auto started = std::chrono::steady_clock::now();
      auto resp = client->Do(ctx, req);
      // Recorded before the outcome is examined, so failed attempts and those about to be resent
      // are counted too. Status 0 stands for no answer.
      ObserveRequest(method, resp.ok() ? resp->status : 0, on_chunk ? nullptr : &started);
      // A transport failure ends the loop; only answers from the server lead to a resend here.
      if (!resp.ok()) return resp.error();
      if (resp->status >= 200 && resp->status <= 299) return resp;
      // The generation is set only with an exec plugin, so a 401 to any other credential goes on
      // to become an API error.
      if (resp->status == 401 && generation) {
        // The server refused the plugin's credential: it runs again, and the request is
        // sent once more with what it gives.
        exec->Invalidate(*generation);
        // One rerun per request: a plugin whose fresh credential is refused as well would
        // otherwise keep the loop going. The second 401 still invalidates, so the next request
        // starts with a new run.
        if (!refreshed) {
          refreshed = true;
          log::leveled::V(4).Infof("Got a 401 response to {} {}; running the exec plugin again", method,
                                   path_query.substr(0, path_query.find('?')));
          if (before_retry) before_retry();
          continue;
        }
      }
      if (!on_chunk && attempt < kMaxRetryAfter) {
        if (auto wait = RetryAfter(*resp)) {
          log::leveled::V(4).Infof("Got a Retry-After {}s response for attempt {} to {} {}",
                                   std::chrono::duration_cast<std::chrono::seconds>(*wait).count(), attempt + 1, method,
                                   path_query.substr(0, path_query.find('?')));
          // SleepFor returns false when the context ends before the wait is over, and the
          // context's error is then the result.
          if (!ctx.SleepFor(*wait)) return *ctx.Err();
          continue;
        }
      }
      return ApiErrorFromResponse(resp->status, resp->body);
    }
  }

  Result<json> SendJson(const View* view, const Context& ctx, const std::string& method, const std::string& path_query,
                        const std::string& body = "", const std::string& content_type = "", bool resend = true) {
    ApiRequest r;
    r.resend_if_unanswered = resend;
    r.method = method;
    r.path_query = path_query;
    r.body = body;
    r.content_type = content_type;
    auto resp = Send(view, ctx, r);
    if (!resp.ok()) return resp.error();
    // An answer without a body is a success and becomes JSON null, as empty text would not parse.
    if (resp->body.empty()) return json(nullptr);
    auto parsed = enactor::json::Parse(resp->body);
    if (!parsed.ok()) return BodyError(fmt::format("{} {}", method, path_query), parsed.error());
    return std::move(*parsed);
  }
};

// Every client starts with an Impl of its own; Impersonating and Refusing swap it for the shared
// one at once.
RestClient::RestClient() : impl_(std::make_shared<Impl>()) {}
RestClient::~RestClient() = default;

Result<std::unique_ptr<RestClient>> RestClient::Impersonating(const Impersonation& as) const {
  // Refused here, before a request could go out with an empty Impersonate-User header.
  if (as.user.empty()) return Error("impersonation without a user name");
  for (const auto& g : as.groups) {
    if (g.empty()) return Error(fmt::format("impersonation of \"{}\" with an empty group name", as.user));
  }
  std::unique_ptr<RestClient> c(new RestClient());
  c->impl_ = impl_;
  // The new View replaces the earlier one whole, so identities do not stack.
  c->view_ = std::make_shared<const View>(View{as, std::nullopt});
  return c;
}

// The identity is kept, so Impersonated still reports it, while each request returns `why` without
// reaching the network.
std::unique_ptr<RestClient> RestClient::Refusing(const Error& why) const {
  std::unique_ptr<RestClient> c(new RestClient());
  c->impl_ = impl_;
  c->view_ = std::make_shared<const View>(View{view_ ? view_->as : std::nullopt, why});
  return c;
}

std::optional<Impersonation> RestClient::Impersonated() const {
  if (!view_) return std::nullopt;
  return view_->as;
}

// Checks the address first, then fills the Impl in full, so that a client handed to the caller is
// ready for use. An error returns no client.
Result<std::unique_ptr<RestClient>> RestClient::New(const RestConfig& config) {
  if (config.host.empty()) return Error("invalid configuration: no server address");
  // Without "://" the whole text is compared, so "myhost:6443" is refused. The comparison is
  // case-sensitive.
  auto parts = config.host.substr(0, config.host.find("://"));
  if (parts != "http" && parts != "https") {
    return Error(fmt::format("invalid configuration: server address \"{}\" must use http or https", config.host));
  }
  std::unique_ptr<RestClient> c(new RestClient());
  c->impl_->config = config;
  http::ClientOptions o;
  o.tls = config.tls;
  o.timeout = config.timeout;
  o.user_agent = config.user_agent;
  c->impl_->http = std::make_shared<http::Client>(o);
  c->impl_->tokens = std::make_unique<TokenSource>(config);
  c->impl_->limiter = std::make_unique<TokenBucket>(config.qps, config.burst);
  if (config.exec) {
    ExecClusterInfo cluster{config.host, config.tls.ca_pem, config.tls.insecure_skip_verify, config.tls.server_name};
    // The plugin is given the CA as PEM text, so a CA known only by its file is read in; inline
    // PEM takes precedence.
    if (cluster.ca_pem.empty() && !config.tls.ca_file.empty()) {
      std::ifstream in(config.tls.ca_file, std::ios::binary);
      cluster.ca_pem.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    c->impl_->exec = std::make_unique<ExecCredentialSource>(*config.exec, std::move(cluster));
  }
  // Reading the token once now makes an unusable token file fail here instead of at the first
  // request.
  if (!config.bearer_token_file.empty()) {
    auto t = c->impl_->tokens->Token();
    if (!t.ok()) return Error::Wrap(fmt::format("invalid configuration from {}", config.source), t.error());
  }
  return c;
}

const RestConfig& RestClient::config() const { return impl_->config; }
http::Client& RestClient::http_client() { return *impl_->CurrentHttp(); }
void RestClient::CloseIdleConnections() { impl_->CurrentHttp()->CloseIdleConnections(); }

// Group "apps", version "v1", resource "deployments", namespace "web" and name "api" give
// "/apis/apps/v1/namespaces/web/deployments/api". The core group is the empty string and goes
// under "/api/v1". Without a namespace the path addresses a cluster-scoped resource or all
// namespaces, and without a name the collection.
Result<std::string> RestClient::ResourcePath(const GroupVersionResource& gvr, const std::string& ns,
                                             const std::string& name) {
  if (gvr.version.empty() || gvr.resource.empty()) return Error("resource and version must be set");
  for (const auto& [what, v] : {std::pair<const char*, const std::string*>{"group", &gvr.group},
                                {"version", &gvr.version},
                                {"resource", &gvr.resource},
                                {"namespace", &ns},
                                {"resource name", &name}}) {
    if (auto s = CheckSegment(what, *v); !s.ok()) return s.error();
  }
  std::string p =
      gvr.group.empty() ? "/api/" + Escape(gvr.version) : "/apis/" + Escape(gvr.group) + "/" + Escape(gvr.version);
  if (!ns.empty()) p += "/namespaces/" + Escape(ns);
  p += "/" + Escape(gvr.resource);
  if (!name.empty()) p += "/" + Escape(name);
  return p;
}

Result<json> RestClient::Get(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                             const std::string& name) {
  // An empty name would yield the collection's path, and the GET would turn into a list.
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  return impl_->SendJson(view_.get(), ctx, "GET", *path);
}

// Fetches one page. When a limit cuts the list short, the caller passes the answer's continue
// token in the next call's options.
Result<json> RestClient::List(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                              const ListOptions& opts) {
  auto path = ResourcePath(gvr, ns, "");
  if (!path.ok()) return path.error();
  return impl_->SendJson(view_.get(), ctx, "GET", *path + Query(ListParams(opts)));
}

// Bytes go from Send to on_chunk, through the splitter to on_value, and from there to on_event,
// all within this call. The callbacks cannot return an error through the transfer, so they leave
// the outcome in `stopped` and `decode_error`, which are examined once Send returns.
Status RestClient::Watch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                         const ListOptions& opts, const std::function<bool(const WatchEvent&)>& on_event) {
  auto path = ResourcePath(gvr, ns, "");
  if (!path.ok()) return path.error();
  auto params = ListParams(opts);
  params.emplace_back("allowWatchBookmarks", opts.allow_watch_bookmarks ? "true" : "");
  params.emplace_back("timeoutSeconds", opts.timeout_seconds > 0 ? std::to_string(opts.timeout_seconds) : "");
  params.emplace_back("watch", "true");
  JsonStreamSplitter splitter;
  std::string non_event;  // a body that is not an event stream (an error Status)
  std::optional<Error> decode_error;
  bool stopped = false;
  auto too_large = [&] {
    return Error(fmt::format("watch {}: an event exceeds the limit of {} bytes", *path, kMaxWatchEventBytes));
  };
  // One complete value of the stream: an event is handed on; anything else is kept as a
  // possible Status body.
  auto on_value = [&](std::string_view text) {
    // Checked before parsing, so that an oversized event is not decoded as well.
    if (text.size() > kMaxWatchEventBytes) {
      decode_error = too_large();
      return false;
    }
    auto v = enactor::json::Parse(text);
    if (!v.ok()) {
      std::string what = fmt::format("watch {}: undecodable event", *path);
      decode_error = v.error().detail<enactor::json::DepthExceeded>() != nullptr ? Error::Wrap(what, v.error())
                                                                                 : Error::WithCause(what, v.error());
      return false;
    }
    if (v->is_object()) {
      auto type = v->find("type");
      auto object = v->find("object");
      // Any string type counts, so an "ERROR" event reaches the handler like the others.
      if (type != v->end() && type->is_string() && object != v->end()) {
        WatchEvent ev;
        ev.type = type->get<std::string>();
        // Shared and const, so a handler can keep the object after the call without copying it.
        ev.object = std::make_shared<const json>(std::move(*object));
        if (!on_event(ev)) {
          stopped = true;
          return false;
        }
        return true;
      }
    }
    constexpr size_t kMaxNonEvent = 1u << 20;
    // Keeps at most 1 MiB in total; text beyond that is cut off, but the stream goes on.
    if (non_event.size() < kMaxNonEvent) non_event.append(text.substr(0, kMaxNonEvent - non_event.size()));
    return true;
  };
  // Runs inside the HTTP transfer's write callback: nothing may be thrown out of it.
  auto on_chunk = [&](std::string_view chunk) {
    try {
      if (!splitter.Feed(chunk, on_value)) return false;
      // Feed hands over only complete values, so this check is what bounds one that keeps growing
      // without closing.
      if (splitter.pending() > kMaxWatchEventBytes) {
        decode_error = too_large();
        return false;
      }
      return true;
    } catch (const std::exception& e) {
      decode_error = Error(fmt::format("watch {}: {}", *path, e.what()));
    } catch (...) {
      decode_error = Error(fmt::format("watch {}: an event handler failed", *path));
    }
    return false;
  };
  // A watch sent again after a 401 starts a new stream: what the refused one left is dropped.
  auto before_retry = [&] {
    // Half a value left in the splitter would run together with the start of the new stream and
    // spoil its first events.
    splitter = JsonStreamSplitter();
    non_event.clear();
  };
  // The server ends the watch after timeoutSeconds; one that does not is cut a minute later.
  std::chrono::milliseconds limit = opts.timeout_seconds > 0
                                        ? std::chrono::seconds(opts.timeout_seconds) + std::chrono::minutes(1)
                                        : std::chrono::milliseconds(0);
  Impl::ApiRequest watch;
  watch.method = "GET";
  watch.path_query = *path + Query(params);
  // Having a chunk callback also tells Send not to time the request or resend it on Retry-After.
  watch.on_chunk = on_chunk;
  watch.before_retry = before_retry;
  watch.timeout = limit;
  auto resp = impl_->Send(view_.get(), ctx, watch);
  // Comes before the response is examined: a handler that stops the watch breaks off the transfer,
  // and whatever Send makes of that must not be reported as a failure. A decode error likewise
  // goes first, as it is the real cause.
  if (stopped) return OkStatus();
  if (decode_error) return *decode_error;
  if (!resp.ok()) {
    // A refused watch sends its Status as the body, which the stream callback kept.
    if (const ApiStatus* s = ApiStatusOf(resp.error()); s != nullptr && !non_event.empty()) {
      // Rebuilds the error with the same status code and the server's own explanation.
      return ApiErrorFromResponse(s->code, non_event);
    }
    return resp.error();
  }
  // A watch that the server ends normally is a success too, so a caller that wants more events has
  // to start another.
  return OkStatus();
}

Result<json> RestClient::Create(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                const json& obj, const WriteOptions& opts) {
  auto path = ResourcePath(gvr, ns, "");
  if (!path.ok()) return path.error();
  std::string q = Query({{"dryRun", opts.dry_run ? "All" : ""}, {"fieldManager", opts.field_manager}});
  // A POST without an answer may still have been carried out, and sending it again could then fail
  // because the object exists, so the caller decides.
  return impl_->SendJson(view_.get(), ctx, "POST", *path + q, enactor::json::Encode(obj), "application/json",
                         opts.resend_if_unanswered);
}

// Server-side apply: the object is created when it does not exist, and otherwise the given fields
// are merged in under the field manager's name. Without force, a field owned by another manager
// causes a conflict.
Result<json> RestClient::Apply(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                               const std::string& name, const json& obj, const ApplyOptions& opts) {
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  std::string q = Query({{"dryRun", opts.dry_run ? "All" : ""},
                         {"fieldManager", opts.field_manager},
                         {"force", opts.force ? "true" : ""}});
  // JSON is YAML, so the object goes as it is.
  return impl_->SendJson(view_.get(), ctx, "PATCH", *path + q, enactor::json::Encode(obj),
                         "application/apply-patch+yaml");
}

Result<json> RestClient::Update(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                const std::string& name, const json& obj, const WriteOptions& opts) {
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  std::string q = Query({{"dryRun", opts.dry_run ? "All" : ""}, {"fieldManager", opts.field_manager}});
  // PUT replaces the whole object. When `obj` carries a resourceVersion that is out of date, the
  // API server answers with a conflict.
  return impl_->SendJson(view_.get(), ctx, "PUT", *path + q, enactor::json::Encode(obj), "application/json");
}

Result<json> RestClient::UpdateStatus(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                      const std::string& name, const json& obj) {
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  // The subresource is appended afterwards because ResourcePath refuses a "/" within a segment.
  return impl_->SendJson(view_.get(), ctx, "PUT", *path + "/status", enactor::json::Encode(obj), "application/json");
}

Result<json> RestClient::ApplyStatus(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                     const std::string& name, const json& obj, const ApplyOptions& opts) {
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  std::string q = Query({{"dryRun", opts.dry_run ? "All" : ""},
                         {"fieldManager", opts.field_manager},
                         {"force", opts.force ? "true" : ""}});
  // The query has to follow "/status", or the subresource would become part of a parameter.
  return impl_->SendJson(view_.get(), ctx, "PATCH", *path + "/status" + q, enactor::json::Encode(obj),
                         "application/apply-patch+yaml");
}

// In a JSON merge patch a null removes a field, and an array replaces the old one whole.
Result<json> RestClient::MergePatch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                    const std::string& name, const json& patch) {
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  return impl_->SendJson(view_.get(), ctx, "PATCH", *path, enactor::json::Encode(patch),
                         "application/merge-patch+json");
}

Status RestClient::Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                          const std::string& name, const DeleteOptions& opts) {
  // This guard matters most here: with an empty name the path would be the collection's, and the
  // request would ask to delete every object in it.
  if (name.empty()) return Error("resource name may not be empty");
  auto path = ResourcePath(gvr, ns, name);
  if (!path.ok()) return path.error();
  std::string body;
  // The grace period is tested for presence, not value, so an explicit 0 is sent. With no option
  // set the body stays empty and the server's defaults apply.
  if (!opts.propagation_policy.empty() || opts.grace_period_seconds || !opts.precondition_uid.empty() ||
      !opts.precondition_resource_version.empty()) {
    json d = {{"kind", "DeleteOptions"}, {"apiVersion", "v1"}};
    if (!opts.propagation_policy.empty()) d["propagationPolicy"] = opts.propagation_policy;
    if (opts.grace_period_seconds) d["gracePeriodSeconds"] = *opts.grace_period_seconds;
    // Indexing creates the nested object on first use, so the two preconditions can be set alone
    // or together.
    if (!opts.precondition_uid.empty()) d["preconditions"]["uid"] = opts.precondition_uid;
    if (!opts.precondition_resource_version.empty())
      d["preconditions"]["resourceVersion"] = opts.precondition_resource_version;
    body = enactor::json::Encode(d);
  }
  auto r = impl_->SendJson(view_.get(), ctx, "DELETE", *path, body, body.empty() ? "" : "application/json");
  if (!r.ok()) return r.error();
  return OkStatus();
}

Result<Secret> RestClient::GetSecret(const Context& ctx, const std::string& ns, const std::string& name) {
  auto obj = Get(ctx, {"", "v1", "secrets"}, ns, name);
  if (!obj.ok()) return obj.error();
  return Secret::FromJson(*obj);
}

// The path is appended to the server address as it stands, so the caller supplies the leading "/"
// and any escaping. Unlike in SendJson, an empty body goes to the parser instead of becoming null.
Result<json> RestClient::GetPath(const Context& ctx, const std::string& path, const std::string& accept) {
  Impl::ApiRequest get;
  get.method = "GET";
  get.path_query = path;
  if (!accept.empty()) get.accept = accept;
  auto resp = impl_->Send(view_.get(), ctx, get);
  if (!resp.ok()) return resp.error();
  auto parsed = enactor::json::Parse(resp->body);
  if (!parsed.ok()) return BodyError("GET " + path, parsed.error());
  return std::move(*parsed);
}

}  // namespace enactor::kube
