// The leveled printf-style log: info and error severities, and V(n) lines written only
// when the process's verbosity (-v) is n or more. Lines go to standard error unless a
// test redirects them.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace enactor::log::leveled {

void SetVerbosity(int v);
int Verbosity();
// Redirects output (tests); an empty function restores standard error.
void SetOutput(std::function<void(std::string_view line)> write);

void Info(std::string_view msg);
void Error(std::string_view msg);

class Verbose {
 public:
  explicit Verbose(bool enabled) : enabled_(enabled) {}
  bool Enabled() const { return enabled_; }
  void Info(std::string_view msg) const;
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) const {
    if (enabled_) Info(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  bool enabled_;
};

Verbose V(int level);

template <class... Args>
void Infof(fmt::format_string<Args...> f, Args&&... args) {
  Info(fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void Errorf(fmt::format_string<Args...> f, Args&&... args) {
  Error(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace enactor::log::leveled
