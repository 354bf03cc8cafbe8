// Creating an object of a kind that a CRD made a moment ago, against a kube-sim that (as a
// real API server does) serves a new CRD's kind only a while after it was created.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/context.h"
#include "common/result.h"
#include "kube/api_error.h"
#include "kube/rest_client.h"

namespace enactor::support {

// Creates `obj`, trying again every 50 ms for up to 10 s while the create fails (but not
// when the object exists: that answer does not change by waiting).
inline Result<nlohmann::json> CreateOnceServed(kube::RestClient& rest, const Context& ctx,
                                               const kube::GroupVersionResource& gvr, const std::string& ns,
                                               const nlohmann::json& obj) {
  auto created = rest.Create(ctx, gvr, ns, obj);
  for (int i = 0; i < 200 && !created.ok() && !kube::IsAlreadyExists(created.error()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    created = rest.Create(ctx, gvr, ns, obj);
  }
  return created;
}

}  // namespace enactor::support
