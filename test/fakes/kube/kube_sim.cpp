/*
 * Runs an in-process HTTP or HTTPS server that answers like a small Kubernetes API server and
 * keeps its objects in memory. A request first passes a pre-routing check that may inject a fault
 * or refuse it; what gets through is recorded and handed to Handlers, which maps the path to a
 * resource type and reads or changes the store. Creates, content changes and deletes take a new
 * resource version and are appended to one shared event history, which open watches scan from
 * their own cursor. Field ownership is parsed from an object's managedFields, adjusted and written
 * back around a write. CRDs edit the table of types at run time, so routing and discovery follow
 * them. The store, the history and the fault lists are guarded by one mutex, because requests and
 * test calls arrive on different threads.
 */
#include "fakes/kube/kube_sim.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <list>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>

#include "fakes/kube/protobuf_body.h"
#include "fakes/net/close_connection.h"
#include "fakes/tls/self_signed_cert.h"
#include "kube/api_error.h"
#include "kube/json_fields.h"
#include "kube/rest_config.h"
#include "kube/yaml.h"

namespace enactor::fakes {
namespace {

using ::enactor::kube::StringField;
using nlohmann::json;
using Path = std::vector<std::string>;

const std::vector<std::string> kVerbs = {"create", "delete", "deletecollection", "get",
                                         "list",   "patch",  "update",           "watch"};
const std::vector<std::string> kStatusVerbs = {"get", "patch", "update"};

// A column of the Table a custom resource's list and get answer with when asked for one.
struct PrinterColumn {
  // type decides how Cell renders the value and json_path where it comes from; format, description
  // and priority are just passed on in the Table's column definitions.
  std::string name, type, format, description, json_path;
  int priority = 0;
};

// One served version of one resource. A CRD with two served versions gives two entries with the
// same StoreKey, so both read and write the same stored objects, with no conversion between
// versions.
struct ResourceType {
  std::string group, version, plural, singular, kind;
  bool namespaced = true;
  std::vector<std::string> short_names;
  std::string crd;  // the CRD that added it, "" for built-in types
  // With a status subresource, writes to the object leave status alone and writes to
  // NAME/status change nothing but status.
  bool status_subresource = false;
  std::vector<PrinterColumn> columns;  // a CRD's additionalPrinterColumns
  // The schema makes status.conditions a list-map keyed by type (x-kubernetes-list-type: map,
  // x-kubernetes-list-map-keys: [type]): server-side apply then merges conditions by type.
  bool conditions_list_map = false;

  // The core group has an empty name and is written without a slash: v1, as opposed to apps/v1.
  std::string GroupVersion() const { return group.empty() ? version : group + "/" + version; }
  // "configmaps" or "deployments.apps", as API messages name a resource.
  std::string Qualified() const { return group.empty() ? plural : plural + "." + group; }
  // Leaves the version out on purpose, so that all versions share a bucket. The core group yields
  // a leading slash: /configmaps, next to apps/deployments.
  std::string StoreKey() const { return group + "/" + plural; }
};

std::vector<ResourceType> BuiltinTypes() {
  auto t = [](std::string g, std::string v, std::string p, std::string s, std::string k, bool ns,
              std::vector<std::string> sn = {}) {
    static const std::set<std::string> kWithStatus = {
        "namespaces",   "services",   "pods",        "deployments",
        "statefulsets", "daemonsets", "replicasets", "customresourcedefinitions"};
    // Has to be worked out before p is moved into the result below.
    bool with_status = kWithStatus.count(p) != 0;
    // Aggregate initialization goes by position: a field added to or moved within ResourceType
    // shifts these values, so change both together.
    return ResourceType{std::move(g),  std::move(v), std::move(p), std::move(s), std::move(k), ns,
                        std::move(sn), "",           with_status,  {},           false};
  };
  return {
      t("", "v1", "namespaces", "namespace", "Namespace", false, {"ns"}),
      t("", "v1", "configmaps", "configmap", "ConfigMap", true, {"cm"}),
      t("", "v1", "secrets", "secret", "Secret", true),
      t("", "v1", "services", "service", "Service", true, {"svc"}),
      t("", "v1", "serviceaccounts", "serviceaccount", "ServiceAccount", true, {"sa"}),
      t("", "v1", "events", "event", "Event", true, {"ev"}),
      t("", "v1", "pods", "pod", "Pod", true, {"po"}),
      t("apps", "v1", "deployments", "deployment", "Deployment", true, {"deploy"}),
      t("apps", "v1", "statefulsets", "statefulset", "StatefulSet", true, {"sts"}),
      t("apps", "v1", "daemonsets", "daemonset", "DaemonSet", true, {"ds"}),
      t("apps", "v1", "replicasets", "replicaset", "ReplicaSet", true, {"rs"}),
      t("coordination.k8s.io", "v1", "leases", "lease", "Lease", true),
      t("rbac.authorization.k8s.io", "v1", "roles", "role", "Role", true),
      t("rbac.authorization.k8s.io", "v1", "rolebindings", "rolebinding", "RoleBinding", true),
      t("rbac.authorization.k8s.io", "v1", "clusterroles", "clusterrole", "ClusterRole", false),
      t("rbac.authorization.k8s.io", "v1", "clusterrolebindings", "clusterrolebinding", "ClusterRoleBinding", false),
      t("apiextensions.k8s.io", "v1", "customresourcedefinitions", "customresourcedefinition",
        "CustomResourceDefinition", false, {"crd", "crds"}),
  };
}

// UTC in whole seconds, so two writes within one second carry the same time. Order between writes
// comes from resourceVersion instead.
std::string NowRfc3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A failed request: the HTTP status and its metav1.Status body.
struct Failure {
  int code;
  json status;
};

// The code goes in twice, as the HTTP status that ReplyFailure sets and as the code field of the
// body, so that the two cannot disagree.
Failure MakeFailure(int code, const std::string& reason, const std::string& message, json details = json::object()) {
  json s = {{"kind", "Status"},   {"apiVersion", "v1"}, {"metadata", json::object()}, {"status", "Failure"},
            {"message", message}, {"reason", reason},   {"details", details},         {"code", code}};
  return {code, s};
}

// For a path that no known resource serves. The details stay empty, whereas NotFoundObject names
// the object that is missing.
Failure NotFoundPath() { return MakeFailure(404, "NotFound", "the server could not find the requested resource"); }

// Details carry the plural under kind, and the group when there is one. For a Deployment called
// web the message reads: deployments.apps "web" not found.
Failure NotFoundObject(const ResourceType& t, const std::string& name) {
  json d = {{"name", name}, {"kind", t.plural}};
  if (!t.group.empty()) d["group"] = t.group;
  return MakeFailure(404, "NotFound", fmt::format("{} \"{}\" not found", t.Qualified(), name), d);
}

Failure BadRequest(const std::string& message) { return MakeFailure(400, "BadRequest", message); }

// A request answered before its body was read: the connection closes after the answer, as a
// server does that leaves a body unread, so that the body's bytes are not taken for the next
// request on it.
void CloseIfBodyUnread(const httplib::Request& req, httplib::Response& res) {
  const std::string length = req.get_header_value("Content-Length");
  // A chunked body has no Content-Length, so its Transfer-Encoding header is looked for
  // separately. A length of 0 leaves nothing unread and the connection can be reused.
  if ((!length.empty() && length != "0") || req.has_header("Transfer-Encoding")) res.set_header("Connection", "close");
}

bool IsDns1123Subdomain(const std::string& s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound includes s.size() so that a trailing dot is caught. For "a." the first label is "a",
  // start becomes 2, which equals the size, and the second label is empty, so the name is refused.
  while (start <= s.size()) {
    size_t dot = s.find('.', start);
    if (dot == std::string::npos) dot = s.size();
    std::string_view label(s.data() + start, dot - start);
    if (label.empty()) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!alnum(label.front()) || !alnum(label.back())) return false;
    for (char c : label) {
      if (!alnum(c) && c != '-') return false;
    }
    start = dot + 1;
  }
  return true;
}

// ---- field sets for server-side apply ---------------------------------------------------
// A field is the path of keys to a value that is not a map (lists are atomic here).

using FieldSet = std::set<Path>;

// Fields that the server sets or that are tracked elsewhere, which no manager may own. Status is
// among them because writes to NAME/status keep their own field sets.
bool IsSystemField(const Path& p) {
  if (p.empty()) return true;
  if (p[0] == "apiVersion" || p[0] == "kind" || p[0] == "status") return true;
  if (p[0] == "metadata" && p.size() >= 2) {
    static const std::set<std::string> kSys = {
        "name",     "namespace",        "uid", "resourceVersion", "generation", "creationTimestamp", "managedFields",
        "selfLink", "deletionTimestamp"};
    // Looks at the second step only, so anything below such a field, for instance inside
    // managedFields, is left out as well.
    return kSys.count(p[1]) != 0;
  }
  return false;
}

// Walks maps down to their leaves with one shared prefix that is restored on return. An empty map
// counts as a leaf: {"data":{"a":"1"},"spec":{}} yields data.a and spec.
void CollectFields(const json& v, Path& prefix, FieldSet& out) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      prefix.push_back(it.key());
      CollectFields(*it, prefix, out);
      prefix.pop_back();
    }
    return;
  }
  if (!IsSystemField(prefix)) out.insert(prefix);
}

FieldSet FieldsOf(const json& obj) {
  FieldSet out;
  Path p;
  CollectFields(obj, p, out);
  return out;
}

// The result points into obj and is good until obj changes. A missing step, or a step through
// something that is not a map, gives nullptr; a field that holds JSON null gives a pointer to that
// null. An empty path gives the root.
const json* At(const json& obj, const Path& p) {
  const json* cur = &obj;
  for (const auto& k : p) {
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

void Erase(json& obj, const Path& p) {
  // Holds the object and each map on the way to the field, so that emptied parents can be removed
  // afterwards. The path must not be empty. Erasing data.a from {"data":{"a":"1"}} removes data
  // too and leaves {}.
  std::vector<json*> chain = {&obj};
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    json* cur = chain.back();
    // Checked before indexing, since operator[] on a non-const json would insert the missing key
    // as null.
    if (!cur->is_object() || !cur->contains(p[i])) return;
    chain.push_back(&(*cur)[p[i]]);
  }
  if (!chain.back()->is_object()) return;
  chain.back()->erase(p.back());
  // Drop maps that became empty on the way up (but never the object itself).
  for (size_t i = chain.size() - 1; i >= 1; --i) {
    if (chain[i]->is_object() && chain[i]->empty())
      chain[i - 1]->erase(p[i - 1]);
    else
      break;
  }
}

// Keys that from does not mention stay as they are; maps merge, while lists and scalars are
// replaced whole. A null is stored as null here, where MergePatch would delete the key.
void MergeMaps(json& into, const json& from) {
  for (auto it = from.begin(); it != from.end(); ++it) {
    if (it->is_object() && into.contains(it.key()) && into[it.key()].is_object()) {
      MergeMaps(into[it.key()], *it);
    } else {
      into[it.key()] = *it;
    }
  }
}

// RFC 7386 JSON merge patch.
void MergePatch(json& target, const json& patch) {
  // A patch that is not a map replaces the target outright, which is how lists and scalars are
  // handled one level down.
  if (!patch.is_object()) {
    target = patch;
    return;
  }
  // Also covers a key the target lacks: indexing creates it as null, this turns it into a map, and
  // nulls nested in the patch are then dropped rather than stored.
  if (!target.is_object()) target = json::object();
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    // Null means delete. The patch {"a":null,"b":{"d":3}} turns {"a":1,"b":{"c":2}} into
    // {"b":{"c":2,"d":3}}.
    if (it->is_null())
      target.erase(it.key());
    else
      MergePatch(target[it.key()], *it);
  }
}

// A path step that names an element of a list-map (k:{"type":"Ready"}) rather than a key.
bool IsElementStep(const std::string& step) { return step.rfind("k:", 0) == 0; }

// Turns a set of paths into the nested form stored in managedFields. The path data.a becomes
// {"f:data":{"f:a":{}}}; an element step keeps its k: prefix and gets a "." member that stands for
// the element itself.
json FieldsV1(const FieldSet& fields) {
  json out = json::object();
  for (const auto& p : fields) {
    json* cur = &out;
    for (const auto& k : p) {
      if (IsElementStep(k)) {
        cur = &(*cur)[k];
        (*cur)["."] = json::object();
      } else {
        cur = &(*cur)["f:" + k];
      }
    }
    // A leaf is written as an empty map. Nodes that already hold children, or the "." of an
    // element, are no longer null and must not be overwritten.
    if (cur->is_null()) *cur = json::object();
  }
  return out;
}

// The inverse of FieldsV1. Keys without an f: or k: prefix, such as ".", are skipped and do not
// count as children, so an element with nothing but "." is itself a leaf.
void ParseFieldsV1(const json& v, Path& prefix, FieldSet& out) {
  if (!v.is_object()) return;
  bool leaf = true;
  for (auto it = v.begin(); it != v.end(); ++it) {
    bool element = IsElementStep(it.key());
    if (it.key().rfind("f:", 0) != 0 && !element) continue;
    leaf = false;
    // Field steps lose their f: prefix, while element steps keep k:, which is how IsElementStep
    // recognizes them later.
    prefix.push_back(element ? it.key() : it.key().substr(2));
    ParseFieldsV1(*it, prefix, out);
    prefix.pop_back();
  }
  if (leaf && !prefix.empty()) out.insert(prefix);
}

// Each step gets a leading dot, so data.a prints as .data.a in conflict messages.
std::string DotPath(const Path& p) {
  std::string s;
  for (const auto& k : p) s += "." + k;
  return s;
}

// An entry is identified by name, operation and subresource together, so one client may own fields
// separately through Apply and through Update.
struct Manager {
  std::string name;
  std::string operation;  // "Apply" or "Update"
  std::string api_version;
  std::string time;
  FieldSet fields;
  std::string subresource;  // "status" for writes to NAME/status, whose fields are all under status
};

// Works on a parsed copy. Callers can move ownership around and still refuse the request, with the
// stored object untouched until SetManagers writes a result.
std::vector<Manager> ManagersOf(const json& obj) {
  std::vector<Manager> out;
  const json* mf = At(obj, {"metadata", "managedFields"});
  if (mf == nullptr || !mf->is_array()) return out;
  for (const auto& e : *mf) {
    Manager m{StringField(e, "manager"),
              StringField(e, "operation"),
              StringField(e, "apiVersion"),
              StringField(e, "time"),
              {},
              ""};
    Path p;
    if (e.contains("fieldsV1")) ParseFieldsV1(e["fieldsV1"], p, m.fields);
    m.subresource = StringField(e, "subresource");
    out.push_back(std::move(m));
  }
  return out;
}

void SetManagers(json& obj, const std::vector<Manager>& managers) {
  json arr = json::array();
  for (const auto& m : managers) {
    // A manager that has lost its last field disappears from the object.
    if (m.fields.empty()) continue;
    arr.push_back({{"manager", m.name},
                   {"operation", m.operation},
                   {"apiVersion", m.api_version},
                   {"time", m.time},
                   {"fieldsType", "FieldsV1"},
                   {"fieldsV1", FieldsV1(m.fields)}});
    if (!m.subresource.empty()) arr.back()["subresource"] = m.subresource;
  }
  if (arr.empty())
    obj["metadata"].erase("managedFields");
  else
    obj["metadata"]["managedFields"] = arr;
}

// Finds or adds an entry and refreshes its time and API version either way. The reference points
// into the vector, so adding another entry may invalidate it.
Manager& ManagerEntry(std::vector<Manager>& ms, const std::string& name, const std::string& op,
                      const std::string& api_version, const std::string& subresource = "") {
  for (auto& m : ms) {
    if (m.name == name && m.operation == op && m.subresource == subresource) {
      m.api_version = api_version;
      m.time = NowRfc3339();
      return m;
    }
  }
  ms.push_back(Manager{name, op, api_version, NowRfc3339(), {}, subresource});
  return ms.back();
}

// ---- status fields (writes to NAME/status) ------------------------------------------------
// Paths under "status", owned per manager like the object's other fields. Where the type's
// schema makes status.conditions a list-map keyed by type, each condition is an element of its
// own (step k:{"type":"Ready"}) whose fields are owned one by one; other lists are atomic.

std::string ElementStep(const std::string& type) { return "k:" + json{{"type", type}}.dump(); }

// A list qualifies when each element is a map with a string type and no type occurs twice; an
// empty list qualifies too. Otherwise the callers treat the list as one value, because elements
// could not be addressed by type.
bool IsConditionList(const json& v) {
  if (!v.is_array()) return false;
  std::set<std::string> seen;
  for (const auto& c : v) {
    if (!c.is_object() || !c.contains("type") || !c["type"].is_string()) return false;
    if (!seen.insert(c["type"].get<std::string>()).second) return false;
  }
  return true;
}

bool IsConditionsPath(const Path& p) { return p.size() == 2 && p[0] == "status" && p[1] == "conditions"; }

// Like CollectFields, without the filter for system fields and with conditions split up. A single
// condition {"type":"Ready","status":"True"} yields two paths below its element step, one ending
// in type and one in status.
void CollectStatusFields(const json& v, Path& prefix, FieldSet& out, bool list_map) {
  if (v.is_object() && !v.empty()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      prefix.push_back(it.key());
      CollectStatusFields(*it, prefix, out, list_map);
      prefix.pop_back();
    }
    return;
  }
  // An empty list falls through to the leaf case, so a manager that sends no conditions owns the
  // list as a whole.
  if (list_map && IsConditionsPath(prefix) && IsConditionList(v) && !v.empty()) {
    for (const auto& c : v) {
      prefix.push_back(ElementStep(c["type"].get<std::string>()));
      CollectStatusFields(c, prefix, out, list_map);
      prefix.pop_back();
    }
    return;
  }
  out.insert(prefix);
}

// An object without status yields an empty set, which for an apply means that all previously
// applied status fields are given up.
FieldSet StatusFieldsOf(const json& obj, bool list_map) {
  FieldSet out;
  auto it = obj.find("status");
  if (it == obj.end()) return out;
  Path p{"status"};
  CollectStatusFields(*it, p, out, list_map);
  return out;
}

// The value at a status path; element steps find the condition of their type.
const json* StatusAt(const json& obj, const Path& p) {
  const json* cur = &obj;
  for (const auto& k : p) {
    if (IsElementStep(k)) {
      if (!cur->is_array()) return nullptr;
      // Parsing without exceptions gives a discarded value for a malformed step. That is not an
      // object, so it matches no condition and the path counts as absent.
      json key = json::parse(k.substr(2), nullptr, false);
      const json* found = nullptr;
      for (const auto& e : *cur) {
        if (e.is_object() && key.is_object() && e.value("type", json()) == key.value("type", json())) found = &e;
      }
      if (found == nullptr) return nullptr;
      cur = found;
      continue;
    }
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(k);
    if (it == cur->end()) return nullptr;
    cur = &*it;
  }
  return cur;
}

// Removes the field at a status path. A condition whose last owned field goes, goes whole
// (`owned` holds every manager's fields after the change).
void EraseStatusField(json& obj, const Path& p, const FieldSet& owned) {
  // Paths through an element step need the condition found by its type; anything else is handled
  // by the plain Erase at the end.
  if (p.size() >= 3 && IsConditionsPath(Path(p.begin(), p.begin() + 2)) && IsElementStep(p[2])) {
    json* conds = &obj["status"]["conditions"];
    if (!conds->is_array()) return;
    Path element(p.begin(), p.begin() + 3);
    // True while some manager still owns a field below this condition. If a manager stops applying
    // reason but still applies type and status, the condition stays and loses reason alone.
    bool kept = std::any_of(owned.begin(), owned.end(), [&](const Path& o) {
      return o.size() > element.size() && std::equal(element.begin(), element.end(), o.begin());
    });
    json key = json::parse(p[2].substr(2), nullptr, false);
    for (auto it = conds->begin(); it != conds->end(); ++it) {
      if (!it->is_object() || !key.is_object() || it->value("type", json()) != key.value("type", json())) continue;
      if (!kept) {
        // This invalidates the iterator, which is why the loop ends with the break below right
        // after the match.
        conds->erase(it);
      } else if (p.size() == 4) {
        // Four steps are status, conditions, the element and one direct member of it.
        it->erase(p[3]);
      }
      break;
    }
    return;
  }
  Erase(obj, p);
}

// Merges an applied status into a stored one: maps key by key, conditions (a list-map) by
// type, anything else replaced.
void MergeStatus(json& into, const json& from, bool list_map, Path& at) {
  // A stored status that is missing or not a map starts out empty, so that keys can be set on it.
  if (!into.is_object()) into = json::object();
  for (auto it = from.begin(); it != from.end(); ++it) {
    // The path is tracked so that just status.conditions is merged by type; a field called
    // conditions deeper in the status is replaced like other lists.
    at.push_back(it.key());
    json& slot = into[it.key()];
    if (it->is_object() && slot.is_object()) {
      MergeStatus(slot, *it, list_map, at);
    } else if (list_map && IsConditionsPath(at) && IsConditionList(*it) && IsConditionList(slot)) {
      // Stored conditions of other types stay, and so do members of the same condition that the
      // applied one does not mention. Applying Ready with status False to Ready with status True
      // and reason A keeps reason A.
      for (const auto& c : *it) {
        auto same = std::find_if(slot.begin(), slot.end(), [&](const json& e) { return e["type"] == c["type"]; });
        if (same == slot.end()) {
          slot.push_back(c);
        } else {
          for (auto f = c.begin(); f != c.end(); ++f) (*same)[f.key()] = *f;
        }
      }
    } else {
      slot = *it;
    }
    at.pop_back();
  }
}

// ---- selectors ---------------------------------------------------------------------------

struct Requirement {
  std::string key, op;              // op: "=", "!=", "in", "notin", "exists", "!exists", "gt", "lt"
  std::vector<std::string> values;  // one for = and !=, the set for in and notin
};

// Strips spaces only; tabs and other white space remain part of the term.
std::string Trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// A selector's requirements, comma separated outside the parentheses of a set:
// "a=b", "a==b", "a!=b", "a in (x,y)", "a notin (x)", "a", "!a". Fails the way the
// API server fails, naming what it could not understand.
Result<std::vector<Requirement>> ParseSelector(const std::string& text) {
  std::vector<std::string> terms;
  // Counts open parentheses so that a comma inside a set does not split the term: "a in (x,y),b"
  // gives the two terms "a in (x,y)" and "b".
  int depth = 0;
  std::string cur;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')') --depth;
    if (depth < 0) return Error(fmt::format("unable to parse requirement: unexpected ')' in \"{}\"", text));
    if (c == ',' && depth == 0) {
      terms.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (depth != 0) return Error(fmt::format("unable to parse requirement: unclosed '(' in \"{}\"", text));
  terms.push_back(cur);
  std::vector<Requirement> out;
  for (std::string term : terms) {
    term = Trim(term);
    // Blank terms are skipped, so an empty selector has no requirements and Matches accepts
    // everything.
    if (term.empty()) continue;
    if (auto open = term.find('('); open != std::string::npos) {
      std::string head = Trim(term.substr(0, open));
      auto space = head.find_last_of(' ');
      // The operator is the last word before the parenthesis. Without a space there is no key, the
      // operator stays empty and the term is refused just below.
      std::string op = space == std::string::npos ? "" : head.substr(space + 1);
      if ((op != "in" && op != "notin") || term.back() != ')') {
        return Error(fmt::format("unable to parse requirement: found '{}', expected: in, notin", term));
      }
      Requirement r{Trim(head.substr(0, space)), op, {}};
      // Cuts out what lies between the parentheses. In "a in (x,y)" open is 5 and the size 10, so
      // 10 - 5 - 2 = 3 characters are taken from offset 6: "x,y".
      std::string inner = term.substr(open + 1, term.size() - open - 2);
      size_t pos = 0;
      while (pos <= inner.size()) {
        // When no comma is left, find gives npos and min turns it into the size. The last value is
        // then read and pos moves past the end, which stops the loop.
        size_t comma = std::min(inner.find(',', pos), inner.size());
        std::string v = Trim(inner.substr(pos, comma - pos));
        if (!v.empty()) r.values.push_back(v);
        pos = comma + 1;
      }
      if (r.key.empty() || r.values.empty()) {
        return Error(fmt::format("unable to parse requirement: for '{}', set '{}' must not be empty", op, term));
      }
      out.push_back(std::move(r));
    } else if (auto ne = term.find("!="); ne != std::string::npos) {
      // The two-character operators are tried before the single "=". Otherwise "a!=b" would be
      // read as the key "a!" with the value b.
      out.push_back({Trim(term.substr(0, ne)), "!=", {Trim(term.substr(ne + 2))}});
    } else if (auto eq2 = term.find("=="); eq2 != std::string::npos) {
      // Tried before the single "=" as well, which would split "a==b" into the key a and the value
      // "=b".
      out.push_back({Trim(term.substr(0, eq2)), "=", {Trim(term.substr(eq2 + 2))}});
    } else if (auto eq = term.find('='); eq != std::string::npos) {
      out.push_back({Trim(term.substr(0, eq)), "=", {Trim(term.substr(eq + 1))}});
    } else if (auto cmp = term.find_first_of("<>"); cmp != std::string::npos) {
      // Greater or less than an integer, as the API server takes them in label selectors.
      std::string value = Trim(term.substr(cmp + 1));
      // At most 18 digits always fit a long long, so the std::stoll in Matches cannot overflow.
      // Signs are refused, so negative bounds are not possible.
      if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) {
        return Error(
            fmt::format("unable to parse requirement: for 'Gt', 'Lt' operators, the value must be an "
                        "integer: \"{}\"",
                        value));
      }
      out.push_back({Trim(term.substr(0, cmp)), term[cmp] == '>' ? "gt" : "lt", {value}});
    } else if (term[0] == '!') {
      out.push_back({Trim(term.substr(1)), "!exists", {}});
    } else {
      out.push_back({term, "exists", {}});
    }
  }
  return out;
}

// All requirements must hold. get returns nullopt for an absent key, which is not the same as an
// empty value.
bool Matches(const std::vector<Requirement>& reqs,
             const std::function<std::optional<std::string>(const std::string&)>& get) {
  for (const auto& r : reqs) {
    auto v = get(r.key);
    bool in = v && std::find(r.values.begin(), r.values.end(), *v) != r.values.end();
    if ((r.op == "=" || r.op == "in") && !in) return false;
    // An absent key leaves in false and therefore passes != and notin, as it does in Kubernetes
    // label selectors.
    if ((r.op == "!=" || r.op == "notin") && in) return false;
    if (r.op == "exists" && !v) return false;
    if (r.op == "!exists" && v) return false;
    if (r.op == "gt" || r.op == "lt") {
      // A value that is absent, not a plain number or too long fails the comparison instead of
      // raising an error.
      if (!v || v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos) return false;
      // values[0] exists and is numeric because ParseSelector checked it. Both comparisons are
      // strict, so 5 satisfies neither >5 nor <5.
      long long have = std::stoll(*v), want = std::stoll(r.values[0]);
      if (r.op == "gt" ? !(have > want) : !(have < want)) return false;
    }
  }
  return true;
}

// The field selector labels a kind supports (every kind: metadata.name and
// metadata.namespace), each with the object field it reads. A field the object lacks
// selects as "".
const std::map<std::string, Path>* SelectableFields(const std::string& kind) {
  // The maps are function statics and the caller gets a pointer to one of them, so a Filter copied
  // into a long watch can keep using it.
  static const std::map<std::string, Path> kCommon = {{"metadata.name", {"metadata", "name"}},
                                                      {"metadata.namespace", {"metadata", "namespace"}}};
  static const std::map<std::string, Path> kEvent = [] {
    auto m = kCommon;
    for (const char* f : {"kind", "namespace", "name", "uid", "apiVersion", "resourceVersion", "fieldPath"}) {
      m[std::string("involvedObject.") + f] = {"involvedObject", f};
    }
    m["reason"] = {"reason"};
    m["type"] = {"type"};
    // The label source reads a nested field, source.component, so the label and the path differ
    // here.
    m["source"] = {"source", "component"};
    m["reportingComponent"] = {"reportingComponent"};
    return m;
  }();
  static const std::map<std::string, Path> kSecret = [] {
    auto m = kCommon;
    m["type"] = {"type"};
    return m;
  }();
  if (kind == "Event") return &kEvent;
  if (kind == "Secret") return &kSecret;
  return &kCommon;
}

// What a list or watch lets through. The namespace and both selectors have to accept an object; a
// copy lives in the callback of each open watch.
struct Filter {
  std::string ns;  // "" for every namespace
  std::vector<Requirement> labels, fields;
  const std::map<std::string, Path>* selectable = nullptr;

  bool Accepts(const json& obj) const {
    if (!ns.empty() && StringField(obj.value("metadata", json::object()), "namespace") != ns) return false;
    const json meta = obj.value("metadata", json::object());
    bool ok_labels = Matches(labels, [&](const std::string& k) -> std::optional<std::string> {
      // The label key is passed as one path step, so a key with dots or slashes, like
      // app.kubernetes.io/name, is not split.
      const json* l = At(meta, {"labels", k});
      if (l == nullptr || !l->is_string()) return std::nullopt;
      return l->get<std::string>();
    });
    if (!ok_labels) return false;
    return Matches(fields, [&](const std::string& k) -> std::optional<std::string> {
      if (selectable == nullptr) return std::nullopt;
      auto it = selectable->find(k);
      if (it == selectable->end()) return std::nullopt;
      const json* v = At(obj, it->second);
      if (v == nullptr || v->is_null()) return std::string();
      if (v->is_string()) return v->get<std::string>();
      // Fields that are not strings are compared by their JSON text, so the number 5 matches the
      // selector value 5.
      return v->dump();
    });
  }
};

// ---- printer column JSON paths ------------------------------------------------------------
// The subset CRD printer columns use: ".a.b", ".a[0]", ".a[*].b" and
// ".a[?(@.k=="v")].f" (also != and numbers). A path yields every value it reaches, in
// document order; a column shows the first.

struct PathStep {
  // One step of a parsed path; which of the members below count depends on kind.
  enum Kind { kField, kIndex, kAll, kFilter } kind = kField;
  std::string name;   // kField
  long index = 0;     // kIndex
  Path filter_key;    // kFilter: the path after "@"
  bool equal = true;  // kFilter: == or !=
  json literal;       // kFilter
};

constexpr size_t kMaxJsonPathBytes = 512;

// Reads the text left to right into steps. ".status.conditions[?(@.type=="Ready")].status" becomes
// field status, field conditions, a filter with key type and literal Ready, and field status.
Result<std::vector<PathStep>> ParseJsonPath(const std::string& text) {
  auto fail = [&](const std::string& why) {
    return Error(fmt::format("unsupported JSON path {}: {}", json(text).dump(), why));
  };
  if (text.size() > kMaxJsonPathBytes) return fail(fmt::format("longer than {} bytes", kMaxJsonPathBytes));
  std::vector<PathStep> steps;
  size_t i = 0;
  // Reads a name and moves the caller's index past it. An empty result tells the caller that a
  // name is missing at that offset.
  auto ident = [&](size_t& at) {
    size_t start = at;
    while (at < text.size() &&
           (std::isalnum(static_cast<unsigned char>(text[at])) || text[at] == '_' || text[at] == '-')) {
      ++at;
    }
    return text.substr(start, at - start);
  };
  if (text.empty() || text[0] != '.') return fail("it must start with \".\"");
  while (i < text.size()) {
    if (text[i] == '.') {
      ++i;
      std::string name = ident(i);
      if (name.empty()) return fail(fmt::format("a field name is missing at offset {}", i));
      steps.push_back({PathStep::kField, name, 0, {}, true, nullptr});
    } else if (text.compare(i, 3, "[*]") == 0) {
      steps.push_back({PathStep::kAll, "", 0, {}, true, nullptr});
      i += 3;
    } else if (text.compare(i, 4, "[?(@") == 0) {
      i += 4;
      // With no name after the "@" filter_key stays empty, and At then compares the list element
      // itself with the literal.
      PathStep st{PathStep::kFilter, "", 0, {}, true, nullptr};
      while (i < text.size() && text[i] == '.') {
        ++i;
        std::string name = ident(i);
        if (name.empty()) return fail(fmt::format("a field name is missing at offset {}", i));
        st.filter_key.push_back(name);
      }
      while (i < text.size() && text[i] == ' ') ++i;
      if (text.compare(i, 2, "==") == 0) {
        st.equal = true;
      } else if (text.compare(i, 2, "!=") == 0) {
        st.equal = false;
      } else {
        return fail(fmt::format("expected == or != at offset {}", i));
      }
      i += 2;
      while (i < text.size() && text[i] == ' ') ++i;
      // The filter ends at the first ")]" after the operator, so a quoted literal cannot contain
      // that pair of characters.
      size_t end = text.find(")]", i);
      if (end == std::string::npos) return fail("the filter is not closed with \")]\"");
      std::string lit = text.substr(i, end - i);
      while (!lit.empty() && lit.back() == ' ') lit.pop_back();
      // Single and double quotes both work, as long as the closing one matches the opening one.
      // The text between them is taken as it is, without escapes.
      if (lit.size() >= 2 && (lit.front() == '"' || lit.front() == '\'') && lit.back() == lit.front()) {
        st.literal = lit.substr(1, lit.size() - 2);
      } else {
        // Unquoted text is read as a JSON scalar, so 3 compares as a number and not as the text
        // "3". Maps and lists are refused.
        st.literal = json::parse(lit, nullptr, false);
        if (st.literal.is_discarded() || st.literal.is_structured())
          return fail("the filter compares with neither a string nor a number");
      }
      steps.push_back(std::move(st));
      i = end + 2;
    } else if (text[i] == '[') {
      size_t end = text.find(']', i);
      if (end == std::string::npos || end == i + 1) return fail(fmt::format("an index is not closed at offset {}", i));
      std::string num = text.substr(i + 1, end - i - 1);
      // Nine digits at most keep the value well inside a long. A minus sign is refused, so
      // counting from the end of a list is not supported.
      if (num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos) {
        return fail(fmt::format("{} is not an index", json(num).dump()));
      }
      steps.push_back({PathStep::kIndex, "", std::atol(num.c_str()), {}, true, nullptr});
      i = end + 1;
    } else {
      return fail(fmt::format("unexpected {} at offset {}", json(std::string(1, text[i])).dump(), i));
    }
  }
  return steps;
}

// Keeps the set of values reached so far and replaces it at each step. The result points into root
// and holds no copies, so root must outlive it; a step that matches nothing leaves an empty set.
std::vector<const json*> EvalJsonPath(const std::vector<PathStep>& steps, const json& root) {
  std::vector<const json*> cur = {&root};
  for (const auto& st : steps) {
    std::vector<const json*> next;
    for (const json* v : cur) {
      switch (st.kind) {
        case PathStep::kField:
          if (v->is_object()) {
            auto it = v->find(st.name);
            if (it != v->end()) next.push_back(&*it);
          }
          break;
        case PathStep::kIndex:
          // An index past the end drops the value silently, so the column comes out empty rather
          // than failing.
          if (v->is_array() && static_cast<size_t>(st.index) < v->size())
            next.push_back(&(*v)[static_cast<size_t>(st.index)]);
          break;
        case PathStep::kAll:
          if (v->is_array() || v->is_object()) {
            for (const auto& e : *v) next.push_back(&e);
          }
          break;
        case PathStep::kFilter:
          if (v->is_array()) {
            for (const auto& e : *v) {
              const json* got = At(e, st.filter_key);
              // An element that lacks the key is left out for both operators, so != selects only
              // elements that have the key with another value.
              if (got != nullptr && (*got == st.literal) == st.equal) next.push_back(&e);
            }
          }
          break;
      }
    }
    cur = std::move(next);
  }
  return cur;
}

// How long ago an RFC 3339 time was, in the short form kubectl shows ages in ("45s",
// "3m20s", "5h", "12d").
std::string HumanAge(const std::string& rfc3339) {
  std::tm tm{};
  // Parsing stops after the seconds; a trailing Z or fraction is ignored, and timegm below reads
  // the fields as UTC.
  const char* end = strptime(rfc3339.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (end == nullptr) return "<unknown>";
  long long s = static_cast<long long>(std::time(nullptr)) - static_cast<long long>(timegm(&tm));
  // A time in the future, for instance from a clock that runs ahead, shows as no age at all.
  if (s < 0) return "0s";
  long long m = s / 60, h = s / 3600, d = h / 24;
  // The larger the age, the coarser the unit: 90 seconds give 90s, 600 seconds give 10m, and 100
  // hours give 4d4h, since 100 is under 192 and 100 = 4 * 24 + 4.
  if (s < 120) return fmt::format("{}s", s);
  if (m < 10) return s % 60 == 0 ? fmt::format("{}m", m) : fmt::format("{}m{}s", m, s % 60);
  if (h < 3) return fmt::format("{}m", m);
  if (h < 8) return m % 60 == 0 ? fmt::format("{}h", h) : fmt::format("{}h{}m", h, m % 60);
  if (h < 48) return fmt::format("{}h", h);
  if (h < 24 * 8) return h % 24 == 0 ? fmt::format("{}d", d) : fmt::format("{}d{}h", d, h % 24);
  if (d < 365 * 2) return fmt::format("{}d", d);
  return fmt::format("{}y", d / 365);
}

// One cell of a printer column for `obj`: null when the path reaches nothing.
json Cell(const PrinterColumn& c, const json& obj) {
  auto steps = ParseJsonPath(c.json_path);
  // ValidateCrd refuses an unsupported path when a CRD is created. One that arrives with a later
  // update ends up here and shows as an empty cell.
  if (!steps.ok()) return nullptr;
  auto found = EvalJsonPath(*steps, obj);
  if (found.empty() || found.front()->is_null()) return nullptr;
  const json& v = *found.front();
  if (c.type == "date" && v.is_string()) return HumanAge(v.get<std::string>());
  // Numbers and booleans keep their JSON type only in a column declared so. The number 3 in a
  // string column is rendered by the dump below as the text "3".
  if ((c.type == "integer" || c.type == "number" || c.type == "boolean") && v.is_primitive()) return v;
  if (v.is_string()) return v;
  return v.dump();
}

// One entry of the history. object is a full copy from the moment of the change, so a watch that
// reads it late still sees that state and not a newer one.
struct Event {
  std::int64_t rv;
  std::string type;
  std::string store_key;
  json object;
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct KubeSim::Impl {
  KubeSimOptions options;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  testing::SelfSignedCert cert;
  bool started = false;

  // Guards the store, the history, the faults, the counters and the options that tests change
  // while the server runs, such as the token. It is not recursive: code that holds it must not
  // call something that locks it again.
  mutable std::mutex mu;
  // Wakes watches for new events, dropped watches, requested bookmarks and Stop, and also a
  // request that is sitting out a fault's delay. Several kinds of waiters share it, so it is
  // signalled with notify_all.
  std::condition_variable cv;
  // A list, so that the type a request's Target points at stays put while a CRD adds or
  // removes types during that request.
  std::list<ResourceType> types = [] {
    auto builtin = BuiltinTypes();
    return std::list<ResourceType>(builtin.begin(), builtin.end());
  }();
  // The inner map is ordered by key, and List depends on that: a continue token is just the key at
  // which the next page starts.
  std::map<std::string, std::map<std::string, json>> objects;  // store key -> "ns/name" -> object
  // One counter for all types, as in a real cluster. The four namespaces made in the constructor
  // take 101 to 104.
  std::int64_t rv = 100;
  // Holds the events of all types together; a watch picks its own by store key. Its length is
  // limited by options.event_history.
  std::deque<Event> history;
  std::int64_t compacted_below = 0;  // watches from a version below this get 410
  // A watch remembers the value it started with and is cut once the value differs, so raising it
  // hits the watches open now and spares later ones.
  std::uint64_t drop_generation = 0;
  // Works the same way, except that a change asks an open watch for one extra bookmark.
  std::uint64_t bookmark_generation = 0;
  bool stopping = false;
  int open_watches = 0;
  // Drives both the uids and the suffixes of generated names, which makes them repeatable from run
  // to run.
  std::uint64_t uid_counter = 0;
  std::vector<RecordedRequest> requests;
  std::map<std::string, std::set<std::string>> impersonated_writes;                // user -> resources it may write
  std::map<std::string, KubeUser> token_users;                                     // TokenReview: token -> user
  std::set<std::tuple<std::string, std::string, std::string>> nonresource_grants;  // (user or group, path, verb)
  // The fault as the test gave it plus a count of its own. The list is searched in order and the
  // first match wins.
  struct ActiveFault : KubeFault {
    ActiveFault(KubeFault f) : KubeFault(std::move(f)) {}
    int answered = 0;  // requests answered with `body`
  };
  std::vector<ActiveFault> faults;
  std::optional<KubeFaultSchedule> schedule;
  // Each endpoint has its own count, so the n-th write to it gets the same decision however
  // requests to other endpoints interleave.
  std::map<std::string, std::uint64_t> schedule_counts;  // writes per endpoint under the schedule
  std::vector<InjectedKubeFault> injected;
  std::function<void(const std::string&, const std::string&)> write_observer;
  // CRDs waiting out options.crd_establish_delay, with the resources they will add.
  struct PendingCrd {
    // Ties the entry to the stored CRD of that name; RemoveCrd and EstablishDue look it up by it.
    std::string name;
    std::chrono::steady_clock::time_point due;
    std::vector<ResourceType> types;
  };
  std::vector<PendingCrd> pending_crds;
  std::uint64_t continue_epoch = 0;  // continue tokens of an older epoch have expired

  // The namespaces a new cluster has. They are put in the store without events, so a watch sees
  // them only when it starts with the current state.
  Impl() {
    for (const char* ns : {"default", "kube-system", "kube-public", "kube-node-lease"}) {
      json o = {{"apiVersion", "v1"},
                {"kind", "Namespace"},
                {"metadata", {{"name", ns}}},
                {"spec", {{"finalizers", {"kubernetes"}}}},
                {"status", {{"phase", "Active"}}}};
      StampNew(o);
      // Namespaces are cluster-scoped, so the namespace part of the key is empty and the key
      // begins with a slash.
      objects["/namespaces"]["/" + std::string(ns)] = o;
    }
  }

  // ---- store helpers (mu held) ----

  const ResourceType* FindType(const std::string& group, const std::string& version, const std::string& plural) const {
    // The pointer stays good until its entry is erased from the list. InstallCrd and RemoveCrd
    // erase just the entries that came from the CRD in question, so built-in types stay put.
    for (const auto& t : types) {
      if (t.group == group && t.version == version && t.plural == plural) return &t;
    }
    return nullptr;
  }

  // A fixed prefix with the counter in twelve hex digits: it has the shape of a UUID, is unique
  // within one KubeSim and is the same on each run.
  std::string NewUid() {
    ++uid_counter;
    return fmt::format("6b1f2c3d-0000-4000-8000-{:012x}", uid_counter);
  }

  // Gives a new object its identity and the next version. A generation that is already there is
  // kept, so the callers erase what a client sent before they come here.
  void StampNew(json& o) {
    o["metadata"]["uid"] = NewUid();
    o["metadata"]["creationTimestamp"] = NowRfc3339();
    o["metadata"]["resourceVersion"] = std::to_string(++rv);
    if (!o["metadata"].contains("generation")) o["metadata"]["generation"] = 1;
  }

  void Record(const std::string& type, const ResourceType& t, const json& obj) {
    // The version of the event is read from the object, so the new resourceVersion has to be
    // stamped before this is called.
    history.push_back(Event{std::stoll(StringField(obj["metadata"], "resourceVersion")), type, t.StoreKey(), obj});
    while (history.size() > options.event_history) {
      // Remembers the newest version that was discarded. With a limit of 2 and events 105, 106 and
      // 107, event 105 goes: a watch from 105 can still resume with 106, one from 104 gets a 410.
      compacted_below = history.front().rv;
      history.pop_front();
    }
    cv.notify_all();
  }

  bool NamespaceExists(const std::string& ns) const {
    auto it = objects.find("/namespaces");
    return it != objects.end() && it->second.count("/" + ns) != 0;
  }

  // A namespaced object gets default/cm, a cluster-scoped one /cm. Deleting a namespace relies on
  // this form to find its objects by their prefix.
  static std::string Key(const std::string& ns, const std::string& name) { return ns + "/" + name; }

  // ---- CRDs ----

  std::vector<ResourceType> TypesOfCrd(const json& crd) {
    // Yields one type per served version, all with the same names and group, and leaves the type
    // table alone; InstallCrd decides when the result is added.
    std::vector<ResourceType> out;
    const json spec = crd.value("spec", json::object());
    const json names = spec.value("names", json::object());
    for (const auto& v : spec.value("versions", json::array())) {
      // A version without the served field counts as served.
      if (!v.value("served", true)) continue;
      ResourceType t;
      t.group = StringField(spec, "group");
      t.version = StringField(v, "name");
      t.plural = StringField(names, "plural");
      t.singular = StringField(names, "singular");
      // The singular falls back to the plural when the CRD gives a kind but no singular.
      if (t.singular.empty()) t.singular = StringField(names, "kind").empty() ? "" : t.plural;
      t.kind = StringField(names, "kind");
      t.namespaced = StringField(spec, "scope") != "Cluster";
      if (names.contains("shortNames") && names["shortNames"].is_array()) {
        for (const auto& s : names["shortNames"]) {
          if (s.is_string()) t.short_names.push_back(s.get<std::string>());
        }
      }
      t.crd = StringField(crd["metadata"], "name");
      const json* status = At(v, {"subresources", "status"});
      t.status_subresource = status != nullptr && status->is_object();
      const json* conditions = At(v, {"schema", "openAPIV3Schema", "properties", "status", "properties", "conditions"});
      // Merging by type is used only when the schema says map and the key list is exactly
      // ["type"]. With other keys the conditions are one atomic value.
      t.conditions_list_map = conditions != nullptr && conditions->is_object() &&
                              conditions->value("x-kubernetes-list-type", "") == "map" &&
                              conditions->value("x-kubernetes-list-map-keys", json()) == json::array({"type"});
      const json* columns = At(v, {"additionalPrinterColumns"});
      if (columns != nullptr && columns->is_array()) {
        for (const auto& c : *columns) {
          if (!c.is_object()) continue;
          PrinterColumn pc{StringField(c, "name"),        StringField(c, "type"),     StringField(c, "format"),
                           StringField(c, "description"), StringField(c, "jsonPath"), 0};
          if (auto p = c.find("priority"); p != c.end() && p->is_number_integer()) pc.priority = p->get<int>();
          t.columns.push_back(std::move(pc));
        }
      } else {
        // A CRD without its own columns gets the Age column.
        t.columns.push_back({"Age", "date", "", "", ".metadata.creationTimestamp", 0});
      }
      // Incomplete versions are left out here without an error. ValidateCrd turns a CRD with none
      // left into a 422.
      if (!t.group.empty() && !t.version.empty() && !t.plural.empty() && !t.kind.empty()) out.push_back(t);
    }
    return out;
  }

  std::optional<Failure> ValidateCrd(const json& crd) {
    // The checks run in order and the first problem found is the one reported. Nothing has been
    // stored at this point, so a refused CRD leaves no trace.
    const json spec = crd.value("spec", json::object());
    // With the plural widgets and the group example.com the CRD has to be named
    // widgets.example.com.
    std::string want = StringField(spec.value("names", json::object()), "plural") + "." + StringField(spec, "group");
    std::string name = StringField(crd["metadata"], "name");
    if (name != want) {
      return MakeFailure(422, "Invalid",
                         fmt::format("CustomResourceDefinition.apiextensions.k8s.io \"{}\" is invalid: metadata.name: "
                                     "Invalid value: \"{}\": must be spec.names.plural+\".\"+spec.group",
                                     name, name),
                         {{"name", name}, {"group", "apiextensions.k8s.io"}, {"kind", "CustomResourceDefinition"}});
    }
    const json versions = spec.value("versions", json::array());
    for (size_t vi = 0; versions.is_array() && vi < versions.size(); ++vi) {
      const json* columns = At(versions[vi], {"additionalPrinterColumns"});
      if (columns == nullptr || !columns->is_array()) continue;
      for (size_t ci = 0; ci < columns->size(); ++ci) {
        const json& c = (*columns)[ci];
        std::string field = fmt::format("spec.versions[{}].additionalPrinterColumns[{}]", vi, ci);
        std::string problem;
        if (!c.is_object() || StringField(c, "name").empty()) {
          problem = field + ".name: Required value";
        } else if (static const std::set<std::string> kTypes = {"integer", "number", "string", "boolean", "date"};
                   kTypes.count(StringField(c, "type")) == 0) {
          problem = fmt::format(
              "{}.type: Unsupported value: {}: supported values: \"boolean\", \"date\", "
              "\"integer\", \"number\", \"string\"",
              field, json(StringField(c, "type")).dump());
        } else if (auto steps = ParseJsonPath(StringField(c, "jsonPath")); !steps.ok()) {
          problem = fmt::format("{}.jsonPath: Invalid value: {}: {}", field, json(StringField(c, "jsonPath")).dump(),
                                steps.error().text());
        }
        if (!problem.empty()) {
          return MakeFailure(
              422, "Invalid",
              fmt::format("CustomResourceDefinition.apiextensions.k8s.io \"{}\" is invalid: {}", name, problem),
              {{"name", name}, {"group", "apiextensions.k8s.io"}, {"kind", "CustomResourceDefinition"}});
        }
      }
    }
    if (TypesOfCrd(crd).empty()) {
      return MakeFailure(422, "Invalid",
                         fmt::format("CustomResourceDefinition.apiextensions.k8s.io \"{}\" is invalid: spec.versions: "
                                     "Invalid value: no served version with group, names.kind and names.plural",
                                     name),
                         {{"name", name}, {"group", "apiextensions.k8s.io"}, {"kind", "CustomResourceDefinition"}});
    }
    return std::nullopt;
  }

  // Installs or updates a CRD's resources and sets its status. With
  // options.crd_establish_delay a CRD that is not served yet waits in pending_crds
  // (not Established) until EstablishDue serves it; an update of a served CRD keeps it served.
  void InstallCrd(json& crd) {
    std::string name = StringField(crd["metadata"], "name");
    // Must be read before the next line removes the entries it looks for. It is what keeps an
    // already served CRD from going back to waiting.
    bool served = std::any_of(types.begin(), types.end(), [&](const ResourceType& t) { return t.crd == name; });
    // The old entries go first, so versions or names that an update no longer lists stop being
    // served.
    std::erase_if(types, [&](const ResourceType& t) { return t.crd == name; });
    auto pending =
        std::find_if(pending_crds.begin(), pending_crds.end(), [&](const PendingCrd& p) { return p.name == name; });
    // Waiting applies to CRDs that are not served yet: either one is already pending, or a delay
    // is configured. An update during the wait therefore does not cut it short.
    bool later = !served && (pending != pending_crds.end() || options.crd_establish_delay.count() > 0);
    if (!later) {
      for (auto& t : TypesOfCrd(crd)) types.push_back(t);
    } else if (pending == pending_crds.end()) {
      pending_crds.push_back({name, std::chrono::steady_clock::now() + options.crd_establish_delay, TypesOfCrd(crd)});
    } else {
      // Takes over the new resources but keeps the original due time, so repeated updates cannot
      // postpone the start of service.
      pending->types = TypesOfCrd(crd);
    }
    // Status is rebuilt on each install and whatever the client sent there is replaced.
    crd["status"] = {{"acceptedNames", crd["spec"]["names"]},
                     {"conditions",
                      {{{"type", "NamesAccepted"},
                        {"status", "True"},
                        {"reason", "NoConflicts"},
                        {"lastTransitionTime", NowRfc3339()},
                        {"message", "no conflicts found"}},
                       EstablishedCondition(!later)}},
                     {"storedVersions", json::array()}};
    for (const auto& v : crd["spec"].value("versions", json::array())) {
      if (v.value("storage", false)) crd["status"]["storedVersions"].push_back(StringField(v, "name"));
    }
  }

  static json EstablishedCondition(bool established) {
    if (established) {
      return {{"type", "Established"},
              {"status", "True"},
              {"reason", "InitialNamesAccepted"},
              {"lastTransitionTime", NowRfc3339()},
              {"message", "the initial names have been accepted"}};
    }
    return {{"type", "Established"},
            {"status", "False"},
            {"reason", "Installing"},
            {"lastTransitionTime", NowRfc3339()},
            {"message", "the initial names have been accepted"}};
  }

  // Serves the pending CRDs whose delay is over: their resources join discovery and the
  // stored CRD turns Established (a MODIFIED event, as the API server's own update).
  void EstablishDue() {
    // There is no timer: due CRDs are served when a request, an open watch or a test's lookup
    // calls this. The caller holds mu.
    auto now = std::chrono::steady_clock::now();
    for (auto it = pending_crds.begin(); it != pending_crds.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      for (auto& t : it->types) types.push_back(t);
      const ResourceType* crd_type = FindType("apiextensions.k8s.io", "v1", "customresourcedefinitions");
      auto& bucket = objects[crd_type->StoreKey()];
      if (auto o = bucket.find(Key("", it->name)); o != bucket.end()) {
        json& conditions = o->second["status"]["conditions"];
        // Replaces just the Established condition and leaves NamesAccepted with its original time.
        for (auto& c : conditions) {
          if (StringField(c, "type") == "Established") c = EstablishedCondition(true);
        }
        // The version is raised before Record reads it from the object.
        o->second["metadata"]["resourceVersion"] = std::to_string(++rv);
        Record("MODIFIED", *crd_type, o->second);
      }
      it = pending_crds.erase(it);
    }
  }

  void RemoveCrd(const std::string& name) {
    std::erase_if(pending_crds, [&](const PendingCrd& p) { return p.name == name; });
    // Has to be found before the types are erased. It stays empty for a CRD that was still
    // waiting, which had no objects to remove.
    std::string store_key;
    for (const auto& t : types) {
      if (t.crd == name) store_key = t.StoreKey();
    }
    std::erase_if(types, [&](const ResourceType& t) { return t.crd == name; });
    // The custom resources disappear with their CRD, without DELETED events of their own.
    if (!store_key.empty()) objects.erase(store_key);
  }

  // ---- discovery documents ----

  json ResourceList(const std::string& group, const std::string& version) const {
    // The document for one group and version. Unknown ones give an empty resource list, which the
    // caller has to turn into a 404.
    json list = {{"kind", "APIResourceList"},
                 {"apiVersion", "v1"},
                 {"groupVersion", group.empty() ? version : group + "/" + version},
                 {"resources", json::array()}};
    for (const auto& t : types) {
      if (t.group != group || t.version != version) continue;
      json r = {{"name", t.plural},
                {"singularName", t.singular},
                {"namespaced", t.namespaced},
                {"kind", t.kind},
                {"verbs", kVerbs}};
      if (!t.short_names.empty()) r["shortNames"] = t.short_names;
      list["resources"].push_back(r);
      // The older format lists the subresource as a resource of its own, for example
      // deployments/status, while Aggregated nests it inside its parent.
      if (t.status_subresource) {
        list["resources"].push_back({{"name", t.plural + "/status"},
                                     {"singularName", ""},
                                     {"namespaced", t.namespaced},
                                     {"kind", t.kind},
                                     {"verbs", kStatusVerbs}});
      }
    }
    return list;
  }

  // Group names in order of first appearance, with their versions.
  std::vector<std::pair<std::string, std::vector<std::string>>> Groups() const {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const auto& t : types) {
      // The core group is served under /api and does not belong in the group list under /apis.
      if (t.group.empty()) continue;
      auto it = std::find_if(out.begin(), out.end(), [&](const auto& g) { return g.first == t.group; });
      if (it == out.end()) {
        out.push_back({t.group, {}});
        it = out.end() - 1;
      }
      if (std::find(it->second.begin(), it->second.end(), t.version) == it->second.end())
        it->second.push_back(t.version);
    }
    return out;
  }

  json GroupJson(const std::string& group, const std::vector<std::string>& versions) const {
    json g = {{"name", group}, {"versions", json::array()}};
    for (const auto& v : versions) g["versions"].push_back({{"groupVersion", group + "/" + v}, {"version", v}});
    // The version that comes first in the type table is the preferred one. Groups never returns a
    // group without a version, so element 0 exists.
    g["preferredVersion"] = g["versions"][0];
    return g;
  }

  // Puts all groups, versions and resources into one answer, so a client needs two requests
  // instead of one per group version. core picks the document for /api, otherwise it is the one
  // for /apis.
  json Aggregated(bool core) const {
    json items = json::array();
    auto add_group = [&](const std::string& group, const std::vector<std::string>& versions) {
      json g = {{"metadata", group.empty() ? json::object() : json{{"name", group}}}, {"versions", json::array()}};
      for (const auto& v : versions) {
        json ver = {{"version", v}, {"resources", json::array()}, {"freshness", "Current"}};
        for (const auto& t : types) {
          if (t.group != group || t.version != v) continue;
          json r = {{"resource", t.plural},
                    {"responseKind", {{"group", t.group}, {"version", t.version}, {"kind", t.kind}}},
                    {"scope", t.namespaced ? "Namespaced" : "Cluster"},
                    {"singularResource", t.singular},
                    {"verbs", kVerbs}};
          if (!t.short_names.empty()) r["shortNames"] = t.short_names;
          if (t.status_subresource) {
            r["subresources"] = {{{"subresource", "status"},
                                  {"responseKind", {{"group", t.group}, {"version", t.version}, {"kind", t.kind}}},
                                  {"verbs", kStatusVerbs}}};
          }
          ver["resources"].push_back(r);
        }
        g["versions"].push_back(ver);
      }
      items.push_back(g);
    };
    if (core) {
      add_group("", {"v1"});
    } else {
      for (const auto& [g, vs] : Groups()) add_group(g, vs);
    }
    return {{"kind", "APIGroupDiscoveryList"},
            {"apiVersion", "apidiscovery.k8s.io/v2"},
            {"metadata", json::object()},
            {"items", items}};
  }
};

namespace {

constexpr const char* kAggregatedType = "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList";

void Reply(httplib::Response& res, int code, const json& body, const char* type = "application/json") {
  res.status = code;
  res.set_content(body.dump(), type);
}

void ReplyFailure(httplib::Response& res, const Failure& f) { Reply(res, f.code, f.status); }

// Skips the leading slash and drops empty segments, so a doubled or trailing slash changes
// nothing: /api//v1/ gives api and v1.
Path Split(const std::string& path) {
  Path out;
  size_t pos = 1;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

// Where a resource request points.
struct Target {
  // Points into Impl::types and is set by Route; handlers may use it without a null check because
  // Route fails when there is no such type.
  const ResourceType* type = nullptr;
  std::string ns;    // from the URL
  std::string name;  // "" for a collection
  std::string subresource;
  // Tells a list of one namespace from a list over all of them, and lets creates without a
  // namespace in the path be refused.
  bool namespaced_path = false;
};

}  // namespace

// Impl is built before the options are moved in, so its constructor must not depend on them.
KubeSim::KubeSim(KubeSimOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = std::move(options); }

// Joins the server thread before Impl goes away, since the handlers keep references to it.
KubeSim::~KubeSim() { Stop(); }

namespace {

// Everything the HTTP handlers do, kept apart from the public class.
class Handlers {
 public:
  explicit Handlers(KubeSim::Impl& s) : s_(s) {}

  void Handle(const httplib::Request& req, httplib::Response& res) {
    Path seg = Split(req.path);
    // Comes before the lock below because Discovery takes mu itself.
    if (req.method == "GET" && Discovery(req, res, seg)) return;
    Target t;
    // Held until the handler returns, so a write with its checks, its ownership changes and its
    // event is one step for other requests. The handlers called from here rely on it.
    std::unique_lock<std::mutex> lock(s_.mu);
    s_.EstablishDue();
    // The reviews are answered before routing: they are calls without stored objects and are not
    // in the type table.
    if (req.method == "POST" && req.path == "/apis/authentication.k8s.io/v1/tokenreviews") {
      return TokenReview(req, res);
    }
    if (req.method == "POST" && req.path == "/apis/authorization.k8s.io/v1/subjectaccessreviews") {
      return AccessReview(req, res);
    }
    if (auto f = Route(seg, t)) {
      ReplyFailure(res, *f);
      return;
    }
    if (req.method == "GET") {
      if (!t.name.empty()) return GetOne(req, res, t);
      if (!t.subresource.empty()) return ReplyFailure(res, NotFoundPath());
      if (req.get_param_value("watch") == "true" || req.get_param_value("watch") == "1") {
        // Watch locks mu itself and streams long after this method has returned, so the lock must
        // be given up first.
        lock.unlock();
        return Watch(req, res, t);
      }
      return List(req, res, t);
    }
    if (req.method == "POST") return Create(req, res, t);
    if (req.method == "PUT") return Update(req, res, t);
    if (req.method == "PATCH") return Patch(req, res, t);
    if (req.method == "DELETE") return Delete(req, res, t);
    ReplyFailure(
        res, MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
  }

 private:
  // A TokenReview (mu held): the user of a token a test added, else not authenticated.
  void TokenReview(const httplib::Request& req, httplib::Response& res) {
    json review = json::parse(req.body, nullptr, false);
    if (!review.is_object() || !review.contains("spec") || !review["spec"].is_object()) {
      return ReplyFailure(res, BadRequest("the TokenReview has no spec"));
    }
    std::string token = review["spec"].value("token", "");
    json status = {{"authenticated", false}};
    // An empty token is refused even if a test registered one, so a request without a token never
    // passes as a user.
    if (auto it = s_.token_users.find(token); !token.empty() && it != s_.token_users.end()) {
      json user = {{"username", it->second.username}, {"groups", it->second.groups}};
      if (!it->second.uid.empty()) user["uid"] = it->second.uid;
      if (!it->second.extra.empty()) user["extra"] = it->second.extra;
      status = {{"authenticated", true}, {"user", user}, {"audiences", {"https://kubernetes.default.svc"}}};
    } else {
      status["error"] = "[invalid bearer token, token lookup failed]";
    }
    review["status"] = status;
    review["metadata"] = {{"creationTimestamp", nullptr}};
    // The answer is 201 for unknown tokens too. The verdict is in status.authenticated, not in the
    // HTTP status.
    Reply(res, 201, review);
  }

  // A SubjectAccessReview of a non-resource request (mu held).
  void AccessReview(const httplib::Request& req, httplib::Response& res) {
    json review = json::parse(req.body, nullptr, false);
    if (!review.is_object() || !review.contains("spec") || !review["spec"].is_object()) {
      return ReplyFailure(res, BadRequest("the SubjectAccessReview has no spec"));
    }
    const json& spec = review["spec"];
    const json attrs = spec.value("nonResourceAttributes", json::object());
    std::string path = attrs.value("path", ""), verb = attrs.value("verb", "");
    // The user and the groups are tried alike, and one grant to one of them is enough.
    std::vector<std::string> who = {spec.value("user", "")};
    for (const auto& g : spec.value("groups", json::array())) {
      if (g.is_string()) who.push_back(g.get<std::string>());
    }
    bool allowed = false;
    // Grants match the path and verb exactly, without wildcards or prefixes: a grant for /metrics
    // does not cover /metrics/cadvisor.
    for (const auto& w : who) allowed = allowed || s_.nonresource_grants.count({w, path, verb}) > 0;
    review["status"] = {{"allowed", allowed}};
    if (allowed) review["status"]["reason"] = "granted by kube-sim";
    review["metadata"] = {{"creationTimestamp", nullptr}};
    Reply(res, 201, review);
  }

  // Returns true once it has written an answer, a 404 included. False means the path is a resource
  // path and Handle goes on to Route.
  bool Discovery(const httplib::Request& req, httplib::Response& res, const Path& seg) {
    // Clients name the aggregated format in their Accept header; those that do not get the older
    // separate documents from the same paths.
    bool aggregated = req.get_header_value("Accept").find("as=APIGroupDiscoveryList") != std::string::npos;
    std::lock_guard<std::mutex> lock(s_.mu);
    s_.EstablishDue();
    if (seg.size() == 1 && seg[0] == "version") {
      Reply(res, 200,
            {{"major", "1"},
             {"minor", "30"},
             {"gitVersion", "v1.30.0-kube-sim"},
             {"gitCommit", "0000000"},
             {"gitTreeState", "clean"},
             {"buildDate", "2024-01-01T00:00:00Z"},
             {"goVersion", "go1.22.0"},
             {"compiler", "gc"},
             {"platform", "linux/amd64"}});
      return true;
    }
    if (seg.size() == 1 && seg[0] == "api") {
      if (aggregated)
        Reply(res, 200, s_.Aggregated(true), kAggregatedType);
      else
        Reply(res, 200,
              {{"kind", "APIVersions"},
               {"versions", {"v1"}},
               {"serverAddressByClientCIDRs",
                {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", fmt::format("127.0.0.1:{}", s_.port)}}}}});
      return true;
    }
    if (seg.size() == 1 && seg[0] == "apis") {
      if (aggregated) {
        Reply(res, 200, s_.Aggregated(false), kAggregatedType);
      } else {
        json list = {{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", json::array()}};
        for (const auto& [g, vs] : s_.Groups()) list["groups"].push_back(s_.GroupJson(g, vs));
        Reply(res, 200, list);
      }
      return true;
    }
    if (seg.size() == 2 && seg[0] == "api" && seg[1] == "v1") {
      Reply(res, 200, s_.ResourceList("", "v1"));
      return true;
    }
    if (seg.size() == 2 && seg[0] == "apis") {
      for (const auto& [g, vs] : s_.Groups()) {
        if (g == seg[1]) {
          json gj = s_.GroupJson(g, vs);
          gj["kind"] = "APIGroup";
          gj["apiVersion"] = "v1";
          Reply(res, 200, gj);
          return true;
        }
      }
      ReplyFailure(res, NotFoundPath());
      return true;
    }
    if (seg.size() == 3 && seg[0] == "apis") {
      json list = s_.ResourceList(seg[1], seg[2]);
      // An empty list means that the group version is unknown, for instance because its CRD is not
      // served yet.
      if (list["resources"].empty())
        ReplyFailure(res, NotFoundPath());
      else
        Reply(res, 200, list);
      return true;
    }
    if (seg.size() >= 2 && seg[0] == "openapi" && seg[1] == "v3") {
      OpenApiV3(res, Path(seg.begin() + 2, seg.end()));
      return true;
    }
    // Paths outside api and apis have no resources behind them, so they end here instead of being
    // routed.
    if (!seg.empty() && seg[0] != "api" && seg[0] != "apis") {
      ReplyFailure(res, NotFoundPath());
      return true;
    }
    return false;
  }

  // Just enough OpenAPI v3 for a client to see that writes take the fieldValidation
  // parameter (kubectl then validates on the server instead of downloading schemas).
  void OpenApiV3(httplib::Response& res, const Path& rest) {
    // The core version is put in by hand because Groups leaves it out.
    std::vector<std::pair<std::string, std::string>> gvs = {{"", "v1"}};
    for (const auto& [g, vs] : s_.Groups()) {
      for (const auto& v : vs) gvs.emplace_back(g, v);
    }
    auto gv_path = [](const std::string& g, const std::string& v) {
      return g.empty() ? "api/" + v : "apis/" + g + "/" + v;
    };
    if (rest.empty()) {
      json paths = json::object();
      for (const auto& [g, v] : gvs) {
        std::string p = gv_path(g, v);
        // The hash is the number of types, so a CRD that adds a type changes the URL and a client
        // does not keep using its cached document.
        paths[p] = {{"serverRelativeURL", "/openapi/v3/" + p + "?hash=" + std::to_string(s_.types.size())}};
      }
      return Reply(res, 200, {{"paths", paths}});
    }
    std::string want;
    for (const auto& r : rest) want += (want.empty() ? "" : "/") + r;
    for (const auto& [g, v] : gvs) {
      if (gv_path(g, v) != want) continue;
      json paths = json::object();
      json param = {{"name", "fieldValidation"}, {"in", "query"}, {"schema", {{"type", "string"}}}};
      for (const auto& t : s_.types) {
        if (t.group != g || t.version != v) continue;
        std::string base = "/" + want + (t.namespaced ? "/namespaces/{namespace}/" : "/") + t.plural;
        json gvk = {{"group", t.group}, {"version", t.version}, {"kind", t.kind}};
        // The operation describes one parameter and no body schema, which is all the comment above
        // promises.
        json op = {{"parameters", {param}}, {"x-kubernetes-group-version-kind", gvk}, {"responses", json::object()}};
        paths[base] = {{"post", op}};
        paths[base + "/{name}"] = {{"patch", op}, {"put", op}};
      }
      return Reply(
          res, 200,
          {{"openapi", "3.0.0"}, {"info", {{"title", "Kubernetes"}, {"version", "v1.30.0"}}}, {"paths", paths}});
    }
    ReplyFailure(res, NotFoundPath());
  }

  std::optional<Failure> Route(const Path& seg, Target& t) {
    std::string group, version;
    // Index of the first segment after the version: 2 below /api/v1, 3 below /apis/GROUP/VERSION.
    size_t i;
    if (seg.size() >= 3 && seg[0] == "api") {
      version = seg[1];
      i = 2;
    } else if (seg.size() >= 4 && seg[0] == "apis") {
      group = seg[1];
      version = seg[2];
      i = 3;
    } else {
      return NotFoundPath();
    }
    Path rest(seg.begin() + static_cast<long>(i), seg.end());
    // namespaces/NS/PLURAL[/NAME[/SUB]] unless it is the namespace object's own path.
    if (rest.size() >= 3 && rest[0] == "namespaces" &&
        !(group.empty() && rest.size() == 3 && (rest[2] == "status" || rest[2] == "finalize"))) {
      // In /api/v1/namespaces/default/configmaps/cm-a the first two of the remaining segments go,
      // leaving configmaps and cm-a. /api/v1/namespaces/default has just two and stays the
      // namespace object itself.
      t.namespaced_path = true;
      t.ns = rest[1];
      rest.erase(rest.begin(), rest.begin() + 2);
    }
    // What is left is a plural, an optional name and an optional subresource.
    if (rest.empty() || rest.size() > 3) return NotFoundPath();
    t.type = s_.FindType(group, version, rest[0]);
    if (t.type == nullptr) return NotFoundPath();
    if (rest.size() >= 2) t.name = rest[1];
    if (rest.size() == 3) t.subresource = rest[2];
    // Status is the one subresource served, and only on types that have it; others, such as scale
    // or log, give a 404.
    if (!t.subresource.empty() && (t.subresource != "status" || !t.type->status_subresource)) return NotFoundPath();
    if (t.namespaced_path && !t.type->namespaced) return NotFoundPath();
    // A namespaced resource's object without a namespace in the path does not exist.
    if (!t.namespaced_path && t.type->namespaced && !t.name.empty()) return NotFoundPath();
    return std::nullopt;
  }

  // Creates the bucket on first use, so a type without objects lists as empty. References into a
  // std::map stay valid while other buckets are added.
  std::map<std::string, json>& Bucket(const Target& t) { return s_.objects[t.type->StoreKey()]; }

  void GetOne(const httplib::Request& req, httplib::Response& res, const Target& t) {
    // A GET of NAME/status ends up here too and answers with the whole object.
    auto& b = Bucket(t);
    auto it = b.find(Impl_Key(t));
    if (it == b.end()) return ReplyFailure(res, NotFoundObject(*t.type, t.name));
    if (WantsTable(req, t)) return Reply(res, 200, Table(*t.type, req.get_param_value("includeObject"), {&it->second}));
    Reply(res, 200, it->second);
  }

  // Custom resources answer "as=Table" requests (what kubectl get sends) with their printer
  // columns; built-in types answer with the object or list, which kubectl prints itself.
  static bool WantsTable(const httplib::Request& req, const Target& t) {
    return !t.type->crd.empty() && t.subresource.empty() &&
           req.get_header_value("Accept").find("as=Table") != std::string::npos;
  }

  // A Table of `objs`; without column definitions when `headers` is false (watch events
  // after the first).
  json Table(const ResourceType& type, const std::string& include, const std::vector<const json*>& objs,
             bool headers = true) {
    json cols = json::array();
    // The Name column is always first and is not among the CRD's own columns; the cells of each
    // row below follow the same order.
    if (headers) {
      cols.push_back({{"name", "Name"},
                      {"type", "string"},
                      {"format", "name"},
                      {"description", "Name must be unique within a namespace."},
                      {"priority", 0}});
      for (const auto& c : type.columns) {
        cols.push_back({{"name", c.name},
                        {"type", c.type},
                        {"format", c.format},
                        {"description", c.description},
                        {"priority", c.priority}});
      }
    }
    json rows = json::array();
    for (const json* o : objs) {
      json cells = json::array({StringField((*o)["metadata"], "name")});
      for (const auto& c : type.columns) cells.push_back(Cell(c, *o));
      json row = {{"cells", cells}};
      // Object asks for the full object and None for nothing; any other value, including a missing
      // parameter, gives the metadata alone.
      if (include == "Object") {
        row["object"] = *o;
      } else if (include != "None") {
        row["object"] = {
            {"kind", "PartialObjectMetadata"}, {"apiVersion", "meta.k8s.io/v1"}, {"metadata", (*o)["metadata"]}};
      }
      rows.push_back(std::move(row));
    }
    // Reads the current version, so mu must be held. List replaces this metadata with that of its
    // page.
    return {{"kind", "Table"},
            {"apiVersion", "meta.k8s.io/v1"},
            {"metadata", {{"resourceVersion", std::to_string(s_.rv)}}},
            {"columnDefinitions", cols},
            {"rows", rows}};
  }

  static std::string Impl_Key(const Target& t) { return KubeSim::Impl::Key(t.type->namespaced ? t.ns : "", t.name); }

  static constexpr size_t kMaxSelectorBytes = 4096;

  // The namespace and selectors of a list or watch; a field the kind cannot be selected
  // by is refused as the API server refuses it.
  std::optional<Failure> MakeFilter(const httplib::Request& req, const Target& t, Filter& f) {
    // An empty namespace in the filter means all of them, which is what a path without
    // namespaces/NS asks for.
    f.ns = t.namespaced_path ? t.ns : "";
    std::string labels = req.get_param_value("labelSelector"), fields = req.get_param_value("fieldSelector");
    if (labels.size() > kMaxSelectorBytes || fields.size() > kMaxSelectorBytes) {
      return BadRequest(fmt::format("selectors are limited to {} bytes", kMaxSelectorBytes));
    }
    auto parsed_labels = ParseSelector(labels);
    if (!parsed_labels.ok()) return BadRequest(parsed_labels.error().text());
    auto parsed_fields = ParseSelector(fields);
    if (!parsed_fields.ok()) return BadRequest(parsed_fields.error().text());
    f.labels = std::move(*parsed_labels);
    f.fields = std::move(*parsed_fields);
    f.selectable = SelectableFields(t.type->kind);
    for (const auto& r : f.fields) {
      // Sets, existence and comparisons are left to label selectors; for fields the API takes
      // equality and inequality only.
      if (r.op != "=" && r.op != "!=")
        return BadRequest(fmt::format("invalid selector: '{}'; can't understand '{}'", fields, r.key));
      if (f.selectable->count(r.key) == 0) return BadRequest(fmt::format("field label not supported: {}", r.key));
    }
    return std::nullopt;
  }

  static constexpr std::int64_t kMaxContinueBytes = 4096;

  // A list, in pages when the request sets `limit`: a page that leaves objects behind
  // carries metadata.continue (where the next page starts, the list's resource version and
  // when the token was made) and remainingItemCount. Every page carries the first page's
  // resource version, so a watch from it sees what changed while the pages were read.
  void List(const httplib::Request& req, httplib::Response& res, const Target& t) {
    Filter f;
    if (auto fail = MakeFilter(req, t, f)) return ReplyFailure(res, *fail);
    std::int64_t limit = 0;
    if (std::string l = req.get_param_value("limit"); !l.empty()) {
      // Refusing more than nine digits keeps std::stoll from throwing on absurd input.
      if (l.size() > 9 || l.find_first_not_of("0123456789") != std::string::npos) {
        return ReplyFailure(res, BadRequest(fmt::format("invalid limit: \"{}\"", l)));
      }
      limit = std::stoll(l);
    }
    std::string start;
    // The first page fixes the version. On later pages DecodeContinue overwrites it with the one
    // kept in the token.
    std::int64_t list_rv = s_.rv;
    if (std::string c = req.get_param_value("continue"); !c.empty()) {
      auto fail = DecodeContinue(c, &start, &list_rv);
      if (fail) return ReplyFailure(res, *fail);
    }
    auto& bucket = Bucket(t);
    std::vector<const json*> objs;
    std::string next;  // the key the next page starts at
    std::int64_t remaining = 0;
    // Starts at the key in the token, or at the beginning when start is empty. If that object was
    // deleted in the meantime, lower_bound goes on with the next greater key.
    for (auto it = bucket.lower_bound(start); it != bucket.end(); ++it) {
      if (!f.Accepts(it->second)) continue;
      // A full page does not end the loop, because the rest still has to be counted. With five
      // matches and a limit of 2 the first page holds two, next is the third key and remaining
      // becomes 3.
      if (limit > 0 && static_cast<std::int64_t>(objs.size()) >= limit) {
        if (next.empty()) next = it->first;
        ++remaining;
        continue;
      }
      objs.push_back(&it->second);
    }
    json meta = {{"resourceVersion", std::to_string(list_rv)}};
    if (!next.empty()) {
      // The time is taken from the steady clock, so it can be compared only within the process
      // that issued the token.
      json token = {{"rv", list_rv},
                    {"start", next},
                    {"epoch", s_.continue_epoch},
                    {"issued", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()}};
      meta["continue"] = ::enactor::kube::EncodeBase64(token.dump());
      meta["remainingItemCount"] = remaining;
    }
    if (WantsTable(req, t)) {
      json table = Table(*t.type, req.get_param_value("includeObject"), objs);
      // Puts the page's version and its continue token in place of the defaults that Table filled
      // in.
      table["metadata"] = meta;
      return Reply(res, 200, table);
    }
    json items = json::array();
    for (const json* o : objs) items.push_back(*o);
    Reply(res, 200,
          {{"kind", t.type->kind + "List"},
           {"apiVersion", t.type->GroupVersion()},
           {"metadata", meta},
           {"items", items}});
  }

  // Reads a continue token; an unreadable one is a 400, an expired one a 410 "Expired".
  std::optional<Failure> DecodeContinue(const std::string& text, std::string* start, std::int64_t* rv) {
    auto bad = [] { return BadRequest("continue key is not valid: illegal base64 data or malformed token"); };
    if (static_cast<std::int64_t>(text.size()) > kMaxContinueBytes) return bad();
    auto raw = ::enactor::kube::DecodeBase64(text);
    if (!raw.ok()) return bad();
    json token = json::parse(*raw, nullptr, false);
    // Each member is checked for presence and type up front, since reading a wrong type further
    // down would throw.
    if (!token.is_object() || !token.contains("start") || !token["start"].is_string() || !token.contains("rv") ||
        !token["rv"].is_number_integer() || !token.contains("epoch") || !token["epoch"].is_number_unsigned() ||
        !token.contains("issued") || !token["issued"].is_number_integer()) {
      return bad();
    }
    auto now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    // A token is too old when a test expired the tokens by raising the epoch, or when its age
    // exceeds the limit. A limit of 0 turns the check by age off.
    bool too_old = token["epoch"].get<std::uint64_t>() != s_.continue_epoch ||
                   (s_.options.continue_ttl.count() > 0 &&
                    now_ms - token["issued"].get<std::int64_t>() > s_.options.continue_ttl.count());
    if (too_old) {
      return MakeFailure(410, "Expired",
                         "The provided continue parameter is too old to display a consistent list result. You can "
                         "start a new list without the continue parameter.");
    }
    *start = token["start"].get<std::string>();
    *rv = token["rv"].get<std::int64_t>();
    return std::nullopt;
  }

  // Decodes a request body (JSON or YAML, or protobuf for the kinds kubectl's typed commands
  // send) into an object.
  std::optional<Failure> DecodeBody(const httplib::Request& req, json& out) {
    std::string type = req.get_header_value("Content-Type");
    // Drops parameters such as charset. Without a semicolon find gives npos and the whole value is
    // kept.
    type = type.substr(0, type.find(';'));
    if (type == kProtobufContentType) {
      auto decoded = DecodeProtobufObject(req.body);
      if (!decoded.ok()) {
        // As a server without protobuf answers: the client sends JSON instead.
        return MakeFailure(415, "UnsupportedMediaType",
                           fmt::format("the body of the request was in an unknown format - accepted media types "
                                       "include: application/json, application/yaml ({})",
                                       decoded.error().text()));
      }
      out = std::move(*decoded);
      return std::nullopt;
    }
    // One parser serves both formats, since JSON documents are valid YAML.
    auto parsed = ::enactor::kube::YamlToJson(req.body);
    if (!parsed.ok()) return BadRequest(fmt::format("error decoding YAML: {}", parsed.error().text()));
    out = std::move(*parsed);
    // A scalar or a list parses fine but is not an object, and the checks that follow index into
    // it by key.
    if (!out.is_object()) return BadRequest("the body of the request was in an unknown format");
    return std::nullopt;
  }

  // Checks apiVersion, kind, name and namespace of a body against the URL.
  std::optional<Failure> CheckBody(json& obj, const Target& t, bool name_from_url) {
    // Besides checking, this completes the object: the namespace, and the name when it comes from
    // the URL, are written into its metadata. Later steps count on metadata being a map.
    if (StringField(obj, "kind").empty()) {
      return BadRequest(fmt::format("Object 'Kind' is missing in '{}'", obj.dump()));
    }
    if (StringField(obj, "kind") != t.type->kind) {
      return BadRequest(fmt::format("the kind in the data ({}) does not match the expected kind ({})",
                                    StringField(obj, "kind"), t.type->kind));
    }
    if (StringField(obj, "apiVersion") != t.type->GroupVersion()) {
      return BadRequest(fmt::format("the API version in the data ({}) does not match the expected API version ({})",
                                    StringField(obj, "apiVersion"), t.type->GroupVersion()));
    }
    if (!obj.contains("metadata") || !obj["metadata"].is_object()) obj["metadata"] = json::object();
    json& meta = obj["metadata"];
    std::string body_ns = StringField(meta, "namespace");
    if (t.type->namespaced) {
      if (!body_ns.empty() && body_ns != t.ns) {
        return BadRequest("the namespace of the provided object does not match the namespace sent on the request");
      }
      meta["namespace"] = t.ns;
    } else {
      // A cluster-scoped object must not carry a namespace, so one that was sent is dropped rather
      // than refused.
      meta.erase("namespace");
    }
    // Create passes false, since there the name is in the body or still has to be generated.
    if (name_from_url) {
      std::string body_name = StringField(meta, "name");
      if (!body_name.empty() && body_name != t.name) {
        return BadRequest(
            fmt::format("the name of the object ({}) does not match the name on the URL ({})", body_name, t.name));
      }
      meta["name"] = t.name;
    }
    return std::nullopt;
  }

  // Needs the metadata map that CheckBody guarantees and runs after a generated name has been
  // filled in.
  std::optional<Failure> CheckName(const json& obj, const Target& t) {
    std::string name = StringField(obj["metadata"], "name");
    if (name.empty()) {
      return MakeFailure(
          422, "Invalid",
          fmt::format("{} \"\" is invalid: metadata.name: Required value: name or generateName is required",
                      t.type->kind),
          {{"kind", t.type->kind}});
    }
    if (!IsDns1123Subdomain(name)) {
      json d = {{"name", name}, {"kind", t.type->kind}};
      if (!t.type->group.empty()) d["group"] = t.type->group;
      return MakeFailure(
          422, "Invalid",
          fmt::format("{} \"{}\" is invalid: metadata.name: Invalid value: \"{}\": a lowercase RFC 1123 subdomain must "
                      "consist of lower case alphanumeric characters, '-' or '.', and must start and end with an "
                      "alphanumeric character (e.g. 'example.com', regex used for validation is "
                      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
                      t.type->group.empty() ? t.type->kind : t.type->kind + "." + t.type->group, name, name),
          d);
    }
    return std::nullopt;
  }

  std::optional<Failure> CheckNamespace(const Target& t) {
    if (!t.type->namespaced) return std::nullopt;
    // The type is namespaced but the URL names no namespace. Objects can be listed that way, not
    // written.
    if (!t.namespaced_path) {
      return MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource");
    }
    if (!s_.NamespaceExists(t.ns)) {
      return MakeFailure(404, "NotFound", fmt::format("namespaces \"{}\" not found", t.ns),
                         {{"name", t.ns}, {"kind", "namespaces"}});
    }
    return std::nullopt;
  }

  // The fieldManager parameter wins; otherwise it is the User-Agent up to the first slash, so
  // my-tool/1.2 owns fields as my-tool.
  static std::string FieldManager(const httplib::Request& req) {
    std::string m = req.get_param_value("fieldManager");
    if (!m.empty()) return m;
    std::string ua = req.get_header_value("User-Agent");
    ua = ua.substr(0, ua.find('/'));
    return ua.empty() ? "unknown" : ua;
  }

  static bool DryRun(const httplib::Request& req) { return req.get_param_value("dryRun") == "All"; }

  // As the API server does on every write: a Secret's stringData is merged into data
  // (base64) and dropped.
  static void MergeStringData(const Target& t, json& obj) {
    if (t.type->kind != "Secret" || !obj.contains("stringData")) return;
    if (obj["stringData"].is_object()) {
      if (!obj.contains("data") || !obj["data"].is_object()) obj["data"] = json::object();
      for (auto& [k, v] : obj["stringData"].items()) {
        // Runs after data exists, so a key given in both places ends up with the value from
        // stringData.
        if (v.is_string()) obj["data"][k] = ::enactor::kube::EncodeBase64(v.get<std::string>());
      }
    }
    obj.erase("stringData");
  }

  // Stores a new object and answers with it.
  void StoreNew(httplib::Response& res, const Target& t, json obj, Manager manager, bool dry_run) {
    // The caller has done all checks. A dry run goes through the same steps but leaves the bucket,
    // the history and the type table alone.
    MergeStringData(t, obj);
    s_.StampNew(obj);
    if (t.type->kind == "Namespace") obj["status"] = {{"phase", "Active"}};
    // Comes before the object is stored, because it fills in the CRD's status and that has to be
    // part of both the stored copy and the event.
    if (t.type->kind == "CustomResourceDefinition" && !dry_run) s_.InstallCrd(obj);
    std::vector<Manager> ms = {std::move(manager)};
    SetManagers(obj, ms);
    if (dry_run) {
      // As the API server answers a dry run: the object with its uid and creation time, but
      // no resourceVersion, since nothing was stored.
      --s_.rv;
      obj["metadata"].erase("resourceVersion");
      return Reply(res, 201, obj);
    }
    // The object is stored first and recorded after, under the same lock, so a watch woken by the
    // event finds the store up to date.
    Bucket(t)[KubeSim::Impl::Key(t.type->namespaced ? t.ns : "", StringField(obj["metadata"], "name"))] = obj;
    s_.Record("ADDED", *t.type, obj);
    Reply(res, 201, obj);
  }

  void Create(const httplib::Request& req, httplib::Response& res, Target t) {
    if (!t.name.empty()) {
      return ReplyFailure(
          res, MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
    }
    if (auto f = CheckNamespace(t)) return ReplyFailure(res, *f);
    json obj;
    if (auto f = DecodeBody(req, obj)) return ReplyFailure(res, *f);
    if (auto f = CheckBody(obj, t, false)) return ReplyFailure(res, *f);
    json& meta = obj["metadata"];
    if (StringField(meta, "name").empty() && !StringField(meta, "generateName").empty()) {
      // The suffix comes from the uid counter. The factor is odd, so within the 20 bits kept,
      // different counter values give different suffixes until the counter has moved on by
      // 1,048,576.
      meta["name"] =
          StringField(meta, "generateName") + fmt::format("{:05x}", (s_.uid_counter * 2654435761u) & 0xfffff);
    }
    if (auto f = CheckName(obj, t)) return ReplyFailure(res, *f);
    if (t.type->kind == "CustomResourceDefinition") {
      if (auto f = s_.ValidateCrd(obj)) return ReplyFailure(res, *f);
    }
    // From here on the target names the new object, which Impl_Key needs to find its slot.
    t.name = StringField(meta, "name");
    if (Bucket(t).count(Impl_Key(t)) != 0) {
      json d = {{"name", t.name}, {"kind", t.type->plural}};
      if (!t.type->group.empty()) d["group"] = t.type->group;
      return ReplyFailure(res, MakeFailure(409, "AlreadyExists",
                                           fmt::format("{} \"{}\" already exists", t.type->Qualified(), t.name), d));
    }
    // Server-owned metadata from the client is dropped, so a manifest copied from an existing
    // object starts with a fresh identity.
    for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation"}) meta.erase(k);
    if (t.type->status_subresource) obj.erase("status");  // status is written through NAME/status only
    // Built after the fields above are removed, so the creator does not become the owner of a
    // status that was not stored.
    Manager m{FieldManager(req), "Update", t.type->GroupVersion(), NowRfc3339(), FieldsOf(obj), ""};
    StoreNew(res, t, std::move(obj), std::move(m), DryRun(req));
  }

  // Replaces a stored object after a change; bumps versions and records the event.
  void Replace(httplib::Response& res, const Target& t, json& stored, json next, std::vector<Manager> managers,
               bool dry_run) {
    // The last step shared by Update, Patch and both kinds of apply. stored is a reference into
    // the bucket, so assigning to it is what commits the write.
    MergeStringData(t, next);
    // Identity and counters come from the stored object, whatever the request contained.
    for (const char* k : {"uid", "creationTimestamp", "generation", "resourceVersion"}) {
      if (stored["metadata"].contains(k)) next["metadata"][k] = stored["metadata"][k];
    }
    SetManagers(next, managers);
    // Content without metadata and status: a difference here is what raises the generation. A
    // label change therefore takes a new version but keeps the generation.
    json before = stored, after = next;
    before.erase("metadata");
    after.erase("metadata");
    before.erase("status");
    after.erase("status");
    bool spec_changed = before != after;
    json meta_before = stored["metadata"], meta_after = next["metadata"];
    // Entries in managedFields carry the time of the write, so comparing them would make each
    // repeated write look like a change.
    meta_before.erase("managedFields");
    meta_after.erase("managedFields");
    bool changed =
        spec_changed || meta_before != meta_after || stored.value("status", json()) != next.value("status", json());
    // A write that changes nothing gets no new version and no event, so repeating an apply does
    // not wake watchers. Who owns which field is still kept.
    if (!changed) {
      if (!dry_run) stored["metadata"]["managedFields"] = next["metadata"].value("managedFields", json::array());
      return Reply(res, 200, dry_run ? next : stored);
    }
    if (spec_changed) next["metadata"]["generation"] = next["metadata"].value("generation", 0) + 1;
    // A dry run answers with the stored resourceVersion: nothing was written.
    if (dry_run) return Reply(res, 200, next);
    next["metadata"]["resourceVersion"] = std::to_string(s_.rv + 1);
    ++s_.rv;
    // Done before the assignment because it rewrites the CRD's status, which has to be stored and
    // sent with the event.
    if (t.type->kind == "CustomResourceDefinition") s_.InstallCrd(next);
    stored = next;
    s_.Record("MODIFIED", *t.type, stored);
    Reply(res, 200, stored);
  }

  Failure ConflictModified(const Target& t) {
    json d = {{"name", t.name}, {"kind", t.type->plural}};
    if (!t.type->group.empty()) d["group"] = t.type->group;
    return MakeFailure(409, "Conflict",
                       fmt::format("Operation cannot be fulfilled on {} \"{}\": the object has been modified; please "
                                   "apply your changes to the latest version and try again",
                                   t.type->Qualified(), t.name),
                       d);
  }

  // `obj` with the status of `from` (none when `from` has none).
  static json WithStatusOf(json obj, const json& from) {
    if (from.contains("status"))
      obj["status"] = from["status"];
    else
      obj.erase("status");
    return obj;
  }

  void Update(const httplib::Request& req, httplib::Response& res, const Target& t) {
    if (t.name.empty()) {
      return ReplyFailure(
          res, MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
    }
    json obj;
    if (auto f = DecodeBody(req, obj)) return ReplyFailure(res, *f);
    if (auto f = CheckBody(obj, t, true)) return ReplyFailure(res, *f);
    auto& b = Bucket(t);
    auto it = b.find(Impl_Key(t));
    if (it == b.end()) return ReplyFailure(res, NotFoundObject(*t.type, t.name));
    // An update without a resourceVersion overwrites unconditionally. With one, it succeeds only
    // if nobody has written since the client read the object.
    std::string want_rv = StringField(obj["metadata"], "resourceVersion");
    if (!want_rv.empty() && want_rv != StringField(it->second["metadata"], "resourceVersion")) {
      return ReplyFailure(res, ConflictModified(t));
    }
    json next = obj;
    // A write to NAME/status takes everything but status from the stored object. A write to the
    // object itself takes its status from there, if the type has the subresource.
    if (t.subresource == "status") {
      next = WithStatusOf(it->second, obj);
    } else if (t.type->status_subresource) {
      next = WithStatusOf(obj, it->second);
    }
    auto managers = ManagersOf(it->second);
    // A write of NAME/status changes status fields only; a write of the object, the others.
    const bool status_write = t.subresource == "status";
    const bool list_map = t.type->conditions_list_map;
    auto fields_of = [&](const json& o) { return status_write ? StatusFieldsOf(o, list_map) : FieldsOf(o); };
    auto at = [&](const json& o, const Path& p) { return status_write ? StatusAt(o, p) : At(o, p); };
    FieldSet new_fields = fields_of(next);
    FieldSet changed;
    // Collects the fields that are new or have another value. Those sent back unchanged do not
    // switch owners.
    for (const auto& p : new_fields) {
      const json* a = at(it->second, p);
      const json* c = at(next, p);
      if (a == nullptr || c == nullptr || *a != *c) changed.insert(p);
    }
    for (auto& m : managers) {
      // Status writes and object writes keep separate entries, and one must not strip ownership
      // recorded by the other.
      if ((m.subresource == "status") != status_write) continue;
      for (auto f = m.fields.begin(); f != m.fields.end();) {
        // Previous owners lose fields that are gone or changed. If A owns data.a and data.b and B
        // sends a new data.a with the same data.b, B takes data.a and A keeps data.b.
        f = new_fields.count(*f) == 0 || changed.count(*f) != 0 ? m.fields.erase(f) : std::next(f);
      }
    }
    // Fetched after the loop, so that fields this manager changed again are added back on the next
    // line.
    Manager& me =
        ManagerEntry(managers, FieldManager(req), "Update", t.type->GroupVersion(), status_write ? "status" : "");
    me.fields.insert(changed.begin(), changed.end());
    Replace(res, t, it->second, std::move(next), std::move(managers), DryRun(req));
  }

  void Patch(const httplib::Request& req, httplib::Response& res, Target t) {
    if (t.name.empty()) {
      return ReplyFailure(
          res, MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
    }
    std::string type = req.get_header_value("Content-Type");
    // Cuts off parameters, so that a charset after the media type does not hide the patch type.
    type = type.substr(0, type.find(';'));
    if (type == "application/apply-patch+yaml") return Apply(req, res, t);
    // Both types go through the same merge below, so lists in a strategic merge patch are replaced
    // whole and not merged by key.
    if (type != "application/merge-patch+json" && type != "application/strategic-merge-patch+json") {
      return ReplyFailure(res, MakeFailure(415, "UnsupportedMediaType",
                                           fmt::format("the body of the request was in an unknown format - accepted "
                                                       "media types include: application/json-patch+json, "
                                                       "application/merge-patch+json, application/apply-patch+yaml, "
                                                       "application/strategic-merge-patch+json (got {})",
                                                       type)));
    }
    json patch = json::parse(req.body, nullptr, false);
    if (patch.is_discarded() || !patch.is_object()) return ReplyFailure(res, BadRequest("invalid JSON patch"));
    auto& b = Bucket(t);
    auto it = b.find(Impl_Key(t));
    if (it == b.end()) return ReplyFailure(res, NotFoundObject(*t.type, t.name));
    // A patch may carry the version it is based on; without one it applies to whatever is stored.
    if (const json* want = At(patch, {"metadata", "resourceVersion"});
        want != nullptr && want->is_string() && *want != StringField(it->second["metadata"], "resourceVersion")) {
      return ReplyFailure(res, ConflictModified(t));
    }
    json next = it->second;
    MergePatch(next, patch);
    if (t.subresource == "status") {
      next = WithStatusOf(it->second, next);
    } else if (t.type->status_subresource) {
      next = WithStatusOf(next, it->second);
    }
    // A patch that touches metadata.name must not rename the object, whose key in the bucket stays
    // the same.
    next["metadata"]["name"] = t.name;
    auto managers = ManagersOf(it->second);
    Manager& me = ManagerEntry(managers, FieldManager(req), "Update", t.type->GroupVersion());
    for (const auto& p : FieldsOf(patch)) {
      // Fields that the patch deleted with null are no longer in the result and get no owner.
      if (At(next, p) != nullptr) me.fields.insert(p);
    }
    Replace(res, t, it->second, std::move(next), std::move(managers), DryRun(req));
  }

  void Apply(const httplib::Request& req, httplib::Response& res, Target t) {
    std::string manager = req.get_param_value("fieldManager");
    // Server-side apply is all about ownership, so there is no fallback to the User-Agent here.
    if (manager.empty()) {
      return ReplyFailure(res, MakeFailure(422, "Invalid",
                                           "PatchOptions.meta.k8s.io \"\" is invalid: fieldManager: Required value: is "
                                           "required for apply patch",
                                           {{"group", "meta.k8s.io"}, {"kind", "PatchOptions"}}));
    }
    bool force = req.get_param_value("force") == "true";
    json applied;
    if (auto f = DecodeBody(req, applied)) return ReplyFailure(res, *f);
    if (auto f = CheckBody(applied, t, true)) return ReplyFailure(res, *f);
    auto& b = Bucket(t);
    auto it = b.find(Impl_Key(t));
    // The system fields are already left out, so neither apiVersion nor status can cause a
    // conflict below.
    FieldSet fields = FieldsOf(applied);
    if (t.subresource == "status") {
      // Applying a status never creates the object; applying the object itself does, further down.
      if (it == b.end()) return ReplyFailure(res, NotFoundObject(*t.type, t.name));
      return ApplyStatus(req, res, t, it->second, manager, force, applied);
    }
    if (t.type->status_subresource) applied.erase("status");
    if (it == b.end()) {
      if (auto f = CheckNamespace(t)) return ReplyFailure(res, *f);
      if (auto f = CheckName(applied, t)) return ReplyFailure(res, *f);
      if (t.type->kind == "CustomResourceDefinition") {
        if (auto f = s_.ValidateCrd(applied)) return ReplyFailure(res, *f);
      }
      for (const char* k : {"uid", "resourceVersion", "creationTimestamp", "managedFields", "generation"}) {
        applied["metadata"].erase(k);
      }
      // The first apply owns everything it sent, under the operation Apply.
      return StoreNew(res, t, std::move(applied),
                      Manager{manager, "Apply", t.type->GroupVersion(), NowRfc3339(), fields, ""}, DryRun(req));
    }
    json& stored = it->second;
    auto managers = ManagersOf(stored);
    // Conflicts: fields another manager owns whose value the apply would change.
    std::vector<std::pair<std::string, Path>> conflicts;
    for (const auto& m : managers) {
      // The manager's own earlier apply is no conflict. Its Update entry does count as another
      // owner, even under the same name.
      if (m.name == manager && m.operation == "Apply") continue;
      for (const auto& p : fields) {
        if (m.fields.count(p) == 0) continue;
        const json* cur = At(stored, p);
        const json* want = At(applied, p);
        // Applying the value that is already there is allowed and leads to shared ownership. If A
        // owns data.a with value 1, B may apply 1 freely but needs force to apply 2.
        if (cur == nullptr || want == nullptr || *cur != *want) conflicts.emplace_back(m.name, p);
      }
    }
    // The change so far is to a local copy of the managers, so refusing here leaves the object as
    // it was.
    if (!conflicts.empty() && !force) return ReplyFailure(res, ApplyConflict(t, conflicts));
    for (auto& m : managers) {
      if (m.name == manager && m.operation == "Apply") continue;
      for (const auto& c : conflicts) {
        // Forcing takes just the disputed fields; the other manager keeps the rest of its entry.
        if (c.first == m.name) m.fields.erase(c.second);
      }
    }
    json next = stored;
    // Fields this manager applied before and no longer applies go away unless someone
    // else owns them too.
    Manager& me = ManagerEntry(managers, manager, "Apply", t.type->GroupVersion());
    // me.fields still holds the set of the previous apply; it is replaced only after this loop. If
    // data.a and data.b were applied before and now only data.a is, data.b is removed unless
    // another manager owns it.
    for (const auto& p : me.fields) {
      if (fields.count(p) != 0) continue;
      bool shared = std::any_of(managers.begin(), managers.end(), [&](const Manager& o) {
        return !(o.name == manager && o.operation == "Apply") && o.fields.count(p) != 0;
      });
      if (!shared) Erase(next, p);
    }
    me.fields = fields;
    json body = applied;
    body.erase("status");
    // Merging instead of replacing keeps the fields that others own and this manager does not
    // mention.
    MergeMaps(next, body);
    Replace(res, t, stored, std::move(next), std::move(managers), DryRun(req));
  }

  // Server-side apply of NAME/status: only the applied status counts. Its fields become this
  // manager's; the status fields it applied before and no longer applies go, unless another
  // manager owns them too; conditions merge by type when the schema makes them a list-map.
  void ApplyStatus(const httplib::Request& req, httplib::Response& res, const Target& t, json& stored,
                   const std::string& manager, bool force, const json& applied) {
    const bool list_map = t.type->conditions_list_map;
    json want = json::object();
    // Reduces the body to its status, so labels or spec sent along have no effect. The wrapper
    // keeps the paths starting with status, as in the stored object.
    if (auto st = applied.find("status"); st != applied.end() && st->is_object()) want["status"] = *st;
    FieldSet fields = StatusFieldsOf(want, list_map);
    auto managers = ManagersOf(stored);
    // The subresource is part of the identity here, so the same manager's apply of the main object
    // is a separate entry.
    auto is_me = [&](const Manager& m) {
      return m.name == manager && m.operation == "Apply" && m.subresource == "status";
    };
    std::vector<std::pair<std::string, Path>> conflicts;
    for (const auto& m : managers) {
      // Entries for the main object are passed over, since they hold no status fields.
      if (is_me(m) || m.subresource != "status") continue;
      for (const auto& p : fields) {
        if (m.fields.count(p) == 0) continue;
        const json* cur = StatusAt(stored, p);
        const json* to = StatusAt(want, p);
        if (cur == nullptr || to == nullptr || *cur != *to) conflicts.emplace_back(m.name, p);
      }
    }
    if (!conflicts.empty() && !force) return ReplyFailure(res, ApplyConflict(t, conflicts));
    for (auto& m : managers) {
      if (is_me(m)) continue;
      for (const auto& c : conflicts) {
        if (c.first == m.name) m.fields.erase(c.second);
      }
    }
    Manager& me = ManagerEntry(managers, manager, "Apply", t.type->GroupVersion(), "status");
    FieldSet dropped;
    for (const auto& p : me.fields) {
      if (fields.count(p) != 0) continue;
      bool shared = std::any_of(managers.begin(), managers.end(),
                                [&](const Manager& o) { return !is_me(o) && o.fields.count(p) != 0; });
      if (!shared) dropped.insert(p);
    }
    me.fields = fields;
    // Gathered after me.fields was replaced, so it shows ownership as it will be. EraseStatusField
    // needs that to tell whether a condition has lost its last owned field.
    FieldSet owned;
    for (const auto& m : managers) owned.insert(m.fields.begin(), m.fields.end());
    json next = stored;
    if (!next.contains("status") || !next["status"].is_object()) next["status"] = json::object();
    // Old fields go before the new status is merged in, so nothing just applied can be removed
    // again.
    for (const auto& p : dropped) EraseStatusField(next, p, owned);
    if (want.contains("status")) {
      Path at{"status"};
      MergeStatus(next["status"], want["status"], list_map, at);
    }
    Replace(res, t, stored, std::move(next), std::move(managers), DryRun(req));
  }

  Failure ApplyConflict(const Target& t, const std::vector<std::pair<std::string, Path>>& conflicts) {
    std::string msg;
    json causes = json::array();
    std::string gv = t.type->GroupVersion();
    // The message has one form for a single conflict and another for several, where the fields are
    // grouped by manager in name order. The causes list one entry per field in both cases.
    if (conflicts.size() == 1) {
      msg = fmt::format("Apply failed with 1 conflict: conflict with \"{}\" using {}: {}", conflicts[0].first, gv,
                        DotPath(conflicts[0].second));
    } else {
      msg = fmt::format("Apply failed with {} conflicts: ", conflicts.size());
      std::map<std::string, std::vector<std::string>> by_manager;
      for (const auto& [m, p] : conflicts) by_manager[m].push_back(DotPath(p));
      bool first = true;
      for (const auto& [m, paths] : by_manager) {
        if (!first) msg += "\n";
        first = false;
        msg += fmt::format("conflicts with \"{}\" using {}:", m, gv);
        for (const auto& p : paths) msg += "\n- " + p;
      }
    }
    for (const auto& [m, p] : conflicts) {
      causes.push_back({{"reason", "FieldManagerConflict"},
                        {"message", fmt::format("conflict with \"{}\" using {}", m, gv)},
                        {"field", DotPath(p)}});
    }
    json d = {{"name", t.name}, {"kind", t.type->plural}, {"causes", causes}};
    if (!t.type->group.empty()) d["group"] = t.type->group;
    return MakeFailure(409, "Conflict", msg, d);
  }

  // A delete's preconditions, as the API server words a refusal: nullopt when they hold.
  std::optional<Failure> DeletePreconditionFails(const httplib::Request& req, const Target& t, const json& obj) {
    // An absent body, one that is not a JSON object, or one without preconditions sets no
    // conditions.
    if (req.body.empty()) return std::nullopt;
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("preconditions") || !body["preconditions"].is_object()) return std::nullopt;
    const json& pre = body["preconditions"];
    json d = {{"name", t.name}, {"kind", t.type->plural}};
    if (!t.type->group.empty()) d["group"] = t.type->group;
    // The uid is checked before the version. It keeps a delete that was meant for one object from
    // removing a newer one created under the same name.
    for (const auto& [key, label] :
         {std::pair<std::string, std::string>{"uid", "UID"}, {"resourceVersion", "ResourceVersion"}}) {
      if (!pre.contains(key) || !pre[key].is_string()) continue;
      const std::string want = pre[key].get<std::string>(), have = StringField(obj["metadata"], key.c_str());
      if (want == have) continue;
      return MakeFailure(
          409, "Conflict",
          fmt::format("Operation cannot be fulfilled on {} \"{}\": Precondition failed: {} in precondition: "
                      "{}, {} in object meta: {}",
                      t.type->Qualified(), t.name, label, want, label, have),
          d);
    }
    return std::nullopt;
  }

  void Delete(const httplib::Request& req, httplib::Response& res, const Target& t) {
    if (t.name.empty()) {
      return ReplyFailure(
          res, MakeFailure(405, "MethodNotAllowed", "the server does not allow this method on the requested resource"));
    }
    auto& b = Bucket(t);
    auto it = b.find(Impl_Key(t));
    if (it == b.end()) return ReplyFailure(res, NotFoundObject(*t.type, t.name));
    if (auto refused = DeletePreconditionFails(req, t, it->second)) return ReplyFailure(res, *refused);
    // Copied before it is erased, because the event carries the object's last state under a new
    // version.
    json obj = it->second;
    b.erase(it);
    obj["metadata"]["resourceVersion"] = std::to_string(++s_.rv);
    if (t.type->kind == "CustomResourceDefinition") s_.RemoveCrd(t.name);
    if (t.type->kind == "Namespace") {
      // The namespace's objects go with it, each with its own DELETED event.
      for (auto& [key, bucket] : s_.objects) {
        // The type is looked up by the bucket's key, since Record needs it; when several versions
        // share the bucket, the first one serves.
        auto type = std::find_if(s_.types.begin(), s_.types.end(),
                                 [&, k = key](const ResourceType& rt) { return rt.StoreKey() == k; });
        for (auto it = bucket.begin(); it != bucket.end();) {
          // The slash is part of the prefix, so deleting the namespace team leaves team-a/cm
          // alone.
          if (it->first.rfind(t.name + "/", 0) != 0) {
            ++it;
            continue;
          }
          json gone = it->second;
          it = bucket.erase(it);
          gone["metadata"]["resourceVersion"] = std::to_string(++s_.rv);
          if (type != s_.types.end()) s_.Record("DELETED", *type, gone);
        }
      }
    }
    s_.Record("DELETED", *t.type, obj);
    json d = {{"name", t.name}, {"kind", t.type->plural}, {"uid", StringField(obj["metadata"], "uid")}};
    if (!t.type->group.empty()) d["group"] = t.type->group;
    Reply(res, 200,
          {{"kind", "Status"},
           {"apiVersion", "v1"},
           {"metadata", json::object()},
           {"status", "Success"},
           {"details", d}});
  }

  // ---- watch ----

  void Watch(const httplib::Request& req, httplib::Response& res, const Target& t) {
    // Kept behind a shared pointer, because the library calls the callback below again and again
    // after this method has returned.
    struct State {
      std::int64_t cursor = 0;
      std::deque<std::string> pending;
      std::uint64_t drop_gen = 0, bookmark_gen = 0;
      std::chrono::steady_clock::time_point last_bookmark, deadline;
      bool bookmarks = false;
      bool ended = false;
      bool table = false;         // events carry one-row Tables (kubectl get -w)
      bool table_headers = true;  // the first Table carries the column definitions
      std::string include;
    };
    auto st = std::make_shared<State>();
    Filter f;
    if (auto fail = MakeFilter(req, t, f)) return ReplyFailure(res, *fail);
    std::string store_key = t.type->StoreKey();
    // A copy, because the CRD and its entry in the type table may be removed while the watch is
    // still open.
    ResourceType type = *t.type;
    st->table = WantsTable(req, t);
    st->include = req.get_param_value("includeObject");
    // The line of one event, its object as a Table when the client asked for Tables.
    auto line = [this, st, type](const std::string& ev_type, const json& obj) {
      if (!st->table) return json{{"type", ev_type}, {"object", obj}}.dump() + "\n";
      json table = Table(type, st->include, {&obj}, st->table_headers);
      // The definitions are sent once per watch, with the first event, whichever event that is.
      st->table_headers = false;
      return json{{"type", ev_type}, {"object", table}}.dump() + "\n";
    };
    {
      std::lock_guard<std::mutex> lock(s_.mu);
      std::string rv_text = req.get_param_value("resourceVersion");
      st->bookmarks = req.get_param_value("allowWatchBookmarks") == "true";
      // Both generations are noted under the lock, so that just a later drop or bookmark request
      // affects this watch.
      st->drop_gen = s_.drop_generation;
      st->bookmark_gen = s_.bookmark_generation;
      st->last_bookmark = std::chrono::steady_clock::now();
      long timeout = 0;
      if (auto ts = req.get_param_value("timeoutSeconds"); !ts.empty()) timeout = std::atol(ts.c_str());
      // No timeout, or one that is zero or negative, means that the watch runs until the client
      // leaves, the watches are dropped or the server stops.
      st->deadline = timeout > 0 ? std::chrono::steady_clock::now() + std::chrono::seconds(timeout)
                                 : std::chrono::steady_clock::time_point::max();
      // A streaming list (sendInitialEvents=true, what client-go's reflectors and kubectl
      // wait send): the current state as ADDED events, whatever the version asked for, then
      // a bookmark that marks the end of them, then the changes.
      const bool initial_events = req.get_param_value("sendInitialEvents") == "true";
      if (initial_events) {
        std::string why;
        if (req.get_param_value("resourceVersionMatch") != "NotOlderThan") {
          why =
              "resourceVersionMatch: Forbidden: sendInitialEvents requires setting resourceVersionMatch to "
              "NotOlderThan";
        } else if (!st->bookmarks) {
          why = "allowWatchBookmarks: Forbidden: sendInitialEvents requires setting allowWatchBookmarks to true";
        }
        if (!why.empty()) {
          return ReplyFailure(res, MakeFailure(422, "Invalid", "ListOptions.meta.k8s.io \"\" is invalid: " + why));
        }
      }
      if (initial_events || rv_text.empty() || rv_text == "0") {
        // Start with the current state as ADDED events, then follow changes.
        for (const auto& [key, obj] : s_.objects[store_key]) {
          if (f.Accepts(obj)) st->pending.push_back(line("ADDED", obj));
        }
        // Taken under the same lock as the objects above, so no change can fall between the
        // initial state and the events that follow.
        st->cursor = s_.rv;
        if (initial_events) {
          json bm = {{"kind", type.kind},
                     {"apiVersion", type.GroupVersion()},
                     {"metadata",
                      {{"resourceVersion", std::to_string(st->cursor)},
                       {"annotations", {{"k8s.io/initial-events-end", "true"}}}}}};
          st->pending.push_back(json{{"type", "BOOKMARK"}, {"object", bm}}.dump() + "\n");
        }
      } else {
        std::int64_t want = std::atoll(rv_text.c_str());
        // The events after that version may be gone, so the watch cannot resume without a gap. The
        // answer is still 200 and the ERROR event tells the client to list again.
        if (want < s_.compacted_below) {
          json status =
              MakeFailure(410, "Expired", fmt::format("too old resource version: {} ({})", want, s_.compacted_below))
                  .status;
          st->pending.push_back(json{{"type", "ERROR"}, {"object", status}}.dump() + "\n");
          st->ended = true;
        }
        st->cursor = want;
      }
      // Counted only after all refusals are behind; on_done takes it off again when the response
      // ends, in whichever way that happens.
      ++s_.open_watches;
    }
    auto on_done = [this](bool) {
      std::lock_guard<std::mutex> lock(s_.mu);
      --s_.open_watches;
    };
    // Not the bare "application/json": the HTTP library gzips that type for clients that
    // accept gzip (Go's do), and a gzip stream holds events back until the watch ends.
    res.set_chunked_content_provider(
        "application/json;stream=watch",
        [this, st, f, store_key, type, line](size_t, httplib::DataSink& sink) {
          std::unique_lock<std::mutex> lock(s_.mu);
          // Sleeps at most 50 ms, so a deadline, a due bookmark or a CRD whose delay is over is
          // noticed without an event. Lines that are still waiting to be sent skip the sleep.
          if (st->pending.empty() && !st->ended) {
            s_.cv.wait_for(lock, std::chrono::milliseconds(50));
          }
          // Returning false breaks the connection off in the middle of the stream, unlike
          // sink.done() below, which ends it properly.
          if (s_.stopping || s_.drop_generation != st->drop_gen) return false;  // cut the connection
          s_.EstablishDue();
          if (!st->ended) {
            for (const auto& ev : s_.history) {
              if (ev.rv <= st->cursor || ev.store_key != store_key) continue;
              if (f.Accepts(ev.object)) st->pending.push_back(line(ev.type, ev.object));
            }
            if (!s_.history.empty()) st->cursor = std::max(st->cursor, s_.history.back().rv);
            auto now = std::chrono::steady_clock::now();
            bool asked = s_.bookmark_generation != st->bookmark_gen;
            // A bookmark goes out at the configured interval or when a test asks, and only to
            // clients that allowed them. It carries the newest version of the whole store, so a
            // quiet watch can resume from there and not from its own last event.
            if (st->bookmarks && (asked || now - st->last_bookmark >= s_.options.bookmark_interval)) {
              json bm = {{"kind", type.kind},
                         {"apiVersion", type.GroupVersion()},
                         {"metadata", {{"resourceVersion", std::to_string(std::max(st->cursor, s_.rv))}}}};
              st->pending.push_back(json{{"type", "BOOKMARK"}, {"object", bm}}.dump() + "\n");
              st->last_bookmark = now;
            }
            // Updated for clients without bookmarks as well, so that an old request is not left
            // pending.
            st->bookmark_gen = s_.bookmark_generation;
            if (now >= st->deadline) st->ended = true;
          }
          // Released before writing, since a slow client would otherwise hold up all other
          // requests. pending belongs to this watch and needs no lock.
          lock.unlock();
          while (!st->pending.empty()) {
            const std::string& line = st->pending.front();
            if (!sink.write(line.data(), line.size())) return false;
            st->pending.pop_front();
          }
          if (st->ended) sink.done();
          return true;
        },
        on_done);
    res.status = 200;
  }

  KubeSim::Impl& s_;
};

// Set by the fault check for a request to be served and then dropped (KubeFault::Drop): the
// check and the handler run on the same server thread, one request after the other.
thread_local bool t_drop_after_serving = false;

// Takes mu, so it must be called without it. The query is kept apart from the path, without its
// question mark.
void RecordRequest(KubeSim::Impl& s, const httplib::Request& req) {
  std::lock_guard<std::mutex> lock(s.mu);
  auto q = req.target.find('?');
  RecordedRequest r{req.method,
                    req.path,
                    q == std::string::npos ? "" : req.target.substr(q + 1),
                    req.get_header_value("Content-Type"),
                    req.get_header_value("User-Agent"),
                    req.body,
                    "",
                    {}};
  r.impersonate_user = req.get_header_value("Impersonate-User");
  // The group header may be repeated, once per group, so each occurrence is read by index.
  for (size_t i = 0, n = req.get_header_value_count("Impersonate-Group"); i < n; ++i) {
    r.impersonate_groups.push_back(req.get_header_value("Impersonate-Group", i));
  }
  s.requests.push_back(std::move(r));
}

// The 403 of a write by an impersonated user that LimitImpersonatedWrites does not allow;
// nullopt when it is allowed.
std::optional<std::string> RefusedImpersonatedWrite(KubeSim::Impl& s, const httplib::Request& req) {
  // Reads are not limited, and neither are requests that do not impersonate anyone.
  if (req.method == "GET" || !req.has_header("Impersonate-User")) return std::nullopt;
  std::string user = req.get_header_value("Impersonate-User");
  std::vector<std::string> seg;
  for (size_t at = 1; at <= req.path.size();) {
    size_t end = req.path.find('/', at);
    if (end == std::string::npos) end = req.path.size();
    seg.push_back(req.path.substr(at, end - at));
    at = end + 1;
  }
  // Position of the resource in the path: after api/VERSION it is 2, after apis/GROUP/VERSION it
  // is 3.
  size_t i = !seg.empty() && seg[0] == "apis" ? 3 : 2;
  std::string group = i == 3 && seg.size() > 1 ? seg[1] : "";
  std::string ns;
  // Something must follow namespaces/NS for it to be a scope. A DELETE of /api/v1/namespaces/team
  // thus counts as a write to the resource namespaces.
  if (seg.size() > i + 2 && seg[i] == "namespaces") {
    ns = seg[i + 1];
    i += 2;
  }
  std::string resource = seg.size() > i ? seg[i] : "";
  std::string name = seg.size() > i + 1 ? seg[i + 1] : "";
  std::lock_guard<std::mutex> lock(s.mu);
  auto rule = s.impersonated_writes.find(user);
  // A user without a rule may write anything; a rule lists the plurals that remain allowed.
  if (rule == s.impersonated_writes.end() || rule->second.count(resource) != 0) return std::nullopt;
  std::string verb = req.method == "POST"     ? "create"
                     : req.method == "PUT"    ? "update"
                     : req.method == "DELETE" ? "delete"
                                              : "patch";
  return fmt::format("{} \"{}\" is forbidden: User \"{}\" cannot {} resource \"{}\" in API group \"{}\" {}", resource,
                     name, user, verb, resource, group,
                     ns.empty() ? std::string("at the cluster scope") : fmt::format("in the namespace \"{}\"", ns));
}

}  // namespace

Status KubeSim::Start() {
  Impl& s = *impl_;
  // A second call on a running server succeeds and changes nothing.
  if (s.started) return OkStatus();
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.stopping = false;  // started again after a Stop
  }
  if (s.options.tls) {
    try {
      // The helper reports failure by throwing, which is turned into a Status here. ca_pem and
      // Kubeconfig hand out this certificate, so they are useful only after Start.
      s.cert = testing::MakeSelfSignedCert("kube-sim", {"localhost", "kube-sim"}, {"127.0.0.1"});
    } catch (const std::exception& e) {
      return Error(fmt::format("generating the kube-sim certificate: {}", e.what()));
    }
    X509* x = testing::ParseCertPem(s.cert.cert_pem);
    EVP_PKEY* k = testing::ParseKeyPem(s.cert.key_pem);
    s.server = std::make_unique<httplib::SSLServer>(x, k);
    // The server's TLS context holds its own references, so the local ones are released here.
    X509_free(x);
    EVP_PKEY_free(k);
  } else {
    s.server = std::make_unique<httplib::Server>();
  }
  if (!s.server->is_valid()) return Error("kube-sim: the HTTP server could not be set up");
  s.server->set_tcp_nodelay(true);
  s.server->set_keep_alive_max_count(100000);
  // Idle keep-alive connections are closed after a second so that Stop is quick.
  s.server->set_keep_alive_timeout(1);
  // An open connection occupies one worker and a watch keeps it for its whole life, so 16 is also
  // the number of connections served at once.
  s.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handlers = std::make_shared<Handlers>(s);
  // Runs before the body is read and before routing. Faults come first, then the schedule, the
  // token and the limits on impersonated writes; Handled means the request was answered here,
  // Unhandled passes it on.
  s.server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    Impl& st = *impl_;
    std::chrono::milliseconds delay{0};
    std::optional<KubeFault> hit;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      for (auto& f : st.faults) {
        // A spent fault stays in the list and is passed over. A negative count never runs out,
        // since only positive ones are decremented.
        if (f.times == 0) continue;
        if (!f.method.empty() && f.method != req.method) continue;
        if (req.path.rfind(f.path_prefix, 0) != 0) continue;
        if (!f.query_contains.empty()) {
          // The search starts at the question mark, so text in the path cannot satisfy a condition
          // on the query.
          auto q = req.target.find('?');
          if (q == std::string::npos || req.target.find(f.query_contains, q) == std::string::npos) continue;
        }
        if (f.times > 0) --f.times;
        delay = f.delay;
        // A fault that has nothing but a delay leaves hit empty, so the request is slowed down and
        // then served as usual.
        if (f.drop != KubeFault::Drop::kNone || f.status != 0 || f.body) {
          // hit is a copy, so filling in {seq} below leaves the template in the list intact for
          // the next request.
          hit = f;
          if (hit->body) {
            ++f.answered;
            // Each {seq} becomes the running number of the answer, starting with 1, so repeated
            // requests get different bodies.
            for (size_t at = hit->body->find("{seq}"); at != std::string::npos; at = hit->body->find("{seq}", at)) {
              hit->body->replace(at, 5, std::to_string(f.answered));
            }
          }
        }
        break;
      }
      // The schedule covers writes alone and gives way to a fault that a test added explicitly.
      if (!hit && st.schedule && req.method != "GET" && req.path.rfind(st.schedule->path_prefix, 0) == 0) {
        std::string collection = req.path;
        // The object's name is cut off, so all patches of config maps in one namespace share a
        // count. A POST already goes to the collection.
        if (req.method != "POST") collection = collection.substr(0, collection.rfind('/'));
        std::string endpoint = req.method + " " + collection;
        // The first write to an endpoint has index 0.
        std::uint64_t index = st.schedule_counts[endpoint]++;
        KubeFaultKind kind = DecideKube(*st.schedule, endpoint, index);
        KubeFault f;
        switch (kind) {
          case KubeFaultKind::kConflict:
            f.status = 409;
            f.message =
                "Operation cannot be fulfilled: the object has been modified; please apply your changes "
                "to the latest version and try again";
            break;
          case KubeFaultKind::kTooManyRequests:
            f.status = 429;
            // A zero tells the client that it may retry at once, which keeps tests fast.
            f.retry_after = "0";
            f.message = "the server has received too many requests and has asked us to try again later";
            break;
          case KubeFaultKind::kServerError:
            f.status = 500;
            f.message = "Internal error occurred: injected";
            break;
          case KubeFaultKind::kCreateAnswerLost:
          case KubeFaultKind::kApplyAnswerLost:
            f.drop = KubeFault::Drop::kAfterServing;
            break;
          case KubeFaultKind::kNone:
            break;
        }
        if (kind != KubeFaultKind::kNone) {
          // Recorded only when something is injected, so a test can tell afterwards which writes
          // were hit.
          st.injected.push_back({endpoint, index, kind});
          hit = f;
        }
      }
    }
    if (delay.count() > 0) {
      std::unique_lock<std::mutex> lock(st.mu);
      // Waiting on the condition variable releases mu, so other requests go on, and Stop ends the
      // delay early.
      st.cv.wait_for(lock, delay, [&] { return st.stopping; });
    }
    if (hit && hit->drop == KubeFault::Drop::kAfterServing) {
      t_drop_after_serving = true;  // the handler serves it, then drops the connection
      return httplib::Server::HandlerResponse::Unhandled;
    }
    if (hit && hit->drop == KubeFault::Drop::kBeforeServing) {
      RecordRequest(st, req);
      CloseConnection(st.port, req.remote_port);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hit && hit->body) {
      RecordRequest(st, req);
      // A fault with a body but no status is a successful answer with made-up content.
      res.status = hit->status != 0 ? hit->status : 200;
      res.set_content(*hit->body, "application/json");
      CloseIfBodyUnread(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (hit) {
      RecordRequest(st, req);  // the body is not read for requests answered here
      // Without an explicit reason the one that belongs to the status code is used, since clients
      // go by the reason in the body.
      std::string reason = hit->reason.empty() ? ::enactor::kube::ReasonForStatusCode(hit->status) : hit->reason;
      ReplyFailure(res, MakeFailure(hit->status, reason, hit->message));
      if (!hit->retry_after.empty()) res.set_header("Retry-After", hit->retry_after);
      CloseIfBodyUnread(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    std::string token;
    {
      std::lock_guard<std::mutex> lock(st.mu);
      // Copied under the lock, because SetToken may change it while requests are running. An empty
      // token turns the check off.
      token = st.options.token;
    }
    if (!token.empty() && req.get_header_value("Authorization") != "Bearer " + token) {
      RecordRequest(st, req);
      ReplyFailure(res, MakeFailure(401, "Unauthorized", "Unauthorized"));
      CloseIfBodyUnread(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto refused = RefusedImpersonatedWrite(st, req)) {
      RecordRequest(st, req);
      ReplyFailure(res, MakeFailure(403, "Forbidden", *refused));
      CloseIfBodyUnread(req, res);
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto h = [handlers, &s](const httplib::Request& req, httplib::Response& res) {
    // Requests answered in the pre-routing check are recorded there and do not get here, so each
    // one is recorded once.
    RecordRequest(s, req);
    handlers->Handle(req, res);
    if (req.method != "GET") {
      // Copied out and called without mu, so the observer may itself call methods of KubeSim. It
      // runs when the write is done but before the client has the answer.
      std::function<void(const std::string&, const std::string&)> observer;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        observer = s.write_observer;
      }
      if (observer) observer(req.method, req.path);
    }
    if (t_drop_after_serving) {
      // Reset at once, since the thread goes on to serve other requests. The write has taken
      // effect by now and the client cannot tell.
      t_drop_after_serving = false;
      CloseConnection(s.port, req.remote_port);
    }
  };
  s.server->Get(".*", h);
  s.server->Post(".*", h);
  s.server->Put(".*", h);
  s.server->Patch(".*", h);
  s.server->Delete(".*", h);
  if (s.options.port == 0) {
    s.port = s.server->bind_to_any_port(s.options.host);
  } else {
    s.port = s.server->bind_to_port(s.options.host, s.options.port) ? s.options.port : -1;
  }
  // Covers both ways of binding, as a failure leaves -1 in port.
  if (s.port <= 0) return Error(fmt::format("kube-sim: cannot listen on {}:{}", s.options.host, s.options.port));
  s.thread = std::thread([&s] { s.server->listen_after_bind(); });
  // The server ignores stop() until it runs; wait for it so that Stop always works.
  for (int i = 0; i < 500 && !s.server->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.started = true;
  return OkStatus();
}

void KubeSim::Stop() {
  Impl& s = *impl_;
  if (!s.started) return;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    // Set before the server is stopped: open watches and delayed requests look at it and return,
    // and the workers they occupy have to finish before the thread can be joined. The stored
    // objects stay for a later Start.
    s.stopping = true;
  }
  s.cv.notify_all();
  s.server->stop();
  if (s.thread.joinable()) s.thread.join();
  s.started = false;
}

std::string KubeSim::url() const {
  return fmt::format("{}://{}:{}", impl_->options.tls ? "https" : "http", impl_->options.host, impl_->port);
}

int KubeSim::port() const { return impl_->port; }
const std::string& KubeSim::ca_pem() const { return impl_->cert.cert_pem; }

std::string KubeSim::Kubeconfig() const {
  std::string cluster = fmt::format("    server: {}\n", url());
  if (impl_->options.tls) {
    cluster += fmt::format("    certificate-authority-data: {}\n", ::enactor::kube::EncodeBase64(impl_->cert.cert_pem));
  }
  std::string token;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // A token is written in any case; when the server asks for none, any value is accepted.
    token = impl_->options.token.empty() ? "kube-sim" : impl_->options.token;
  }
  return fmt::format(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: kube-sim\n  cluster:\n{}contexts:\n- name: kube-sim\n"
      "  context:\n    cluster: kube-sim\n    user: kube-sim\n    namespace: default\ncurrent-context: kube-sim\n"
      "users:\n- name: kube-sim\n  user:\n    token: {}\n",
      cluster, token);
}

Status KubeSim::WriteKubeconfig(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return Error(fmt::format("writing kubeconfig {}: cannot open the file", path));
  out << Kubeconfig();
  // Closed explicitly, so that an error while flushing shows up in the check below and is not lost
  // in the destructor.
  out.close();
  if (!out) return Error(fmt::format("writing kubeconfig {}: write failed", path));
  return OkStatus();
}

std::vector<RecordedRequest> KubeSim::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests;
}

void KubeSim::LimitImpersonatedWrites(const std::string& user, std::vector<std::string> resources) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Replaces an earlier limit for the user. An empty list refuses all of that user's writes.
  impl_->impersonated_writes[user] = std::set<std::string>(resources.begin(), resources.end());
}

void KubeSim::AddTokenUser(const std::string& token, KubeUser user) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->token_users[token] = std::move(user);
}

void KubeSim::GrantNonResource(const std::string& user_or_group, const std::string& path, const std::string& verb) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->nonresource_grants.insert({user_or_group, path, verb});
}

void KubeSim::RevokeNonResource(const std::string& user_or_group, const std::string& path, const std::string& verb) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->nonresource_grants.erase({user_or_group, path, verb});
}

void KubeSim::ClearRequests() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->requests.clear();
}

void KubeSim::AddFault(KubeFault fault) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.push_back(std::move(fault));
}

void KubeSim::ClearFaults() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->faults.clear();
}

void KubeSim::SetFaultSchedule(std::optional<KubeFaultSchedule> schedule) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->schedule = std::move(schedule);
  // Counts and the record start over, so setting the same schedule again gives the same decisions
  // for the same writes.
  impl_->schedule_counts.clear();
  impl_->injected.clear();
}

void KubeSim::SetWriteObserver(std::function<void(const std::string&, const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->write_observer = std::move(observer);
}

std::vector<InjectedKubeFault> KubeSim::InjectedFaults() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->injected;
}

const char* KubeFaultName(KubeFaultKind kind) {
  switch (kind) {
    case KubeFaultKind::kNone:
      return "none";
    case KubeFaultKind::kConflict:
      return "kube-409";
    case KubeFaultKind::kTooManyRequests:
      return "kube-429";
    case KubeFaultKind::kServerError:
      return "kube-500";
    case KubeFaultKind::kCreateAnswerLost:
      return "kube-create-answer-lost";
    case KubeFaultKind::kApplyAnswerLost:
      return "kube-apply-answer-lost";
  }
  return "?";
}

KubeFaultKind DecideKube(const KubeFaultSchedule& schedule, const std::string& endpoint, std::uint64_t index) {
  // Scrambles 64 bits so that inputs one apart give unrelated results. The arithmetic is unsigned
  // and wraps by design.
  auto mix = [](std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
  };
  // Folds the endpoint in byte by byte; together with the seed and the index it fixes the outcome,
  // so no state or clock is involved and a failing run can be repeated.
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : endpoint) h = (h ^ c) * 1099511628211ULL;
  std::uint64_t r = mix(schedule.seed ^ mix(h ^ mix(index)));
  // The top 53 bits become a number from 0 up to but not including 1. A rate of 0 therefore never
  // injects, a rate of 1 always goes on to choose a kind, and 0.25 hits about one write in four.
  if (static_cast<double>(r >> 11) / static_cast<double>(1ULL << 53) >= schedule.rate) return KubeFaultKind::kNone;
  std::vector<KubeFaultKind> fit = {KubeFaultKind::kConflict, KubeFaultKind::kTooManyRequests,
                                    KubeFaultKind::kServerError};
  // A lost answer has to match the method, as it stands for a create or an update that did take
  // effect.
  if (endpoint.rfind("POST ", 0) == 0) fit.push_back(KubeFaultKind::kCreateAnswerLost);
  if (endpoint.rfind("PATCH ", 0) == 0 || endpoint.rfind("PUT ", 0) == 0)
    fit.push_back(KubeFaultKind::kApplyAnswerLost);
  if (!schedule.kinds.empty()) {
    std::vector<KubeFaultKind> allowed;
    for (auto k : fit) {
      if (std::find(schedule.kinds.begin(), schedule.kinds.end(), k) != schedule.kinds.end()) allowed.push_back(k);
    }
    fit = std::move(allowed);
  }
  // Happens when the schedule allows only kinds that do not fit, for example just lost create
  // answers on a PATCH.
  if (fit.empty()) return KubeFaultKind::kNone;
  // Scrambled once more, because r is already known to lie below the rate; using it directly would
  // tie the kind to that decision. A POST without a restriction has four kinds, so this is an
  // index from 0 to 3.
  return fit[mix(r) % fit.size()];
}

void KubeSim::DropWatches() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Watches compare this with the value noted when they started, so one opened after this call
    // keeps running.
    ++impl_->drop_generation;
  }
  impl_->cv.notify_all();
}

void KubeSim::SendBookmarks() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    ++impl_->bookmark_generation;
  }
  impl_->cv.notify_all();
}

void KubeSim::CompactHistory() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->history.clear();
  // A new watch from a version below the current one now gets a 410. Watches that are open are not
  // ended, as the check is made only when one starts.
  impl_->compacted_below = impl_->rv;
}

void KubeSim::ExpireContinueTokens() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Tokens carry the epoch they were made in, so all those handed out so far stop matching; lists
  // started from now on are not affected.
  ++impl_->continue_epoch;
}

void KubeSim::SetToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->options.token = token;
}

void KubeSim::SetCrdEstablishDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Applies to CRDs installed from now on. Those already waiting keep the due time they were
  // given.
  impl_->options.crd_establish_delay = delay;
}

std::optional<json> KubeSim::Object(const std::string& group, const std::string& resource, const std::string& ns,
                                    const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Called here too, so a test that only polls this method still sees a CRD turn Established
  // without sending a request.
  impl_->EstablishDue();
  // Searches with find, as indexing would add an empty bucket for a type nobody has used.
  // Cluster-scoped objects are found with an empty ns, and the caller gets a copy.
  auto b = impl_->objects.find(group + "/" + resource);
  if (b == impl_->objects.end()) return std::nullopt;
  auto it = b->second.find(Impl::Key(ns, name));
  if (it == b->second.end()) return std::nullopt;
  return it->second;
}

std::int64_t KubeSim::ResourceVersion() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->rv;
}

int KubeSim::OpenWatches() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->open_watches;
}

}  // namespace enactor::fakes
