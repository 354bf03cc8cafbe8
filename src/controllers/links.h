// Manifest links: the texts behind an operation's yamlLink values, fetched with plain GETs
// under one 10-second deadline for the whole list.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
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

// How links are fetched: part of the reconciler's options (ReconcilerOptions::links), made at
// start-up from the command line (--max-link-bytes, --allow-link-local-links,
// --refuse-link-networks).
struct LinkFetchSettings {
  std::int64_t max_bytes = kDefaultMaxLinkBytes;  // the largest body of one link
  // Links may lead to link-local and cloud metadata addresses (169.254.169.254 hands out the
  // node's credentials, which a fetched body would carry into the RDE). Off by default.
  bool allow_link_local = false;
  // Networks refused besides those (tests stand loopback addresses in for the metadata service).
  std::vector<http::RefusedNetwork> also_refuse;
};

// The client that fetches links under `settings`: no time limit of its own, connections
// reused across passes, proxies read from the environment when it is made.
std::shared_ptr<http::Client> NewLinkClient(const LinkFetchSettings& settings);

// One text per link, in order, fetched with `client` (NewLinkClient). Redirects are followed,
// proxies come from the environment, certificates are verified. `deadline` is the budget of
// the whole call. A body over the limit, or a link (or a redirect from it) to a refused
// address, ends the call with an error.
// NOLINTNEXTLINE(readability-identifier-naming): a kept name
Result<std::vector<std::string>> extractYamlFromLinks(const Context& ctx, const nlohmann::json& values,
                                                      http::Client& client,
                                                      std::chrono::nanoseconds deadline = kYamlLinksDeadline);

}  // namespace enactor::controllers
