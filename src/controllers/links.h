// Manifest links: the texts behind an operation's yamlLink values, fetched with plain GETs
// under one 10-second deadline for the whole list.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/http/client.h"
#include "common/result.h"

namespace enactor::controllers {

inline constexpr std::chrono::seconds kYamlLinksDeadline{10};

// The largest body of one link by default: 32 MiB.
inline constexpr std::int64_t kDefaultMaxLinkBytes = std::int64_t{32} << 20;

// How links are fetched: one setting for the whole process, made at start-up from the
// command line (--max-link-bytes, --allow-link-local-links).
struct LinkFetchSettings {
  std::int64_t max_bytes = kDefaultMaxLinkBytes;  // the largest body of one link
  // Links may lead to link-local and cloud metadata addresses (169.254.169.254 hands out the
  // node's credentials, which a fetched body would carry into the RDE). Off by default.
  bool allow_link_local = false;
  // Networks refused besides those (tests stand loopback addresses in for the metadata service).
  std::vector<http::RefusedNetwork> also_refuse;
};

// Replaces the settings; fetches that have started keep the ones they began with.
void SetLinkFetchSettings(LinkFetchSettings settings);

// One text per link, in order. Redirects are followed, proxies come from the environment,
// certificates are verified. `deadline` is the budget of the whole call. A body over the
// limit, or a link (or a redirect from it) to a refused address, ends the call with an error.
Result<std::vector<std::string>> extractYamlFromLinks(const Context& ctx, const nlohmann::json& values,
                                                      std::chrono::nanoseconds deadline = kYamlLinksDeadline);

}  // namespace enactor::controllers
