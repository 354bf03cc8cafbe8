// Body limits of the HTTP clients by the server they talk to. Kubernetes API answers get
// the ClientOptions default (128 MiB); Stratum answers get the limit below, which the
// command line may raise (--max-stratum-response-bytes); manifest links have their own
// (controllers/links.h).
#pragma once

#include <cstdint>

namespace enactor::http {

inline constexpr std::int64_t kDefaultMaxStratumResponseBytes = std::int64_t{64} << 20;

// The body limit of every Stratum client built after the call. Set once at start-up.
void SetMaxStratumResponseBytes(std::int64_t limit);
std::int64_t MaxStratumResponseBytes();

}  // namespace enactor::http
