// The stratum-sim binary: serves on a free port, seeds from a file, stops on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/http/client.h"

namespace {

// Nothing here cleans up by itself: the caller reaps pid and closes out. A pid of -1 means that no
// child was started.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    // The pointers refer to the strings in args, which stay alive until execv replaces the
    // process. The list must end in a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // No PATH search is done, so the first argument must be a path. The call returns only when it
    // fails.
    execv(argv[0], argv.data());
    // Leaves without running the exit handlers or flushing the stdio buffers copied from the test
    // process. 127 differs from the statuses 0, 1 and 2 that the tests expect.
    _exit(127);
  }
  // While the parent held the write end, the child's death would not show as end of file and
  // ReadLine would wait out its limit.
  close(fds[1]);
  return {pid, fds[0]};
}

// Reads the first line, giving up after `limit`.
std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 100 ms let the loop look at the deadline again while the child stays silent.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

// Waits for the child to end, killing it after `limit`; the exit status or -1.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    // WNOHANG returns 0 while the child runs. Death by a signal gives -1, so a child that SIGTERM
    // simply killed does not pass for a clean exit.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

TEST(StratumSimTest, ServesTheSeedAndStopsOnSigterm) {
  std::string seed = ::testing::TempDir() + "stratum-sim-seed-" + std::to_string(getpid()) + ".json";
  // The temporary stream is closed at the end of this statement, so the seed is on disk before the
  // child starts.
  std::ofstream(seed) << R"({"versions": ["37.2", "38.0"], "orgs": [{"name": "acme"}]})";
  for (int sig : {SIGTERM, SIGINT}) {
    // Port 0 lets the system pick a free port; the first line of output tells which.
    Child child = Spawn({STRATUM_SIM_PATH, "--port", "0", "--seed", seed, "--query-page-size", "5",
                         "--rights-page-size", "10", "--no-rights-links"});
    ASSERT_GT(child.pid, 0);
    std::string line = ReadLine(child.out, std::chrono::seconds(10));
    ASSERT_EQ(line.rfind("listening on http://127.0.0.1:", 0), 0u) << line;
    {
      // The client goes before the signal: an idle connection it kept open would hold the
      // server's stop for its keep-alive time.
      enactor::http::Client http;
      enactor::http::Request req;
      req.url = line.substr(std::string("listening on ").size()) + "/api/versions";
      auto resp = http.Do(enactor::Context::Background(), req);
      ASSERT_TRUE(resp.ok()) << resp.error().text();
      EXPECT_EQ(resp->status, 200);
      EXPECT_NE(resp->body.find("<Version>38.0</Version>"), std::string::npos);
    }
    kill(child.pid, sig);
    EXPECT_EQ(Reap(child.pid, std::chrono::seconds(10)), 0);
    close(child.out);
  }
  std::remove(seed.c_str());
}

TEST(StratumSimTest, RefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{STRATUM_SIM_PATH, "--port", "x"}, 2},
      {{STRATUM_SIM_PATH, "--bogus"}, 2},
      {{STRATUM_SIM_PATH, "--query-page-size", "0"}, 2},
      {{STRATUM_SIM_PATH, "--rights-page-size", "many"}, 2},
      {{STRATUM_SIM_PATH, "--seed", "/nonexistent/seed.json"}, 1},
  };
  // Bad arguments end with 2, while a well-formed command whose seed file does not exist ends with
  // 1.
  for (const auto& c : cases) {
    Child child = Spawn(c.args);
    ASSERT_GT(child.pid, 0);
    EXPECT_EQ(Reap(child.pid, std::chrono::seconds(10)), c.status) << c.args[1];
    close(child.out);
  }
}

}  // namespace
