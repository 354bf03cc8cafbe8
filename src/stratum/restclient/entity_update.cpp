#include "stratum/restclient/entity_update.h"

#include "common/metrics.h"

namespace stratumswaggerclient_37_2 {

enactor::Result<EntityUpdateResult> UpdateEntityWithRetry(const enactor::Context& ctx,
                                                          const DefinedEntityApiService& api, const std::string& id,
                                                          const std::string& tenant_context,
                                                          const EntityUpdate& rules) {
  for (int attempt = 1; attempt <= rules.attempts; ++attempt) {
    auto read = api.GetDefinedEntity(ctx, id, tenant_context);
    if (!read.ok() || read->response.status != 200) return rules.read_failed(read);
    auto edit = rules.edit(read->entity);
    if (!edit.ok()) return edit.error();
    if (*edit == EntityEdit::kNothingToWrite) return EntityUpdateResult{};
    const std::string& target = rules.target == EntityWriteTarget::kEntityId ? read->entity.Id : id;
    auto write = api.UpdateDefinedEntity(ctx, read->entity, read->etag, target, tenant_context);
    const enactor::http::Response* answer = ResponseOf(write);
    if (answer != nullptr) enactor::metrics::CountEntityWrite(rules.writer, answer->status);
    if (rules.retry == EntityRetry::kAnyFailure) {
      if (write.ok() && answer->status == 200) return EntityUpdateResult{true, std::move(write->entity)};
    } else {
      if (answer == nullptr) return rules.write_failed(write);
      if (answer->status == 200) {
        return EntityUpdateResult{true, write.ok() ? std::move(write->entity) : DefinedEntity{}};
      }
      if (answer->status != 412) return rules.write_failed(write);
    }
    if (rules.retrying) rules.retrying(write, *read, attempt);
  }
  return rules.exhausted();
}

}  // namespace stratumswaggerclient_37_2
