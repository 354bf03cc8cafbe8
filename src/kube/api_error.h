// Errors of the Kubernetes API: the metav1.Status the server sends with a failed request,
// kept as typed detail on the Error whose text is the server's message.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace enactor::kube {

// One entry of details.causes: a field and what is wrong with it ("FieldManagerConflict" names the
// manager that owns the field in its message).
struct ApiCause {
  std::string reason;
  std::string message;
  std::string field;
};

// The fields of a metav1.Status that callers branch on.
struct ApiStatus {
  int code = 0;         // HTTP status code
  std::string reason;   // "NotFound", "AlreadyExists", "Conflict", "Invalid", "Forbidden", "Expired", ...
  std::string message;  // as the API server words it
  std::string name;     // details.name
  std::string group;    // details.group
  std::string kind;     // details.kind
  // details.causes, the first kMaxCauses of them.
  std::vector<ApiCause> causes;
  static constexpr std::size_t kMaxCauses = 64;
};

// The Error for a failed response: the Status body when there is one, otherwise a
// message made from the HTTP status, as a Go client words it.
Error ApiErrorFromResponse(int http_status, std::string_view body);

// The Error for a metav1.Status object (for example from a watch ERROR event).
Error ApiErrorFromStatus(const nlohmann::json& status, int fallback_code);

// The reason a Go client gives a status code when the server sent no Status
// ("NotFound" for 404, "Conflict" for 409, "InternalError" for 5xx, ...).
std::string ReasonForStatusCode(int code);

// The ApiStatus anywhere in the error chain, or null.
const ApiStatus* ApiStatusOf(const Error& e);

std::string_view ReasonOf(const Error& e);  // "" when the error carries no status
bool IsNotFound(const Error& e);
bool IsAlreadyExists(const Error& e);
bool IsConflict(const Error& e);
bool IsInvalid(const Error& e);
bool IsForbidden(const Error& e);
bool IsGone(const Error& e);  // 410: the resource version is too old (reason Expired or Gone)

}  // namespace enactor::kube
