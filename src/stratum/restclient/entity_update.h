// The one read-edit-write loop on an RDE: read the entity with its tag, edit it, write it
// back with If-Match, and read again when the write is refused. The service calls in
// api_client.h never retry; this loop does, by its caller's rules: the caller brings its own
// texts (log lines, errors), its attempt count and which failed writes lead to another
// attempt. The loop itself logs nothing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/result.h"
#include "stratum/restclient/api_client.h"

namespace stratumswaggerclient_37_2 {

// What an edit asks for.
enum class EntityEdit {
  kWrite,           // write the edited entity
  kNothingToWrite,  // the entity already says what the caller wants: end without writing
};

// Which failed writes lead to another attempt.
enum class EntityRetry {
  kStaleTag,    // only an answer of 412 (the tag is stale); every other failure ends the loop
  kAnyFailure,  // every write that did not come back as a 200 with the stored entity
};

// Where the write goes.
enum class EntityWriteTarget {
  kRequestedId,  // the id the entity was read by
  kEntityId,     // the id in the read entity
};

// One caller's rules for the loop.
struct EntityUpdate {
  int attempts = 1;  // reads (and writes) at the most
  EntityRetry retry = EntityRetry::kStaleTag;
  EntityWriteTarget target = EntityWriteTarget::kRequestedId;
  // The writer's label in the entity-write counter ("status", "version", "errorset", ...).
  const char* writer = "";
  // The caller's error for a read that failed or did not answer 200.
  std::function<enactor::Error(const enactor::Result<SharedEntity>& read)> read_failed;
  // Optional: looks at the read entity (shared, with its tag) before any copy of it is made;
  // false when the edit would find nothing to change (the loop then ends without writing, as
  // on kNothingToWrite). True when unsure: the edit decides, and says why it fails.
  std::function<bool(const SharedEntity& read)> needs_edit;
  // Edits the read entity, the attempt's own (DefinedEntityApiService::TakeForEdit: moved out
  // of the read when nothing else holds it, else copied); an error ends the loop with that
  // error.
  std::function<enactor::Result<EntityEdit>(DefinedEntity& entity)> edit;
  // Called before another attempt, with the refused write, the read it was based on (its
  // answer and tag; its entity may have gone into the edit) and the attempt's number (1 for
  // the first): the place for the caller's log line.
  std::function<void(const enactor::Result<UpdatedEntity>& write, const SharedEntity& read, int attempt)> retrying;
  // The caller's error for a write that is not retried (EntityRetry::kStaleTag only).
  std::function<enactor::Error(const enactor::Result<UpdatedEntity>& write)> write_failed;
  // The caller's error once every attempt was refused.
  std::function<enactor::Error()> exhausted;
  // The parts of the entity document this writer edits, as JSON pointers ("/status/enactor").
  // After a write that was sent but got no answer (it may have been stored), the entity is
  // read again: when these parts hold what was written, the write counts as done; otherwise
  // it is made again from that read, as another attempt. A write that lands later still (it
  // timed out, and the server stored it afterwards) is looked for in every later read, so that
  // it is never made twice. Empty: the whole document.
  std::vector<std::string> own_sections;
  // Optional: whether `stored` holds what `written` meant to write, for a writer whose own
  // parts the server gives back other than as written (values it leaves out of plain reads);
  // when unset, the own sections are compared as they are.
  std::function<bool(const DefinedEntity& stored, const DefinedEntity& written)> holds_write;
  // Called after such a read with what it found (true: the write had been stored): the place
  // for the caller's log line.
  std::function<void(bool stored, int attempt)> unanswered;
};

// `section` as one reference token of a JSON pointer ("~" and "/" escaped).
std::string PointerToken(const std::string& section);

// How the loop ended well.
struct EntityUpdateResult {
  bool written = false;  // false when the edit said there was nothing to write
  // The entity the server sent back after the write (EntityRetry::kAnyFailure; with kStaleTag
  // the answer is not decoded and this stays empty), or the entity read back when the write's
  // answer was lost; empty when it was not written.
  DefinedEntity stored;
};

// Runs the loop against `api` for the entity `id` in `tenantContext`.
enactor::Result<EntityUpdateResult> UpdateEntityWithRetry(const enactor::Context& ctx,
                                                          const DefinedEntityApiService& api, const std::string& id,
                                                          const std::string& tenant_context, const EntityUpdate& rules);

}  // namespace stratumswaggerclient_37_2
