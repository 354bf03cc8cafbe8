// Manifest links: the texts behind an operation's yamlLink values, fetched with plain GETs
// under one 10-second deadline for the whole list.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"

namespace enactor::controllers {

inline constexpr std::chrono::seconds kYamlLinksDeadline{10};

// One text per link, in order. Redirects are followed, proxies come from the environment,
// certificates are verified. `deadline` is the budget of the whole call.
Result<std::vector<std::string>> extractYamlFromLinks(const Context& ctx, const nlohmann::json& values,
                                                      std::chrono::nanoseconds deadline = kYamlLinksDeadline);

}  // namespace enactor::controllers
