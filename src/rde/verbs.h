// The verb table: every verb an operation may name, the value types it accepts and how its
// manifests reach the cluster. The operation check (IsSupportedVerb, IsSupportedValueType),
// the runner's dispatch (controllers/operations.cpp) and the metric labels
// (controllers/enactor_metrics.cpp) all read it; a new verb is one row here.
#pragma once

#include <array>
#include <string_view>

namespace enactor::rde {

inline constexpr std::string_view kVerbCreate = "create";
inline constexpr std::string_view kVerbApply = "apply";
inline constexpr std::string_view kVerbDelete = "delete";
inline constexpr std::string_view kValueTypeYamlString = "yamlString";
inline constexpr std::string_view kValueTypeYamlLink = "yamlLink";
inline constexpr std::string_view kValueTypeK8sKind = "k8sKind";

// Every value type some verb accepts (the value_type label's values).
inline constexpr std::string_view kValueTypes[] = {kValueTypeYamlString, kValueTypeYamlLink, kValueTypeK8sKind};

// How the manifests of an operation reach the cluster.
enum class ManifestAction {
  kCreate,   // created object by object (ManifestApplier::Create)
  kApply,    // server-side applied (ManifestApplier::Apply)
  kNothing,  // nothing is sent; the operation is recorded as successful
};

struct VerbEntry {
  std::string_view verb;
  std::array<std::string_view, 2> value_types;  // accepted (widen for a verb with more); "" fills a free place
  ManifestAction action;
};

inline constexpr VerbEntry kVerbs[] = {
    {kVerbCreate, {kValueTypeYamlString, kValueTypeYamlLink}, ManifestAction::kCreate},
    {kVerbApply, {kValueTypeYamlString, kValueTypeYamlLink}, ManifestAction::kApply},
    {kVerbDelete, {kValueTypeK8sKind, ""}, ManifestAction::kNothing},
};

// The row of `verb` (compared exactly), or null.
constexpr const VerbEntry* FindVerb(std::string_view verb) {
  for (const auto& v : kVerbs) {
    if (v.verb == verb) return &v;
  }
  return nullptr;
}

// True when `entry` accepts `valueType`.
constexpr bool Accepts(const VerbEntry& entry, std::string_view value_type) {
  for (auto vt : entry.value_types) {
    if (!vt.empty() && vt == value_type) return true;
  }
  return false;
}

}  // namespace enactor::rde
