/*
 * Turns a failed Kubernetes API response into an Error that carries an ApiStatus as typed detail,
 * and answers questions about such errors. A body that is a Status object supplies the fields;
 * whatever it leaves empty, or a body of another form, is filled from the HTTP code through two
 * tables, one for reasons and one for messages. The predicates at the end read that detail back,
 * so callers branch on the reason and not on the text.
 */
#include "kube/api_error.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "kube/json_fields.h"

namespace enactor::kube {
namespace {

using nlohmann::json;

}  // namespace

std::string ReasonForStatusCode(int code) {
  switch (code) {
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 406:
      return "NotAcceptable";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "RequestEntityTooLarge";
    case 415:
      return "UnsupportedMediaType";
    case 422:
      return "Invalid";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalError";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "Timeout";
    default:
      // Codes without a case fall into two groups: 502 gives "InternalError", 418 gives "Unknown".
      return code >= 500 ? "InternalError" : "Unknown";
  }
}

namespace {

// The message for a failed response without a Status body. Unlike a Go client it never
// quotes the body, which may hold anything the server chose to send.
std::string MessageForCode(int code) {
  switch (code) {
    case 400:
      return "the server rejected our request for an unknown reason";
    case 401:
      return "the server has asked for the client to provide credentials";
    case 403:
      return "the server does not allow access to the requested resource";
    case 404:
      return "the server could not find the requested resource";
    case 405:
      return "the server does not allow this method on the requested resource";
    case 406:
      return "the server was unable to respond with a content type that the client supports";
    case 409:
      return "the server reported a conflict";
    case 415:
      return "the server was unable to handle the media type the client sent";
    case 422:
      return "the server rejected our request due to an error in our request";
    case 429:
      return "the server has received too many requests and has asked us to try again later";
    case 503:
      return "the server is currently unable to handle the request";
    case 504:
      return "the server was unable to return a response in the time allotted, but may still be processing the request";
    // Codes with a reason but no message of their own, such as 410, 413 and 500, go on to the
    // general texts below. So 500 reads "an error on the server (500 InternalError) has prevented
    // the request from succeeding".
    default:
      break;
  }
  if (code >= 500) {
    return fmt::format("an error on the server ({} {}) has prevented the request from succeeding", code,
                       ReasonForStatusCode(code));
  }
  return fmt::format("the server responded with the status code {} but did not return more information", code);
}

}  // namespace

// Accepts any JSON value: one that is not an object yields an error built from fallback_code
// alone.
Error ApiErrorFromStatus(const json& status, int fallback_code) {
  ApiStatus s;
  s.code = fallback_code;
  if (status.is_object()) {
    auto code = status.find("code");
    // The code in the body wins over the fallback; a missing or non-integer one leaves the
    // fallback in place.
    if (code != status.end() && code->is_number_integer()) s.code = code->get<int>();
    s.reason = StringField(status, "reason");
    s.message = StringField(status, "message");
    if (auto d = status.find("details"); d != status.end()) {
      s.name = StringField(*d, "name");
      s.group = StringField(*d, "group");
      s.kind = StringField(*d, "kind");
      // find() on a value that is not an object returns end(), so a details of the wrong type
      // gives no causes.
      if (auto c = d->find("causes"); c != d->end() && c->is_array()) {
        for (const auto& cause : *c) {
          // The limit counts the causes kept, not the entries seen: skipped non-objects do not use
          // it up, and of 100 objects the first 64 stay.
          if (s.causes.size() == ApiStatus::kMaxCauses) break;
          if (!cause.is_object()) continue;
          s.causes.push_back(
              {StringField(cause, "reason"), StringField(cause, "message"), StringField(cause, "field")});
        }
      }
    }
  }
  // Must follow the reading of the code: a body with code 404 and no reason becomes "NotFound"
  // even when the fallback was 500.
  if (s.reason.empty()) s.reason = ReasonForStatusCode(s.code);
  if (s.message.empty()) s.message = MessageForCode(s.code);
  // Copied first, because s is moved into the detail on the next line while its message also
  // serves as the error's text.
  std::string text = s.message;
  return Error(std::move(text)).WithDetail(std::move(s));
}

Error ApiErrorFromResponse(int http_status, std::string_view body) {
  auto parsed = enactor::json::Parse(body);
  // JSON alone is not enough: the kind must be "Status", so an HTML page or some other object is
  // described by its HTTP code.
  if (parsed.ok() && parsed->is_object() && StringField(*parsed, "kind") == "Status") {
    return ApiErrorFromStatus(*parsed, http_status);
  }
  ApiStatus s;
  s.code = http_status;
  s.reason = ReasonForStatusCode(http_status);
  s.message = MessageForCode(http_status);
  std::string text = s.message;
  return Error(std::move(text)).WithDetail(std::move(s));
}

const ApiStatus* ApiStatusOf(const Error& e) { return e.detail<ApiStatus>(); }

// The view points into the detail held by the error, so it must not outlive e.
std::string_view ReasonOf(const Error& e) {
  const ApiStatus* s = ApiStatusOf(e);
  return s ? std::string_view(s->reason) : std::string_view();
}

// These compare the reason and not the code, since 409 stands for both "AlreadyExists" and
// "Conflict". A 409 that came without a reason counts as a conflict through the table above.
bool IsNotFound(const Error& e) { return ReasonOf(e) == "NotFound"; }
bool IsAlreadyExists(const Error& e) { return ReasonOf(e) == "AlreadyExists"; }
bool IsConflict(const Error& e) { return ReasonOf(e) == "Conflict"; }
bool IsInvalid(const Error& e) { return ReasonOf(e) == "Invalid"; }
bool IsForbidden(const Error& e) { return ReasonOf(e) == "Forbidden"; }
bool IsGone(const Error& e) {
  // Code 410 is enough by itself, whatever the reason says, and either reason is enough whatever
  // the code.
  const ApiStatus* s = ApiStatusOf(e);
  return s != nullptr && (s->code == 410 || s->reason == "Expired" || s->reason == "Gone");
}

}  // namespace enactor::kube
