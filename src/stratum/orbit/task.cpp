/*
 * Polls a server task over HTTP until its status leaves the in-progress set, telling an inspection
 * function, if there is one, about the polls. The wait loops over Refresh, which sends a GET and
 * replaces Task_ with the decoded answer; the new status then decides between sleeping for another
 * round and returning. The built-in reporters combine a full or a one-line layout with a log or
 * stdout sink, apart from the minimal one, which prints single characters. A handle needs both a
 * record and a client before Refresh can send anything.
 */
#include "stratum/orbit/task.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "common/gofmt.h"
#include "stratum/orbit/log/sdk_log.h"

namespace orbit {

using enactor::Error;
using enactor::Status;
using types::BodyType;

namespace {

// The match is exact and case-sensitive. Any other text, an empty status included, counts as ended
// and so stops the wait.
bool InProgress(const std::string& status) {
  return status == "running" || status == "preRunning" || status == "queued";
}

void ToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once because progress marks may carry no newline, and a line-buffered stdout would
  // hold them back until the task ends.
  std::fflush(stdout);
}

void ToLog(std::string_view text) { log::Write(text); }

using Sink = void (*)(std::string_view);

void OutTask(Sink out, const types::Task* task, int count, std::chrono::nanoseconds elapsed) {
  if (task == nullptr) {
    out("Task is null\n");
    return;
  }
  out(task->IndentedJson() + "\n");
  out(fmt::format("progress: [{}:{}] {}%\n", ElapsedText(elapsed), count, task->Progress));
  out(std::string(31, '-') + "\n");
}

void SimpleOutTask(Sink out, const types::Task* task, int count, std::chrono::nanoseconds elapsed) {
  if (task == nullptr) {
    out("Task is null\n");
    return;
  }
  out(fmt::format("{} ({}) - elapsed: [{}:{}] - progress: {}%\n", task->OperationName, task->Status,
                  ElapsedText(elapsed), count, task->Progress));
}

Error Cancelled(const enactor::Context& ctx, const std::string& href) {
  // The context may hold no error when a replaced sleep function returns false by itself; the
  // generic cancellation error then stands in as the cause.
  Error why = ctx.Err().value_or(Error(enactor::kContextCanceled));
  return Error::WithCause(fmt::format("waiting for task {} stopped: {}", href, why.text()), why);
}

}  // namespace

std::string ElapsedText(std::chrono::nanoseconds elapsed) {
  // Rounds to the nearest second, with ties going to the even one: 44.6s gives 45s, while 2.5s
  // gives 2s.
  return enactor::FormatDuration(std::chrono::round<std::chrono::seconds>(elapsed));
}

void LogTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool, bool) {
  OutTask(ToLog, task, count, elapsed);
}
void ShowTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool, bool) {
  OutTask(ToStdout, task, count, elapsed);
}
void SimpleLogTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool, bool) {
  SimpleOutTask(ToLog, task, count, elapsed);
}
void SimpleShowTask(const types::Task* task, int count, std::chrono::nanoseconds elapsed, bool, bool) {
  SimpleOutTask(ToStdout, task, count, elapsed);
}
void MinimalShowTask(const types::Task* task, int, std::chrono::nanoseconds, bool, bool last) {
  std::string status = task ? task->Status : std::string();
  // A null record or a status other than success and error prints a dot, so two running polls
  // followed by success leave "..+" and a line end.
  std::string out = status == "success" ? "+" : status == "error" ? "-" : ".";
  if (last) out += "\n";
  ToStdout(out);
}

InspectionFunc TaskMonitorFunction(std::string_view value) {
  if (value == "log") return LogTask;
  if (value == "show") return ShowTask;
  if (value == "simple_log") return SimpleLogTask;
  if (value == "simple_show") return SimpleShowTask;
  if (value == "minimal_show") return MinimalShowTask;
  return nullptr;
}

Task NewTaskFromHref(Client* client, std::string href) {
  types::Task record;
  record.HREF = std::move(href);
  // The record holds nothing but its address until the first Refresh fills in the rest.
  return Task(client, std::move(record));
}

std::string Task::getErrorMessage(const Error* err) const {
  std::string text = err ? err->text() : std::string();
  if (Task_ && Task_->Error) {
    // With a null err the result starts at the space: major 400, minor BAD and message oops give "
    // [400:BAD] - oops".
    text +=
        fmt::format(" [{}:{}] - {}", Task_->Error->MajorErrorCode, Task_->Error->MinorErrorCode, Task_->Error->Message);
  }
  return text;
}

Status Task::Refresh(const enactor::Context& ctx) {
  ORBIT_LOG_SCOPE("orbit.(*Task).Refresh");
  if (!Task_) return Error("cannot refresh, Object is empty");
  if (client == nullptr) return Error("cannot refresh, no session client");
  auto url = urlParseRequestURI(Task_->HREF);
  if (!url) {
    // Nothing is sent to an address that does not parse.
    return Error(fmt::format("error retrieving task: task address '{}' is not a valid request URI", Task_->HREF));
  }
  auto req = client->NewRequest({}, "GET", *url, nullptr);
  auto resp = checkRespWithErrType(BodyType::XML, client->Send(ctx, req), types::Error{});
  if (!resp) return Error::Wrap("error retrieving task", resp.error());
  // Starts from a blank record so that fields absent from the new answer do not keep values of the
  // previous poll. References into the old record end here.
  Task_ = types::Task{};
  if (auto st = decodeBody(BodyType::XML, *resp, Into(*Task_)); !st.ok()) {
    return Error::WithCause(fmt::format("error decoding task response: {}", getErrorMessage(&st.error())), st.error());
  }
  return enactor::OkStatus();
}

Status Task::WaitInspectTaskCompletion(const enactor::Context& ctx, InspectionFunc inspect,
                                       std::chrono::nanoseconds delay) {
  if (!Task_) return Error("cannot refresh, Object is empty");
  const char* monitor_env = std::getenv("ORBIT_TASK_MONITOR");
  // Copied into a string because the buffer getenv returns may change later, while the loop can
  // run for a long time.
  const std::string monitor = monitor_env ? monitor_env : "";
  const auto start = std::chrono::steady_clock::now();
  // Kept apart from the record, which each Refresh replaces, so that a cancellation message can
  // still name the task.
  const std::string href = Task_->HREF;
  int count = 0;
  for (;;) {
    if (ctx.Done()) return Cancelled(ctx, href);
    ++count;
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    if (auto st = Refresh(ctx); !st.ok()) {
      return Error::WithCause(fmt::format("{} : {}", "error retrieving task", st.error().text()), st.error());
    }
    const std::string& status = Task_->Status;
    if (!InProgress(status)) {
      if (inspect) {
        inspect(&*Task_, count, elapsed, count == 1, status == "success" || status == "aborted" || status == "error");
      }
      if (status == "error") {
        return Error(fmt::format("task did not complete successfully: {}", getErrorMessage(nullptr)));
      }
      return enactor::OkStatus();
    }
    // The choice is stored in inspect, so it also serves the later polls and the final report. A
    // task already ended at the first poll is not reported this way.
    if (!inspect) inspect = TaskMonitorFunction(monitor);
    if (inspect) inspect(&*Task_, count, elapsed, count == 1, false);
    bool slept = sleep ? sleep(ctx, delay) : ctx.SleepFor(delay);
    // The context is checked after the sleep too, since a replaced sleep may return true although
    // the context has ended meanwhile.
    if (!slept || ctx.Done()) return Cancelled(ctx, href);
  }
}

}  // namespace orbit
