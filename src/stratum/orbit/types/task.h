// The server's task record: an asynchronous operation whose status moves from "queued",
// "preRunning" or "running" to an end ("success", "error", "aborted", ...). An ended task
// of an entity behaviour carries its answer in Result/ResultContent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "stratum/orbit/types/records.h"

namespace orbit::types {

// The character data and attributes of a task's ResultContent element.
// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct ResultContent {
  std::string Text;
  std::string Xsi;
  std::string Ns11;
  std::string Type;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct TaskResult {
  ResultContent Content;
};
// NOLINTEND(readability-identifier-naming)

// NOLINTBEGIN(readability-identifier-naming): field names kept as the system names them
struct Task {
  static constexpr const char* kTypeName = "*types.Task";
  std::string HREF;
  std::string Type;
  std::string ID;
  std::string OperationKey;
  std::string Name;
  std::string Status;
  std::string Operation;
  std::string OperationName;
  std::string ServiceNamespace;
  std::string StartTime;
  std::string EndTime;
  std::string ExpiryTime;
  bool CancelRequested = false;
  std::vector<Reference> Link;
  std::string Description;
  std::vector<Task> Tasks;
  std::optional<Reference> Owner;
  std::optional<types::Error> Error;
  std::optional<Reference> User;
  std::optional<Reference> Organization;
  std::int64_t Progress = 0;
  std::string Details;
  std::optional<TaskResult> Result;

  // Decodes the root element (any name) as a task. Usable with Into() as a body target.
  enactor::Status DecodeXml(std::string_view body);
  // The task as JSON (names as the task dumps show them, empty fields left out), every
  // line after the first starting with one blank and one more per nesting level.
  std::string IndentedJson() const;
};
// NOLINTEND(readability-identifier-naming)

}  // namespace orbit::types
