// rde-enactor: process start-up.
#include <cstdio>
#include <string>
#include <vector>

#include "options.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = enactor::cmd::ParseCommandLine(args);
  if (!parsed.options) {
    std::fputs(parsed.output.c_str(), parsed.to_stderr ? stderr : stdout);
    return parsed.exit_code;
  }
  std::fputs("rde-enactor: the controller manager is not built yet; see --help\n", stderr);
  return 1;
}
