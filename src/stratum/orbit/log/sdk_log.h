// The session client's own diagnostic log (the "SDK log"): every request it builds and
// every response it reads, with secrets masked, plus the client's "[TRACE]"/"[DEBUG]"
// lines. Off unless ORBIT_* environment variables turn it on; the settings are read once
// at start (InitLogging) and are the one piece of process-wide state of the session client.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace enactor::http {
class Headers;
struct Request;
struct Response;
}  // namespace enactor::http

namespace orbit::log {

struct Settings {
  bool log_enabled = false;
  std::string log_file_name = "orbit-sdk.log";
  std::string screen_target;
  bool overwrite_log = false;
  bool log_passwords = false;
  bool log_requests = true;
  bool log_responses = true;
  std::vector<std::string> logged_functions;
  std::vector<std::string> skipped_tags = {"ovf:License"};
  bool show_requests = false;   // ORBIT_SHOW_REQ
  bool show_responses = false;  // ORBIT_SHOW_RESP
};

// Reads the ORBIT_LOG* / ORBIT_SHOW_* variables in their documented order. `getenv`
// defaults to the process environment.
Settings SettingsFromEnvironment(const std::function<const char*(const char*)>& getenv = nullptr);

// Installs `settings` and opens the log. The error is "error opening log file %s : %v".
// Replaces whatever was installed before (tests call it repeatedly; the program once).
enactor::Status Configure(const Settings& settings);

// Start-up entry: reads the environment and opens the log; when the file cannot be
// opened, prints the error on standard output and ends the process with status 1.
void InitLogging();

// The installed settings.
const Settings& CurrentSettings();
bool Enabled();

// Writes one entry: date/time prefix, the text, a line feed when missing; one piece.
void Write(std::string_view text);

// Formats and writes one entry; nothing is formatted while the log is off.
template <class... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  if (!Enabled()) return;
  Write(fmt::format(format, std::forward<Args>(args)...));
}

// The caller chain: an explicit scope per request-building function of the session
// client, named "package.(*Type).Method" ("orbit.(*Client).SetToken"). Scopes nest per
// thread; the chain reads outermost-->innermost, builder names (NewRequest, ...) dropped.
class CallScope {
 public:
  explicit CallScope(const char* name);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
};
std::string FuncNameCallStack();
bool IncludeFunction(std::string_view caller_chain);

// Request and response entries (no-ops when off, filtered, or the entry kind is skipped).
void ProcessRequestOutput(std::string_view caller, std::string_view method, std::string_view url,
                          std::string_view payload, const enactor::http::Request& req);
void ProcessResponseOutput(std::string_view caller, const enactor::http::Response& resp, std::string_view body);

// Header map as the log shows it: name -> values, in first-seen order.
using HeaderMap = std::vector<std::pair<std::string, std::vector<std::string>>>;
HeaderMap GroupHeaders(const enactor::http::Headers& headers);
// A copy with secret values replaced by "********" (unless ORBIT_LOG_PASSWORDS, or always
// when `force`). SIGN authorisation values are written to the log at once, rewritten.
HeaderMap SanitizedHeader(const HeaderMap& headers, bool force = false);
void LogSanitizedHeader(const HeaderMap& headers);
// "[a b]" rendering of a value list.
std::string ValuesText(const std::vector<std::string>& values);

// Masks passwords, keys, certificates and tokens in free text.
std::string HideSensitive(std::string_view text, bool force);
bool IsBinary(std::string_view payload, const enactor::http::Request& req);

// Screen dumps on standard output (ORBIT_SHOW_REQ / ORBIT_SHOW_RESP).
void DebugShowRequest(const enactor::http::Request& req, std::string_view payload);
void DebugShowResponse(const enactor::http::Response& resp, std::string_view body);

}  // namespace orbit::log

// Names the current request-building function in the caller chain of the SDK log.
#define ORBIT_LOG_SCOPE(name) ::orbit::log::CallScope orbit_log_scope(name)
