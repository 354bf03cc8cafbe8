// The controller's structured logger: a message plus key/value pairs, levels info,
// error and debug (V(1)), named children ("setup") and WithValues. Output goes to a
// sink built by NewSink (development console lines or JSON).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace enactor::log {

// One value of a key/value pair.
class Value {
 public:
  using Repr = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned i) : v_(std::uint64_t{i}) {}
  Value(unsigned long i) : v_(std::uint64_t{i}) {}
  Value(unsigned long long i) : v_(std::uint64_t{i}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const Error& e) : v_(e.text()) {}
  const Repr& repr() const { return v_; }

 private:
  Repr v_;
};

struct Field {
  Field(std::string k, Value v) : key(std::move(k)), value(std::move(v)) {}
  std::string key;
  Value value;
};
using Fields = std::vector<Field>;

enum class Level { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2 };

struct Entry {
  int level;                // zap numbering: debug -1 (V(n) is -n), info 0, warn 1, error 2
  std::string logger_name;  // dotted names of WithName children
  std::string message;
  std::optional<std::string> error;  // the error text for Error entries
  Fields fields;                     // WithValues fields first, then the call's fields
};

// Where entries go; implementations are thread-safe.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(int level) const = 0;
  virtual void Write(const Entry& entry) = 0;
};

class Logger {
 public:
  Logger() = default;  // discards everything
  explicit Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

  static const Logger& Discard();

  Logger WithName(std::string_view name) const;
  Logger WithValues(std::initializer_list<Field> fields) const;
  Logger WithValues(const Fields& fields) const;
  // V(0) is info, V(1) and above debug (as the framework maps verbosity).
  Logger V(int verbosity) const;

  bool Enabled() const;
  void Info(std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Info(std::string_view msg, const Fields& fields) const;
  void Error(const enactor::Error& err, std::string_view msg, std::initializer_list<Field> fields = {}) const;
  void Error(const enactor::Error& err, std::string_view msg, const Fields& fields) const;
  // An error-level entry without an error value.
  void ErrorMsg(std::string_view msg, std::initializer_list<Field> fields = {}) const;

 private:
  void Emit(int level, std::string_view msg, const std::optional<std::string>& err, const Field* begin,
            const Field* end) const;
  std::shared_ptr<Sink> sink_;
  std::string name_;
  Fields values_;
  int verbosity_ = 0;
};

}  // namespace enactor::log

namespace enactor::log {

// Settings of the root logger; the defaults are development mode.
struct Options {
  bool development = true;
  std::string encoder;                    // "console" or "json"; "" = console in development, json otherwise
  std::optional<int> level;               // lowest zap level written; unset = debug in development, info otherwise
  std::optional<int> stacktrace_level;    // unset = warn in development, error otherwise
  std::string time_encoding = "iso8601";  // iso8601, rfc3339, rfc3339nano, epoch, millis, nano
};

// Parses a level name ("debug", "info", "warn", "error", "dpanic", "panic", "fatal") or a
// positive verbosity ("3" = debug level -3) into the zap numbering.
std::optional<int> ParseLevel(std::string_view text);

// The sink that writes formatted lines to `write` (standard error unless given).
std::shared_ptr<Sink> NewSink(const Options& options, std::function<void(std::string_view line)> write = {});

// The process's root logger, as installed by start-up; a discarding logger until then.
Logger Root();
void SetRoot(Logger logger);

}  // namespace enactor::log
