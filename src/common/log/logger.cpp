/*
 * Carries a log call from a Logger to a formatted line. Logger is a small value: the With...
 * methods and V return changed copies that share one sink, and the Info and Error calls all end in
 * Emit, which asks the sink about the level before it builds an Entry. LineSink then renders the
 * entry as JSON or console text, redacts the whole line and writes it under its own mutex. The
 * root logger sits behind a separate mutex and is handed out by copy.
 */
#include "common/log/logger.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/json.h"
#include "common/redact.h"
#include "common/time.h"

namespace enactor::log {
namespace {

// Levels below -1 come from V(2) and higher and have no name, so level -3 prints as "Level(-3)",
// or "LEVEL(-3)" when capital is set.
std::string LevelName(int level, bool capital) {
  std::string s;
  switch (level) {
    case -1:
      s = "debug";
      break;
    case 0:
      s = "info";
      break;
    case 1:
      s = "warn";
      break;
    case 2:
      s = "error";
      break;
    case 3:
      s = "dpanic";
      break;
    case 4:
      s = "panic";
      break;
    case 5:
      s = "fatal";
      break;
    default:
      s = fmt::format("Level({})", level);
      return capital ? "LEVEL(" + std::to_string(level) + ")" : s;
  }
  if (capital) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
}

nlohmann::ordered_json ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(x)>;
        // The empty alternative needs its own branch because monostate has no JSON form; it
        // becomes null.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v.repr());
}

// The calling thread's stack as demangled function names, innermost first, one a line. Frames
// whose function has no name the dynamic linker can see (static functions, a binary linked
// without exported symbols) are left out; "" when none has one. Raw addresses are never
// printed: nobody can read them from a log.
std::string StackTrace() {
  void* frames[32];
  int n = backtrace(frames, 32);
  std::string out;
  // With 32 slots and the first three skipped, at most 29 callers are listed.
  for (int i = 3; i < n; ++i) {  // skip the logger's own frames
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // A plain C symbol does not demangle; status is then non-zero and the raw symbol name is used.
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    free(demangled);  // NOLINT: allocated by __cxa_demangle
    if (name.size() > 300) name = name.substr(0, 300) + "...";
    if (!out.empty()) out += '\n';
    out += name;
  }
  return out;
}

class LineSink : public Sink {
 public:
  LineSink(Options o, std::function<void(std::string_view)> write) : o_(std::move(o)), write_(std::move(write)) {
    // Unset options are filled in here, so the other methods can dereference level and
    // stacktrace_level without checking them.
    if (o_.encoder.empty()) o_.encoder = o_.development ? "console" : "json";
    if (!o_.level) o_.level = o_.development ? -1 : 0;
    if (!o_.stacktrace_level) o_.stacktrace_level = o_.development ? 1 : 2;
    if (!write_) {
      write_ = [](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
      };
    }
  }

  bool Enabled(int level) const override { return level >= *o_.level; }

  void Write(const Entry& e) override {
    auto now = std::chrono::system_clock::now();
    bool stack = e.level >= *o_.stacktrace_level;
    // Redaction runs on the finished line, so it covers field values, error text and logger names
    // as well as the message. Any encoder other than "json" gives console output.
    std::string line = RedactUrlCredentials(o_.encoder == "json" ? Json(e, now, stack) : Console(e, now, stack));
    std::lock_guard<std::mutex> lock(mu_);
    write_(line);
  }

 private:
  nlohmann::ordered_json Time(TimePoint now) const {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const std::string& te = o_.time_encoding;
    // For 1.5 seconds after the epoch, "epoch" gives 1.5, "millis" 1500.0 and "nano" the integer
    // 1500000000. An unrecognised encoding falls through to the ISO 8601 form at the end.
    if (te == "epoch") return static_cast<double>(ns) / 1e9;
    if (te == "millis") return static_cast<double>(ns) / 1e6;
    if (te == "nano") return ns;
    // The cast to whole seconds drops the fraction, which is the only difference from rfc3339nano.
    if (te == "rfc3339") return FormatRFC3339Nano(time_point_cast<seconds>(now));
    if (te == "rfc3339nano") return FormatRFC3339Nano(now);
    return FormatISO8601Millis(now);
  }

  std::string Json(const Entry& e, TimePoint now, bool stack) const {
    nlohmann::ordered_json j;
    j["level"] = LevelName(e.level, false);
    j["ts"] = Time(now);
    if (!e.logger_name.empty()) j["logger"] = e.logger_name;
    j["msg"] = e.message;
    if (e.error) j["error"] = *e.error;
    // Assigning by key means a repeated key keeps its first position but takes the last value:
    // "pod"="a" from WithValues and "pod"="b" from the call give one "pod":"b". A field called
    // "msg" would likewise replace the message.
    for (const auto& f : e.fields) j[f.key] = ToJson(f.value);
    if (stack) {
      if (std::string trace = StackTrace(); !trace.empty()) j["stacktrace"] = std::move(trace);
    }
    return json::Encode(j, false) + "\n";
  }

  std::string Console(const Entry& e, TimePoint now, bool stack) const {
    // Text timestamps are used bare, since encoding them would add quotes; numeric ones are
    // encoded as JSON numbers.
    auto t = Time(now);
    std::string line = t.is_string() ? t.get<std::string>() : json::Encode(t);
    line += '\t' + LevelName(e.level, true);
    if (!e.logger_name.empty()) line += '\t' + e.logger_name;
    line += '\t' + e.message;
    if (e.error || !e.fields.empty()) {
      nlohmann::ordered_json ctx = nlohmann::ordered_json::object();
      if (e.error) ctx["error"] = *e.error;
      for (const auto& f : e.fields) ctx[f.key] = ToJson(f.value);
      std::string s = json::Encode(ctx, false);
      // Console output separates members with ", " and keys with ": " for reading.
      line += '\t' + Spaced(s);
    }
    line += '\n';
    if (stack) {
      if (std::string trace = StackTrace(); !trace.empty()) line += trace + '\n';
    }
    return line;
  }

  // Adds a blank after ':' and ',' between members (outside strings).
  static std::string Spaced(const std::string& s) {
    std::string out;
    bool in_str = false, esc = false;
    for (char c : s) {
      out += c;
      // Inside a string, esc marks the character after a backslash, so an escaped quote does not
      // end the string. For example {"a":"x:y","b":1} becomes {"a": "x:y", "b": 1}, with the colon
      // in x:y left alone.
      if (in_str) {
        if (esc)
          esc = false;
        else if (c == '\\')
          esc = true;
        else if (c == '"')
          in_str = false;
      } else if (c == '"') {
        in_str = true;
      } else if (c == ':' || c == ',') {
        out += ' ';
      }
    }
    return out;
  }

  Options o_;
  std::function<void(std::string_view)> write_;
  // Held while write_ runs, so lines do not interleave; a write function must not log to this same
  // sink.
  std::mutex mu_;
};

std::mutex g_root_mu;
// Callers must hold g_root_mu while they use the reference.
Logger& RootRef() {
  static Logger root;
  return root;
}

}  // namespace

const Logger& Logger::Discard() {
  static const Logger kDiscard;
  return kDiscard;
}

Logger Logger::WithName(std::string_view name) const {
  Logger l = *this;
  // WithName("a").WithName("b") on an unnamed logger gives "a.b"; the empty case avoids a leading
  // dot.
  l.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return l;
}

Logger Logger::WithValues(std::initializer_list<Field> fields) const {
  Logger l = *this;
  l.values_.insert(l.values_.end(), fields.begin(), fields.end());
  return l;
}

Logger Logger::WithValues(const Fields& fields) const {
  Logger l = *this;
  l.values_.insert(l.values_.end(), fields.begin(), fields.end());
  return l;
}

Logger Logger::V(int verbosity) const {
  Logger l = *this;
  // Verbosity adds up along a chain, so V(1).V(2) logs at level -3. A negative argument counts as
  // 0 and cannot make a logger less verbose.
  l.verbosity_ += verbosity < 0 ? 0 : verbosity;
  return l;
}

bool Logger::Enabled() const { return sink_ && sink_->Enabled(-verbosity_); }

void Logger::Info(std::string_view msg, std::initializer_list<Field> fields) const {
  Emit(-verbosity_, msg, std::nullopt, fields.begin(), fields.end());
}
void Logger::Info(std::string_view msg, const Fields& fields) const {
  Emit(-verbosity_, msg, std::nullopt, fields.data(), fields.data() + fields.size());
}
void Logger::Error(const enactor::Error& err, std::string_view msg, std::initializer_list<Field> fields) const {
  // Errors use level 2 whatever V() has added, so V(4).Error(...) is filtered as an error, not as
  // debug output.
  Emit(2, msg, err.text(), fields.begin(), fields.end());
}
void Logger::Error(const enactor::Error& err, std::string_view msg, const Fields& fields) const {
  Emit(2, msg, err.text(), fields.data(), fields.data() + fields.size());
}
void Logger::ErrorMsg(std::string_view msg, std::initializer_list<Field> fields) const {
  Emit(2, msg, std::nullopt, fields.begin(), fields.end());
}

void Logger::Emit(int level, std::string_view msg, const std::optional<std::string>& err, const Field* begin,
                  const Field* end) const {
  // A default-constructed Logger has no sink and stops here. Checking the level first also spares
  // disabled calls the copying of the message and fields.
  if (!sink_ || !sink_->Enabled(level)) return;
  Entry e{level, name_, std::string(msg), err, values_};
  e.fields.insert(e.fields.end(), begin, end);
  sink_->Write(e);
}

// Names match in lower case only. Otherwise "3" gives -3, while "0", "-1" and "1000" give nullopt;
// the three-character limit also keeps n from overflowing.
std::optional<int> ParseLevel(std::string_view text) {
  static const std::pair<const char*, int> kNames[] = {{"debug", -1}, {"info", 0},  {"warn", 1}, {"error", 2},
                                                       {"dpanic", 3}, {"panic", 4}, {"fatal", 5}};
  for (const auto& [name, level] : kNames) {
    if (text == name) return level;
  }
  if (text.empty() || text.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n <= 0) return std::nullopt;
  return -n;
}

std::shared_ptr<Sink> NewSink(const Options& options, std::function<void(std::string_view)> write) {
  return std::make_shared<LineSink>(options, std::move(write));
}

Logger Root() {
  std::lock_guard<std::mutex> lock(g_root_mu);
  // Returns a copy made under the lock, so a logger obtained before SetRoot keeps its old sink.
  return RootRef();
}

void SetRoot(Logger logger) {
  std::lock_guard<std::mutex> lock(g_root_mu);
  RootRef() = std::move(logger);
}

}  // namespace enactor::log
