// Which informer notifications start a reconcile.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kube/runtime/informer.h"

namespace enactor::kube {

// Called for every notification of a watched informer: the key, its object as now cached
// (nullopt once deleted) and why it was handed on. True queues the key.
using Predicate =
    std::function<bool(const std::string& key, const std::optional<nlohmann::json>& obj, Informer::Change change)>;

// What a person edits: creation, deletion, a change of metadata.generation (the spec; the spec
// itself where the server keeps no generation), labels, annotations or deletionTimestamp, and
// every periodic resync. A change of anything else (the status, the resource version) passes
// nothing on. The returned predicate keeps what it saw of each key; it is thread-safe.
Predicate GenerationOrMetadataChanged();

}  // namespace enactor::kube
