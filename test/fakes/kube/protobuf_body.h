// Request bodies in the Kubernetes protobuf encoding ("application/vnd.kubernetes.protobuf"),
// which kubectl uses for the objects its typed commands build (`kubectl create namespace`,
// `create configmap`, `create secret generic`, `create serviceaccount`). kube-sim decodes
// those kinds into their JSON form; any other kind is refused, and the caller answers 415 as a
// server that does not speak protobuf would, so that clients send JSON instead.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "common/result.h"

namespace enactor::fakes {

inline constexpr std::string_view kProtobufContentType = "application/vnd.kubernetes.protobuf";

// The object that `body` (the "k8s\0" envelope around a runtime.Unknown) carries, as JSON.
// Fails on a malformed body, and on a kind outside Namespace, ConfigMap, Secret and
// ServiceAccount of core/v1 (the text then says which kind).
Result<nlohmann::json> DecodeProtobufObject(std::string_view body);

}  // namespace enactor::fakes
