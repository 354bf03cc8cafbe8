// The defined-entity REST client: reads and writes RDEs through the server's JSON
// interface and invokes behaviours on them, always speaking API version 37.2. Its calls do no
// logging, no retrying and no token refresh; every failure goes back to the caller. The one
// read / If-Match write loop built on them is UpdateEntityWithRetry (entity_update.h).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/http/client.h"
#include "common/result.h"
#include "stratum/restclient/defined_entity.h"

namespace stratumswaggerclient_37_2 {

inline constexpr const char* kUserAgent = "rde-enactor-entity-client/37.2";

// The error for a response whose status is 300 or above; it travels as the detail of an
// enactor::Error whose text is Error().
class GenericSwaggerError {
 public:
  GenericSwaggerError(std::string body, std::string error, std::optional<ModelError> model)
      : body_(std::move(body)), error_(std::move(error)), model_(std::move(model)) {}
  const std::string& Error() const { return error_; }
  const std::string& Body() const { return body_; }
  const std::optional<ModelError>& Model() const { return model_; }

 private:
  std::string body_;
  std::string error_;
  std::optional<ModelError> model_;
};

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Configuration {
  std::string BasePath;  // server address followed by "/cloudapi"
  std::string Host;      // when not empty, the Host header of every request
  std::string Scheme;
  std::map<std::string, std::string> DefaultHeader;  // added to every request
  std::string UserAgent = kUserAgent;
  std::shared_ptr<enactor::http::Client> HTTPClient;
};
// NOLINTEND(readability-identifier-naming)

// A read entity, the answer it came in and its tag (the Etag header, for If-Match).
struct FetchedEntity {
  DefinedEntity entity;
  enactor::http::Response response;
  std::string etag;
};

// A read entity as ReadDefinedEntity gives it: decoded once per version, shared and never
// edited in place (a writer edits a copy). The body of an answer the client keeps as its
// version is in `kept_body`, shared with the client rather than copied, and response.body is
// then empty; response.body_is_expected says the answer was the version kept before.
struct SharedEntity {
  std::shared_ptr<const DefinedEntity> entity;
  enactor::http::Response response;
  std::string etag;
  std::shared_ptr<const std::string> kept_body;
};

// The entity as the server stored it and the answer it came in.
struct UpdatedEntity {
  DefinedEntity entity;
  enactor::http::Response response;
};

// The answer to a behaviour invocation; its body already read and discarded.
struct Invocation {
  enactor::http::Response response;
};

// The detail of a failure that came after the server answered (a status of 300 or above, or
// a body that does not decode): that answer. A status of 300 or above also carries a
// GenericSwaggerError. Failures before any answer (transport, refused arguments) have none.
struct FailedAnswer {
  enactor::http::Response response;
};

// The server's answer behind `r`: the value's on success, the one a failure kept, or null
// when no answer came.
template <class T>
const enactor::http::Response* ResponseOf(const enactor::Result<T>& r) {
  if (r.ok()) return &r->response;
  const FailedAnswer* a = r.error().template detail<FailedAnswer>();
  return a ? &a->response : nullptr;
}

// The error of `r`, or null on success.
template <class T>
const enactor::Error* ErrorOf(const enactor::Result<T>& r) {
  return r.ok() ? nullptr : &r.error();
}

// The response body a GenericSwaggerError in `err` keeps, or "" (also for null).
std::string SwaggerBody(const enactor::Error* err);

class APIClient;

// The entity operations. Part of an APIClient, which it refers to: the client outlives it.
class DefinedEntityApiService {
 public:
  explicit DefinedEntityApiService(const APIClient* client) : client_(client) {}
  enactor::Result<FetchedEntity> GetDefinedEntity(const enactor::Context& ctx, const std::string& id,
                                                  const std::string& tenant_context) const;
  // The same request as GetDefinedEntity. An answer with the tag and the body of the last
  // version this client decoded (of any entity) gives that decoded document again instead of
  // decoding it anew; the client keeps that one version, for as long as it lives (a pass).
  enactor::Result<SharedEntity> ReadDefinedEntity(const enactor::Context& ctx, const std::string& id,
                                                  const std::string& tenant_context) const;
  // An empty `etag` is refused before any request. Without `decode_answer` the stored entity
  // in the answer is not decoded (UpdatedEntity::entity stays empty) and a body that does not
  // decode is no error.
  // The entity of `read` for a writer to edit: moved out of the read when nothing else holds
  // it (the client no longer keeps it as its last decoded version; the read's entity is
  // left empty), else a copy.
  DefinedEntity TakeForEdit(SharedEntity& read) const;
  // Hands back an entity a writer edited (written or not) read by `id`: the next read of
  // `id` that decodes a version builds it from this document's nodes where it can.
  void KeepForReuse(const std::string& id, DefinedEntity entity) const;
  enactor::Result<UpdatedEntity> UpdateDefinedEntity(const enactor::Context& ctx, const DefinedEntity& entity,
                                                     const std::string& etag, const std::string& id,
                                                     const std::string& tenant_context,
                                                     bool decode_answer = true) const;

 private:
  const APIClient* client_;
};

// The behaviour invocations. Part of an APIClient, which it refers to: the client outlives it.
class DefinedInterfaceBehaviorsApiService {
 public:
  explicit DefinedInterfaceBehaviorsApiService(const APIClient* client) : client_(client) {}
  enactor::Result<Invocation> InvokeDefinedEntityBehavior(const enactor::Context& ctx, const std::string& id,
                                                          const std::string& behavior_id) const;

 private:
  const APIClient* client_;
};

// Owns its configuration and shares the HTTP client; the services are members that refer
// back to it, so it neither copies nor moves.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
class APIClient {
 public:
  explicit APIClient(Configuration cfg);
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const Configuration& GetConfig() const { return cfg_; }

  // The last entity version decoded by DefinedEntityApi (see ReadDefinedEntity): the one
  // kept when `id`, `etag` and `body` are its own, else null.
  std::shared_ptr<const DefinedEntity> FindDecoded(const std::string& id, const std::string& etag,
                                                   const std::string& body) const;
  void KeepDecoded(std::string id, std::string etag, std::shared_ptr<const std::string> body,
                   std::shared_ptr<const DefinedEntity> entity) const;
  // The body of the kept decoded version of `id`, for a read to compare its answer with as it
  // arrives; null when none is kept.
  std::shared_ptr<const std::string> KeptBody(const std::string& id) const;
  // Lets go of the kept decoded version when it is `entity`.
  void ForgetDecoded(const DefinedEntity* entity) const;
  // The entity document a new version of `id` is decoded into (DecodeDefinedEntityJson's
  // reuse): the one last handed back for `id` (KeepForReuse), else the kept decoded version
  // of `id` when nothing else holds it (it is then no longer kept); null when neither.
  nlohmann::json TakeReusable(const std::string& id) const;
  void KeepReusable(std::string id, nlohmann::json document) const;
  DefinedEntityApiService DefinedEntityApi;
  DefinedInterfaceBehaviorsApiService DefinedInterfaceBehaviorsApi;

 private:
  Configuration cfg_;
  struct DecodedVersion {
    std::string id, etag;
    std::shared_ptr<const std::string> body;
    std::shared_ptr<const DefinedEntity> entity;
  };
  mutable std::mutex decoded_mu_;
  mutable DecodedVersion decoded_;
  mutable std::string reusable_id_;
  mutable nlohmann::json reusable_;

 public:
  // What the entity writes of this client wrote, for the next one (see json::EncodeMemo).
  enactor::json::EncodeMemo& WriteMemo() const { return write_memo_; }

 private:
  mutable enactor::json::EncodeMemo write_memo_;
};
// NOLINTEND(readability-identifier-naming)

// A new client bound to `cfg`; without an HTTP client, the process-wide default one is used.
std::unique_ptr<APIClient> NewAPIClient(Configuration cfg);

// The process-wide default HTTP client (TLS verified, no time limit of its own, the default
// limit of Stratum answers).
std::shared_ptr<enactor::http::Client> DefaultHTTPClient();

// `id` as one path segment: anything RFC 3986 does not allow in a segment is percent-encoded.
std::string EscapePathSegment(const std::string& id);

}  // namespace stratumswaggerclient_37_2
