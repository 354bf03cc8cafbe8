/*
 * Runs an HTTP or HTTPS server inside the test process that imitates the Stratum API and can
 * misbehave on demand. Start binds the port and lets a thread listen; every request enters
 * Dispatch, which picks the faults that apply, then normally calls Route, whose handlers read and
 * change the seeded state, and finally logs the request. The public methods seed that state, arm
 * faults and read back the log, the stored versions and the violations. One mutex guards all of
 * it, and handlers run with it held, so code reached from a handler must not lock it again.
 * Scheduled faults depend only on the seed, the endpoint and its request count.
 */
#include "fake_stratum.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "common/json.h"
#include "fakes/net/close_connection.h"

namespace stratumfake {
namespace {

using json = nlohmann::json;

constexpr const char* kFullEntityBehavior = "urn:aerie:behavior-interface:getFullEntity:kiln:trellis:1.0.0";
constexpr const char* kAccessTokenHeader = "X-Tolvane-Aerie-Access-Token";
constexpr const char* kXmlNs = "http://www.stratum.example/ns/api/1.5";

bool IEquals(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep bytes above 127 from reaching tolower as negative numbers, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsSystem(std::string_view org) { return IEquals(org, "system"); }

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it stays as it is, so "50%" and "%4" come
    // through unchanged. The check also guarantees that stoi below gets valid digits and cannot
    // throw.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> ParseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    // The pair is split before decoding, so an escaped '=' or '&' stays part of its value. A key
    // without '=' maps to the empty string and a repeated key keeps its last value: "a=1&b&a=2"
    // gives a = "2" and b = "".
    size_t eq = pair.find('=');
    if (pair.empty()) continue;
    out[PercentDecode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1), true);
  }
  return out;
}

std::string Base64Decode(std::string_view in) {
  std::string out;
  // bits counts how many bits are ready beyond one whole byte, starting at -8. For "TWE=" it goes
  // to -2, then 4 (emits 'M', back to -4), then 2 (emits 'a', back to -6).
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    int d;
    if (c >= 'A' && c <= 'Z')
      d = c - 'A';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      d = c - '0' + 52;
    else if (c == '+')
      d = 62;
    else if (c == '/')
      d = 63;
    else
      break;
    val = (val << 6) + d;
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// A throw-away self-signed certificate for 127.0.0.1 and localhost.
struct SelfSigned {
  // Both are owned by this object and freed in the destructor. The TLS server is built from the
  // same pointers, and Impl keeps this object for as long as it keeps the server.
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  std::string pem;
  SelfSigned() {
    EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_id(EVP_PKEY_EC, nullptr);
    EVP_PKEY_keygen_init(kctx);
    EVP_PKEY_CTX_set_ec_paramgen_curve_nid(kctx, NID_X9_62_prime256v1);
    EVP_PKEY_keygen(kctx, &key);
    EVP_PKEY_CTX_free(kctx);
    cert = X509_new();
    // The version field counts from zero, so 2 means X.509 v3, the version that may carry the
    // extension added below.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // The validity starts an hour in the past, so a client whose clock runs slightly behind still
    // accepts the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("stratum-sim"), -1, -1,
                               0);
    // Issuer and subject are the same name, as the certificate is signed with its own key; a
    // client trusts it by being given the PEM text.
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    // Signing comes after all fields and extensions are set, because the signature covers them and
    // a later change would make it invalid.
    X509_sign(cert, key, EVP_sha256());
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    // data points into the buffer of the BIO, so the text must be copied before BIO_free.
    pem.assign(data, static_cast<size_t>(len));
    BIO_free(bio);
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// An organisation with its data centres. AddOrg fills in every uuid the seed left empty, so the
// handlers can build links from them without checking.
struct Org {
  std::string name, uuid, full_name;
  std::vector<VdcSeed> vdcs;
};
struct User {
  UserSeed seed;
  std::string uuid;
};
// A role exists once per name. RoleNamed creates it without rights on first mention, and AddRole
// sets the rights.
struct Role {
  std::string name, uuid;
  std::vector<std::string> rights;
};
// A stored entity. Each change to its document raises version, from which the tag is made, and is
// followed by Remember. While raw is set it is what readers get, and doc is only a stand-by empty
// object.
struct Entity {
  EntitySeed seed;
  json doc;
  std::uint64_t version = 1;
  // The last answer written for this entity and what it was made from: reads between two
  // writes send it again instead of encoding the document anew.
  std::string answer;
  std::uint64_t answer_version = 0;
  bool answer_values = false;
  std::string answer_org;
  // A document stored as text, byte for byte (hostile documents no encoder would write); reads
  // answer it as it is, and the next write replaces it.
  std::optional<std::string> raw;
  std::deque<StoredVersion> history;  // every stored version, the last kHistoryKept
  // Starting point handed to CheckWrite with each checked write; it stays as seeded when writes
  // move the sequence on.
  long base_sequence = 0;             // status.enactor.lastAppliedSequence as seeded
};
constexpr size_t kHistoryKept = 1000;
// A logged-in user. The access token is not in here: it is the key of the sessions map.
struct Session {
  std::string user, org, id;
};
// An asynchronous task in one of two modes. With `seeded` set, polls_seen picks the next status
// from the given list; otherwise polls_left counts down to the final status of the script copied
// at creation.
struct Task {
  std::string uuid, operation;
  int polls_left = 0;
  int polls_seen = 0;
  TaskScript script;
  std::string result;
  std::optional<TaskSeed> seeded;  // a scripted sequence instead of `script`
};
// How a request's answer is lost (StoreThenDropNext and its neighbours).
enum class Lost { kNone, kAfterServing, kBeforeServing, kServedLate };
// An armed loss of answers. count goes down with each matching request, and an entry at zero stays
// in the list but matches nothing.
struct LostAnswer {
  std::string method, prefix;
  int count = 0;
  Lost how = Lost::kNone;
};
// A request whose answer was lost before it was served, served later.
struct LateRequest {
  std::string method, target, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t due = 0;  // served once this many requests have been answered
};
// An answer given instead of the real one. An empty method matches any method, prefix is compared
// with the path without its query, and an empty body sends the status alone.
struct Failure {
  std::string method, prefix;
  int status = 0;
  int count = 0;
  std::string body, content_type;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The operation values the server keeps in its secure section.
void StripValues(json& doc) {
  // Only the values member goes; the operation keeps its sequence and its other members, by which
  // MergeSecureValues finds it again.
  auto strip = [](json* op) {
    if (op != nullptr && op->is_object()) op->erase("values");
  };
  // Each step checks that the member exists before indexing, because operator[] on a mutable
  // document would insert the missing key and so change what is being stripped. A path that breaks
  // off gives null and nothing happens.
  if (auto* ops = doc.contains("spec") && doc["spec"].is_object() && doc["spec"].contains("enactor") &&
                          doc["spec"]["enactor"].is_object() && doc["spec"]["enactor"].contains("operations")
                      ? &doc["spec"]["enactor"]["operations"]
                      : nullptr;
      ops != nullptr && ops->is_array()) {
    for (auto& op : *ops) strip(&op);
  }
  if (auto* set = doc.contains("status") && doc["status"].is_object() && doc["status"].contains("enactor") &&
                          doc["status"]["enactor"].is_object() && doc["status"]["enactor"].contains("retrySet")
                      ? &doc["status"]["enactor"]["retrySet"]
                      : nullptr;
      set != nullptr && set->is_array()) {
    for (auto& entry : *set) {
      if (entry.is_object() && entry.contains("operation")) strip(&entry["operation"]);
    }
  }
}

// Follows the keys through nested objects without ever creating one. Returns null when a step is
// missing or not an object; a member that is present but null gives a pointer to that null value.
// The pointer refers into doc and is good only until doc changes.
const json* Find(const json& doc, std::initializer_list<const char*> path) {
  const json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object() || !at->contains(key)) return nullptr;
    at = &(*at)[key];
  }
  return at;
}

// A write that carries no values for an operation keeps the stored ones.
void MergeSecureValues(json& incoming, const json& stored) {
  // A null counts as carrying no values, just like an absent member, while an empty object is a
  // real value and replaces the stored one.
  auto missing = [](const json& op) { return op.is_object() && (!op.contains("values") || op["values"].is_null()); };
  if (const json* old_ops = Find(stored, {"spec", "enactor", "operations"}); old_ops && old_ops->is_array()) {
    if (incoming.contains("spec") && incoming["spec"].contains("enactor") &&
        incoming["spec"]["enactor"].contains("operations") && incoming["spec"]["enactor"]["operations"].is_array()) {
      for (auto& op : incoming["spec"]["enactor"]["operations"]) {
        if (!missing(op)) continue;
        for (const auto& old : *old_ops) {
          // Operations are paired by sequence, not by position, so entries may be removed or
          // reordered between two writes. The first stored match with values is used; an operation
          // with no counterpart stays without values.
          if (old.is_object() && old.value("sequence", json()) == op.value("sequence", json()) &&
              old.contains("values")) {
            op["values"] = old["values"];
            break;
          }
        }
      }
    }
  }
  if (const json* old_set = Find(stored, {"status", "enactor", "retrySet"}); old_set && old_set->is_array()) {
    if (incoming.contains("status") && incoming["status"].contains("enactor") &&
        incoming["status"]["enactor"].contains("retrySet") && incoming["status"]["enactor"]["retrySet"].is_array()) {
      for (auto& entry : incoming["status"]["enactor"]["retrySet"]) {
        if (!entry.is_object() || !entry.contains("operation") || !missing(entry["operation"])) continue;
        for (const auto& old : *old_set) {
          if (!old.is_object() || !old.contains("operation")) continue;
          const json& op = old["operation"];
          // In the retry set the sequence alone is not enough: the time stamp must agree too
          // before values are copied over.
          if (old.value("createTimeStamp", json()) == entry.value("createTimeStamp", json()) &&
              op.value("sequence", json()) == entry["operation"].value("sequence", json()) && op.contains("values")) {
            entry["operation"]["values"] = op["values"];
            break;
          }
        }
      }
    }
  }
}

}  // namespace

// The name is compared without regard to case and the first match wins. An absent header and an
// empty one both give the empty string.
std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return {};
}

// The whole server behind the public class: settings, listener, state and handlers. The handlers
// and most helpers expect mu to be held by their caller, which is Route's caller for requests and
// the public method otherwise.
struct FakeStratum::Impl {
  // One handled request: the match of the route and the authenticated session.
  struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    // The matches hold iterators into the path string given to Route, not into the copy below, so
    // that string must live as long as the call.
    std::smatch m;
    // Set by Route for authenticated routes before the handler runs; null on the others, whose
    // handlers must not use Sees.
    const Session* session = nullptr;
    std::string path;
    std::string Param(size_t i) const { return PercentDecode(m[i].str(), false); }
    // A query parameter as sent, not decoded (the filter of the query service carries
    // values escaped one by one).
    std::string RawQuery(std::string_view name) const {
      size_t q = req.target.find('?');
      std::string_view rest = q == std::string::npos ? std::string_view() : std::string_view(req.target).substr(q + 1);
      while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        size_t eq = pair.find('=');
        // The first parameter of that name wins, and the name is compared undecoded. A missing
        // parameter and one without a value both give the empty string.
        if (pair.substr(0, eq) == name) return eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
      }
      return {};
    }
    std::string Query(std::string_view name) const { return PercentDecode(RawQuery(name), true); }
  };
  using Handler = void (Impl::*)(Call&);
  struct Route {
    const char* method;
    std::regex pattern;
    Handler handler;
    bool authenticated;
    std::string literal;  // the pattern's text before its first special character
  };

  Options opts;
  std::unique_ptr<httplib::Server> server;
  std::unique_ptr<SelfSigned> tls;
  std::thread thread;
  // Atomic because Base reads it in methods that may run next to Start. It stays 0 until a port is
  // bound.
  std::atomic<int> bound_port{0};
  std::atomic<bool> listener_ended{false};
  std::vector<Route> routes;

  // Guards the members below, except for the two atomic delay counters, which are touched while it
  // is not held. It is not recursive.
  mutable std::mutex mu;
  std::vector<VersionEntry> versions;
  std::vector<Org> orgs;
  std::vector<User> users;
  std::vector<TokenSeed> tokens;
  std::vector<Role> roles;
  std::map<std::string, Entity> entities;
  std::map<std::string, Session> sessions;
  std::map<std::string, Task> tasks;
  TaskScript task_script;
  std::vector<Failure> failures;
  // How many of the next entity writes are refused with 412, whichever entity they address.
  int conflicts = 0;
  // Edits to run just before the next write of an entity, by entity id; each is used once.
  std::map<std::string, std::function<void(std::string&)>> interleaved;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays;
  std::atomic<int> delayed_now{0};   // requests inside their delay right now
  std::atomic<int> delayed_most{0};  // the most there were at once
  std::vector<std::pair<std::string, int>> drops;
  std::vector<std::pair<std::string, int>> endless;
  std::vector<LostAnswer> lost;
  std::vector<LateRequest> late;
  // Counted at the end of Dispatch. A request dropped before being served returns earlier and is
  // not counted, and neither is a late one.
  std::uint64_t answered = 0;  // requests answered so far
  std::optional<FaultSchedule> schedule;
  std::map<std::string, std::uint64_t> endpoint_counts;  // requests per endpoint under the schedule
  std::vector<InjectedFault> injected;
  std::optional<HistoryOptions> checks;
  std::vector<Violation> violations;
  std::vector<LoggedRequest> log;
  // A fixed seed, so the same calls in the same order give the same ids in each run. Access tokens
  // come from the second generator, which starts differently each time.
  std::mt19937_64 ids{20240314};
  std::mt19937_64 secrets{std::random_device{}()};

  explicit Impl(Options o) : opts(std::move(o)) {
    versions = {{"37.0", "", false}, {"37.1", "", false}, {"37.2", "", false}};
    // The route table: one line per endpoint.
    auto add = [this](const char* method, const char* pattern, Handler h, bool auth = true) {
      std::string text(pattern);
      // The literal is a plain prefix that Route compares before trying the regex. For
      // "/api/org/?" the first special character is the '?' at 9, which makes the slash before it
      // optional, so the literal is cut back to "/api/org". The dots in "1.0.0" count as special
      // too, so those literals end at "/cloudapi/1".
      size_t special = std::min(text.find_first_of("()[]?*+.|^$\\{"), text.size());
      // A quantifier makes the character before it optional too.
      if (special < text.size() && special > 0 &&
          std::string_view("?*{").find(text[special]) != std::string_view::npos) {
        --special;
      }
      routes.push_back({method, std::regex(text), h, auth, text.substr(0, special)});
    };
    // Only the version list and the two ways to log in are open without a token.
    add("GET", "/api/versions", &Impl::GetVersions, false);
    add("POST", "/cloudapi/1.0.0/sessions(/provider)?", &Impl::PostSession, false);
    add("POST", "/oauth/(provider|tenant/([^/]+))/token", &Impl::PostToken, false);
    add("GET", "/cloudapi/1.0.0/sessions/current", &Impl::GetCurrentSession);
    add("GET", "/api/org/?", &Impl::GetOrgList);
    add("GET", "/api/org/([^/]+)", &Impl::GetOrg);
    add("GET", "/api/admin/org/([^/]+)", &Impl::GetAdminOrg);
    add("GET", "/api/admin", &Impl::GetAdmin);
    add("GET", "/api/query", &Impl::GetQuery);
    add("GET", "/api/(admin/)?vdc/([^/]+)", &Impl::GetVdc);
    add("GET", "/api/task/([^/]+)", &Impl::GetTask);
    add("GET", "/cloudapi/1.0.0/roles/([^/]+)", &Impl::GetRole);
    add("GET", "/cloudapi/1.0.0/roles/([^/]+)/rights", &Impl::GetRights);
    add("GET", "/cloudapi/1.0.0/entities/([^/]+)", &Impl::GetEntity);
    add("PUT", "/cloudapi/1.0.0/entities/([^/]+)", &Impl::PutEntity);
    add("POST", "/cloudapi/1.0.0/entities/([^/]+)/behaviors/([^/]+)/invocations", &Impl::InvokeBehavior);
  }

  std::string Base() const {
    // The port is the bound one, so links are complete only once Start has run; before that they
    // carry port 0.
    return fmt::format("{}://{}:{}", opts.tls ? "https" : "http", opts.host, bound_port.load());
  }
  std::string NewUuid() {
    // Two random numbers supply the digits, and the fixed 4 and 8 give the text the form of a
    // version 4 UUID. The generator is shared, so mu must be held.
    std::uint64_t a = ids(), b = ids();
    return fmt::format("{:08x}-{:04x}-4{:03x}-8{:03x}-{:012x}", a >> 32, (a >> 16) & 0xffff, a & 0xfff,
                       (b >> 48) & 0xfff, b & 0xffffffffffffULL);
  }
  std::string NewSecret() {
    return fmt::format("{:016x}{:016x}{:016x}{:016x}", secrets(), secrets(), secrets(), secrets());
  }

  // --- answers ---------------------------------------------------------------------
  static void Xml(Call& c, int status, const std::string& body, const char* kind) {
    c.res.status = status;
    c.res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + body,
                      fmt::format("application/vnd.stratum.{}+xml;version=37.2", kind));
  }
  static void Json(Call& c, int status, const json& body) {
    c.res.status = status;
    c.res.set_content(body.dump(), "application/json;version=37.2");
  }
  // An error in the form of the API family of the path: XML under /api, JSON elsewhere.
  static void Fail(Call& c, int status, const std::string& minor, const std::string& message) {
    // rfind with position 0 looks only at the start, so comparing it with 0 is a prefix test; the
    // same idiom is used throughout this file.
    if (c.path.rfind("/api/", 0) == 0 || c.path == "/api") {
      Xml(c, status,
          fmt::format(
              "<Error xmlns=\"{}\" minorErrorCode=\"{}\" message=\"{}\" majorErrorCode=\"{}\" stackTrace=\"\"/>",
              kXmlNs, XmlEscape(minor), XmlEscape(message), status),
          "error");
    } else {
      Json(c, status, json{{"minorErrorCode", minor}, {"message", message}, {"stackTrace", ""}});
    }
  }

  const Org* FindOrg(std::string_view name) const {
    for (const auto& o : orgs) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }
  const Org* FindOrgByUuid(std::string_view uuid) const {
    for (const auto& o : orgs) {
      if (o.uuid == uuid) return &o;
    }
    return nullptr;
  }
  const User* FindUser(std::string_view name, std::string_view org) const {
    for (const auto& u : users) {
      // The user name must match exactly, but the organisation may differ in case. The pointer
      // goes into the users vector and lasts only until a user is added, so it must not outlive
      // the lock.
      if (u.seed.name == name && IEquals(u.seed.org, org)) return &u;
    }
    return nullptr;
  }
  Role& RoleNamed(const std::string& name) {
    for (auto& r : roles) {
      if (r.name == name) return r;
    }
    // An unknown name adds a role instead of failing, so users may be seeded before their roles.
    // The returned reference is only good until the next new role, as the vector may move its
    // elements.
    roles.push_back({name, NewUuid(), {}});
    return roles.back();
  }
  // Sessions of the system organisation see everything; others see only their own, compared
  // exactly by name.
  bool Sees(const Call& c, std::string_view org) const { return IsSystem(c.session->org) || c.session->org == org; }
  std::string OrgHref(const Org& o) const { return Base() + "/api/org/" + o.uuid; }

  std::string Login(const std::string& user, const std::string& org) {
    std::string token = NewSecret();
    // Each login adds a session beside the earlier ones of the same user. Sessions do not expire;
    // only the revoked-token fault removes one.
    sessions[token] = Session{user, org, NewUuid()};
    return token;
  }

  // --- endpoints --------------------------------------------------------------------
  void GetVersions(Call& c) {
    std::string body = fmt::format("<SupportedVersions xmlns=\"{}\">", kXmlNs);
    for (const auto& v : versions) {
      // A version seeded without a login address points clients at this server.
      std::string login = v.login_url.empty() ? Base() + "/api/sessions" : v.login_url;
      body += fmt::format("<VersionInfo deprecated=\"{}\"><Version>{}</Version><LoginUrl>{}</LoginUrl></VersionInfo>",
                          v.deprecated ? "true" : "false", XmlEscape(v.version), XmlEscape(login));
    }
    Xml(c, 200, body + "</SupportedVersions>", "versions");
  }

  void PostSession(Call& c) {
    // The optional group takes part only when the path ends in "/provider".
    bool provider = c.m[1].matched;
    std::string auth = c.req.get_header_value("Authorization");
    if (auth.rfind("Basic ", 0) != 0) return Fail(c, 401, "UNAUTHORIZED", "missing credentials");
    std::string creds = Base64Decode(auth.substr(6));
    // Split at the first colon, so the password may contain colons. The user part is split at its
    // last '@' below, so "a@b@acme" means user "a@b" of organisation "acme".
    size_t colon = creds.find(':');
    std::string who = creds.substr(0, colon);
    std::string password = colon == std::string::npos ? "" : creds.substr(colon + 1);
    size_t at = who.rfind('@');
    std::string name = who.substr(0, at), org = at == std::string::npos ? "" : who.substr(at + 1);
    const User* u = FindUser(name, org);
    // The endpoint must fit the organisation as well: a system user is refused at the tenant
    // address and a tenant user at the provider one, both with the same answer as a wrong
    // password.
    if (u == nullptr || u->seed.password != password || provider != IsSystem(org)) {
      return Fail(c, 401, "UNAUTHORIZED", "Invalid credentials");
    }
    // The session takes the organisation as seeded, not as typed. The lookup ignored case, but
    // Sees compares exactly, so the typed spelling could hide the user's own organisation.
    std::string token = Login(u->seed.name, u->seed.org);
    c.res.set_header(kAccessTokenHeader, token);
    Json(c, 200, SessionJson(sessions[token]));
  }

  void PostToken(Call& c) {
    bool provider = c.m[1].str() == "provider";
    std::string org = provider ? "system" : c.Param(2);
    auto form = ParseForm(c.req.body);
    if (form["grant_type"] != "refresh_token") return Fail(c, 400, "BAD_REQUEST", "unsupported grant_type");
    // A refresh token must belong to the organisation in the path. It is not used up, so the same
    // one can be exchanged again for further sessions.
    for (const auto& t : tokens) {
      if (t.token == form["refresh_token"] && IEquals(t.org, org)) {
        std::string access = Login(t.user, t.org);
        return Json(c, 200,
                    json{{"access_token", access},
                         {"token_type", "Bearer"},
                         {"expires_in", 2592000},
                         {"refresh_token", nullptr}});
      }
    }
    Fail(c, 400, "BAD_REQUEST", "invalid refresh token");
  }

  json SessionJson(const Session& s) {
    // Either lookup may fail, for instance for a token seeded with a user that was never added.
    // The answer is still complete then, with names from the session, no roles and ids that end
    // after the colon.
    const User* u = FindUser(s.user, s.org);
    const Org* o = FindOrg(s.org);
    json role_names = json::array(), refs = json::array();
    if (u != nullptr) {
      for (const auto& name : u->seed.roles) {
        Role& r = RoleNamed(name);
        role_names.push_back(r.name);
        refs.push_back({{"name", r.name}, {"id", "urn:aerie:role:" + r.uuid}});
      }
    }
    return json{{"id", "urn:aerie:session:" + s.id},
                {"user", {{"name", s.user}, {"id", "urn:aerie:user:" + (u ? u->uuid : "")}}},
                {"org", {{"name", o ? o->name : s.org}, {"id", "urn:aerie:org:" + (o ? o->uuid : "")}}},
                {"location", "stratum-sim"},
                {"roles", role_names},
                {"roleRefs", refs},
                {"sessionIdleTimeoutMinutes", 30}};
  }

  void GetCurrentSession(Call& c) { Json(c, 200, SessionJson(*c.session)); }

  void GetOrgList(Call& c) {
    std::string body = fmt::format(
        "<OrgList xmlns=\"{}\" href=\"{}/api/org/\" type=\"application/vnd.stratum.orgList+xml\">", kXmlNs, Base());
    for (const auto& o : orgs) {
      if (!Sees(c, o.name)) continue;
      body +=
          fmt::format("<Org href=\"{}\" type=\"application/vnd.stratum.org+xml\" name=\"{}\" id=\"urn:aerie:org:{}\"/>",
                      OrgHref(o), XmlEscape(o.name), o.uuid);
    }
    Xml(c, 200, body + "</OrgList>", "orgList");
  }

  std::string OrgBody(const char* element, const Org& o, const std::string& href, const std::string& extra) {
    // `extra` goes in as it is and must be finished XML, while the names are escaped here. An
    // organisation without a full name shows its short one.
    return fmt::format(
        "<{0} xmlns=\"{1}\" href=\"{2}\" type=\"application/vnd.stratum.{3}+xml\" id=\"urn:aerie:org:{4}\" "
        "name=\"{5}\"><Description></Description><FullName>{6}</FullName><IsEnabled>true</IsEnabled>{7}</{0}>",
        element, kXmlNs, href, element == std::string("Org") ? "org" : "admin.organization", o.uuid, XmlEscape(o.name),
        XmlEscape(o.full_name.empty() ? o.name : o.full_name), extra);
  }

  void GetOrg(Call& c) {
    const Org* o = FindOrgByUuid(c.Param(1));
    // An unknown organisation and one the session may not see give the same answer, so a client
    // cannot tell them apart.
    if (o == nullptr || !Sees(c, o->name))
      return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
    std::string links;
    for (const auto& v : o->vdcs) {
      links += fmt::format(
          "<Link rel=\"down\" href=\"{}/api/vdc/{}\" name=\"{}\" type=\"application/vnd.stratum.vdc+xml\"/>", Base(),
          v.uuid, XmlEscape(v.name));
    }
    Xml(c, 200, OrgBody("Org", *o, OrgHref(*o), links), "org");
  }

  void GetAdminOrg(Call& c) {
    const Org* o = FindOrgByUuid(c.Param(1));
    if (o == nullptr || !Sees(c, o->name))
      return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
    std::string refs = "<RoleReferences>";
    // The organisation's roles are collected from its users, in the order met, and `seen` keeps a
    // role that several users share from being listed twice.
    std::vector<std::string> seen;
    for (const auto& u : users) {
      if (u.seed.org != o->name) continue;
      for (const auto& name : u.seed.roles) {
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
        seen.push_back(name);
        Role& r = RoleNamed(name);
        refs += fmt::format("<RoleReference href=\"{}/api/admin/role/{}\" name=\"{}\" id=\"urn:aerie:role:{}\"/>",
                            Base(), r.uuid, XmlEscape(r.name), r.uuid);
      }
    }
    refs += "</RoleReferences>";
    Xml(c, 200, OrgBody("AdminOrg", *o, Base() + "/api/admin/org/" + o->uuid, refs), "admin.organization");
  }

  void GetAdmin(Call& c) {
    Xml(c, 200,
        fmt::format("<Aerie xmlns=\"{}\" href=\"{}/api/admin\"><Description>{}</Description></Aerie>", kXmlNs, Base(),
                    XmlEscape(opts.server_description)),
        "aerie");
  }

  void GetQuery(Call& c) {
    std::string type = c.Query("type");
    bool admin = type == "adminOrgVdc";
    if (type != "orgVdc" && !admin) return Fail(c, 400, "BAD_REQUEST", "unsupported query type " + type);
    if (admin && !IsSystem(c.session->org)) return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "Not allowed");
    std::map<std::string, std::string> filter;
    // The filter is split before it is decoded, so a separator inside a value survives when
    // escaped: "name==a%3Bb;orgName==acme" gives name "a;b" and orgName "acme".
    std::string raw = c.RawQuery("filter");
    for (size_t start = 0; start <= raw.size();) {
      size_t end = raw.find(';', start);
      // The last clause ends at the end of the text; start then becomes size + 1, which ends the
      // loop. Clauses without "==" are ignored.
      if (end == std::string::npos) end = raw.size();
      std::string clause = raw.substr(start, end - start);
      if (auto eq = clause.find("=="); eq != std::string::npos) {
        filter[clause.substr(0, eq)] = PercentDecode(clause.substr(eq + 2), true);
      }
      start = end + 1;
    }
    // Points into orgs instead of copying, which holds because mu stays locked until the answer is
    // written.
    struct Rec {
      const Org* org;
      const VdcSeed* vdc;
    };
    std::vector<Rec> recs;
    for (const auto& o : orgs) {
      if (!Sees(c, o.name)) continue;
      if (filter.count("orgName") && filter["orgName"] != o.name) continue;
      if (filter.count("org") && filter["org"] != OrgHref(o)) continue;
      for (const auto& v : o.vdcs) {
        if (filter.count("name") && filter["name"] != v.name) continue;
        recs.push_back({&o, &v});
      }
    }
    int page_size = opts.query_page_size;
    // Text that is not a number reads as 0 and is raised to 1, so neither the page size nor the
    // page can be zero or negative here.
    if (std::string p = c.Query("pageSize"); !p.empty()) page_size = std::max(1, std::atoi(p.c_str()));
    int page = 1;
    if (std::string p = c.Query("page"); !p.empty()) page = std::max(1, std::atoi(p.c_str()));
    const char* element = admin ? "AdminVdcRecord" : "OrgVdcRecord";
    std::string body = fmt::format(
        "<QueryResultRecords xmlns=\"{}\" href=\"{}/api/query?type={}\" "
        "type=\"application/vnd.stratum.query.records+xml\" "
        "name=\"{}\" page=\"{}\" pageSize=\"{}\" total=\"{}\">",
        kXmlNs, Base(), type, type, page, page_size,
        recs.size() + static_cast<size_t>(std::max(0, opts.query_total_extra)));
    // With 5 records and a page size of 2, pages 1 and 2 carry the link (2 and 4 are below 5) and
    // page 3 does not (6). The total above may be set higher than the real count with
    // query_total_extra, but the link goes by the records that exist.
    if (static_cast<size_t>(page * page_size) < recs.size()) {
      body += fmt::format(
          "<Link rel=\"nextPage\" href=\"{}/api/query?type={}&amp;page={}\" "
          "type=\"application/vnd.stratum.query.records+xml\"/>",
          Base(), type, page + 1);
    }
    // Page 3 of the same example starts at index 4 and holds one record; a page past the end is an
    // empty list, not an error.
    for (size_t i = static_cast<size_t>((page - 1) * page_size);
         i < recs.size() && i < static_cast<size_t>(page * page_size); ++i) {
      body += fmt::format(
          "<{} href=\"{}/api/{}vdc/{}\" name=\"{}\" orgName=\"{}\" org=\"{}\" isEnabled=\"true\" status=\"1\"/>",
          element, Base(), admin ? "admin/" : "", recs[i].vdc->uuid, XmlEscape(recs[i].vdc->name),
          XmlEscape(recs[i].org->name), OrgHref(*recs[i].org));
    }
    Xml(c, 200, body + "</QueryResultRecords>", "query.records");
  }

  void GetVdc(Call& c) {
    // Group 2, because the optional "admin/" takes group 1 even when it is absent.
    std::string uuid = c.Param(2);
    for (const auto& o : orgs) {
      for (const auto& v : o.vdcs) {
        if (v.uuid != uuid) continue;
        // Leaves only the loop over this organisation's data centres; when no later one matches,
        // the request ends in the same 403 as an unknown id.
        if (!Sees(c, o.name)) break;
        return Xml(c, 200,
                   fmt::format("<Vdc xmlns=\"{}\" href=\"{}/api/vdc/{}\" type=\"application/vnd.stratum.vdc+xml\" "
                               "id=\"urn:aerie:vdc:{}\" name=\"{}\" status=\"1\"><Link rel=\"up\" href=\"{}\" "
                               "type=\"application/vnd.stratum.org+xml\"/><AllocationModel>Flex</AllocationModel>"
                               "<IsEnabled>true</IsEnabled></Vdc>",
                               kXmlNs, Base(), v.uuid, v.uuid, XmlEscape(v.name), OrgHref(o)),
                   "vdc");
      }
    }
    Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
  }

  const Role* RoleById(const std::string& id) const {
    for (const auto& r : roles) {
      // Accepts the full URN, as listed in the session's roleRefs, and the bare uuid, as used in
      // the role links.
      if (id == "urn:aerie:role:" + r.uuid || id == r.uuid) return &r;
    }
    return nullptr;
  }

  void GetRole(Call& c) {
    const Role* r = RoleById(c.Param(1));
    if (r == nullptr) return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
    Json(c, 200,
         json{{"id", "urn:aerie:role:" + r->uuid},
              {"name", r->name},
              {"description", r->name},
              {"bundleKey", "ROLE_" + r->uuid},
              {"readOnly", false}});
  }

  void GetRights(Call& c) {
    const Role* r = RoleById(c.Param(1));
    if (r == nullptr) return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
    int size = opts.rights_page_size;
    if (std::string p = c.Query("pageSize"); !p.empty()) size = std::max(1, std::atoi(p.c_str()));
    int page = 1;
    if (std::string p = c.Query("page"); !p.empty()) page = std::max(1, std::atoi(p.c_str()));
    int total = static_cast<int>(r->rights.size());
    json values = json::array();
    // Pages are cut by index: with 5 rights and a size of 2, page 2 holds indexes 2 and 3. The id
    // of a right is its index within this role, so it is not comparable between roles.
    for (int i = (page - 1) * size; i < total && i < page * size; ++i) {
      values.push_back({{"name", r->rights[static_cast<size_t>(i)]}, {"id", fmt::format("urn:aerie:right:{}", i)}});
    }
    // Rounds up: 5 rights in pages of 2 give 2 + 1 = 3 pages, and no rights give 0.
    int count = total / size + (total % size ? 1 : 0);
    // With the option off the next page is announced only through pageCount, so a client that
    // follows just the link stops after one page.
    if (page < count && opts.rights_link_header) {
      c.res.set_header("Link", fmt::format("<{}/cloudapi/1.0.0/roles/{}/rights?page={}&pageSize={}>;rel=\"nextPage\";"
                                           "type=\"application/json;version=37.2\"",
                                           Base(), c.m[1].str(), page + 1, size));
    }
    Json(c, 200,
         json{{"resultTotal", total},
              {"pageCount", count},
              {"page", page},
              {"pageSize", size},
              {"associations", nullptr},
              {"values", values}});
  }

  Entity* EntityFor(Call& c, const std::string& id) {
    // Null means that the error answer has already been written and the caller only has to return.
    // The pointer refers into the map and stays good while mu is held.
    auto it = entities.find(id);
    if (it == entities.end()) {
      Fail(c, 404, "NOT_FOUND", fmt::format("[ {} ] RDE_ENTITY_NOT_FOUND", id));
      return nullptr;
    }
    if (!Sees(c, it->second.seed.org)) {
      Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
      return nullptr;
    }
    return &it->second;
  }

  json EntityAnswer(const Entity& e, bool with_values) {
    // Works on a copy, so stripping the values for the answer leaves the stored document complete.
    json doc = e.doc;
    if (!with_values) StripValues(doc);
    const Org* o = FindOrg(e.seed.org);
    return json{{"id", e.seed.id},
                {"entityType", e.seed.entity_type},
                {"name", e.seed.name},
                {"externalId", nullptr},
                {"entity", doc},
                {"state", "RESOLVED"},
                {"owner", {{"name", "administrator"}, {"id", "urn:aerie:user:00000000-0000-4000-8000-000000000000"}}},
                {"org", {{"name", e.seed.org}, {"id", "urn:aerie:org:" + (o ? o->uuid : "")}}}};
  }
  const std::string& EntityAnswerText(Entity& e, bool with_values) {
    const Org* o = FindOrg(e.seed.org);
    std::string org = o ? o->uuid : "";
    // A raw document cannot go through the encoder. An empty shell with the same seed is encoded
    // instead, its null document is replaced by the stored text, and the stamps of the cached
    // answer are left alone. with_values has no effect on this path.
    if (e.raw) {
      Entity shell;
      shell.seed = e.seed;
      e.answer = EntityAnswer(shell, true).dump();
      const std::string placeholder = "\"entity\":null";
      e.answer.replace(e.answer.find(placeholder), placeholder.size(), "\"entity\":" + *e.raw);
      return e.answer;
    }
    // The answer is reused only if all its inputs are unchanged. The organisation's uuid is one of
    // them because adding the organisation after the entity changes the answer without raising the
    // entity's version.
    if (e.answer.empty() || e.answer_version != e.version || e.answer_values != with_values || e.answer_org != org) {
      e.answer = EntityAnswer(e, with_values).dump();
      e.answer_version = e.version;
      e.answer_values = with_values;
      e.answer_org = std::move(org);
    }
    return e.answer;
  }
  // The quotes belong to the tag: version 3 gives "3" with its quotes, and If-Match is compared
  // with that whole text.
  static std::string Tag(const Entity& e) { return fmt::format("\"{}\"", e.version); }

  // Keeps the version just stored.
  static const StoredVersion& Remember(Entity& e, std::string writer, std::string if_match) {
    // A raw document is kept in its exact text, any other in its encoded form with the values
    // included.
    e.history.push_back({e.version, e.raw ? *e.raw : e.doc.dump(), std::move(writer), std::move(if_match)});
    // Dropping the oldest entry from the front of a deque leaves the reference returned below
    // intact.
    if (e.history.size() > kHistoryKept) e.history.pop_front();
    return e.history.back();
  }

  // Another component writes its own section of entity `id` (mu held).
  void ForeignWrite(const std::string& id) {
    auto it = entities.find(id);
    // Documents that cannot be edited as an object are left alone, and their version does not rise
    // either.
    if (it == entities.end() || it->second.raw || !it->second.doc.is_object()) return;
    json& status = it->second.doc["status"];
    if (!status.is_object()) status = json::object();
    json& other = status["foreignWriter"];
    // Counts its own writes, from 1 upwards, so each one really changes the document. The version
    // rises too, which makes tags read earlier out of date.
    other = {{"writes", other.is_object() ? other.value("writes", 0) + 1 : 1}};
    ++it->second.version;
    Remember(it->second, "foreign", "");
  }

  static std::string EntityIdOf(const std::string& path) {
    static const std::string prefix = "/cloudapi/1.0.0/entities/";
    // The path must start with the prefix, which callers make sure of. The id ends at the next
    // slash, so the path of a behavior invocation gives the same id as a read of the entity.
    std::string rest = path.substr(prefix.size());
    return PercentDecode(rest.substr(0, rest.find('/')), false);
  }

  // The endpoint a request counts under for the schedule (mu held).
  std::string EndpointOf(const httplib::Request& req, const std::string& path) {
    // Covers the tenant and the provider login; an exchange of a refresh token counts as "other".
    if (req.method == "POST" && path.rfind("/cloudapi/1.0.0/sessions", 0) == 0) return "login";
    if (path.rfind("/cloudapi/1.0.0/entities/", 0) == 0) {
      if (req.method == "POST") return "invoke";
      if (req.method == "GET") return "entity.get";
      if (req.method == "PUT") {
        // Used when the body cannot be parsed, the entity is unknown or the write changes nothing,
        // so that each PUT falls under one of the "entity.put." endpoints.
        std::string writer = "status";
        auto it = entities.find(EntityIdOf(path));
        json body = json::parse(req.body, nullptr, false);
        if (it != entities.end() && body.is_object() && body.contains("entity")) {
          json stored = it->second.doc;
          // Values are removed from both sides before comparing, because a write may leave them
          // out and have them merged back, which is not a change by its writer.
          StripValues(stored);
          json sent = body["entity"];
          StripValues(sent);
          writer = WriterOf(stored, sent);
          if (writer == "none") writer = "status";
        }
        return "entity.put." + writer;
      }
    }
    if (req.method == "GET" && path.rfind("/api/task/", 0) == 0) return "task";
    return "other";
  }

  void GetEntity(Call& c) {
    Entity* e = EntityFor(c, c.Param(1));
    if (e == nullptr) return;
    c.res.set_header("Etag", Tag(*e));
    c.res.status = 200;
    // With secure_values on, a plain read comes without the operation values; the full document is
    // then available only through the behavior invocation.
    c.res.set_content(EntityAnswerText(*e, !opts.secure_values), "application/json;version=37.2");
  }

  void PutEntity(Call& c) {
    Entity* e = EntityFor(c, c.Param(1));
    if (e == nullptr) return;
    // Another writer slips in ahead of this request: the edit gets the stored document as text and
    // the version rises, so a tag read earlier fails the check below. The callback runs with mu
    // held and must not call back into FakeStratum, which would deadlock. If its text does not
    // parse, the document stays but the version still rises.
    if (auto it = interleaved.find(e->seed.id); it != interleaved.end()) {
      std::string text = e->doc.dump();
      it->second(text);
      interleaved.erase(it);
      json edited = json::parse(text, nullptr, false);
      if (!edited.is_discarded()) e->doc = std::move(edited);
      ++e->version;
      Remember(*e, "foreign", "");
    }
    if (conflicts > 0) {
      --conflicts;
      return Fail(c, 412, "PRECONDITION_FAILED", "The entity was changed since it was read");
    }
    std::string if_match = c.req.get_header_value("If-Match");
    // A request without If-Match is not checked and overwrites whatever is stored.
    if (!if_match.empty() && if_match != Tag(*e)) {
      return Fail(c, 412, "PRECONDITION_FAILED", "The entity was changed since it was read");
    }
    auto parsed = enactor::json::Parse(c.req.body);
    // A parse failure is turned into the discarded value, so that bad JSON and a wrong shape share
    // one 400 answer below.
    json body = parsed.ok() ? std::move(*parsed) : json(json::value_t::discarded);
    if (body.is_discarded() || !body.is_object() || !body.contains("entity") || !body["entity"].is_object()) {
      return Fail(c, 400, "BAD_REQUEST", "The request body is not a defined entity with an entity document");
    }
    json doc = body["entity"];
    // Must run while e->doc still holds the stored document; the next line moves it away.
    MergeSecureValues(doc, e->doc);
    json before = std::move(e->doc);
    // Taken before the version rises, so the history check can compare the request with the state
    // it really replaced.
    const std::string before_tag = Tag(*e);
    e->doc = std::move(doc);
    // From here on the parsed document counts; left in place, the raw text would still be what
    // readers and the history get.
    e->raw.reset();
    ++e->version;
    const StoredVersion& stored = Remember(*e, WriterOf(before, e->doc), if_match);
    // Violations are only recorded: the write is already stored and the client gets its normal
    // answer.
    if (checks) {
      auto add = [&](std::string invariant, std::string detail) {
        violations.push_back({std::move(invariant), e->seed.id, e->version - 1, e->version, std::move(detail)});
      };
      // Unlike the check above, this one also reports a write that sent no If-Match at all.
      if (if_match != before_tag)
        add("tag-chain", fmt::format("If-Match [{}], stored before [{}]", if_match, before_tag));
      for (auto& [invariant, detail] :
           CheckWrite(before, e->doc, stored.doc.size(), stored.doc, e->base_sequence, *checks)) {
        add(std::move(invariant), std::move(detail));
      }
    }
    c.res.set_header("Etag", Tag(*e));
    c.res.status = 200;
    c.res.set_content(EntityAnswerText(*e, !opts.secure_values), "application/json;version=37.2");
  }

  void InvokeBehavior(Call& c) {
    Entity* e = EntityFor(c, c.Param(1));
    if (e == nullptr) return;
    if (c.Param(2) != kFullEntityBehavior) return Fail(c, 400, "BAD_REQUEST", "Unknown behavior " + c.Param(2));
    Task t;
    t.uuid = NewUuid();
    t.operation = "Invoke behavior " + c.Param(2);
    // The script is copied, so a later SetTaskScript affects only tasks created after it.
    t.script = task_script;
    t.polls_left = task_script.polls;
    // The result is fixed now, with the values included: a write that lands while the client polls
    // does not show up in it.
    t.result = EntityAnswerText(*e, true);
    c.res.set_header("Location", Base() + "/api/task/" + t.uuid);
    tasks[t.uuid] = std::move(t);
    c.res.status = 202;
  }

  void GetTask(Call& c) {
    auto it = tasks.find(c.Param(1));
    if (it == tasks.end()) return Fail(c, 403, "ACCESS_TO_RESOURCE_IS_FORBIDDEN", "No access to entity");
    Task& t = it->second;
    if (t.seeded) return ScriptedTask(c, t);
    std::string status;
    if (t.polls_left > 0) {
      // With polls = 2 the answers are "queued", "running" and then the final status for good;
      // with polls = 0 the first poll is already final.
      status = t.polls_seen == 0 ? "queued" : "running";
      --t.polls_left;
      ++t.polls_seen;
    } else {
      status = t.script.final_status;
    }
    std::string inner;
    if (status == "error") {
      inner = fmt::format("<Error minorErrorCode=\"INTERNAL_SERVER_ERROR\" message=\"{}\" majorErrorCode=\"500\"/>",
                          XmlEscape(t.script.error_message));
    } else if (status == "success") {
      inner = "<Result><ResultContent>" + XmlEscape(t.result) + "</ResultContent></Result>";
    }
    Xml(c, 200,
        fmt::format("<Task xmlns=\"{}\" href=\"{}/api/task/{}\" type=\"application/vnd.stratum.task+xml\" "
                    "id=\"urn:aerie:task:{}\" name=\"task\" operationName=\"{}\" operation=\"{}\" status=\"{}\">"
                    "<Progress>{}</Progress>{}</Task>",
                    kXmlNs, Base(), t.uuid, t.uuid, "invokeBehavior", XmlEscape(t.operation), status,
                    status == "success" ? 100 : 0, inner),
        "task");
  }

  void ScriptedTask(Call& c, Task& t) {
    const TaskSeed& seed = *t.seeded;
    // Each poll moves one status on and the last one repeats: {"queued", "success"} gives queued,
    // success, success. An empty list succeeds at once.
    std::string status = seed.statuses.empty()
                             ? "success"
                             : seed.statuses[std::min(static_cast<size_t>(t.polls_seen), seed.statuses.size() - 1)];
    ++t.polls_seen;
    std::string inner;
    // error_element can be switched off to give a failed task that carries no error details.
    if (status == "error" && seed.error_element) {
      inner = fmt::format("<Error minorErrorCode=\"{}\" message=\"{}\" majorErrorCode=\"{}\"/>",
                          XmlEscape(seed.minor_error_code), XmlEscape(seed.error_message), seed.major_error_code);
    } else if (status == "success" && !seed.result.empty()) {
      inner = "<Result><ResultContent>" + XmlEscape(seed.result) + "</ResultContent></Result>";
    }
    Xml(c, 200,
        fmt::format("<Task xmlns=\"{}\" href=\"{}/api/task/{}\" type=\"application/vnd.stratum.task+xml\" "
                    "id=\"urn:aerie:task:{}\" name=\"task\" operationName=\"{}\" operation=\"{}\" status=\"{}\">"
                    "<Progress>{}</Progress>{}</Task>",
                    kXmlNs, Base(), t.uuid, t.uuid, XmlEscape(seed.operation_name), XmlEscape(t.operation), status,
                    status == "success" ? 100 : seed.progress, inner),
        "task");
  }

  // --- dispatch ---------------------------------------------------------------------
  const Session* Authenticate(const httplib::Request& req) const {
    std::string token = req.get_header_value(kAccessTokenHeader);
    if (token.empty()) {
      std::string auth = req.get_header_value("Authorization");
      // The longer-than-7 test makes sure that something follows "bearer ", which is matched in
      // any case. This header is read only when the access token header is empty.
      if (auth.size() > 7 && IEquals(auth.substr(0, 7), "bearer ")) token = auth.substr(7);
    }
    auto it = sessions.find(token);
    return it == sessions.end() ? nullptr : &it->second;
  }

  // Handles one request on a server thread in steps: choose the faults under the lock, wait out a
  // delay without it, answer, then lock again to log. The answer itself is sent by the library
  // after this returns, which is why closing the connection here loses it.
  void Dispatch(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.target.substr(0, req.target.find('?'));
    // Status 0 stands until the outcome is known; -1 later marks a request whose client got no
    // usable answer.
    LoggedRequest entry{req.method, req.target, path, {}, req.body, 0};
    for (const auto& [k, v] : req.headers) entry.headers.emplace_back(k, v);

    std::chrono::milliseconds delay{0};
    bool drop = false, endless_body = false;
    Lost lost_answer = Lost::kNone;
    Fault scheduled = Fault::kNone;
    std::optional<Failure> failure;
    {
      // All counters are taken down in one locked block, so two requests at once cannot both use
      // the last count of an entry. The block ends before the delay so that other requests go on
      // meanwhile.
      std::lock_guard<std::mutex> lock(mu);
      for (auto& l : lost) {
        if (l.count > 0 && path.rfind(l.prefix, 0) == 0 && (l.method.empty() || l.method == req.method)) {
          --l.count;
          lost_answer = l.how;
          break;
        }
      }
      for (const auto& [prefix, d] : delays) {
        // No break here: the last matching entry decides, and delays are not used up.
        if (path.rfind(prefix, 0) == 0) delay = d;
      }
      for (auto& [prefix, count] : drops) {
        if (count > 0 && path.rfind(prefix, 0) == 0) {
          --count;
          drop = true;
          break;
        }
      }
      for (auto& [prefix, count] : endless) {
        if (count > 0 && path.rfind(prefix, 0) == 0) {
          --count;
          endless_body = true;
          break;
        }
      }
      for (auto& f : failures) {
        if (f.count > 0 && path.rfind(f.prefix, 0) == 0 && (f.method.empty() || f.method == req.method)) {
          --f.count;
          // Copied, because the list may be cleared or grow once the lock is released.
          failure = f;
          break;
        }
      }
      // Faults armed by hand come first. Requests they hit do not advance the endpoint's count, so
      // they do not shift the decisions made for later ones.
      if (schedule && lost_answer == Lost::kNone && !failure && !drop && !endless_body) {
        std::string endpoint = EndpointOf(req, path);
        // The count before this request, so the first one to an endpoint has index 0.
        std::uint64_t index = endpoint_counts[endpoint]++;
        scheduled = Decide(*schedule, endpoint, index);
        if (scheduled != Fault::kNone) {
          // The entity's version before the fault acts, or 0 for a request to no known entity.
          std::uint64_t version = 0;
          if (path.rfind("/cloudapi/1.0.0/entities/", 0) == 0) {
            auto it = entities.find(EntityIdOf(path));
            if (it != entities.end()) version = it->second.version;
          }
          injected.push_back({endpoint, index, scheduled, version});
        }
        // Most kinds are turned into the hand-armed form here. The ones left to the default branch
        // change the answer and are applied after Route.
        switch (scheduled) {
          case Fault::kStoreThenDrop:
            lost_answer = Lost::kAfterServing;
            break;
          case Fault::kDropBeforeStore:
            lost_answer = Lost::kBeforeServing;
            break;
          case Fault::kStoreLate:
            lost_answer = Lost::kServedLate;
            break;
          case Fault::kServerError: {
            static const int codes[] = {500, 502, 503};
            // The code follows from the index: index 4 gives 4 % 3 = 1 and so 502.
            int code = codes[index % 3];
            failure = Failure{"",
                              "",
                              code,
                              1,
                              json{{"minorErrorCode", "INTERNAL_SERVER_ERROR"},
                                   {"message", fmt::format("injected {}", code)},
                                   {"stackTrace", ""}}
                                  .dump(),
                              "application/json;version=37.2",
                              {}};
            break;
          }
          case Fault::kTooManyRequests:
            failure = Failure{"",
                              "",
                              429,
                              1,
                              json{{"minorErrorCode", "TOO_MANY_REQUESTS"}, {"message", "slow down"}}.dump(),
                              "application/json;version=37.2",
                              {{"Retry-After", "1"}}};
            break;
          case Fault::kForeignWrite:
            // The request is still served afterwards. Its If-Match is now one version behind, and
            // the ordinary check answers 412.
            ForeignWrite(EntityIdOf(path));
            break;
          case Fault::kRevokedToken: {
            std::string token = req.get_header_value(kAccessTokenHeader);
            std::string auth = req.get_header_value("Authorization");
            if (token.empty() && auth.size() > 7) token = auth.substr(7);
            // Only the session is removed; the request goes on and gets its 401 from Route, as do
            // later ones with this token.
            sessions.erase(token);
            break;
          }
          default:
            break;
        }
      }
    }
    if (delay.count() > 0) {
      int now = ++delayed_now;
      // Raises the maximum without a lock. A failed exchange reloads `most`, so the loop ends
      // either with this count stored or when another thread has recorded one at least as high.
      for (int most = delayed_most.load(); now > most && !delayed_most.compare_exchange_weak(most, now);) {
      }
      std::this_thread::sleep_for(delay);
      --delayed_now;
    }

    if (lost_answer == Lost::kBeforeServing || lost_answer == Lost::kServedLate) {
      std::lock_guard<std::mutex> lock(mu);
      if (lost_answer == Lost::kServedLate) {
        // Due after one more answered request: if 7 are answered now, due is 8, and ServeLate
        // takes it when the next one completes.
        late.push_back({req.method, req.target, path, req.body, entry.headers, answered + 1});
      }
      enactor::fakes::CloseConnection(bound_port.load(), req.remote_port);
      entry.status = -1;
      log.push_back(std::move(entry));
      return;
    }
    if (endless_body) {
      // Sends until the client goes away (at most 4 GiB, so that it ends by itself).
      res.status = 200;
      // Shared with the callback, which the library calls after this function has returned, when
      // locals would be gone.
      auto sent = std::make_shared<std::uint64_t>(0);
      res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, ' ');
        // 4 GiB in chunks of 64 KiB is 65536 calls at most.
        if (*sent >= (std::uint64_t{4} << 30)) {
          sink.done();
          return true;
        }
        *sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    } else if (drop) {
      res.status = 200;
      // Announces 1024 bytes and then fails to supply any, so the client sees headers and a body
      // that breaks off.
      res.set_content_provider(1024, "application/octet-stream",
                               [](size_t, size_t, httplib::DataSink&) { return false; });
    } else if (failure) {
      res.status = failure->status;
      if (!failure->body.empty())
        res.set_content(failure->body, failure->content_type.empty() ? "text/plain" : failure->content_type);
      for (const auto& [name, value] : failure->headers) res.set_header(name, value);
    } else {
      // Held for the whole handler, so requests are served one at a time and a handler sees no
      // half-finished change. The lock ends with this block, which the second lock below depends
      // on.
      std::lock_guard<std::mutex> lock(mu);
      Route(req, res, path);
      if (res.status == 200 && scheduled == Fault::kStaleRead) StaleAnswer(res, path);
      // Cut after serving: for a write the entity is already stored, and only the client's view of
      // the result is damaged.
      if (scheduled == Fault::kTruncatedJson) res.body.resize(res.body.size() / 2);
      if (scheduled == Fault::kSlowTask && res.status == 202) {
        // The new task is found by the id after the last slash of the Location header, and its
        // remaining polls are raised so that it finishes late.
        std::string location = res.get_header_value("Location");
        auto it = tasks.find(location.substr(location.rfind('/') + 1));
        if (it != tasks.end()) it->second.polls_left = 30;
      }
    }
    entry.status = drop ? -1 : res.status;
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(std::move(entry));
    // Counted before ServeLate, which compares the due numbers with it.
    ++answered;
    ServeLate();
    // The request was served and is logged with its real status, yet the client reads the end of
    // the stream.
    if (lost_answer == Lost::kAfterServing) enactor::fakes::CloseConnection(bound_port.load(), req.remote_port);
  }

  // Replaces an entity read's answer with the version before the current one (mu held).
  void StaleAnswer(httplib::Response& res, const std::string& path) {
    auto it = entities.find(EntityIdOf(path));
    // With fewer than two kept versions there is nothing older to show, and the current answer
    // goes out unchanged. The same holds below when the older text does not parse.
    if (it == entities.end() || it->second.history.size() < 2) return;
    const StoredVersion& old = it->second.history[it->second.history.size() - 2];
    Entity shell;
    shell.seed = it->second.seed;
    shell.doc = json::parse(old.doc, nullptr, false);
    if (shell.doc.is_discarded()) return;
    shell.version = old.version;
    // set_header adds an entry rather than replacing one, so the current tag has to go first. The
    // answer then carries the older tag with the older document, and a conditional write based on
    // it is refused.
    res.headers.erase("Etag");
    res.set_header("Etag", Tag(shell));
    res.body = EntityAnswer(shell, !opts.secure_values).dump();
  }

  // Serves the late requests that are due (mu held); their answers go nowhere.
  void ServeLate() {
    for (auto it = late.begin(); it != late.end();) {
      if (it->due > answered) {
        ++it;
        continue;
      }
      // Rebuilt from the saved parts, as the original request object is gone. It passes through
      // Route like any other, so its If-Match decides whether it still stores anything.
      httplib::Request req;
      req.method = it->method;
      req.target = it->target;
      req.path = it->path;
      req.body = it->body;
      for (const auto& [k, v] : it->headers) req.headers.emplace(k, v);
      httplib::Response res;
      Route(req, res, it->path);
      // The request is thus in the log twice: with -1 when it was dropped and with its real status
      // here.
      log.push_back({it->method, it->target, it->path, it->headers, it->body, res.status});
      it = late.erase(it);
    }
  }

  void Route(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    bool path_known = false;
    for (const auto& r : routes) {
      if (path.compare(0, r.literal.size(), r.literal) != 0) continue;  // cheaper than the regex
      std::smatch m;
      if (!std::regex_match(path, m, r.pattern)) continue;
      path_known = true;
      // A path can have several routes, such as GET and PUT of an entity, so a wrong method keeps
      // looking. Only when none fits does path_known turn the answer into 405 instead of 404.
      if (req.method != r.method) continue;
      Call call{req, res, m, nullptr, path};
      if (r.authenticated) {
        call.session = Authenticate(req);
        if (call.session == nullptr)
          return Fail(call, 401, "UNAUTHORIZED", "Either no credentials or invalid credentials were supplied");
      }
      (this->*r.handler)(call);
      return;
    }
    std::smatch none;
    Call call{req, res, none, nullptr, path};
    if (path_known) return Fail(call, 405, "METHOD_NOT_ALLOWED", "Method not allowed");
    Fail(call, 404, "NOT_FOUND", "No resource at " + path);
  }
};

FakeStratum::FakeStratum(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// The listener thread uses Impl, so it must be joined before impl_ is destroyed.
FakeStratum::~FakeStratum() { Stop(); }

enactor::Status FakeStratum::Start() {
  Impl& d = *impl_;
  if (d.opts.tls) {
    d.tls = std::make_unique<SelfSigned>();
    d.server = std::make_unique<httplib::SSLServer>(d.tls->cert, d.tls->key);
  } else {
    d.server = std::make_unique<httplib::Server>();
  }
  if (!d.server->is_valid()) return enactor::Error("stratum fake: server could not be set up");
  auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.Dispatch(req, res); };
  // One handler takes every path of these methods, so unknown paths and methods reach Route as
  // well and get an answer in the form of the API.
  d.server->Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler).Patch(".*", handler);
  d.server->set_keep_alive_timeout(2);
  if (d.opts.threads > 0) {
    // The library takes ownership of the returned queue and deletes it.
    d.server->new_task_queue = [n = d.opts.threads] { return new httplib::ThreadPool(static_cast<size_t>(n)); };
  }
  d.server->set_tcp_nodelay(true);
  d.server->set_keep_alive_max_count(100000);  // a session keeps its connection, as a real server lets it
  int port = d.opts.port;
  // Port 0 asks the system for a free port, which port() and BaseUrl() then report.
  if (port == 0) {
    port = d.server->bind_to_any_port(d.opts.host);
    if (port <= 0) return enactor::Error(fmt::format("stratum fake: cannot bind {}", d.opts.host));
  } else if (!d.server->bind_to_port(d.opts.host, port)) {
    return enactor::Error(fmt::format("stratum fake: cannot bind {}:{}", d.opts.host, port));
  }
  // Set before the listener starts, so the first request already gets links with the right port.
  d.bound_port = port;
  d.listener_ended = false;
  d.thread = std::thread([&d] {
    d.server->listen_after_bind();
    d.listener_ended = true;
  });
  // Serving starts within moments; a listener that ends at once is reported.
  for (int i = 0; i < 5000 && !d.server->is_running() && !d.listener_ended; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!d.server->is_running()) {
    d.server->stop();
    // The thread must be joined on this path too: destroying a std::thread that is still joinable
    // ends the process.
    d.thread.join();
    return enactor::Error("stratum fake: the listener did not start");
  }
  return enactor::OkStatus();
}

void FakeStratum::Stop() {
  // Works after a failed Start and when called twice, as the server may be missing and the thread
  // no longer joinable. The state is kept, so the log and the entities can be read after stopping.
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeStratum::port() const { return impl_->bound_port; }
std::string FakeStratum::BaseUrl() const { return impl_->Base(); }
std::string FakeStratum::CertificatePem() const { return impl_->tls ? impl_->tls->pem : std::string(); }

void FakeStratum::Load(const Seed& seed) {
  // An empty list keeps the built-in versions. Each step below takes the lock by itself, so with
  // the server running a request can see a partly loaded seed; loading adds to what is there.
  if (!seed.versions.empty()) SetVersions(seed.versions);
  for (const auto& o : seed.orgs) AddOrg(o);
  for (const auto& r : seed.roles) AddRole(r);
  for (const auto& u : seed.users) AddUser(u);
  for (const auto& t : seed.tokens) AddToken(t);
  for (const auto& e : seed.entities) PutEntity(e);
  if (seed.task_script) SetTaskScript(*seed.task_script);
}

void FakeStratum::SetVersions(std::vector<VersionEntry> versions) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->versions = std::move(versions);
}

void FakeStratum::AddOrg(OrgSeed org) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Org o{org.name, org.uuid.empty() ? impl_->NewUuid() : org.uuid, org.full_name, org.vdcs};
  for (auto& v : o.vdcs) {
    if (v.uuid.empty()) v.uuid = impl_->NewUuid();
  }
  impl_->orgs.push_back(std::move(o));
}

void FakeStratum::AddUser(UserSeed user) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Done before the user is moved from in the next line; it makes each role exist even if no
  // AddRole follows.
  for (const auto& name : user.roles) impl_->RoleNamed(name);
  impl_->users.push_back({std::move(user), impl_->NewUuid()});
}

void FakeStratum::AddToken(TokenSeed token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->tokens.push_back(std::move(token));
}

void FakeStratum::AddRole(RoleSeed role) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->RoleNamed(role.name).rights = role.rights;
}

void FakeStratum::PutEntity(EntitySeed entity) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  json doc = json::parse(entity.entity_json, nullptr, false);
  // Text that does not parse is stored as an empty object and not reported; PutRawEntity is the
  // way to serve broken text.
  if (doc.is_discarded()) doc = json::object();
  auto it = impl_->entities.find(entity.id);
  // Seeding an id again continues its version, so tags handed out earlier no longer match. The
  // history starts over with this one entry.
  std::uint64_t version = it == impl_->entities.end() ? 1 : it->second.version + 1;
  std::string id = entity.id;
  Entity e;
  e.seed = std::move(entity);
  e.doc = std::move(doc);
  e.version = version;
  if (const json* last = Find(e.doc, {"status", "enactor", "lastAppliedSequence"}); last && last->is_number_integer()) {
    e.base_sequence = last->get<long>();
  }
  Impl::Remember(e, "seed", "");
  impl_->entities[id] = std::move(e);
}

std::string FakeStratum::EntityJson(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entities.find(id);
  if (it == impl_->entities.end()) return std::string();
  // The document as stored, including the values that reads leave out under secure_values.
  return it->second.raw ? *it->second.raw : it->second.doc.dump();
}

std::string FakeStratum::EntityTag(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entities.find(id);
  return it == impl_->entities.end() ? std::string() : Impl::Tag(it->second);
}

std::string FakeStratum::OrgUuid(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  const Org* o = impl_->FindOrg(name);
  return o ? o->uuid : std::string();
}

void FakeStratum::SetTaskScript(TaskScript script) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->task_script = std::move(script);
}

std::string FakeStratum::AddTask(TaskSeed seed) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  Task t;
  t.uuid = impl_->NewUuid();
  // Built before the next line moves the seed away.
  t.operation = "Scripted task " + seed.operation_name;
  t.seeded = std::move(seed);
  std::string href = impl_->Base() + "/api/task/" + t.uuid;
  impl_->tasks[t.uuid] = std::move(t);
  return href;
}

void FakeStratum::RespondNext(std::string method, std::string path_prefix, int status, std::string body,
                              std::string content_type, std::vector<std::pair<std::string, std::string>> headers) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures.push_back({std::move(method), std::move(path_prefix), status, 1, std::move(body),
                             std::move(content_type), std::move(headers)});
}

void FakeStratum::FailNext(std::string method, std::string path_prefix, int status, int count, std::string body,
                           std::string content_type) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->failures.push_back(
      {std::move(method), std::move(path_prefix), status, count, std::move(body), std::move(content_type), {}});
}

void FakeStratum::ClearFailures() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Clears only the answers armed by FailNext and RespondNext; armed drops, lost answers, delays
  // and conflicts stay.
  impl_->failures.clear();
}

void FakeStratum::ConflictNextEntityWrites(int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Sets the count and does not add to it, so 0 cancels what is left.
  impl_->conflicts = count;
}

void FakeStratum::WriteBeforeNextEntityWrite(std::string id, std::function<void(std::string&)> edit) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->interleaved[std::move(id)] = std::move(edit);
}

void FakeStratum::SetDelay(std::string path_prefix, std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // The latest matching entry wins in Dispatch, so adding the same prefix with a zero delay
  // switches it off again.
  impl_->delays.emplace_back(std::move(path_prefix), delay);
}

int FakeStratum::MostDelayedAtOnce() const { return impl_->delayed_most.load(); }

void FakeStratum::EndlessNext(std::string path_prefix, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->endless.emplace_back(std::move(path_prefix), count);
}

void FakeStratum::PutRawEntity(EntitySeed entity) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entities.find(entity.id);
  std::uint64_t version = it == impl_->entities.end() ? 1 : it->second.version + 1;
  std::string id = entity.id;
  Entity e;
  // Copied before the next line moves the seed away.
  e.raw = entity.entity_json;
  e.seed = std::move(entity);
  // Keeps no parsed form, so the next write finds no stored values to merge and replaces the raw
  // text as a whole.
  e.doc = json::object();
  e.version = version;
  Impl::Remember(e, "seed", "");
  impl_->entities[id] = std::move(e);
}

void FakeStratum::StoreThenDropNext(std::string method, std::string path_prefix, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // All three kinds of lost answer share this list, and the first armed entry that matches a
  // request is used.
  impl_->lost.push_back({std::move(method), std::move(path_prefix), count, Lost::kAfterServing});
}

void FakeStratum::DropBeforeStoreNext(std::string method, std::string path_prefix, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->lost.push_back({std::move(method), std::move(path_prefix), count, Lost::kBeforeServing});
}

void FakeStratum::StoreLateNext(std::string method, std::string path_prefix, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->lost.push_back({std::move(method), std::move(path_prefix), count, Lost::kServedLate});
}

void FakeStratum::DropNext(std::string path_prefix, int count) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->drops.emplace_back(std::move(path_prefix), count);
}

void FakeStratum::SetFaultSchedule(std::optional<FaultSchedule> schedule) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->schedule = std::move(schedule);
  // Counting starts over, so setting the same schedule again repeats the same decisions. Without a
  // schedule no request is counted.
  impl_->endpoint_counts.clear();
  impl_->injected.clear();
}

std::vector<InjectedFault> FakeStratum::InjectedFaults() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->injected;
}

void FakeStratum::CheckHistory(HistoryOptions options) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Applies to writes from now on; violations already recorded stay.
  impl_->checks = std::move(options);
}

std::vector<Violation> FakeStratum::Violations() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->violations;
}

std::vector<StoredVersion> FakeStratum::History(const std::string& id) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->entities.find(id);
  if (it == impl_->entities.end()) return {};
  return {it->second.history.begin(), it->second.history.end()};
}

void FakeStratum::RemoveEntity(const std::string& id) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->entities.erase(id);
  auto& v = impl_->violations;
  // Violations recorded for the id go with it, so removing an entity also takes it out of later
  // reports.
  v.erase(std::remove_if(v.begin(), v.end(), [&](const Violation& x) { return x.entity == id; }), v.end());
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kNone:
      return "none";
    case Fault::kForeignWrite:
      return "foreign-write-412";
    case Fault::kStoreThenDrop:
      return "store-then-drop";
    case Fault::kDropBeforeStore:
      return "drop-before-store";
    case Fault::kStoreLate:
      return "store-late";
    case Fault::kServerError:
      return "5xx";
    case Fault::kTooManyRequests:
      return "429";
    case Fault::kRevokedToken:
      return "401-revoked";
    case Fault::kStaleRead:
      return "stale-get";
    case Fault::kTruncatedJson:
      return "truncated-json";
    case Fault::kSlowTask:
      return "slow-task";
  }
  return "?";
}

std::vector<Fault> FaultsFor(const std::string& endpoint) {
  using F = Fault;
  // The order within each list matters: Decide picks by position, so moving or adding a kind
  // changes which faults a given seed produces.
  if (endpoint == "login") return {F::kServerError, F::kTooManyRequests, F::kDropBeforeStore};
  if (endpoint == "entity.get") {
    return {F::kServerError, F::kTooManyRequests, F::kRevokedToken,
            F::kStaleRead,   F::kTruncatedJson,   F::kDropBeforeStore};
  }
  if (endpoint.rfind("entity.put.", 0) == 0) {
    return {F::kForeignWrite, F::kStoreThenDrop,   F::kDropBeforeStore, F::kStoreLate,
            F::kServerError,  F::kTooManyRequests, F::kRevokedToken,    F::kTruncatedJson};
  }
  if (endpoint == "invoke") return {F::kServerError, F::kTooManyRequests, F::kSlowTask};
  if (endpoint == "task") return {F::kServerError};
  return {};
}

namespace {
// Scatters the bits so that neighbouring inputs, such as index 4 and 5, give unrelated results. It
// relies on unsigned arithmetic wrapping around and keeps no state.
std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}
}  // namespace

Fault Decide(const FaultSchedule& schedule, const std::string& endpoint, std::uint64_t index) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a of the endpoint
  for (unsigned char c : endpoint) h = (h ^ c) * 1099511628211ULL;
  // Seed, endpoint and index all go in, so the decision for one request does not depend on how
  // requests to other endpoints interleave with it.
  std::uint64_t r = Mix(schedule.seed ^ Mix(h ^ Mix(index)));
  // The top 53 bits fit a double exactly and give a number from 0 up to but not including 1: a
  // rate of 0 never injects, and a rate of 1 passes every request on to the choice below.
  if (static_cast<double>(r >> 11) / static_cast<double>(1ULL << 53) >= schedule.rate) return Fault::kNone;
  std::vector<Fault> fit = FaultsFor(endpoint);
  // An empty list of kinds allows all of them. Otherwise only those that also fit the endpoint
  // remain, and if there are none the request goes through without a fault.
  if (!schedule.kinds.empty()) {
    std::vector<Fault> allowed;
    for (Fault f : fit) {
      if (std::find(schedule.kinds.begin(), schedule.kinds.end(), f) != schedule.kinds.end()) allowed.push_back(f);
    }
    fit = std::move(allowed);
  }
  if (fit.empty()) return Fault::kNone;
  // Mixed once more, so the choice does not reuse the bits already tested against the rate. With
  // three kinds and a mixed value of 10 the index is 10 % 3 = 1.
  return fit[Mix(r) % fit.size()];
}

std::vector<LoggedRequest> FakeStratum::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->log;
}

void FakeStratum::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->log.clear();
}

size_t FakeStratum::CountRequests(std::string_view method, std::string_view path_prefix) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<size_t>(std::count_if(impl_->log.begin(), impl_->log.end(), [&](const LoggedRequest& r) {
    // An empty method counts all methods. The prefix is compared with the path without its query,
    // and dropped requests count as well.
    return (method.empty() || r.method == method) && r.path.rfind(path_prefix, 0) == 0;
  }));
}

enactor::Result<Seed> ParseSeed(std::string_view json_text) {
  // Parsing reports bad text through the discarded value, not an exception; the try block below is
  // for members of the wrong type, on which value() throws.
  json j = json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return enactor::Error("seed: not a JSON object");
  Seed s;
  try {
    for (const auto& v : j.value("versions", json::array())) {
      // A plain string is short for an entry with only a version; data centres below accept the
      // same form for the name.
      if (v.is_string()) {
        s.versions.push_back({v.get<std::string>(), "", false});
      } else {
        s.versions.push_back({v.value("version", ""), v.value("loginUrl", ""), v.value("deprecated", false)});
      }
    }
    for (const auto& o : j.value("orgs", json::array())) {
      OrgSeed org{o.value("name", ""), o.value("id", ""), o.value("fullName", ""), {}};
      for (const auto& v : o.value("vdcs", json::array())) {
        org.vdcs.push_back(v.is_string() ? VdcSeed{v.get<std::string>(), ""}
                                         : VdcSeed{v.value("name", ""), v.value("id", "")});
      }
      s.orgs.push_back(std::move(org));
    }
    for (const auto& u : j.value("users", json::array())) {
      s.users.push_back({u.value("name", ""), u.value("org", ""), u.value("password", ""),
                         u.value("roles", std::vector<std::string>{})});
    }
    for (const auto& t : j.value("tokens", json::array())) {
      s.tokens.push_back({t.value("token", ""), t.value("user", ""), t.value("org", "")});
    }
    for (const auto& r : j.value("roles", json::array())) {
      s.roles.push_back({r.value("name", ""), r.value("rights", std::vector<std::string>{})});
    }
    for (const auto& e : j.value("entities", json::array())) {
      // The document is turned back into text, since the seed carries text that PutEntity parses
      // again. An entity without one gets an empty object.
      s.entities.push_back({e.value("id", ""), e.value("entityType", "urn:aerie:type:kiln:trellis:1.2.0"),
                            e.value("name", ""), e.value("org", ""), e.value("entity", json::object()).dump()});
    }
    // Without a script object the member stays unset and Load keeps the current script. Keys
    // missing from the object keep the defaults of TaskScript.
    if (j.contains("taskScript") && j["taskScript"].is_object()) {
      const json& t = j["taskScript"];
      TaskScript script;
      script.polls = t.value("polls", script.polls);
      script.final_status = t.value("finalStatus", script.final_status);
      script.error_message = t.value("errorMessage", script.error_message);
      s.task_script = script;
    }
  } catch (const json::exception& e) {
    return enactor::Error(fmt::format("seed: {}", e.what()));
  }
  return s;
}

}  // namespace stratumfake
