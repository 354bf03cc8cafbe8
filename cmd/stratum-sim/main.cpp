// stratum-sim: the in-process Stratum fake as a stand-alone server for demos and
// end-to-end runs.
//
//   stratum-sim [--port N] [--host H] [--tls] [--seed FILE] [--query-page-size N]
//               [--rights-page-size N] [--no-rights-links] [--delay-ms N]
//               [--threads N] [--plain-values]
//
// --delay-ms N holds every request N milliseconds before answering it (a distant server);
// --threads N serves N requests at once (each kept-alive connection holds one; default 8);
// --plain-values answers plain entity reads with operation values (no secure section).
//
// Prints "listening on <URL>" once it serves; stops on SIGTERM or SIGINT.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "common/thread_stack.h"
#include "fake_stratum.h"

namespace {

int Usage(const char* why) {
  std::fprintf(stderr,
               "stratum-sim: %s\nusage: stratum-sim [--port N] [--host H] [--tls] [--seed FILE] "
               "[--query-page-size N] [--rights-page-size N] [--no-rights-links] [--delay-ms N] [--threads N] "
               "[--plain-values]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  enactor::SetThreadStackSize();  // deep documents from clients are copied recursively
  stratumfake::Options opts;
  std::string seed_file;
  long delay_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "stratum-sim: %s needs a value\n", name);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      char* end = nullptr;
      const char* text = value("--port");
      long port = std::strtol(text, &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return Usage("--port must be a number from 0 to 65535");
      opts.port = static_cast<int>(port);
    } else if (arg == "--host") {
      opts.host = value("--host");
    } else if (arg == "--tls") {
      opts.tls = true;
    } else if (arg == "--seed") {
      seed_file = value("--seed");
    } else if (arg == "--query-page-size" || arg == "--rights-page-size") {
      char* end = nullptr;
      const char* text = value(arg.c_str());
      long size = std::strtol(text, &end, 10);
      if (*end != '\0' || size < 1 || size > 100000) return Usage("page sizes must be numbers from 1 to 100000");
      (arg == "--query-page-size" ? opts.query_page_size : opts.rights_page_size) = static_cast<int>(size);
    } else if (arg == "--delay-ms") {
      char* end = nullptr;
      const char* text = value("--delay-ms");
      delay_ms = std::strtol(text, &end, 10);
      if (*end != '\0' || delay_ms < 0 || delay_ms > 60000) return Usage("--delay-ms must be a number from 0 to 60000");
    } else if (arg == "--threads") {
      char* end = nullptr;
      const char* text = value("--threads");
      long threads = std::strtol(text, &end, 10);
      if (*end != '\0' || threads < 1 || threads > 1024) return Usage("--threads must be a number from 1 to 1024");
      opts.threads = static_cast<int>(threads);
    } else if (arg == "--plain-values") {
      opts.secure_values = false;
    } else if (arg == "--no-rights-links") {
      opts.rights_link_header = false;
    } else if (arg == "--help" || arg == "-h") {
      Usage("help");
      return 0;
    } else {
      return Usage(("unknown argument " + arg).c_str());
    }
  }

  // Block the stop signals before any thread starts, then wait for them here.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  stratumfake::FakeStratum server(opts);
  if (!seed_file.empty()) {
    std::ifstream in(seed_file);
    if (!in) {
      std::fprintf(stderr, "stratum-sim: cannot read seed file %s\n", seed_file.c_str());
      return 1;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto seed = stratumfake::ParseSeed(text.str());
    if (!seed) {
      std::fprintf(stderr, "stratum-sim: %s\n", seed.error().text().c_str());
      return 1;
    }
    server.Load(*seed);
  }
  if (delay_ms > 0) server.SetDelay("/", std::chrono::milliseconds(delay_ms));
  if (auto st = server.Start(); !st.ok()) {
    std::fprintf(stderr, "stratum-sim: %s\n", st.error().text().c_str());
    return 1;
  }
  std::cout << "listening on " << server.BaseUrl() << std::endl;

  int sig = 0;
  sigwait(&stop, &sig);
  server.Stop();
  return 0;
}
