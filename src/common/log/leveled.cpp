/*
 * Turns each message into one timestamped line, passes it through RedactUrlCredentials, and gives
 * it to the function set by SetOutput, or to standard error if that is empty. One mutex covers
 * both replacing that function and calling it.
 */
#include "common/log/leveled.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/redact.h"

namespace enactor::log::leveled {
namespace {

std::atomic<int> g_verbosity{0};
std::mutex g_mu;
std::function<void(std::string_view)>& Output() {
  static std::function<void(std::string_view)> out;
  return out;
}

void Write(char severity, std::string_view msg) {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm tm{};
  localtime_r(&tv.tv_sec, &tm);
  std::string line = fmt::format("{}{:02}{:02} {:02}:{:02}:{:02}.{:06} {:>7} enactor] {}", severity, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long>(tv.tv_usec),
                                 static_cast<long>(getpid()), RedactUrlCredentials(msg));
  if (line.empty() || line.back() != '\n') line += '\n';
  // The output function runs with this mutex held, so it must not log through these functions or
  // call SetOutput.
  std::lock_guard<std::mutex> lock(g_mu);
  if (Output()) {
    Output()(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace

void SetVerbosity(int v) { g_verbosity = v; }
int Verbosity() { return g_verbosity; }
void SetOutput(std::function<void(std::string_view)> write) {
  std::lock_guard<std::mutex> lock(g_mu);
  Output() = std::move(write);
}

void Info(std::string_view msg) { Write('I', msg); }
void Error(std::string_view msg) { Write('E', msg); }
void Verbose::Info(std::string_view msg) const {
  if (enabled_) Write('I', msg);
}

// The threshold is compared once, here: at verbosity 2, V(2) writes and V(3) does not, even if
// SetVerbosity is called before the result is used.
Verbose V(int level) { return Verbose(g_verbosity.load() >= level); }

}  // namespace enactor::log::leveled
