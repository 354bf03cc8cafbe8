// Typed reads of the controller's own resource, RDEEnactor (enactor.tolvane.com/v1alpha1).
#pragma once

#include <string>

#include "api/v1alpha1/rdeenactor.h"
#include "common/context.h"
#include "common/result.h"
#include "kube/rest_client.h"

namespace enactor::kube {

// GET of one RDEEnactor; API errors as RestClient gives them, decode errors wrapped.
Result<api::v1alpha1::RDEEnactor> GetRDEEnactor(RestClient& client, const Context& ctx, const std::string& ns,
                                                const std::string& name);

}  // namespace enactor::kube
