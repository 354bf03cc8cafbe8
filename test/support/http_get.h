// One plain GET on 127.0.0.1, for the probe and metrics endpoints under test.
#pragma once

#include <chrono>
#include <string>

namespace enactor::support {

struct Fetched {
  int status = 0;  // 0: no answer came
  std::string body;
};

// GET http://127.0.0.1:<port><path> on a new connection, bounded by `limit`.
Fetched HttpGet(int port, const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace enactor::support
