// An in-process Stratum server for tests and for stratum-sim: versions, password sessions,
// refresh-token exchange, organisations, VDC queries with paging, admin views, roles and
// rights, the current session, defined entities with entity tags (and the server's secure
// section for operation values), behaviour invocation and tasks. Every request is
// authenticated and recorded; faults can be injected per path.
//
// Endpoints live in fake_stratum.cpp: each is one member function plus one line in the
// route table.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "history_checks.h"

namespace stratumfake {

struct VersionEntry {
  std::string version;    // "37.2"
  std::string login_url;  // empty: <base>/api/sessions
  bool deprecated = false;
};

struct VdcSeed {
  std::string name;
  std::string uuid;  // generated when empty
};

struct OrgSeed {
  std::string name;
  std::string uuid;  // generated when empty
  std::string full_name;
  std::vector<VdcSeed> vdcs;
};

struct UserSeed {
  std::string name;
  std::string org;
  std::string password;
  std::vector<std::string> roles;  // role names
};

// A refresh (API) token that logs `user` of `org` in.
struct TokenSeed {
  std::string token;
  std::string user;
  std::string org;
};

struct RoleSeed {
  std::string name;
  std::vector<std::string> rights;
};

struct EntitySeed {
  std::string id;           // "urn:aerie:entity:kiln:trellis:<uuid>"
  std::string entity_type;  // "urn:aerie:type:kiln:trellis:1.2.0"
  std::string name;
  std::string org;          // owning organisation name
  std::string entity_json;  // the whole document, operation values included
};

// How a task of a behaviour invocation runs: `polls` answers "queued"/"running" before the
// task ends in `final_status` ("success", "error" or "aborted").
struct TaskScript {
  int polls = 1;
  std::string final_status = "success";
  std::string error_message = "task failed";
};

struct Seed {
  std::vector<VersionEntry> versions;  // empty: 37.0, 37.1, 37.2
  std::vector<OrgSeed> orgs;
  std::vector<UserSeed> users;
  std::vector<TokenSeed> tokens;
  std::vector<RoleSeed> roles;
  std::vector<EntitySeed> entities;
  std::optional<TaskScript> task_script;  // how behaviour tasks run ("taskScript")
};

// Reads a seed document: {"versions":[...], "orgs":[...], "users":[...], "tokens":[...],
// "roles":[...], "entities":[...], "taskScript":{"polls":2,"finalStatus":"success"}} (see cmd/stratum-sim for an
// example).
enactor::Result<Seed> ParseSeed(std::string_view json_text);

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;
  std::string Header(std::string_view name) const;  // first value, any case
};

// A task with a scripted life: each GET answers the next status of `statuses` (the last one
// repeats). An "error" status carries an Error element unless `error_element` is false.
struct TaskSeed {
  std::vector<std::string> statuses = {"running", "success"};
  bool error_element = true;
  int major_error_code = 500;
  std::string minor_error_code = "INTERNAL_SERVER_ERROR";
  std::string error_message = "task failed";
  std::string operation_name = "scriptedTask";
  int progress = 0;    // shown while in progress; 100 once "success"
  std::string result;  // ResultContent text of a "success" answer ("" = no Result element)
};

struct Options {
  std::string host = "127.0.0.1";
  // Plain entity reads leave out operation values (the server's secure section); false
  // answers them in full, as a server without a secure section would.
  bool secure_values = true;
  int port = 0;  // 0: a free port
  bool tls = false;
  int query_page_size = 25;
  int rights_page_size = 128;
  bool rights_link_header = true;  // "nextPage" Link headers on rights pages
  int query_total_extra = 0;       // query answers claim this many records more than exist
  int threads = 0;                 // requests served at once (a kept-alive connection holds one); 0: the default of 8
  std::string server_description = "37.2.0.22910571 2024-03-14T07:16:56Z";
};

// The faults a schedule injects. Each fits some endpoints only (FaultsFor).
enum class Fault {
  kNone,
  kForeignWrite,     // before an entity write, another component changes its own section: the write meets 412
  kStoreThenDrop,    // served (a write stored), then the connection closed with no answer
  kDropBeforeStore,  // the connection closed with no answer, nothing served
  kStoreLate,        // no answer; served just after the next request (a time-out after sending)
  kServerError,      // 500, 502 or 503
  kTooManyRequests,  // 429 with Retry-After
  kRevokedToken,     // the session's token is revoked first: 401
  kStaleRead,        // an entity read answers the version before the current one, tag and body
  kTruncatedJson,    // served, and the answer's body cut in half
  kSlowTask,         // a behaviour's task stays running for many polls
};
inline constexpr int kFaultKinds = 11;
const char* FaultName(Fault f);

// What a request counts under for a schedule: "login", "entity.get", "entity.put.status",
// "entity.put.version", "entity.put.errorSet", "entity.put.eventSet", "invoke", "task",
// "other".
std::vector<Fault> FaultsFor(const std::string& endpoint);

// A seeded fault schedule: the fate of each request is a function of the seed, the request's
// index among the requests of its endpoint and the endpoint, so that a seed replays.
struct FaultSchedule {
  std::uint64_t seed = 0;
  double rate = 0.1;         // the share of requests that meet a fault
  std::vector<Fault> kinds;  // the kinds it may inject; empty: every kind that fits the endpoint
};
Fault Decide(const FaultSchedule& schedule, const std::string& endpoint, std::uint64_t index);

struct InjectedFault {
  std::string endpoint;
  std::uint64_t index = 0;
  Fault fault = Fault::kNone;
  std::uint64_t version = 0;  // the entity's version when it was injected (0: no entity)
};

// A write the history checks refused: the invariant and the two versions.
struct Violation {
  std::string invariant;
  std::string entity;
  std::uint64_t before = 0, after = 0;
  std::string detail;
};

// One stored version of an entity.
struct StoredVersion {
  std::uint64_t version = 0;
  std::string doc;       // the document as stored
  std::string writer;    // "seed", "foreign", or the enactor's writer (WriterOf)
  std::string if_match;  // the tag the write was sent against
};

class FakeStratum {
 public:
  explicit FakeStratum(Options options = {});
  ~FakeStratum();
  FakeStratum(const FakeStratum&) = delete;
  FakeStratum& operator=(const FakeStratum&) = delete;

  // Binds and serves on a thread of its own; Stop (or the destructor) ends it.
  enactor::Status Start();
  void Stop();
  int port() const;
  // "http://127.0.0.1:<port>" (https with TLS).
  std::string BaseUrl() const;
  // The throw-away certificate (PEM) of a TLS server.
  std::string CertificatePem() const;

  // State.
  void Load(const Seed& seed);
  void SetVersions(std::vector<VersionEntry> versions);
  void AddOrg(OrgSeed org);
  void AddUser(UserSeed user);
  void AddToken(TokenSeed token);
  void AddRole(RoleSeed role);
  void PutEntity(EntitySeed entity);
  // Stores the document text byte for byte (hostile documents: deep nesting, lone surrogate
  // escapes, invalid UTF-8); reads answer it as it is until the next write replaces it.
  void PutRawEntity(EntitySeed entity);
  // The stored document (values included), or "" when there is none.
  std::string EntityJson(const std::string& id) const;
  std::string EntityTag(const std::string& id) const;
  std::string OrgUuid(const std::string& name) const;
  void SetTaskScript(TaskScript script);
  // A task at "<base>/api/task/<uuid>"; returns its address.
  std::string AddTask(TaskSeed task);

  // Faults.
  // The next `count` requests whose path starts with `path_prefix` (and method matches,
  // "" = any) are answered with `status` and `body`.
  void FailNext(std::string method, std::string path_prefix, int status, int count, std::string body = "",
                std::string content_type = "");
  // Drops every failure FailNext set that has not been answered yet.
  void ClearFailures();
  // The next request whose path starts with `path_prefix` (and method matches, "" = any)
  // is answered with exactly this status, body and headers.
  void RespondNext(std::string method, std::string path_prefix, int status, std::string body, std::string content_type,
                   std::vector<std::pair<std::string, std::string>> headers);
  // The next `count` entity writes answer 412 without storing.
  void ConflictNextEntityWrites(int count);
  // Before the next write of entity `id`, another component edits it (the tag changes).
  void WriteBeforeNextEntityWrite(std::string id, std::function<void(std::string& entity_json)> edit);
  // Requests whose path starts with `path_prefix` wait `delay` before being answered.
  void SetDelay(std::string path_prefix, std::chrono::milliseconds delay);
  // The most requests that were inside their delay at the same time (concurrent clients).
  int MostDelayedAtOnce() const;
  // The next `count` requests on `path_prefix` lose their connection mid-answer.
  void DropNext(std::string path_prefix, int count);
  // Answers lost on the way back. Each takes the next `count` requests whose path starts
  // with `path_prefix` (and method matches, "" = any) and closes their connection with no
  // answer at all (the client reads the end of the stream where the status line should be):
  // - StoreThenDropNext: the request is served first, so a write is stored;
  // - DropBeforeStoreNext: nothing is served;
  // - StoreLateNext: nothing is served now; the request is served just after the next
  //   request to this server has been answered (one that timed out on the client's side but
  //   reached the server), its If-Match checked then.
  void StoreThenDropNext(std::string method, std::string path_prefix, int count);
  void DropBeforeStoreNext(std::string method, std::string path_prefix, int count);
  void StoreLateNext(std::string method, std::string path_prefix, int count);
  // The next `count` requests on `path_prefix` get a 200 answer whose body never ends (it
  // stops when the client goes away, or after 4 GiB).
  void EndlessNext(std::string path_prefix, int count);

  // A fault schedule for every request from now on (nullopt: none); its counts and the list
  // of injected faults start anew.
  void SetFaultSchedule(std::optional<FaultSchedule> schedule);
  std::vector<InjectedFault> InjectedFaults() const;

  // History. Every stored version of each entity is kept (the last 1000); with checks on,
  // every write accepted from now on is checked at once against the version before it
  // (CheckWrite, and "tag-chain": its If-Match is the tag of that version).
  void CheckHistory(HistoryOptions options);
  std::vector<Violation> Violations() const;
  std::vector<StoredVersion> History(const std::string& id) const;
  // Forgets the entity, its history and its violations.
  void RemoveEntity(const std::string& id);

  // Request log.
  std::vector<LoggedRequest> Requests() const;
  void ClearRequests();
  size_t CountRequests(std::string_view method, std::string_view path_prefix) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace stratumfake
