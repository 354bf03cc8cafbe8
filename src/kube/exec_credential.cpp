/*
 * Obtains Kubernetes credentials by running the external command a kubeconfig user names, and
 * caches them. A run goes through fixed steps: find the executable, build its environment with the
 * request as JSON in KUBERNETES_EXEC_INFO, start it and collect its output under a deadline, then
 * check the JSON it printed. Each step returns an Error that names the user. ExecCredentialSource
 * keeps the last result until it expires or a caller invalidates it, with one mutex around the
 * cache and the run.
 */
#include "kube/exec_credential.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/log/leveled.h"
#include "common/time.h"
#include "kube/rest_config.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace enactor::kube {
namespace {

using nlohmann::json;
using namespace std::chrono;
namespace fs = std::filesystem;

constexpr size_t kMaxOutputBytes = size_t{1} << 20;  // an ExecCredential is a few KiB
constexpr size_t kMaxStderrBytes = 4096;             // kept of the plugin's stderr
constexpr size_t kStderrInError = 512;               // shown of it in an error

std::string Prefix(const ExecConfig& c) { return fmt::format("exec plugin for user \"{}\"", c.user); }

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // The regular-file test matters because directories usually carry the execute bit as well.
  // stat() follows symbolic links, so a link to a program is accepted.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program to run: a command with a "/" is a path (relative ones resolve against the
// kubeconfig's directory); a bare name is looked up in PATH.
Result<std::string> ResolveCommand(const ExecConfig& c) {
  if (c.command.empty()) return Error(Prefix(c) + ": no command is set");
  if (c.command.find('/') != std::string::npos) {
    fs::path p(c.command);
    // With dir "/home/u/.kube", the command "./bin/login" becomes "/home/u/.kube/bin/login".
    // Without a dir it stays relative to the working directory.
    if (p.is_relative() && !c.dir.empty()) p = fs::path(c.dir) / p;
    std::string path = p.lexically_normal().string();
    if (!IsExecutableFile(path)) {
      return Error(fmt::format("{}: executable \"{}\" not found or not executable", Prefix(c), path));
    }
    return path;
  }
  const char* env_path = std::getenv("PATH");
  std::string dirs = env_path != nullptr ? env_path : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  // The test is <= so that an empty last element is visited too: "/bin:" has size 5, and the
  // second round starts at 5 and yields "".
  while (pos <= dirs.size()) {
    size_t colon = std::min(dirs.find(':', pos), dirs.size());
    std::string dir = dirs.substr(pos, colon - pos);
    pos = colon + 1;
    // An empty PATH element stands for the current directory, as in a shell.
    std::string candidate = (fs::path(dir.empty() ? "." : dir) / c.command).string();
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Error(
      fmt::format("{}: executable \"{}\" not found in PATH; it provides the credentials of this user, "
                  "install it or change the kubeconfig",
                  Prefix(c), c.command));
}

std::string ExecInfo(const ExecConfig& c, const ExecClusterInfo& cluster) {
  // The plugin is told not to prompt, which fits its stdin being /dev/null.
  json spec = {{"interactive", false}};
  if (c.provide_cluster_info) {
    json cl = {{"server", cluster.server}};
    // The PEM text is base64-encoded, the form this field has in a kubeconfig.
    if (!cluster.ca_pem.empty()) cl["certificate-authority-data"] = EncodeBase64(cluster.ca_pem);
    if (cluster.insecure_skip_tls_verify) cl["insecure-skip-tls-verify"] = true;
    if (!cluster.tls_server_name.empty()) cl["tls-server-name"] = cluster.tls_server_name;
    spec["cluster"] = cl;
  }
  return json{{"apiVersion", c.api_version}, {"kind", "ExecCredential"}, {"spec", spec}}.dump();
}

// The process environment with the plugin's variables set over it.
std::vector<std::string> PluginEnvironment(const ExecConfig& c, const ExecClusterInfo& cluster) {
  // Variables in this list displace inherited ones of the same name, so a KUBERNETES_EXEC_INFO
  // from the parent process does not reach the plugin.
  std::vector<std::pair<std::string, std::string>> vars = c.env;
  vars.emplace_back("KUBERNETES_EXEC_INFO", ExecInfo(c, cluster));
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool replaced = false;
    for (const auto& [k, v] : vars) replaced = replaced || k == name;
    if (!replaced) out.emplace_back(kv);
  }
  for (const auto& [k, v] : vars) {
    std::string kv = k;
    kv += '=';
    kv += v;
    out.push_back(std::move(kv));
  }
  return out;
}

// The status is the raw value from waitpid(), to be read with the W... macros.
struct RunOutput {
  std::string out, err;
  int status = 0;
};

// Runs `path` with stdin from /dev/null, collecting stdout and the start of stderr.
Result<RunOutput> Spawn(const Context& ctx, const ExecConfig& c, const std::string& path,
                        const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of child processes, where a stray write end
  // would hold back end of file. The copies that dup2 makes as descriptors 1 and 2 lack the flag
  // and so survive the exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Error(fmt::format("{}: pipe: {}", Prefix(c), std::strerror(errno)));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return Error(fmt::format("{}: pipe: {}", Prefix(c), std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The plugin starts with no blocked signals and default handlers, whatever this process set.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A process group of its own, so that a plugin that has to be killed goes with every
  // process it started (a shell script's children hold the output pipe open too).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  // posix_spawn takes arrays of mutable char pointers that end in null. They point into arg0, args
  // and env_copy, which must stay unchanged until the call returns.
  std::vector<char*> argv, envp;
  // The plugin sees the command as configured in argv[0], while the resolved path is what gets
  // executed.
  std::string arg0 = c.command;
  argv.push_back(arg0.data());
  std::vector<std::string> args = c.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  // The error number is the return value, not errno, hence strerror(rc) below.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Error(fmt::format("{}: starting \"{}\": {}", Prefix(c), path, std::strerror(rc)));
  }
  RunOutput r;
  std::optional<Error> failure;
  // The steady clock keeps the time limit unaffected by changes to the system time.
  auto deadline = steady_clock::now() + c.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[16384];
  // Runs until both pipes reach end of file. That can happen because this process has closed its
  // own write ends above.
  while (open_fds > 0 && !failure) {
    if (ctx.Done()) {
      // The context's own error is wrapped when there is one; otherwise the general cancellation
      // error stands in.
      failure = Error::Wrap(Prefix(c), ctx.Err().value_or(Error(kContextCanceled)));
      break;
    }
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) {
      failure = Error(fmt::format("{}: the plugin did not finish within {}", Prefix(c), FormatDuration(c.timeout)));
      break;
    }
    // Waits at most 100 ms at a time so that cancellation is noticed soon: with 2500 ms left it
    // waits 100, with 40 left it waits 40.
    int n = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    // An interrupted poll is no failure: n is -1, the loop below is skipped, and the next round
    // checks the context and deadline again.
    if (n < 0 && errno != EINTR) {
      failure = Error(fmt::format("{}: poll: {}", Prefix(c), std::strerror(errno)));
      break;
    }
    for (int i = 0; i < 2 && n > 0; ++i) {
      // Any event leads to a read, including a bare hang-up, so data still in the pipe is taken
      // before end of file is seen.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        // poll() ignores negative descriptors, and the clean-up after the loop uses the same mark
        // to avoid closing one twice.
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      if (i == 0) {
        // Checked before appending, so exactly 1048576 bytes are accepted and one more is an
        // error. The break leaves the inner loop; the set failure then ends the outer one.
        if (r.out.size() + static_cast<size_t>(got) > kMaxOutputBytes) {
          failure = Error(fmt::format("{}: the output exceeds the limit of {} bytes", Prefix(c), kMaxOutputBytes));
          break;
        }
        r.out.append(buf, static_cast<size_t>(got));
      } else if (r.err.size() < kMaxStderrBytes) {
        // With 4000 bytes kept and 300 read, 96 are added. Later stderr is still read but dropped,
        // so that a talkative plugin does not block on a full pipe.
        r.err.append(buf, std::min(static_cast<size_t>(got), kMaxStderrBytes - r.err.size()));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // The kill must come before the wait below, which could otherwise block on a plugin that hangs.
  if (failure) {
    ::kill(-pid, SIGKILL);  // the whole group
    ::kill(pid, SIGKILL);   // in case the group could not be made
  }
  // Reaps the child after success and failure alike, so no zombie is left; a wait interrupted by a
  // signal is repeated.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (failure) return *failure;
  r.status = status;
  return r;
}

// The plugin's stderr for an error: one line of at most kStderrInError bytes.
std::string StderrExcerpt(std::string err) {
  // Line breaks and tabs become spaces, which keeps the error on one line; trailing ones are then
  // trimmed.
  for (char& ch : err) {
    if (ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
  }
  while (!err.empty() && err.back() == ' ') err.pop_back();
  if (err.size() > kStderrInError) err = err.substr(0, kStderrInError) + "...";
  return err;
}

// A value of another type counts as missing and gives "", so the checks below need to test for
// emptiness alone.
std::string Str(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

Result<ExecCredential> ParseCredential(const ExecConfig& c, const std::string& out) {
  // The parser's own message quotes the input, which holds the credential: it is left out.
  json doc = json::parse(out, nullptr, false);
  // With exceptions turned off, a syntax error shows up as a discarded value.
  if (doc.is_discarded() || !doc.is_object()) {
    return Error(Prefix(c) + ": the output is not an ExecCredential (not a JSON object)");
  }
  if (Str(doc, "kind") != "ExecCredential") {
    return Error(fmt::format("{}: the output is not an ExecCredential (kind \"{}\")", Prefix(c), Str(doc, "kind")));
  }
  // The version must equal the configured one; a plugin that answers in the other accepted version
  // is refused.
  if (Str(doc, "apiVersion") != c.api_version) {
    return Error(fmt::format("{}: the plugin is configured to use API version {}, plugin returned version {}",
                             Prefix(c), c.api_version, Str(doc, "apiVersion")));
  }
  auto status = doc.find("status");
  if (status == doc.end() || !status->is_object())
    return Error(Prefix(c) + ": the plugin didn't return a status field");
  ExecCredential cred;
  cred.token = Str(*status, "token");
  cred.client_certificate_pem = Str(*status, "clientCertificateData");
  cred.client_key_pem = Str(*status, "clientKeyData");
  // True when exactly one of the two is empty.
  if (cred.client_certificate_pem.empty() != cred.client_key_pem.empty()) {
    return Error(Prefix(c) + ": the plugin returned only a certificate or a key, not both");
  }
  // Testing the certificate covers the key too, since the check above made sure that both are set
  // or both are empty.
  if (cred.token.empty() && cred.client_certificate_pem.empty()) {
    return Error(Prefix(c) + ": the plugin didn't return a token or a certificate and key");
  }
  // The token goes into a header: a line break would end it (and could add headers of the
  // plugin's choosing), so the credential is refused here rather than on every request.
  for (unsigned char ch : cred.token) {
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and pass for
    // control characters. Tab is let through.
    if ((ch < 0x20 && ch != '\t') || ch == 0x7f) {
      return Error(fmt::format(
          "{}: the token printed by command \"{}\" contains {}, which a request header cannot "
          "carry; fix the plugin",
          Prefix(c), c.command, ch == '\r' || ch == '\n' ? "a line break (CR or LF)" : "a control character"));
    }
  }
  // Without a timestamp the expiry stays unset, and the cache then keeps the credential until it
  // is invalidated.
  if (std::string exp = Str(*status, "expirationTimestamp"); !exp.empty()) {
    auto t = ParseRFC3339(exp);
    if (!t.ok()) return Error::Wrap(fmt::format("{}: invalid expirationTimestamp \"{}\"", Prefix(c), exp), t.error());
    cred.expiry = *t;
  }
  return cred;
}

}  // namespace

bool IsExecApiVersion(const std::string& v) {
  return v == "client.authentication.k8s.io/v1" || v == "client.authentication.k8s.io/v1beta1";
}

Result<ExecCredential> RunExecPlugin(const Context& ctx, const ExecConfig& config, const ExecClusterInfo& cluster) {
  auto path = ResolveCommand(config);
  if (!path.ok()) return path.error();
  auto run = Spawn(ctx, config, *path, PluginEnvironment(config, cluster));
  if (!run.ok()) return run.error();
  // WEXITSTATUS has a meaning just after a normal exit, so WIFEXITED is tested first; a plugin
  // ended by a signal is a failure too.
  if (!WIFEXITED(run->status) || WEXITSTATUS(run->status) != 0) {
    std::string how = WIFEXITED(run->status) ? fmt::format("exited with code {}", WEXITSTATUS(run->status))
                                             : fmt::format("was ended by signal {}", WTERMSIG(run->status));
    // The excerpt comes from stderr; stdout stays out of the message, as it may hold a credential.
    std::string err = StderrExcerpt(run->err);
    return Error(fmt::format("{}: the plugin {}{}{}", Prefix(config), how, err.empty() ? "" : ": ", err));
  }
  return ParseCredential(config, run->out);
}

// The mutex guards cached, generation and runs. The other members are set in the constructor,
// before the object can be shared.
struct ExecCredentialSource::State {
  ExecConfig config;
  ExecClusterInfo cluster;
  Clock now;
  std::mutex mu;
  std::optional<ExecCredential> cached;
  std::uint64_t generation = 0;
  int runs = 0;
};

ExecCredentialSource::ExecCredentialSource(ExecConfig config, ExecClusterInfo cluster, Clock now)
    : state_(std::make_unique<State>()) {
  state_->config = std::move(config);
  state_->cluster = std::move(cluster);
  state_->now = std::move(now);
}

// Defined here, where State is a complete type, as the unique_ptr needs that to delete it.
ExecCredentialSource::~ExecCredentialSource() = default;

Result<ExecCredential> ExecCredentialSource::Get(const Context& ctx) {
  // Held while the plugin runs, so callers that arrive together wait and then share one result
  // instead of each starting a process.
  std::lock_guard<std::mutex> lock(state_->mu);
  auto& s = *state_;
  // The comparison is strict: a credential whose expiry equals the current time is already
  // expired.
  if (s.cached && (!s.cached->expiry || s.now() < *s.cached->expiry)) return *s.cached;
  log::leveled::V(4).Infof("Running the exec credential plugin of user \"{}\"", s.config.user);
  // Counted before the run, so failed runs are included.
  ++s.runs;
  auto cred = RunExecPlugin(ctx, s.config, s.cluster);
  // A failure is not cached: the next call runs the plugin again.
  if (!cred.ok()) return cred.error();
  // Stamped before the copy into the cache, so the caller's credential and the cached one carry
  // the same number.
  cred->generation = ++s.generation;
  s.cached = *cred;
  return std::move(*cred);
}

void ExecCredentialSource::Invalidate(std::uint64_t generation) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // The number protects a newer credential. If two callers hold generation 3, the first
  // invalidates it and Get() caches 4, then the second caller's late Invalidate(3) leaves 4 in
  // place.
  if (state_->cached && state_->cached->generation == generation) state_->cached.reset();
}

int ExecCredentialSource::Runs() const {
  // Shares the lock with Get(), so this waits for a plugin run in progress.
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->runs;
}

}  // namespace enactor::kube
