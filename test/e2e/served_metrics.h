// What the controller's /metrics serves: the metric families of the Prometheus text format.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "support/http_get.h"

namespace enactor::e2e {

// Each family on `port`'s /metrics ("# TYPE name type") with its type.
inline std::map<std::string, std::string> ServedFamilies(int port) {
  std::map<std::string, std::string> out;
  std::istringstream in(support::HttpGet(port, "/metrics").body);
  std::string line;
  static const std::regex kType(R"(# TYPE (\S+) (\S+))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, kType)) out[m[1]] = m[2];
  }
  return out;
}

}  // namespace enactor::e2e
