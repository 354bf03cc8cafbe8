#include "stratum/orbit/log/sdk_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "common/http/client.h"
#include "common/redact.h"
#include "stratum/orbit/url.h"

namespace orbit::log {
namespace {

using enactor::Error;

struct TagPatterns {
  std::string tag;
  std::unique_ptr<RE2> detect;
  std::unique_ptr<RE2> cut;
};

// The process-wide log: settings fixed at start and the descriptor entries go to.
struct LogState {
  Settings settings;
  int fd = -1;
  bool owns_fd = false;
  std::mutex write_mu;
  std::vector<std::unique_ptr<RE2>> functions;
  std::vector<TagPatterns> tags;
};

LogState& State() {
  static LogState* state = new LogState();  // lives for the whole process
  return *state;
}

const std::string kRequestSeparator(80, '-');
const std::string kResponseSeparator(80, '#');

thread_local std::vector<const char*> call_stack;

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // write failures of the log are not reported
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

std::tm LocalNow(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Lexical clean of a path: doubled separators, "." and ".." resolved.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::vector<std::string> SplitComma(const char* value) {
  std::vector<std::string> out;
  std::string_view s = value;
  while (true) {
    size_t comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool ContainsIgnoreCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
  return it != hay.end();
}

struct Redaction {
  RE2 pattern;
  std::string rewrite;
};

// The text-masking rules, applied in order.
const std::vector<std::unique_ptr<Redaction>>& Redactions() {
  static const auto* rules = [] {
    auto* v = new std::vector<std::unique_ptr<Redaction>>();
    auto add = [v](const char* pattern, const char* rewrite) {
      v->push_back(std::unique_ptr<Redaction>(new Redaction{RE2(pattern), rewrite}));
    };
    add(R"re(("[^\"]*[Pp]assword"\s*:\s*)"[^\"]+")re", R"re(\1"********")re");
    add(R"re((\s*<o:Password.*ext">)(.*)(</o:Password>))re", R"re(\1******\3)re");
    add(R"re((.*<e:CipherValue>)(.*)(</e:CipherValue>.*))re", R"re(\1******\3)re");
    add(R"re((.*<xenc:CipherValue>)(.*)(</xenc:CipherValue>.*))re", R"re(\1******\3)re");
    add(R"re((-----BEGIN CERTIFICATE-----)(.*)(-----END CERTIFICATE-----))re", R"re(\1******\3)re");
    add(R"re((-----BEGIN ENCRYPTED PRIVATE KEY-----)(.*)(-----END ENCRYPTED PRIVATE KEY-----))re", R"re(\1******\3)re");
    add(R"re((refresh_token)=(\S+))re", R"re(\1=*******)re");
    add(R"re(("access_token":\s*)"[^"]*)re", R"re(\1*******)re");
    add(R"re(("refresh_token":\s*)"[^"]*)re", R"re(\1*******)re");
    return v;
  }();
  return *rules;
}

std::string DumpTime() {
  auto now = std::chrono::system_clock::now();
  std::tm tm = LocalNow(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
}

void Screen(std::string_view line) { WriteAll(STDOUT_FILENO, line); }

}  // namespace

Settings SettingsFromEnvironment(const std::function<const char*(const char*)>& getenv_fn) {
  auto get = [&](const char* name) -> const char* {
    const char* v = getenv_fn ? getenv_fn(name) : std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
  };
  Settings s;
  if (get("ORBIT_LOG_SKIP_HTTP_REQ")) s.log_requests = false;
  if (get("ORBIT_LOG_SKIP_HTTP_RESP")) s.log_responses = false;
  if (const char* v = get("ORBIT_LOG_FUNCTIONS")) s.logged_functions = SplitComma(v);
  if (const char* v = get("ORBIT_LOG_SKIP_TAGS")) s.skipped_tags = SplitComma(v);
  if (get("ORBIT_LOG_PASSWORDS")) {
    s.log_enabled = true;
    s.log_passwords = true;
  }
  if (const char* v = get("ORBIT_LOG_FILE")) {
    s.log_enabled = true;
    s.log_file_name = v;
  }
  if (const char* v = get("ORBIT_LOG_ON_SCREEN")) {
    s.screen_target = v;
    s.log_file_name.clear();
    s.log_enabled = true;
  }
  if (get("ORBIT_LOG")) s.log_enabled = true;
  if (get("ORBIT_LOG_OVERWRITE")) s.overwrite_log = true;
  if (get("ORBIT_SHOW_REQ")) s.show_requests = true;
  if (get("ORBIT_SHOW_RESP")) s.show_responses = true;
  return s;
}

enactor::Status Configure(const Settings& settings) {
  LogState& st = State();
  {
    std::lock_guard<std::mutex> lock(st.write_mu);
    if (st.owns_fd && st.fd >= 0) ::close(st.fd);
    st.fd = -1;
    st.owns_fd = false;
    st.settings = settings;
    st.functions.clear();
    st.tags.clear();
  }
  if (!settings.log_enabled) return enactor::OkStatus();

  if (!settings.log_file_name.empty()) {
    std::string path = CleanPath(settings.log_file_name);
    int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | (settings.overwrite_log ? O_TRUNC : 0);
    int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
      int err = errno;
      st.settings.log_enabled = false;
      return Error(
          fmt::format("error opening log file {} : open {}: {}", settings.log_file_name, path, ErrnoText(err)));
    }
    st.fd = fd;
    st.owns_fd = true;
  } else if (settings.screen_target == "stderr" || settings.screen_target == "err") {
    st.fd = STDERR_FILENO;
  } else {
    st.fd = STDOUT_FILENO;
  }

  for (const auto& expr : settings.logged_functions) {
    auto re = std::make_unique<RE2>(expr, RE2::Quiet);
    if (re->ok()) {
      st.functions.push_back(std::move(re));
    } else {
      Write(fmt::format("### ignoring invalid ORBIT_LOG_FUNCTIONS expression '{}': {}", expr, re->error()));
    }
  }
  for (const auto& tag : settings.skipped_tags) {
    std::string detect = "<";
    detect += tag;
    detect += ".*>";
    std::string cut = "(?s)";
    cut += detect;
    cut += ".*?</";
    cut += tag;
    cut += ">";
    TagPatterns p{tag, std::make_unique<RE2>(detect, RE2::Quiet), std::make_unique<RE2>(cut, RE2::Quiet)};
    if (p.detect->ok() && p.cut->ok()) st.tags.push_back(std::move(p));
  }

  if (!settings.skipped_tags.empty()) {
    Write(fmt::format("### WILL SKIP THE FOLLOWING TAGS: {}", ValuesText(settings.skipped_tags)));
  }
  if (!settings.logged_functions.empty()) {
    Write(fmt::format("### WILL ONLY INCLUDE API LOGS FROM THE FOLLOWING FUNCTIONS: {}",
                      ValuesText(settings.logged_functions)));
  }
  if (settings.log_passwords) {
    Write("### ORBIT_LOG_PASSWORDS is set: passwords, tokens and keys are written to this log in clear");
  }
  return enactor::OkStatus();
}

void InitLogging() {
  auto status = Configure(SettingsFromEnvironment());
  if (!status.ok()) {
    std::string line = status.error().text() + "\n";
    WriteAll(STDOUT_FILENO, line);
    std::exit(1);
  }
}

const Settings& CurrentSettings() { return State().settings; }
bool Enabled() { return State().settings.log_enabled && State().fd >= 0; }

void Write(std::string_view text) {
  LogState& st = State();
  if (!Enabled()) return;
  std::tm tm = LocalNow(std::chrono::system_clock::now());
  std::string entry = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                  tm.tm_hour, tm.tm_min, tm.tm_sec);
  // URL user info is masked like the passwords, unless the settings ask for passwords in the clear.
  entry.append(st.settings.log_passwords ? std::string(text) : enactor::RedactUrlCredentials(text));
  if (entry.back() != '\n') entry.push_back('\n');
  std::lock_guard<std::mutex> lock(st.write_mu);
  if (st.fd >= 0) WriteAll(st.fd, entry);
}

CallScope::CallScope(const char* name) { call_stack.push_back(name); }
CallScope::~CallScope() { call_stack.pop_back(); }

std::string FuncNameCallStack() {
  static const RE2 skip(
      R"(^ runtime.call|reflect.Value|\bNewRequest\b|NewRequestWitNotEncodedParamsWithApiVersion|)"
      R"(NewRequestWitNotEncodedParams|ExecuteRequest|ExecuteRequestWithoutResponse|ExecuteTaskRequest)");
  std::string chain;
  for (const char* name : call_stack) {
    if (name == nullptr || *name == '\0' || RE2::PartialMatch(name, skip)) continue;
    if (!chain.empty()) chain += "-->";
    chain += name;
  }
  return chain;
}

bool IncludeFunction(std::string_view caller_chain) {
  const LogState& st = State();
  if (st.settings.logged_functions.empty()) return true;
  for (const auto& re : st.functions) {
    if (RE2::PartialMatch(caller_chain, *re)) return true;
  }
  return false;
}

std::string ValuesText(const std::vector<std::string>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += values[i];
  }
  return out + "]";
}

HeaderMap GroupHeaders(const enactor::http::Headers& headers) {
  HeaderMap out;
  for (const auto& header : headers.All()) {
    const std::string& name = header.first;
    auto it = std::find_if(out.begin(), out.end(), [&name](const auto& e) { return e.first == name; });
    if (it == out.end()) {
      out.push_back({name, {header.second}});
    } else {
      it->second.push_back(header.second);
    }
  }
  return out;
}

HeaderMap SanitizedHeader(const HeaderMap& headers, bool force) {
  if (State().settings.log_passwords && !force) return headers;
  static const RE2 sign_token(R"((SIGN token=")([^"]*)(.*))");
  HeaderMap out;
  for (const auto& [name, values] : headers) {
    if ((name == "Authorization" || name == "authorization") && values.size() == 1 && values[0].size() > 3 &&
        values[0].compare(0, 4, "SIGN") == 0) {
      std::string value = values[0];
      RE2::GlobalReplace(&value, sign_token, R"(\1********\3")");
      Write(fmt::format("\t{}: {}\n", name, value));
      continue;
    }
    if (EqualsIgnoreCase(name, "Config-Secret") || EqualsIgnoreCase(name, "Authorization") ||
        EqualsIgnoreCase(name, "X-Aerie-Authorization") || EqualsIgnoreCase(name, "X-Tolvane-Aerie-Access-Token")) {
      out.push_back({name, {"********"}});
    } else {
      out.push_back({name, values});
    }
  }
  return out;
}

void LogSanitizedHeader(const HeaderMap& headers) {
  for (const auto& [name, values] : SanitizedHeader(headers)) {
    Write(fmt::format("\t{}: {}\n", name, ValuesText(values)));
  }
}

std::string HideSensitive(std::string_view text, bool force) {
  std::string out(text);
  if (State().settings.log_passwords && !force) return out;
  for (const auto& rule : Redactions()) RE2::GlobalReplace(&out, rule->pattern, rule->rewrite);
  return out;
}

bool IsBinary(std::string_view payload, const enactor::http::Request& req) {
  static const RE2 files(R"(manifest\.json|bundle\.js)");
  for (const auto& [name, value] : req.headers.All()) {
    if (ContainsIgnoreCase(name, "content-range")) return true;
    if (ContainsIgnoreCase(value, "media+xml;")) return true;
    if (ContainsIgnoreCase(value, "multipart/form")) return true;
  }
  return RE2::PartialMatch(payload, files);
}

void ProcessRequestOutput(std::string_view caller, std::string_view method, std::string_view url,
                          std::string_view payload, const enactor::http::Request& req) {
  if (!Enabled() || !State().settings.log_requests || !IncludeFunction(caller)) return;
  Write(fmt::format("{}\n", kRequestSeparator));
  Write(fmt::format("Request caller: {}\n", caller));
  Write(fmt::format("{} {}\n", method, url));
  Write(fmt::format("{}\n", kRequestSeparator));
  Write("Req header:\n");
  LogSanitizedHeader(GroupHeaders(req.headers));
  if (!payload.empty()) {
    std::string shown = IsBinary(payload, req) ? std::string("[binary data]") : std::string(payload);
    Write(fmt::format("Request data: [{}]\n{}\n", payload.size(), HideSensitive(shown, false)));
  }
}

void ProcessResponseOutput(std::string_view caller, const enactor::http::Response& resp, std::string_view body) {
  if (!Enabled() || !State().settings.log_responses || !IncludeFunction(caller)) return;
  std::string text(body);
  bool cut = false;
  for (const auto& tag : State().tags) {
    if (!RE2::PartialMatch(text, *tag.detect)) continue;
    RE2::GlobalReplace(&text, *tag.cut, fmt::format("[SKIPPING '{}' TAG AT USER'S REQUEST]", tag.tag));
    cut = true;
    break;
  }
  Write(fmt::format("{}\n", kResponseSeparator));
  Write(fmt::format("Response caller {}\n", caller));
  Write(fmt::format("Response status {}\n", resp.status_line));
  Write(fmt::format("{}\n", kResponseSeparator));
  Write("Response header:\n");
  LogSanitizedHeader(GroupHeaders(resp.headers));
  if (cut) {
    Write(fmt::format("Response text: [{} -> {}]\n{}\n", body.size(), text.size(), HideSensitive(text, false)));
  } else {
    Write(fmt::format("Response text: [{}]\n{}\n", body.size(), HideSensitive(text, false)));
  }
}

void DebugShowRequest(const enactor::http::Request& req, std::string_view payload) {
  if (!State().settings.show_requests) return;
  auto url = ParseUrl(req.url);
  std::string header = "[\n";
  for (const auto& [name, values] : SanitizedHeader(GroupHeaders(req.headers))) {
    header += fmt::format("\t{} => {}\n", name, ValuesText(values));
  }
  header += "]\n";
  Screen("** REQUEST **\n");
  Screen(fmt::format("time:    {}\n", DumpTime()));
  Screen(fmt::format("method:  {}\n", req.method));
  Screen(fmt::format("host:    {}\n", url ? url->host : std::string()));
  Screen(fmt::format("length:  {}\n", req.body.size()));
  Screen(
      fmt::format("URL:     {}\n", CurrentSettings().log_passwords ? req.url : enactor::RedactUrlCredentials(req.url)));
  Screen(fmt::format("header:  {}\n", header));
  Screen(fmt::format("payload: {}\n", HideSensitive(payload, false)));
  Screen("\n");
}

void DebugShowResponse(const enactor::http::Response& resp, std::string_view body) {
  if (!State().settings.show_responses) return;
  HeaderMap masked = SanitizedHeader(GroupHeaders(resp.headers));
  std::sort(masked.begin(), masked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string map = "map[";
  for (size_t i = 0; i < masked.size(); ++i) {
    if (i) map += ' ';
    map += masked[i].first + ":" + ValuesText(masked[i].second);
  }
  map += "]";
  Screen("## RESPONSE ##\n");
  Screen(fmt::format("time:   {}\n", DumpTime()));
  Screen(fmt::format("status: {} - {} \n", resp.status, resp.status_line));
  Screen(fmt::format("length: {}\n", body.size()));
  Screen(fmt::format("header: {}\n", map));
  Screen(fmt::format("body:   {}\n", HideSensitive(body, false)));
  Screen("\n");
}

}  // namespace orbit::log
