// An in-memory Kubernetes API server for tests and for the kube-sim binary: discovery
// (per group-version and aggregated), /version, namespaced and cluster objects with
// create, get, list, watch (resource versions, bookmarks, 410 for a compacted history),
// server-side apply with managed fields and conflicts, update with resourceVersion
// preconditions, merge patches and delete; metadata.generation; CRDs add their resources,
// with a status subresource and Table output of their printer columns when they declare
// them; label selectors (=, ==, !=, in, notin, exists, !exists); field selectors
// (metadata.name and namespace, and the Event fields); lists in pages (limit and
// continue, with continue tokens that can be made to expire); CRDs that take a while to
// become Established when asked. Errors are
// metav1.Status bodies worded as a real API server words them. A request log and fault
// injection (status codes for a path, delays, dropped watches) serve the tests. TokenReview
// and SubjectAccessReview (non-resource requests only) answer from tokens and grants a test
// registers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace enactor::fakes {

struct KubeSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;       // 0 picks a free port
  bool tls = false;   // HTTPS with a certificate generated at start
  std::string token;  // when set, every request needs "Authorization: Bearer <token>"
  std::chrono::milliseconds bookmark_interval{1000};
  size_t event_history = 1000;  // watch events kept for resuming watches
  // How long a newly created CustomResourceDefinition stays not Established: until then
  // its resources are missing from discovery and their paths answer 404 NotFound, as on
  // a real server right after the CRD is created. 0: established at once.
  std::chrono::milliseconds crd_establish_delay{0};
  // How long a list's continue token stays usable; an older one is answered with 410
  // Gone, reason "Expired". 0: tokens expire only through ExpireContinueTokens().
  std::chrono::milliseconds continue_ttl{0};
};

struct RecordedRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // the raw query text, "" when none
  std::string content_type;
  std::string user_agent;
  std::string body;
  std::string impersonate_user;                 // "Impersonate-User", "" when none
  std::vector<std::string> impersonate_groups;  // every "Impersonate-Group", in order
};

// Answers matching requests with `status` (a Status body with `message`) after `delay`;
// with status 0 only the delay applies. `times` < 0 means every time. A delay ends early
// when the server stops, so that a request held for hours does not hold up Stop.
struct KubeFault {
  std::string method;          // "" for any
  std::string path_prefix;     // matched against the request path
  std::string query_contains;  // when set, the raw query must contain it ("continue=")
  int status = 0;
  std::string reason;  // the Status reason; "" for the usual one of `status`
  std::string message = "injected fault";
  std::chrono::milliseconds delay{0};
  int times = -1;
  std::string retry_after;  // sent as "Retry-After" with the failure when not empty
  // When set, the answer is `status` (200 when 0) with this JSON body instead of a Status:
  // an empty watch, a watch of one ERROR event, a list whose continue token never ends.
  // "{seq}" in it becomes the number of requests the fault has answered so far.
  std::optional<std::string> body;
  // Instead of an answer, the connection is closed with no answer at all (the client reads
  // the end of the stream where the status line should be): kBeforeServing does nothing
  // else; kAfterServing serves the request first, so that a create or an apply is stored and
  // only its answer is lost. `status` and `body` are not used then.
  enum class Drop { kNone, kBeforeServing, kAfterServing };
  Drop drop = Drop::kNone;
};

// A fault that stores a create (POST under `path_prefix`) and loses its answer, `times` times.
inline KubeFault CreateStoredAnswerLost(std::string path_prefix, int times = 1) {
  KubeFault f;
  f.method = "POST";
  f.path_prefix = std::move(path_prefix);
  f.times = times;
  f.drop = KubeFault::Drop::kAfterServing;
  return f;
}

// The faults a kube-sim schedule injects into writes (POST, PUT, PATCH, DELETE).
enum class KubeFaultKind {
  kNone,
  kConflict,          // 409 Conflict
  kTooManyRequests,   // 429 with "Retry-After: 0" (sent again at once by clients that honour it)
  kServerError,       // 500
  kCreateAnswerLost,  // a create stored, its answer lost (the connection closed with no answer)
  kApplyAnswerLost,   // a patch or apply stored, its answer lost
};
inline constexpr int kKubeFaultKinds = 6;
const char* KubeFaultName(KubeFaultKind kind);

// A seeded schedule for the writes whose path starts with `path_prefix`: the fate of each is
// a function of the seed, its index among the writes of its endpoint (method and collection)
// and the endpoint, so that a seed replays.
struct KubeFaultSchedule {
  std::uint64_t seed = 0;
  double rate = 0.1;
  std::string path_prefix;
  std::vector<KubeFaultKind> kinds;  // empty: every kind that fits the method
};
KubeFaultKind DecideKube(const KubeFaultSchedule& schedule, const std::string& endpoint, std::uint64_t index);

struct InjectedKubeFault {
  std::string endpoint;  // "POST /api/v1/namespaces/default/configmaps"
  std::uint64_t index = 0;
  KubeFaultKind kind = KubeFaultKind::kNone;
};

// The user a TokenReview names for a token.
struct KubeUser {
  std::string username;
  std::string uid;
  std::vector<std::string> groups;
  std::map<std::string, std::vector<std::string>> extra;
};

class KubeSim {
 public:
  explicit KubeSim(KubeSimOptions options = {});
  ~KubeSim();
  KubeSim(const KubeSim&) = delete;
  KubeSim& operator=(const KubeSim&) = delete;

  // Binds and starts serving on a thread of its own.
  Status Start();
  // Ends open watches and stops serving. Idempotent.
  void Stop();

  std::string url() const;  // "http://127.0.0.1:PORT" or "https://..."
  int port() const;
  const std::string& ca_pem() const;  // the CA of the HTTPS certificate ("" without TLS)

  // A kubeconfig whose current context points at the server (namespace "default").
  std::string Kubeconfig() const;
  Status WriteKubeconfig(const std::string& path) const;

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();
  void AddFault(KubeFault fault);
  void ClearFaults();
  // A fault schedule for the writes from now on (nullopt: none); counts and the list of
  // injected faults start anew. Scripted faults (AddFault) come first.
  void SetFaultSchedule(std::optional<KubeFaultSchedule> schedule);
  std::vector<InjectedKubeFault> InjectedFaults() const;
  // Called on the server's thread with each write's method and path once it has been served,
  // before its answer is sent (null: none), so that a test can stop a client right after a
  // write of its went through.
  void SetWriteObserver(std::function<void(const std::string& method, const std::string& path)> observer);

  // Cuts every open watch connection (as a dropped connection would).
  void DropWatches();
  // Sends a BOOKMARK now on every open watch that allows them.
  void SendBookmarks();
  // Forgets the watch history, so that older resource versions get 410 Gone.
  void CompactHistory();
  // Makes every continue token handed out so far expired (410 Gone, reason "Expired").
  void ExpireContinueTokens();
  // Changes the bearer token requests must carry ("" accepts any request), so that a
  // test can let a client's token expire.
  void SetToken(const std::string& token);
  // Changes options.crd_establish_delay for the CRDs written from now on, so that a test can
  // set up its world with CRDs served at once and then write one that waits.
  void SetCrdEstablishDelay(std::chrono::milliseconds delay);
  // Lets an impersonated `user` write (any method but GET) only the resources named in
  // `resources` (plural names, any group); its other writes get 403 Forbidden worded as a
  // real server words them. Users never named here may write anything.
  void LimitImpersonatedWrites(const std::string& user, std::vector<std::string> resources);
  // POST /apis/authentication.k8s.io/v1/tokenreviews answers `authenticated: true` with
  // `user` for `token`; a token never added is not authenticated.
  void AddTokenUser(const std::string& token, KubeUser user);
  // POST /apis/authorization.k8s.io/v1/subjectaccessreviews of a non-resource request is
  // allowed when a grant names its user or one of its groups, its path and its verb.
  void GrantNonResource(const std::string& user_or_group, const std::string& path, const std::string& verb);
  void RevokeNonResource(const std::string& user_or_group, const std::string& path, const std::string& verb);

  // Direct store access for tests.
  std::optional<nlohmann::json> Object(const std::string& group, const std::string& resource, const std::string& ns,
                                       const std::string& name) const;
  std::int64_t ResourceVersion() const;
  int OpenWatches() const;

  struct Impl;  // defined in kube_sim.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// The RDEEnactor CustomResourceDefinition as the API server serves it (status subresource,
// printer columns), with the schema left out but for status.conditions (a list-map keyed by
// type), as JSON text: for tests that install it before creating RDEEnactors. Subresources,
// columns and the conditions' list type are those of
// config/crd/enactor.tolvane.com_rdeenactors.yaml (tests keep the two in step).
inline constexpr const char* kEnactorCrdJson = R"({"apiVersion":"apiextensions.k8s.io/v1",
  "kind":"CustomResourceDefinition","metadata":{"name":"rdeenactors.enactor.tolvane.com"},
  "spec":{"group":"enactor.tolvane.com","scope":"Namespaced",
    "names":{"kind":"RDEEnactor","listKind":"RDEEnactorList","plural":"rdeenactors","singular":"rdeenactor"},
    "versions":[{"name":"v1alpha1","served":true,"storage":true,"subresources":{"status":{}},
      "additionalPrinterColumns":[
        {"name":"Ready","type":"string","jsonPath":".status.conditions[?(@.type==\"Ready\")].status"},
        {"name":"Status","type":"string","jsonPath":".status.conditions[?(@.type==\"Ready\")].message"},
        {"name":"Last Seq","type":"integer","jsonPath":".status.lastAppliedSequence"},
        {"name":"Age","type":"date","jsonPath":".metadata.creationTimestamp"},
        {"name":"RDE ID","type":"string","jsonPath":".spec.rdeId","priority":1},
        {"name":"Site","type":"string","jsonPath":".spec.site","priority":1},
        {"name":"Org","type":"string","jsonPath":".spec.org","priority":1},
        {"name":"Service Account","type":"string","jsonPath":".spec.serviceAccountName","priority":1}],
      "schema":{"openAPIV3Schema":{"type":"object","x-kubernetes-preserve-unknown-fields":true,
        "properties":{"status":{"type":"object","x-kubernetes-preserve-unknown-fields":true,
          "properties":{"conditions":{"type":"array","x-kubernetes-list-type":"map",
            "x-kubernetes-list-map-keys":["type"],
            "items":{"type":"object","x-kubernetes-preserve-unknown-fields":true}}}}}}}}]}})";

}  // namespace enactor::fakes
