// The kube-sim process: flags, the "listening on URL" line, a kubeconfig that works, and
// a clean stop on SIGTERM or SIGINT.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "kube/rest_client.h"

extern char** environ;

namespace enactor::kube {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A kube-sim child process; killed at the end of the test if it is still running.
class SimProcess {
 public:
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), KUBE_SIM_BINARY);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    out_ = fds[0];
  }
  ~SimProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The first line the process prints, waiting at most ten seconds.
  std::string FirstLine() {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    char c;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // Sends `sig` and returns the exit code, or -1 when it did not exit within ten seconds.
  int Stop(int sig) {
    kill(pid_, sig);
    for (int i = 0; i < 1000; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
};

TEST(KubeSimBinary, ListensWritesAKubeconfigAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    for (bool tls : {false, true}) {
      fs::path kc = fs::temp_directory_path() / ("kube_sim_binary_" + std::to_string(getpid()) + ".yaml");
      std::vector<std::string> args = {"--port", "0", "--write-kubeconfig", kc.string()};
      if (tls) args.push_back("--tls");
      SimProcess sim(args);
      std::string line = sim.FirstLine();
      std::string scheme = tls ? "https" : "http";
      ASSERT_EQ(line.rfind("listening on " + scheme + "://127.0.0.1:", 0), 0u) << line;
      auto cfg = LoadKubeconfig({kc.string()}, "", true);
      ASSERT_TRUE(cfg.ok()) << cfg.error().text();
      EXPECT_EQ(cfg->host, line.substr(std::string("listening on ").size()));
      {
        auto client = RestClient::New(*cfg);
        ASSERT_TRUE(client.ok());
        auto v = (*client)->GetPath(Context::Background().WithTimeout(10s), "/version");
        ASSERT_TRUE(v.ok()) << v.error().text();
      }
      EXPECT_EQ(sim.Stop(sig), 0);
      fs::remove(kc);
    }
  }
}

TEST(KubeSimBinary, BadFlagsFail) {
  SimProcess sim({"--port", "nope"});
  EXPECT_NE(sim.Stop(0), 0);
}

}  // namespace
}  // namespace enactor::kube
