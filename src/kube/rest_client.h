// The Kubernetes REST client: requests on resources by group, version and resource name,
// objects as JSON. Failed requests come back as Errors carrying the API server's
// metav1.Status (see api_error.h), with the server's message as their text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/meta.h"
#include "common/context.h"
#include "common/http/client.h"
#include "common/result.h"
#include "kube/rest_config.h"

namespace enactor::kube {

using GroupVersionResource = api::GroupVersionResource;

// The field manager every write of the controller uses.
inline constexpr const char* kFieldManager = "rdeEnactor";

struct ListOptions {
  std::string label_selector;
  std::string field_selector;
  std::string resource_version;
  std::int64_t limit = 0;
  std::string continue_token;
  bool allow_watch_bookmarks = true;  // watch only
  std::int64_t timeout_seconds = 0;   // watch only; 0 = the server's choice
};

struct WriteOptions {
  std::string field_manager = kFieldManager;
  bool dry_run = false;
  // A write that went out on a connection which closed before the answer is sent again on a
  // fresh one. False: the call ends with an http::SentUnanswered error instead, for a caller
  // that reads the object back (the write may have been stored).
  bool resend_if_unanswered = true;
};

struct ApplyOptions {
  std::string field_manager = kFieldManager;
  bool force = true;
  // dryRun=All: the server answers with the object the apply would make and stores nothing.
  bool dry_run = false;
};

struct DeleteOptions {
  std::string propagation_policy;  // "Background", "Foreground", "Orphan" or "" for the default
  std::optional<std::int64_t> grace_period_seconds;
  // Preconditions: the delete is refused (409 Conflict) unless the object still has this uid
  // and, when given, this resourceVersion.
  std::string precondition_uid;
  std::string precondition_resource_version;
};

struct WatchEvent {
  std::string type;  // ADDED, MODIFIED, DELETED, BOOKMARK, ERROR
  std::shared_ptr<const nlohmann::json> object;
};

struct Secret;  // kube/secret.h

// Whom requests act as, by impersonation: "Impersonate-User" and one "Impersonate-Group"
// per group. The API server checks the caller's `impersonate` rights, then every request
// against the rights of the user impersonated.
struct Impersonation {
  std::string user;
  std::vector<std::string> groups;
  // ServiceAccount `name` of namespace `ns`: "system:serviceaccount:<ns>:<name>" with no
  // group headers. For a ServiceAccount user sent without groups the API server adds its
  // groups itself (system:serviceaccounts, system:serviceaccounts:<ns>, system:authenticated;
  // the realkube tests read them in the audit log), whereas each group header would need
  // `impersonate` on `groups`, which cannot be narrowed to the per-namespace group and would
  // let the controller act as any group, system:masters included.
  static Impersonation ServiceAccount(const std::string& ns, const std::string& name);
};

// RestConfig::timeout bounds every request but watches. A watch is bounded by its
// timeout_seconds (the server ends it then) and, should the server not, by that plus a
// minute on this side; without timeout_seconds only the Context ends it.
class RestClient {
 public:
  // Fails when the configuration is unusable (for example an unreadable token file).
  static Result<std::unique_ptr<RestClient>> New(const RestConfig& config);
  ~RestClient();

  // A view of this client whose every request impersonates `as`. It shares the connection
  // pool, the credentials and the rate limit, and may outlive this client. Fails when `as`
  // names no user: a request meant to be impersonated never goes out without it.
  Result<std::unique_ptr<RestClient>> Impersonating(const Impersonation& as) const;
  // A view of this client whose every request fails with `why` and never leaves the process
  // (a pass whose ServiceAccount is missing).
  std::unique_ptr<RestClient> Refusing(const Error& why) const;
  // The identity this client impersonates; nullopt for its own.
  std::optional<Impersonation> Impersonated() const;

  // The URL path of a collection or of one object; `name_or_empty` may be "".
  // Names and namespaces are checked as path segments.
  static Result<std::string> ResourcePath(const GroupVersionResource& gvr, const std::string& ns,
                                          const std::string& name_or_empty);

  Result<nlohmann::json> Get(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                             const std::string& name);
  Result<nlohmann::json> List(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                              const ListOptions& opts = {});
  // Streams watch events to `on_event` until the server ends the stream, the context is
  // done or `on_event` returns false (then the result is OK). An ERROR event is handed
  // to `on_event` like the others; ApiErrorFromStatus turns its object into an Error.
  Status Watch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns, const ListOptions& opts,
               const std::function<bool(const WatchEvent&)>& on_event);
  Result<nlohmann::json> Create(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                const nlohmann::json& obj, const WriteOptions& opts = {});
  // Server-side apply of `obj` (application/apply-patch+yaml).
  Result<nlohmann::json> Apply(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                               const std::string& name, const nlohmann::json& obj, const ApplyOptions& opts = {});
  Result<nlohmann::json> Update(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                const std::string& name, const nlohmann::json& obj, const WriteOptions& opts = {});
  // PUT of the status subresource: only the object's status is taken, under its resourceVersion.
  Result<nlohmann::json> UpdateStatus(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                      const std::string& name, const nlohmann::json& obj);
  // Server-side apply of the status subresource: only `obj`'s status is taken.
  Result<nlohmann::json> ApplyStatus(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                     const std::string& name, const nlohmann::json& obj, const ApplyOptions& opts = {});
  // JSON merge patch (application/merge-patch+json) of an object.
  Result<nlohmann::json> MergePatch(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns,
                                    const std::string& name, const nlohmann::json& patch);
  Status Delete(const Context& ctx, const GroupVersionResource& gvr, const std::string& ns, const std::string& name,
                const DeleteOptions& opts = {});

  Result<Secret> GetSecret(const Context& ctx, const std::string& ns, const std::string& name);

  // A GET of a path below the server ("/version", "/apis"); the body parsed as JSON.
  Result<nlohmann::json> GetPath(const Context& ctx, const std::string& path, const std::string& accept = "");

  const RestConfig& config() const;
  // The HTTP client requests go through now. With an exec plugin that hands out client
  // certificates it is replaced when the certificate changes, and the reference is good
  // only until then (tests and benchmarks).
  http::Client& http_client();
  // Closes the pooled connections that are not in use.
  void CloseIdleConnections();

 private:
  RestClient();
  struct Impl;
  struct View;
  std::shared_ptr<Impl> impl_;
  std::shared_ptr<const View> view_;  // null: the client's own identity
};

}  // namespace enactor::kube
