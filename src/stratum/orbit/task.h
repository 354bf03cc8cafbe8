// Task polling: a handle on a server task (the Location of a 202 answer), its refresh, and
// the wait for its end with an optional inspection function told about every refresh.
//
// The wait has no limit of its own: it ends when the task ends, when a refresh fails, or
// when the caller's Context is cancelled (so that a stopping process is not held by a task
// that never ends).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/result.h"
#include "stratum/orbit/client.h"
#include "stratum/orbit/types/task.h"

namespace orbit {

// Told about each refresh: the record (null when there is none), the number of refreshes so
// far (1 for the first), the time since the wait began (taken before that refresh), whether
// it is the first refresh and whether it is the last.
using InspectionFunc =
    std::function<void(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last)>;

// Built-in inspection functions. Log* write to the SDK log, Show* to standard output.
void LogTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last);
void ShowTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last);
void SimpleLogTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last);
void SimpleShowTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last);
void MinimalShowTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool first, bool last);

// The function an ORBIT_TASK_MONITOR value selects ("log", "show", "simple_log",
// "simple_show", "minimal_show"); empty for any other value.
InspectionFunc TaskMonitorFunction(std::string_view value);

// Elapsed time as the task dumps show it: rounded to whole seconds, "0s", "45s", "2m0s".
std::string ElapsedText(std::chrono::nanoseconds elapsed);

// A handle on one server task. Refers to the session client it was read through, which must
// outlive the handle.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
class Task {
 public:
  Task() = default;
  Task(Client* client, types::Task record) : Task_(std::move(record)), client(client) {}

  // The record, replaced by each refresh; after a wait it holds the last one read (for a
  // behaviour's task: Task_->Result->Content.Text is the answer).
  std::optional<types::Task> Task_;
  Client* client = nullptr;
  // How the wait sleeps between polls: false when the Context ended the sleep early.
  // Context::SleepFor unless replaced (tests count the sleeps instead of taking them).
  std::function<bool(const enactor::Context&, std::chrono::nanoseconds)> sleep;

  // GET of the record's HREF; the handle then holds the record just read.
  enactor::Status Refresh(const enactor::Context& ctx);
  // Refreshes at once, then every `delay`, until the status is none of "queued",
  // "preRunning", "running". An ended task in "error" is an error; any other end is not.
  // Without `inspect`, ORBIT_TASK_MONITOR chooses one while the task is in progress.
  enactor::Status WaitInspectTaskCompletion(const enactor::Context& ctx, InspectionFunc inspect,
                                            std::chrono::nanoseconds delay);

  // The text of `err` (empty when null), then " [major:minor] - message" when the record
  // holds an Error element.
  // NOLINTNEXTLINE(readability-identifier-naming): a kept name
  std::string getErrorMessage(const enactor::Error* err) const;
};
// NOLINTEND(readability-identifier-naming)

// A handle for the task at `href` (the Location header of a 202 answer).
Task NewTaskFromHref(Client* client, std::string href);

}  // namespace orbit
