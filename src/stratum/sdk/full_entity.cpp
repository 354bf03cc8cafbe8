/*
 * Fetches a whole entity by invoking a behaviour on the server and reading the answer out of the
 * task it starts. GetDecryptedRDE drives the steps in a fixed order: version check, invocation,
 * wait for the task, second read of the task document, decoding. The answer is JSON text inside
 * XML, so TaskWithResult first lifts the text out and DecodeTrellisFullDefinedEntity then parses
 * it. The first failing step ends the call with an error naming the cluster and entity.
 */
#include "stratum/sdk/full_entity.h"

#include <fmt/format.h>

#include <cstring>
#include <pugixml.hpp>

#include "common/json.h"
#include "stratum/orbit/task.h"

namespace enactorsdk {

using enactor::Error;

namespace {

// Drops a namespace prefix so lookups work whichever prefix the server picks: "a:Result" and
// "Result" both give "Result". The pointer leads into the node's own name and lives no longer than
// the document.
const char* LocalName(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? colon + 1 : name;
}

// Looks at direct children only and returns the first match, or a null node. A null parent has no
// children, so calls can be nested without a check between them.
pugi::xml_node Child(const pugi::xml_node& parent, const char* name) {
  for (auto c : parent.children()) {
    if (c.type() == pugi::node_element && std::strcmp(LocalName(c), name) == 0) return c;
  }
  return {};
}

}  // namespace

enactor::Status TaskWithResult::DecodeXml(std::string_view body) {
  pugi::xml_document doc;
  auto res = doc.load_buffer(body.data(), body.size());
  if (!res) return Error(fmt::format("XML syntax error at offset {}: {}", res.offset, res.description()));
  // A missing Result or ResultContent is no decoding error: it leaves ResultContent empty, and
  // GetDecryptedRDE reports that case itself.
  pugi::xml_node content = Child(Child(doc.document_element(), "Result"), "ResultContent");
  ResultContent = content ? content.text().as_string() : "";
  return enactor::OkStatus();
}

enactor::Result<TrellisFullDefinedEntity> DecodeTrellisFullDefinedEntity(std::string_view text) {
  auto j = enactor::json::Parse(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) {
    return Error(fmt::format("json: cannot unmarshal {} into value of type TrellisFullDefinedEntity",
                             enactor::json::KindName(*j)));
  }
  TrellisFullDefinedEntity out;
  auto it = j->find("entity");
  // An absent or null "entity" succeeds with a default entity, so {} and {"entity":null} decode
  // alike, while a top-level array such as [] has already failed above.
  if (it == j->end() || it->is_null()) return out;
  auto e = enactor::rde::DecodeTrellisEntity(*it);
  if (!e.ok()) return e.error();
  out.Entity = std::move(*e);
  return out;
}

enactor::Result<TrellisFullDefinedEntity> GetDecryptedRDE(const enactor::Context& ctx, const stratumsdk::Client& client,
                                                          const std::string& entity_id, const std::string& cluster_name,
                                                          const FullEntityOptions& options) {
  const std::string who = fmt::format("{}({})", cluster_name, entity_id);
  // Asked before anything is invoked, so a server that only reaches versions below the minimum
  // gets no behaviour call.
  if (client.StratumClient->APIStratumMaxVersionIs(ctx, fmt::format("<{}", kFullEntityMinApiVersion))) {
    return Error(fmt::format("skipping decrypt RDE for cluster [{}] as Stratum API version is less than [{}]", who,
                             kFullEntityMinApiVersion));
  }
  auto invoked =
      client.APIClient->DefinedInterfaceBehaviorsApi.InvokeDefinedEntityBehavior(ctx, entity_id, kFullEntityBehaviorId);
  if (!invoked.ok()) {
    return Error::WithCause(
        fmt::format("failed to call decrypt behavior on RDE for cluster [{}]: [{}]", who, invoked.error().text()),
        invoked.error());
  }
  // The behaviour runs as a task, so 202 is the one status accepted; even a 200 is refused here.
  if (invoked->response.status != 202) {
    // The REST client has read and dropped the body: what is left to quote is empty.
    return Error(
        fmt::format("obtained error response with status code [{}] for the API call to decrypt behavior of "
                    "RDE for cluster [{}]: [{}]",
                    invoked->response.status, who, invoked->response.body));
  }
  std::string location = invoked->response.headers.Get("Location");
  // Without a task address there is nothing to wait for or to read the result from.
  if (location.empty()) {
    return Error(
        fmt::format("unexpected response for decrypt behavior of RDE for cluster [{}] - task URL is empty", who));
  }
  orbit::Task task = orbit::NewTaskFromHref(client.StratumClient.get(), location);
  if (options.sleep) task.sleep = options.sleep;
  if (auto st = task.WaitInspectTaskCompletion(ctx, nullptr, options.poll_delay); !st.ok()) {
    return Error::WithCause(
        fmt::format("task for enitity decryption failed for RDE for cluster [{}]: [{}]", who, st.error().text()),
        st.error());
  }
  TaskWithResult result;
  // The wait reports only success or failure, so the same location is read again, this time into a
  // type that keeps ResultContent. Reading it before the task has completed could find no result
  // yet.
  auto read = client.StratumClient->executeRequest(ctx, location, "GET", "", "error getting task: %s", nullptr,
                                                   orbit::Into(result), client.StratumClient->APIVersion);
  if (!read.ok()) {
    return Error::WithCause(fmt::format("failed to read task response after decrypting RDE for cluster [{}]: [{}]", who,
                                        read.error().text()),
                            read.error());
  }
  if (result.ResultContent.empty()) {
    return Error(fmt::format("unexpected error - decrypted task is empty for RDE for cluster [{}]", who));
  }
  auto full = DecodeTrellisFullDefinedEntity(result.ResultContent);
  if (!full.ok()) {
    return Error::WithCause(
        fmt::format("failed to parse decrypted entity into TRELLIS struct for RDE for cluster [{}]: [{}]", who,
                    full.error().text()),
        full.error());
  }
  return full;
}

}  // namespace enactorsdk
