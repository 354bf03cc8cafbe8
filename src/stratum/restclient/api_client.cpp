/*
 * Sends entity reads, entity updates and behaviour invocations to the server and turns the answers
 * into results or detailed errors. Each call builds a Request, passes it through Send, and treats
 * a status of 300 or more as a failure that carries the answer along. The client remembers one
 * decoded entity with its id, etag and body, plus one document whose nodes may be reused; a mutex
 * guards both. ReadDefinedEntity fills and consults this memory, while TakeForEdit and
 * KeepForReuse let a caller edit an entity and give its document back without copying.
 */
#include "stratum/restclient/api_client.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>
#include <vector>

#include "common/http/body_limits.h"
#include "common/metrics.h"
#include "common/strings.h"

namespace stratumswaggerclient_37_2 {
namespace {

using enactor::Error;
using enactor::http::Request;
using enactor::http::Response;

constexpr const char* kTenantHeader = "X-TOLVANE-AERIE-TENANT-CONTEXT";
// The version parameter is part of the media type, so it goes out with every Accept header built
// from this constant.
constexpr const char* kAcceptJson = "application/json;version=37.2";
// The invocation's media type as the server's interface description lists it.
constexpr const char* kAcceptInvoke = "*_/_*;version=37.2";

// The Accept or Content-Type value chosen from an operation's list of media types.
std::string SelectHeader(const std::vector<std::string>& types) {
  // Only the bare type matches. A type with a parameter, such as kAcceptJson, falls through to the
  // join below and comes back unchanged when it is the only one.
  for (const auto& t : types) {
    if (enactor::EqualFold(t, "application/json")) return "application/json";
  }
  std::string out;
  for (const auto& t : types) out += (out.empty() ? "" : ",") + t;
  return out;
}

// Headers from the configuration are set after those of the caller, with DefaultHeader last.
// Requests that got no response are counted under status 0.
enactor::Result<Response> Send(const APIClient& c, const enactor::Context& ctx, Request req) {
  const Configuration& cfg = c.GetConfig();
  if (!cfg.Host.empty()) req.headers.Set("Host", cfg.Host);
  req.headers.Set("User-Agent", cfg.UserAgent);
  for (const auto& [k, v] : cfg.DefaultHeader) req.headers.Set(k, v);
  auto r = cfg.HTTPClient->Do(ctx, req);
  enactor::metrics::CountStratumRequest(r.ok() ? r->status : 0);
  return r;
}

// Decodes a success body by its content type; a JSON entity document is built from the nodes
// of `reuse` where it can, stepping over the list elements `memo` wrote as the text holds them.
enactor::Result<DefinedEntity> DecodeEntity(const Response& resp, const std::string& body,
                                            nlohmann::json reuse = nullptr, enactor::json::EncodeMemo* memo = nullptr) {
  // Types are searched for inside the header value, so parameters such as ";version=37.2" do not
  // matter. A reuse value that is not an object means there is nothing to build on, and the body
  // is decoded from scratch.
  std::string ct = resp.headers.Get("Content-Type");
  if (ct.find("application/xml") != std::string::npos) return DecodeDefinedEntityXml(body);
  if (ct.find("application/json") != std::string::npos) {
    if (reuse.is_object()) return DecodeDefinedEntityJson(body, std::move(reuse), memo);
    return DecodeDefinedEntityJson(body);
  }
  return Error("undefined response type");
}

// `resp` with the body it came with, when that is `kept` (not null) instead of in it.
Response WithBody(Response resp, const std::shared_ptr<const std::string>& kept) {
  // Copies the kept text into the response, and the flag is cleared because the body is now really
  // there.
  if (kept) resp.body = *kept;
  resp.body_is_expected = false;
  return resp;
}

enactor::Result<ModelError> DecodeModel(const Response& resp) {
  std::string ct = resp.headers.Get("Content-Type");
  if (ct.find("application/xml") != std::string::npos) return DecodeModelErrorXml(resp.body);
  if (ct.find("application/json") != std::string::npos) return DecodeModelErrorJson(resp.body);
  return Error("undefined response type");
}

// The error text is the status line. If a model was asked for and could not be decoded, the reason
// for that replaces the status line; the raw body is kept in the detail either way.
Error SwaggerError(const Response& resp, bool decode_model) {
  std::string text = resp.status_line;
  std::optional<ModelError> model;
  if (decode_model) {
    auto m = DecodeModel(resp);
    if (m.ok()) {
      model = std::move(*m);
    } else {
      text = m.error().text();
    }
  }
  return Error(text).WithDetail(GenericSwaggerError(resp.body, text, std::move(model)));
}

// `err`, same text, keeping the answer it came after.
Error WithAnswer(Error err, Response resp) {
  // Copied first, because err itself is moved into the new error as its cause.
  std::string text = err.text();
  return Error::WithCause(std::move(text), std::move(err)).WithDetail(FailedAnswer{std::move(resp)});
}

}  // namespace

// "/" is not among the plain characters, so an id of "a/b" becomes "a%2Fb" and stays a single
// segment.
std::string EscapePathSegment(const std::string& id) {
  static const char* k_hex = "0123456789ABCDEF";
  // What RFC 3986 allows in a segment as it is: unreserved characters, sub-delims, ':' and '@'.
  static const auto k_plain = [] {
    // One entry per byte value, filled once on the first call, so the loop below needs just a
    // lookup per byte.
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c) plain[c] = std::isalnum(c) != 0;
    for (const char* p = "-._~!$&'()*+,;=:@"; *p != 0; ++p) plain[static_cast<unsigned char>(*p)] = true;
    return plain;
  }();
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (k_plain[c]) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    }
  }
  return out;
}

// Clients configured without an HTTP client of their own all share this one. It is made on the
// first call and caps the size of a response body.
std::shared_ptr<enactor::http::Client> DefaultHTTPClient() {
  static auto client = [] {
    enactor::http::ClientOptions opts;
    opts.max_body_bytes = enactor::http::kDefaultMaxStratumResponseBytes;
    return std::make_shared<enactor::http::Client>(opts);
  }();
  return client;
}

// Both services are given this object's address and reach the configuration and the remembered
// entity through it, so the client must stay in place while they are used. After construction
// HTTPClient is set, which Send relies on.
APIClient::APIClient(Configuration cfg)
    : DefinedEntityApi(this), DefinedInterfaceBehaviorsApi(this), cfg_(std::move(cfg)) {
  if (!cfg_.HTTPClient) cfg_.HTTPClient = DefaultHTTPClient();
}

std::shared_ptr<const DefinedEntity> APIClient::FindDecoded(const std::string& id, const std::string& etag,
                                                            const std::string& body) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  // The etag alone is not enough: id and body must agree too. Comparing addresses first avoids
  // comparing the text when the caller holds the very string that was kept.
  if (decoded_.entity && decoded_.etag == etag && decoded_.id == id &&
      (decoded_.body.get() == &body || *decoded_.body == body)) {
    return decoded_.entity;
  }
  return nullptr;
}

// There is a single slot, so a read of another id pushes out the earlier entity. The body must not
// be null, since FindDecoded dereferences it whenever an entity is present.
void APIClient::KeepDecoded(std::string id, std::string etag, std::shared_ptr<const std::string> body,
                            std::shared_ptr<const DefinedEntity> entity) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  decoded_ = {std::move(id), std::move(etag), std::move(body), std::move(entity)};
}

// The caller gets its own share of the text, which therefore stays alive if another thread
// replaces the slot in the meantime.
std::shared_ptr<const std::string> APIClient::KeptBody(const std::string& id) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  return decoded_.entity && decoded_.id == id ? decoded_.body : nullptr;
}

void APIClient::ForgetDecoded(const DefinedEntity* entity) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  // Compared by address, so an entity stored by a later read is left alone.
  if (decoded_.entity.get() == entity) decoded_ = {};
}

// Prefers a document handed back through KeepReusable, else takes apart the remembered entity of
// the same id. The result is null when neither is available.
nlohmann::json APIClient::TakeReusable(const std::string& id) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  nlohmann::json out;
  if (reusable_id_ == id && reusable_.is_object()) {
    // A count of 1 under the lock means the slot is the only owner, and no one can gain a share
    // from it while the lock is held.
    out = std::move(reusable_);
  } else if (decoded_.entity && decoded_.id == id && decoded_.entity.use_count() == 1) {
    // Made as a mutable DefinedEntity (ReadDefinedEntity) and held by nobody else.
    out = std::move(std::const_pointer_cast<DefinedEntity>(decoded_.entity)->Entity);
    // The entity has just lost its document, so the slot must be emptied before a later
    // FindDecoded could return it.
    decoded_ = {};
  }
  // Cleared even when the id differs, so a document handed back serves at most the next call.
  reusable_ = nullptr;
  reusable_id_.clear();
  return out;
}

void APIClient::KeepReusable(std::string id, nlohmann::json document) const {
  std::lock_guard<std::mutex> lock(decoded_mu_);
  reusable_id_ = std::move(id);
  reusable_ = std::move(document);
}

std::unique_ptr<APIClient> NewAPIClient(Configuration cfg) { return std::make_unique<APIClient>(std::move(cfg)); }

std::string SwaggerBody(const Error* err) {
  // A null error and one without the detail both give an empty text.
  if (err == nullptr) return "";
  const auto* g = err->detail<GenericSwaggerError>();
  return g ? g->Body() : "";
}

// Offers the remembered body to the HTTP layer, and with the same etag and body returns the
// remembered entity without decoding. Otherwise it decodes, reusing old nodes where it can, and
// remembers the result if the answer has an etag.
enactor::Result<SharedEntity> DefinedEntityApiService::ReadDefinedEntity(const enactor::Context& ctx,
                                                                         const std::string& id,
                                                                         const std::string& tenant_context) const {
  Request req;
  req.method = "GET";
  req.url = client_->GetConfig().BasePath + "/1.0.0/entities/" + EscapePathSegment(id);
  req.headers.Set("Accept", SelectHeader({kAcceptJson}));
  if (!tenant_context.empty()) req.headers.Set(kTenantHeader, tenant_context);
  // Most reads answer with the version read last: the answer is compared with it as it
  // arrives instead of being copied.
  std::shared_ptr<const std::string> kept_body = client_->KeptBody(id);
  // A plain pointer: kept_body has to hold the text until Send returns.
  req.expected_body = kept_body.get();
  auto sent = Send(*client_, ctx, std::move(req));
  if (!sent.ok()) return sent.error();
  Response& resp = *sent;
  // The answer was different, so its text is in resp.body and the old one must not be used in its
  // place.
  if (!resp.body_is_expected) kept_body = nullptr;
  if (resp.status >= 300) {
    Response answer = WithBody(std::move(resp), kept_body);
    Error err = SwaggerError(answer, false);
    return WithAnswer(std::move(err), std::move(answer));
  }
  // A reference into one of the two holders, so resp may be moved only after the last use of body.
  const std::string& body = kept_body ? *kept_body : resp.body;
  std::string etag = resp.headers.Get("Etag");
  if (!etag.empty()) {
    if (auto kept = client_->FindDecoded(id, etag, body)) {
      return SharedEntity{std::move(kept), std::move(resp), std::move(etag), std::move(kept_body)};
    }
  }
  // TakeReusable may empty the slot, but kept_body keeps its own share of the text, so body
  // remains valid during the decode.
  auto e = DecodeEntity(resp, body, client_->TakeReusable(id), &client_->WriteMemo());
  if (!e.ok()) return WithAnswer(e.error(), WithBody(std::move(resp), kept_body));
  // Mutable underneath, so that TakeForEdit may move it out once nothing else holds it.
  std::shared_ptr<const DefinedEntity> shared = std::make_shared<DefinedEntity>(std::move(*e));
  if (!etag.empty()) {
    if (!kept_body) {
      // Moves the text out of the response instead of copying it. From here on the body is found
      // in kept_body, and WithBody puts it back for callers that need a complete response.
      kept_body = std::make_shared<const std::string>(std::move(resp.body));
      resp.body.clear();
    }
    client_->KeepDecoded(id, etag, kept_body, shared);
  }
  return SharedEntity{std::move(shared), std::move(resp), std::move(etag), std::move(kept_body)};
}

DefinedEntity DefinedEntityApiService::TakeForEdit(SharedEntity& read) const {
  // Must come before the count is looked at: while the slot still holds the entity the count is at
  // least 2 and the entity would be copied every time.
  client_->ForgetDecoded(read.entity.get());
  if (read.entity.use_count() == 1) {
    // Every shared entity is made mutable (ReadDefinedEntity), and this read is its only holder.
    return std::move(*std::const_pointer_cast<DefinedEntity>(read.entity));
  }
  // Somebody else still holds the entity, so the caller gets a copy and the others see none of its
  // edits.
  return *read.entity;
}

// Takes the entity by value, so a caller that moves it in pays for no copy. A document that is not
// an object is dropped.
void DefinedEntityApiService::KeepForReuse(const std::string& id, DefinedEntity entity) const {
  if (entity.Entity.is_object()) client_->KeepReusable(id, std::move(entity.Entity));
}

enactor::Result<FetchedEntity> DefinedEntityApiService::GetDefinedEntity(const enactor::Context& ctx,
                                                                         const std::string& id,
                                                                         const std::string& tenant_context) const {
  auto read = ReadDefinedEntity(ctx, id, tenant_context);
  if (!read.ok()) return read.error();
  // The entity is copied, which keeps the caller's changes away from the remembered one.
  return FetchedEntity{*read->entity, WithBody(std::move(read->response), read->kept_body), std::move(read->etag)};
}

enactor::Result<UpdatedEntity> DefinedEntityApiService::UpdateDefinedEntity(
    const enactor::Context& ctx, const DefinedEntity& entity, const std::string& etag, const std::string& id,
    const std::string& tenant_context, bool decode_answer) const {
  // Refused before anything is sent, because the etag becomes the If-Match header that ties the
  // write to the version that was read.
  if (etag.empty()) return Error("etag is empty when updating defined entity");
  Request req;
  req.method = "PUT";
  req.url = client_->GetConfig().BasePath + "/1.0.0/entities/" + EscapePathSegment(id);
  req.headers.Set("If-Match", etag);
  req.headers.Set("Content-Type", SelectHeader({"application/json"}));
  req.headers.Set("Accept", SelectHeader({kAcceptJson}));
  if (!tenant_context.empty()) req.headers.Set(kTenantHeader, tenant_context);
  // The same memo is handed to the decoder by ReadDefinedEntity, which lets the next read step
  // over list elements written here.
  req.body = EncodeDefinedEntity(entity, &client_->WriteMemo());
  auto sent = Send(*client_, ctx, std::move(req));
  if (!sent.ok()) return sent.error();
  Response& resp = *sent;
  if (resp.status >= 300) {
    // Only a 400 has its body decoded as a model; other failures are described by their status
    // line. The error is built before resp is moved into it.
    Error err = SwaggerError(resp, resp.status == 400);
    return WithAnswer(std::move(err), std::move(resp));
  }
  // The caller gets an empty entity and the untouched response, which saves the decoding.
  if (!decode_answer) return UpdatedEntity{DefinedEntity{}, std::move(resp)};
  // Decoded without reused nodes, and the result is not remembered; the next read does that.
  auto e = DecodeEntity(resp, resp.body);
  if (!e.ok()) return WithAnswer(e.error(), std::move(resp));
  return UpdatedEntity{std::move(*e), std::move(resp)};
}

// The POST carries no body of its own. On success the caller gets the status and headers of the
// answer, while its body is dropped.
enactor::Result<Invocation> DefinedInterfaceBehaviorsApiService::InvokeDefinedEntityBehavior(
    const enactor::Context& ctx, const std::string& id, const std::string& behavior_id) const {
  Request req;
  req.method = "POST";
  req.url = client_->GetConfig().BasePath + "/1.0.0/entities/" + EscapePathSegment(id) + "/behaviors/" +
            EscapePathSegment(behavior_id) + "/invocations";
  req.headers.Set("Content-Type", SelectHeader({"application/json"}));
  req.headers.Set("Accept", SelectHeader({kAcceptInvoke}));
  auto sent = Send(*client_, ctx, std::move(req));
  if (!sent.ok()) return sent.error();
  Response& resp = *sent;
  if (resp.status >= 300) {
    Error err = SwaggerError(resp, false);
    // SwaggerError has already put the body into its detail, so the attached answer does not need
    // a second copy.
    resp.body.clear();
    return WithAnswer(std::move(err), std::move(resp));
  }
  resp.body.clear();
  return Invocation{std::move(resp)};
}

}  // namespace stratumswaggerclient_37_2
