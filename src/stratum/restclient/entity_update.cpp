#include "stratum/restclient/entity_update.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/metrics.h"

namespace stratumswaggerclient_37_2 {
namespace {

// Whether `stored` holds, in the writer's own parts, what `written` holds there.
bool HoldsWrite(const nlohmann::json& stored, const nlohmann::json& written, const std::vector<std::string>& parts) {
  if (parts.empty()) return stored == written;
  for (const std::string& p : parts) {
    nlohmann::json::json_pointer ptr;
    try {
      ptr = nlohmann::json::json_pointer(p);
    } catch (const nlohmann::json::exception&) {
      return false;
    }
    const bool in_stored = stored.is_object() && stored.contains(ptr);
    const bool in_written = written.is_object() && written.contains(ptr);
    if (in_stored != in_written) return false;
    if (in_stored && stored.at(ptr) != written.at(ptr)) return false;
  }
  return true;
}

}  // namespace

std::string PointerToken(const std::string& section) {
  std::string out;
  out.reserve(section.size());
  for (char c : section) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

enactor::Result<EntityUpdateResult> UpdateEntityWithRetry(const enactor::Context& ctx,
                                                          const DefinedEntityApiService& api, const std::string& id,
                                                          const std::string& tenant_context,
                                                          const EntityUpdate& rules) {
  // A read made after a write whose outcome was unknown, and found without that write: the
  // next attempt edits it instead of reading once more.
  std::optional<FetchedEntity> reread;
  for (int attempt = 1; attempt <= rules.attempts; ++attempt) {
    auto read =
        reread ? enactor::Result<FetchedEntity>(std::move(*reread)) : api.GetDefinedEntity(ctx, id, tenant_context);
    reread.reset();
    if (!read.ok() || read->response.status != 200) return rules.read_failed(read);
    auto edit = rules.edit(read->entity);
    if (!edit.ok()) return edit.error();
    if (*edit == EntityEdit::kNothingToWrite) return EntityUpdateResult{};
    const std::string& target = rules.target == EntityWriteTarget::kEntityId ? read->entity.Id : id;
    auto write = api.UpdateDefinedEntity(ctx, read->entity, read->etag, target, tenant_context);
    const enactor::http::Response* answer = ResponseOf(write);
    if (answer != nullptr) enactor::metrics::CountEntityWrite(rules.writer, answer->status);
    if (answer == nullptr && !write.ok() && write.error().detail<enactor::http::SentUnanswered>() != nullptr) {
      // Sent, and no answer: find out whether it was stored before writing again.
      auto again = api.GetDefinedEntity(ctx, id, tenant_context);
      if (!again.ok() || again->response.status != 200) {
        return rules.write_failed ? rules.write_failed(write) : write.error();
      }
      const bool stored =
          again->etag != read->etag && HoldsWrite(again->entity.Entity, read->entity.Entity, rules.own_sections);
      if (rules.unanswered) rules.unanswered(stored, attempt);
      if (stored) {
        enactor::metrics::CountEntityWrite(rules.writer, 200);
        return EntityUpdateResult{true, std::move(again->entity)};
      }
      reread = std::move(*again);
      continue;
    }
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
