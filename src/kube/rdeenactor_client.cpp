/*
 * Fetches one RDEEnactor through the RestClient and decodes its JSON into the typed form.
 */
#include "kube/rdeenactor_client.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace enactor::kube {

Result<api::v1alpha1::RDEEnactor> GetRDEEnactor(RestClient& client, const Context& ctx, const std::string& ns,
                                                const std::string& name) {
  auto obj = client.Get(ctx, api::v1alpha1::kRDEEnactors, ns, name);
  if (!obj.ok()) return obj.error();
  auto decoded = api::v1alpha1::DecodeRDEEnactor(*obj);
  // The decoder is given only the JSON, so the requested namespace and name are added here.
  if (!decoded.ok()) return Error::Wrap(fmt::format("decoding RDEEnactor {}/{}", ns, name), decoded.error());
  return decoded;
}

}  // namespace enactor::kube
