/*
 * Makes one bounded GET to a loopback port and turns a failed request into a default Fetched,
 * whose status is 0.
 */
#include "support/http_get.h"

#include "common/context.h"
#include "common/http/client.h"

namespace enactor::support {

Fetched HttpGet(int port, const std::string& path, std::chrono::milliseconds limit) {
  http::Client c;
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + path;
  auto r = c.Do(Context::Background().WithTimeout(limit), req);
  if (!r.ok()) return {};
  return {r->status, r->body};
}

}  // namespace enactor::support
