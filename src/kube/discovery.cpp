/*
 * Lists the resources an API server offers and maps an apiVersion and kind to one of them.
 * Discovery asks /api and /apis for the aggregated form and checks what came back: an aggregated
 * document is parsed at once, while a plain one yields group-versions that are then fetched one by
 * one. Both parsers produce the same APIResource records. RESTMapper runs its loader on the first
 * look-up, keeps the records in a table by group, version and kind under its mutex, and loads
 * again when a kind is missing from an older table.
 */
#include "kube/discovery.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "kube/json_fields.h"

namespace enactor::kube {
namespace {

using nlohmann::json;

// Plain JSON stands second so that a server without the aggregated form can still answer; the kind
// of the reply tells which one was sent.
constexpr const char* kAggregatedAccept =
    "application/json;g=apidiscovery.k8s.io;v=v2;as=APIGroupDiscoveryList,application/json";

// Lenient on purpose of the callers' optional lists: a missing key or a value that is not an array
// gives an empty vector, and entries that are not strings are skipped.
std::vector<std::string> Strings(const json& obj, const char* key) {
  std::vector<std::string> out;
  if (!obj.is_object()) return out;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool IsAggregated(const json& doc) { return StringField(doc, "kind") == "APIGroupDiscoveryList"; }

}  // namespace

std::pair<std::string, std::string> SplitAPIVersion(const std::string& api_version) {
  auto slash = api_version.find('/');
  // No slash means the core group, whose name is empty.
  if (slash == std::string::npos) return {"", api_version};
  return {api_version.substr(0, slash), api_version.substr(slash + 1)};
}

Result<std::vector<APIResource>> ParseAPIResourceList(const json& doc) {
  if (!doc.is_object() || !doc.contains("groupVersion")) return Error("discovery: not an APIResourceList");
  auto [group, version] = SplitAPIVersion(StringField(doc, "groupVersion"));
  std::vector<APIResource> out;
  auto res = doc.find("resources");
  // A list without resources is a valid, empty result; just a missing groupVersion is an error.
  if (res == doc.end() || !res->is_array()) return out;
  for (const auto& r : *res) {
    APIResource a;
    a.name = StringField(r, "name");
    if (a.name.empty() || a.name.find('/') != std::string::npos) continue;  // subresources are not mapped
    // An entry's own group and version win over those of the list. In a list for "apps/v1", an
    // entry without them gets group "apps" and version "v1".
    a.group = r.contains("group") && !StringField(r, "group").empty() ? StringField(r, "group") : group;
    a.version = r.contains("version") && !StringField(r, "version").empty() ? StringField(r, "version") : version;
    a.singular_name = StringField(r, "singularName");
    a.kind = StringField(r, "kind");
    a.namespaced = r.value("namespaced", false);
    a.verbs = Strings(r, "verbs");
    a.short_names = Strings(r, "shortNames");
    out.push_back(std::move(a));
  }
  return out;
}

// Walks groups, their versions and their resources, giving one record per resource and version. A
// group or version without the expected array is skipped, and the rest is still read.
Result<std::vector<APIResource>> ParseAPIGroupDiscoveryList(const json& doc) {
  if (!IsAggregated(doc)) return Error("discovery: not an APIGroupDiscoveryList");
  std::vector<APIResource> out;
  auto items = doc.find("items");
  if (items == doc.end() || !items->is_array()) return out;
  for (const auto& g : *items) {
    // The contains() test is needed: operator[] on a const json must not be used with a key that
    // is absent.
    std::string group = g.contains("metadata") ? StringField(g["metadata"], "name") : "";
    auto versions = g.find("versions");
    if (versions == g.end() || !versions->is_array()) continue;
    for (const auto& v : *versions) {
      std::string version = StringField(v, "version");
      auto res = v.find("resources");
      if (res == v.end() || !res->is_array()) continue;
      for (const auto& r : *res) {
        APIResource a;
        a.group = group;
        a.version = version;
        a.name = StringField(r, "resource");
        if (a.name.empty()) continue;
        a.singular_name = StringField(r, "singularResource");
        if (r.contains("responseKind")) a.kind = StringField(r["responseKind"], "kind");
        a.namespaced = StringField(r, "scope") == "Namespaced";
        a.verbs = Strings(r, "verbs");
        a.short_names = Strings(r, "shortNames");
        out.push_back(std::move(a));
      }
    }
  }
  return out;
}

Result<json> Discovery::ServerVersion(const Context& ctx) { return client_.GetPath(ctx, "/version"); }

Result<std::vector<APIResource>> Discovery::ServerResources(const Context& ctx) {
  std::string accept = prefer_aggregated_ ? kAggregatedAccept : "application/json";
  std::vector<APIResource> all;
  std::vector<std::string> group_versions;

  auto core = client_.GetPath(ctx, "/api", accept);
  // Failing to read /api or /apis ends discovery with an error, unlike a single group-version
  // further down.
  if (!core.ok()) return Error::Wrap("unable to retrieve the API server's core versions", core.error());
  if (IsAggregated(*core)) {
    auto parsed = ParseAPIGroupDiscoveryList(*core);
    if (!parsed.ok()) return parsed.error();
    all = std::move(*parsed);
    // The core group has no name in aggregated discovery.
    for (auto& r : all) r.group = "";
  } else {
    for (const auto& v : Strings(*core, "versions")) group_versions.push_back(v);
  }

  auto groups = client_.GetPath(ctx, "/apis", accept);
  if (!groups.ok()) return Error::Wrap("unable to retrieve the API server's groups", groups.error());
  if (IsAggregated(*groups)) {
    auto parsed = ParseAPIGroupDiscoveryList(*groups);
    if (!parsed.ok()) return parsed.error();
    all.insert(all.end(), parsed->begin(), parsed->end());
  } else if (groups->contains("groups") && (*groups)["groups"].is_array()) {
    // Takes every listed version of a group, since a manifest may name any of them.
    for (const auto& g : (*groups)["groups"]) {
      if (!g.contains("versions") || !g["versions"].is_array()) continue;
      for (const auto& v : g["versions"]) {
        std::string gv = StringField(v, "groupVersion");
        if (!gv.empty()) group_versions.push_back(gv);
      }
    }
  }

  // Holds what the plain replies named; when both replies were aggregated it is empty and no
  // further request is sent.
  for (const auto& gv : group_versions) {
    // "v1" becomes /api/v1 and "apps/v1" becomes /apis/apps/v1.
    std::string path = gv.find('/') == std::string::npos ? "/api/" + gv : "/apis/" + gv;
    auto list = client_.GetPath(ctx, path);
    if (!list.ok()) {
      // After cancellation the skipping must stop, or a cut-off list would be returned as a
      // success.
      if (ctx.Done()) return list.error();
      continue;  // one broken group-version does not hide the others
    }
    auto parsed = ParseAPIResourceList(*list);
    if (!parsed.ok()) continue;
    all.insert(all.end(), parsed->begin(), parsed->end());
  }
  return all;
}

std::unique_ptr<RESTMapper> RESTMapper::ForDiscovery(Discovery& discovery) {
  // The loader holds a reference to discovery, not a copy.
  return std::make_unique<RESTMapper>([&discovery](const Context& ctx) { return discovery.ServerResources(ctx); });
}

// The caller must hold mu_. A failed load is counted too, but it returns before the table is
// cleared, so earlier mappings stay usable.
Status RESTMapper::LoadLocked(const Context& ctx) {
  auto resources = loader_(ctx);
  ++loads_;
  if (!resources.ok()) return resources.error();
  by_gvk_.clear();
  for (const auto& r : *resources) {
    if (r.kind.empty()) continue;
    std::string key = r.group + "/" + r.version + "/" + r.kind;
    // The first resource that serves a kind is its mapping (as discovery lists them).
    by_gvk_.try_emplace(key, RESTMapping{{r.group, r.version, r.name}, r.kind, r.namespaced});
  }
  loaded_ = true;
  return OkStatus();
}

Result<RESTMapping> RESTMapper::MappingFor(const Context& ctx, const std::string& api_version,
                                           const std::string& kind) {
  auto [group, version] = SplitAPIVersion(api_version);
  std::string key = group + "/" + version + "/" + kind;
  // Held during the load as well, so look-ups that arrive meanwhile wait for its result and do not
  // start their own.
  std::lock_guard<std::mutex> lock(mu_);
  // Set when this very call did the first load; a miss then is final, since a second load straight
  // after it would gain nothing.
  bool fresh = false;
  if (!loaded_) {
    if (auto s = LoadLocked(ctx); !s.ok()) return s.error();
    fresh = true;
  }
  auto it = by_gvk_.find(key);
  if (it == by_gvk_.end() && !fresh) {
    if (auto s = LoadLocked(ctx); !s.ok()) return s.error();
    it = by_gvk_.find(key);
  }
  if (it == by_gvk_.end()) {
    return Error(fmt::format("no matches for kind \"{}\" in version \"{}\"", kind, api_version));
  }
  // Returned by value, because a later load or Reset() clears the table.
  return it->second;
}

void RESTMapper::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // Leaves loads_ alone, so the count runs on over resets.
  loaded_ = false;
  by_gvk_.clear();
}

int RESTMapper::loads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loads_;
}

}  // namespace enactor::kube
