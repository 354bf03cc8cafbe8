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
  std::optional<SharedEntity> reread;
  // The stored entity in a write's answer is decoded only for the writer that needs it.
  const bool decode_answer = rules.retry == EntityRetry::kAnyFailure;
  // The writes sent without an answer and not found stored (yet), with the tag each was
  // written against: a later read that holds one means it was stored after all.
  std::vector<std::pair<std::string, DefinedEntity>> unknown;
  auto holds = [&](const DefinedEntity& stored, const DefinedEntity& written) {
    return rules.holds_write ? rules.holds_write(stored, written)
                             : HoldsWrite(stored.Entity, written.Entity, rules.own_sections);
  };
  auto stored_late = [&](const SharedEntity& read) {
    for (const auto& [tag, written] : unknown) {
      if (read.etag != tag && holds(*read.entity, written)) return true;
    }
    return false;
  };
  for (int attempt = 1; attempt <= rules.attempts; ++attempt) {
    auto read =
        reread ? enactor::Result<SharedEntity>(std::move(*reread)) : api.ReadDefinedEntity(ctx, id, tenant_context);
    reread.reset();
    if (!read.ok() || read->response.status != 200) return rules.read_failed(read);
    if (stored_late(*read)) {
      if (rules.unanswered) rules.unanswered(true, attempt);
      return EntityUpdateResult{true, *read->entity};
    }
    if (rules.needs_edit && !rules.needs_edit(*read)) return EntityUpdateResult{};
    DefinedEntity edited = api.TakeForEdit(*read);
    auto edit = rules.edit(edited);
    if (!edit.ok() || *edit == EntityEdit::kNothingToWrite) {
      api.KeepForReuse(id, std::move(edited));
      if (!edit.ok()) return edit.error();
      return EntityUpdateResult{};
    }
    const std::string& target = rules.target == EntityWriteTarget::kEntityId ? edited.Id : id;
    auto write = api.UpdateDefinedEntity(ctx, edited, read->etag, target, tenant_context, decode_answer);
    const enactor::http::Response* answer = ResponseOf(write);
    if (answer != nullptr) enactor::metrics::CountEntityWrite(rules.writer, answer->status);
    if (answer == nullptr && !write.ok() && write.error().detail<enactor::http::SentUnanswered>() != nullptr) {
      // Sent, and no answer: find out whether it was stored before writing again.
      auto again = api.ReadDefinedEntity(ctx, id, tenant_context);
      if (!again.ok() || again->response.status != 200) {
        return rules.write_failed ? rules.write_failed(write) : write.error();
      }
      const bool stored = again->etag != read->etag && holds(*again->entity, edited);
      if (rules.unanswered) rules.unanswered(stored, attempt);
      if (stored) {
        enactor::metrics::CountEntityWrite(rules.writer, 200);
        return EntityUpdateResult{true, *again->entity};
      }
      unknown.emplace_back(read->etag, std::move(edited));
      reread = std::move(*again);
      continue;
    }
    // The next version read is most likely this one, or one made from it.
    api.KeepForReuse(id, std::move(edited));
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
