// Body limits of the HTTP clients by the server they talk to. Kubernetes API answers get
// the ClientOptions default (128 MiB); Stratum answers get the limit below unless the
// command line raises it (--max-stratum-response-bytes, carried to the Stratum clients by
// controllers::ReconcilerOptions and stratumsdk::NewStratumClientFromSecrets); manifest links
// have their own (controllers/links.h).
#pragma once

#include <cstdint>

namespace enactor::http {

inline constexpr std::int64_t kDefaultMaxStratumResponseBytes = std::int64_t{64} << 20;

}  // namespace enactor::http
