/*
 * Turns kubeconfig files or a mounted service account into one RestConfig, and supplies the bearer
 * token that goes with it. LoadRestConfig picks a single source and returns its outcome, good or
 * bad, without trying the next. The kubeconfig path folds its files into a Merged, follows the
 * chosen context by name to a cluster and a user, and fills the TLS and login fields from them.
 * TokenSource is built from the finished RestConfig and keeps a mutex-guarded cache, so a token
 * file is followed after loading.
 */
#include "kube/rest_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/http/ca_bundle.h"
#include "kube/json_fields.h"
#include "kube/yaml.h"

namespace enactor::kube {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// Kubeconfigs, token and namespace files: named by a flag, the environment or a mounted
// Secret, so read without blocking and only as regular files.
constexpr std::int64_t kMaxConfigFileBytes = std::int64_t{16} << 20;

Result<std::string> ReadFile(const std::string& path) { return http::ReadRegularFile(path, kMaxConfigFileBytes); }

// An empty path stays empty, so an absent setting does not turn into the directory itself. With
// base /etc/kube, "../pki/ca.crt" becomes /etc/pki/ca.crt; the ".." is folded as text, without
// looking at links on disk.
std::string Resolve(const fs::path& base_dir, const std::string& p) {
  if (p.empty() || fs::path(p).is_absolute()) return p;
  return (base_dir / p).lexically_normal().string();
}

bool Bool(const json& obj, const char* key);

// Bounds on what a kubeconfig exec entry may list.
constexpr size_t kMaxExecArgs = 1024;
constexpr size_t kMaxExecEnv = 1024;

// A user's exec entry: apiVersion and command are required; args are texts; env is a list
// of {name, value}.
Result<ExecConfig> ExecConfigOf(const json& e, const std::string& user, const std::string& dir) {
  std::string prefix = fmt::format("exec plugin for user \"{}\"", user);
  if (!e.is_object()) return Error(prefix + ": exec is not a mapping");
  ExecConfig c;
  c.user = user;
  c.dir = dir;
  c.api_version = StringField(e, "apiVersion");
  if (!IsExecApiVersion(c.api_version)) {
    return Error(
        fmt::format("{}: apiVersion \"{}\" is not one of client.authentication.k8s.io/v1 and "
                    "client.authentication.k8s.io/v1beta1",
                    prefix, c.api_version));
  }
  c.command = StringField(e, "command");
  if (c.command.empty()) return Error(prefix + ": command is required");
  if (StringField(e, "interactiveMode") == "Always") {
    return Error(prefix + ": interactiveMode Always needs a terminal, which this process does not have");
  }
  c.provide_cluster_info = Bool(e, "provideClusterInfo");
  // A bare "args:" in YAML arrives as null and counts as no arguments, not as an error.
  if (auto args = e.find("args"); args != e.end() && !args->is_null()) {
    if (!args->is_array() || args->size() > kMaxExecArgs) {
      return Error(fmt::format("{}: args must be a list of at most {} texts", prefix, kMaxExecArgs));
    }
    for (const auto& a : *args) {
      if (!a.is_string()) return Error(prefix + ": args must be texts");
      c.args.push_back(a.get<std::string>());
    }
  }
  if (auto env = e.find("env"); env != e.end() && !env->is_null()) {
    if (!env->is_array() || env->size() > kMaxExecEnv) {
      return Error(fmt::format("{}: env must be a list of at most {} entries", prefix, kMaxExecEnv));
    }
    for (const auto& v : *env) {
      std::string name = v.is_object() ? StringField(v, "name") : "";
      // A process environment holds NAME=value texts, so a "=" inside the name would shift the
      // split. An entry that is not a mapping gets an empty name and fails here too.
      if (name.empty() || name.find('=') != std::string::npos) {
        return Error(prefix + ": every env entry needs a name without \"=\"");
      }
      c.env.emplace_back(name, StringField(v, "value"));
    }
  }
  return c;
}

// Only a real boolean true counts. The text "true", a number or a missing key gives false, so a
// mistyped insecure-skip-tls-verify leaves certificate checking on.
bool Bool(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// One named entry of a kubeconfig list, with the directory of the file that held it.
struct Named {
  json value;
  fs::path dir;
};

// first_file is the first file that held a mapping. It goes into messages, and if still empty
// after merging, no file gave any configuration.
struct Merged {
  std::map<std::string, Named> clusters, users, contexts;
  std::string current_context;
  std::string first_file;
};

// Call it in order of precedence, since it only adds names and never replaces them. On an error m
// may be partly filled.
Status MergeFile(Merged& m, const std::string& path) {
  auto text = ReadFile(path);
  if (!text.ok()) return Error::Wrap(fmt::format("error loading config file \"{}\"", path), text.error());
  auto doc = YamlToJson(*text);
  if (!doc.ok()) return Error::Wrap(fmt::format("error loading config file \"{}\"", path), doc.error());
  if (doc->is_null()) return OkStatus();  // an empty file adds nothing
  if (!doc->is_object()) {
    return Error(fmt::format("error loading config file \"{}\": the file is not a kubeconfig mapping", path));
  }
  fs::path dir = fs::path(path).parent_path();
  if (m.first_file.empty()) m.first_file = path;
  auto take = [&](const char* list, const char* inner, std::map<std::string, Named>& into) -> Status {
    auto it = doc->find(list);
    if (it == doc->end() || it->is_null()) return OkStatus();
    if (!it->is_array()) return Error(fmt::format("error loading config file \"{}\": {} is not a list", path, list));
    for (const auto& e : *it) {
      std::string name = e.is_object() ? StringField(e, "name") : "";
      if (name.empty()) continue;
      if (into.count(name) != 0) continue;  // the first file that names it wins
      // A missing or malformed inner mapping becomes an empty object, so the name still counts as
      // taken and a later file cannot supply it. For a cluster this surfaces afterwards as "has no
      // server defined".
      json v = e.contains(inner) && e.at(inner).is_object() ? e.at(inner) : json::object();
      into.emplace(name, Named{v, dir});
    }
    return OkStatus();
  };
  for (auto [list, inner, into] :
       {std::tuple{"clusters", "cluster", &m.clusters}, std::tuple{"users", "user", &m.users},
        std::tuple{"contexts", "context", &m.contexts}}) {
    if (auto s = take(list, inner, *into); !s.ok()) return s;
  }
  if (m.current_context.empty()) m.current_context = StringField(*doc, "current-context");
  return OkStatus();
}

// "-data" wins over the file form, as in kubectl.
// A file handed to the TLS library by its path (a CA bundle, a client certificate or key):
// one that is there must be a regular file, so that no FIFO or device holds a connection.
// One that is missing is reported by the connection, as before.
Status CheckNotSpecial(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes, as with the links in a
  // mounted Secret. An empty path means the setting is absent.
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return OkStatus();
  return Error(fmt::format("read {}: not a regular file", path));
}

// Yields a credential in one of two forms: the decoded bytes as the result with file_out
// untouched, or an empty result with the resolved path in file_out. With neither key set both are
// empty, which the caller takes as no credential.
Result<std::string> DataOrFile(const json& obj, const char* data_key, const char* file_key, const fs::path& dir,
                               std::string& file_out) {
  std::string data = StringField(obj, data_key);
  if (!data.empty()) {
    auto decoded = DecodeBase64(data);
    if (!decoded.ok()) return Error::Wrap(fmt::format("{} is not valid base64", data_key), decoded.error());
    return *decoded;
  }
  file_out = Resolve(dir, StringField(obj, file_key));
  if (auto s = CheckNotSpecial(file_out); !s.ok()) return s.error();
  return std::string();
}

// Gives the six-bit value of a character, such as 26 for 'a'. The -1 also covers '=' and line
// breaks, so DecodeBase64 must handle those before it calls this.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// Shifts in six bits per character and takes a byte out whenever eight are there. For "TWE=": T
// (19) gives 6 bits; W (22) makes 12, so 77 'M' goes out and 4 remain; E (4) makes 10, so 97 'a'
// goes out and 2 remain. The result is "Ma", and the left-over bits are dropped unread.
Result<std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned buf = 0;
  int bits = 0;
  size_t pad = 0, n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Line breaks are not counted in n, so wrapped text still passes the length test below.
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      ++pad;
      ++n;
      continue;
    }
    int v = Base64Value(c);
    // Once a '=' was seen, another data character is an error, so padding can only stand at the
    // end.
    if (v < 0 || pad > 0) return Error(fmt::format("illegal base64 data at input byte {}", i));
    // buf is never cleared: older bits move up and fall off the unsigned value, and the 0xff mask
    // below keeps just the byte wanted.
    buf = (buf << 6) | static_cast<unsigned>(v);
    bits += 6;
    ++n;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xff));
    }
  }
  // Padding counts towards n, so "TWE" without its '=' fails here, as does "T===" with three.
  // Empty text passes and decodes to nothing.
  if (n % 4 != 0 || pad > 2) return Error(fmt::format("illegal base64 data at input byte {}", text.size()));
  return out;
}

// Packs three bytes into 24 bits and writes them as four characters from the top down. The lone
// byte 'M' (77) gives 19 'T' and 16 'Q', then two '=', so "TQ==".
std::string EncodeBase64(std::string_view bytes) {
  static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

RestConfigSources RestConfigSources::FromEnvironment() {
  RestConfigSources s;
  s.kubeconfig_env = Env("KUBECONFIG");
  s.service_host = Env("KUBERNETES_SERVICE_HOST");
  s.service_port = Env("KUBERNETES_SERVICE_PORT");
  s.home = Env("HOME");
  return s;
}

// Merges everything before checking, so a context in one file may name a cluster or user from
// another. Only the chosen context is followed; mistakes in unused entries mostly go unreported.
Result<RestConfig> LoadKubeconfig(const std::vector<std::string>& paths, const std::string& context, bool must_exist) {
  Merged m;
  for (const auto& p : paths) {
    if (p.empty()) continue;
    std::error_code ec;
    if (!fs::exists(p, ec)) {
      if (must_exist) return Error(fmt::format("stat {}: no such file or directory", p));
      continue;
    }
    if (auto s = MergeFile(m, p); !s.ok()) return s.error();
  }
  std::string where = m.first_file.empty() ? "kubeconfig" : fmt::format("kubeconfig \"{}\"", m.first_file);
  if (m.first_file.empty()) return Error("invalid configuration: no configuration has been provided");
  std::string ctx_name = context.empty() ? m.current_context : context;
  if (ctx_name.empty()) {
    return Error(fmt::format("invalid configuration in {}: no context chosen and current-context is not set", where));
  }
  auto ctx = m.contexts.find(ctx_name);
  if (ctx == m.contexts.end()) {
    return Error(fmt::format("invalid configuration in {}: context \"{}\" does not exist", where, ctx_name));
  }
  std::string cluster_name = StringField(ctx->second.value, "cluster");
  auto cl = m.clusters.find(cluster_name);
  if (cl == m.clusters.end()) {
    return Error(fmt::format("invalid configuration in {}: cluster \"{}\" of context \"{}\" does not exist", where,
                             cluster_name, ctx_name));
  }
  RestConfig c;
  c.source = where;
  c.namespace_name = StringField(ctx->second.value, "namespace");
  const json& cluster = cl->second.value;
  c.host = StringField(cluster, "server");
  if (c.host.empty()) {
    return Error(fmt::format("invalid configuration in {}: cluster \"{}\" has no server defined", where, cluster_name));
  }
  if (c.host.find("://") == std::string::npos) c.host = "https://" + c.host;
  while (c.host.size() > 1 && c.host.back() == '/') c.host.pop_back();
  c.tls.insecure_skip_verify = Bool(cluster, "insecure-skip-tls-verify");
  c.tls.server_name = StringField(cluster, "tls-server-name");
  auto ca = DataOrFile(cluster, "certificate-authority-data", "certificate-authority", cl->second.dir, c.tls.ca_file);
  if (!ca.ok())
    return Error::Wrap(fmt::format("invalid configuration in {}: cluster \"{}\"", where, cluster_name), ca.error());
  c.tls.ca_pem = *ca;

  std::string user_name = StringField(ctx->second.value, "user");
  if (!user_name.empty()) {
    auto us = m.users.find(user_name);
    if (us == m.users.end()) {
      return Error(fmt::format("invalid configuration in {}: user \"{}\" of context \"{}\" does not exist", where,
                               user_name, ctx_name));
    }
    const json& user = us->second.value;
    auto cert = DataOrFile(user, "client-certificate-data", "client-certificate", us->second.dir, c.tls.cert_file);
    if (!cert.ok())
      return Error::Wrap(fmt::format("invalid configuration in {}: user \"{}\"", where, user_name), cert.error());
    c.tls.cert_pem = *cert;
    auto key = DataOrFile(user, "client-key-data", "client-key", us->second.dir, c.tls.key_file);
    if (!key.ok())
      return Error::Wrap(fmt::format("invalid configuration in {}: user \"{}\"", where, user_name), key.error());
    c.tls.key_pem = *key;
    c.bearer_token = StringField(user, "token");
    c.bearer_token_file = Resolve(us->second.dir, StringField(user, "tokenFile"));
    c.username = StringField(user, "username");
    c.password = StringField(user, "password");
    if (user.contains("auth-provider")) {
      return Error(
          fmt::format("invalid configuration in {}: user \"{}\" uses an auth-provider plugin, which is not supported",
                      where, user_name));
    }
    if (auto e = user.find("exec"); e != user.end() && !e->is_null()) {
      auto exec = ExecConfigOf(*e, user_name, us->second.dir.string());
      if (!exec.ok()) return Error::Wrap(fmt::format("invalid configuration in {}", where), exec.error());
      c.exec = std::move(*exec);
    }
  }
  // The halves may differ in form, say certificate data with a key file, but one without the other
  // is an error. With no user, both are false.
  bool has_cert = !c.tls.cert_pem.empty() || !c.tls.cert_file.empty();
  bool has_key = !c.tls.key_pem.empty() || !c.tls.key_file.empty();
  if (has_cert != has_key) {
    return Error(fmt::format(
        "invalid configuration in {}: user \"{}\" needs both a client certificate and a client key", where, user_name));
  }
  return c;
}

Result<RestConfig> InClusterConfig(const std::string& host, const std::string& port,
                                   const std::string& service_account_dir) {
  if (host.empty() || port.empty()) {
    return Error(
        "unable to load in-cluster configuration, KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT must be defined");
  }
  RestConfig c;
  c.source = "in-cluster service account";
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  c.host = "https://" + h + ":" + port;
  c.bearer_token_file = (fs::path(service_account_dir) / "token").string();
  // Read only to fail early when the token is unreadable; the text is dropped, and TokenSource
  // reads the file again at use.
  auto token = ReadFile(c.bearer_token_file);
  if (!token.ok()) return Error::Wrap("unable to load in-cluster configuration", token.error());
  std::string ca = (fs::path(service_account_dir) / "ca.crt").string();
  std::error_code ec;
  if (!fs::exists(ca, ec))
    return Error(fmt::format("unable to load in-cluster configuration: open {}: no such file or directory", ca));
  if (auto st = CheckNotSpecial(ca); !st.ok())
    return Error::Wrap("unable to load in-cluster configuration", st.error());
  c.tls.ca_file = ca;
  auto ns = ReadFile((fs::path(service_account_dir) / "namespace").string());
  // A namespace file that cannot be read is tolerated and leaves namespace_name empty, unlike the
  // token and ca.crt.
  if (ns.ok()) {
    std::string v = *ns;
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ' || v.back() == '\r')) v.pop_back();
    c.namespace_name = v;
  }
  return c;
}

// A set KUBECONFIG wins over the service account even inside a pod, and if all its files are
// missing the load fails instead of falling through to the later sources.
Result<RestConfig> LoadRestConfig(const RestConfigSources& s) {
  if (!s.kubeconfig_flag.empty()) return LoadKubeconfig({s.kubeconfig_flag}, s.context, true);
  if (s.kubeconfig_env && !s.kubeconfig_env->empty()) {
    std::vector<std::string> paths;
    std::string_view list = *s.kubeconfig_env;
    size_t pos = 0;
    // The <= lets a trailing colon yield a last empty piece: "a::b:" splits into "a", "", "b" and
    // "", and LoadKubeconfig skips the empty ones.
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      if (colon == std::string_view::npos) colon = list.size();
      paths.emplace_back(list.substr(pos, colon - pos));
      pos = colon + 1;
    }
    return LoadKubeconfig(paths, s.context, false);
  }
  if (s.service_host && s.service_port && !s.service_host->empty() && !s.service_port->empty()) {
    return InClusterConfig(*s.service_host, *s.service_port, s.service_account_dir);
  }
  if (s.home && !s.home->empty()) {
    std::string p = (fs::path(*s.home) / ".kube" / "config").string();
    std::error_code ec;
    if (fs::exists(p, ec)) return LoadKubeconfig({p}, s.context, true);
  }
  return Error(
      "invalid configuration: no configuration has been provided, try setting KUBERNETES_MASTER environment variable");
}

// cached, mtime and size describe the last good read and change together under mu. size starts at
// -1, which no file has, so the first call reads the file.
struct TokenSource::State {
  std::mutex mu;
  std::string fixed;
  std::string file;
  std::string cached;
  struct timespec mtime {};
  off_t size = -1;
};

TokenSource::TokenSource(const RestConfig& config) : state_(std::make_unique<State>()) {
  state_->fixed = config.bearer_token;
  state_->file = config.bearer_token_file;
}

TokenSource::~TokenSource() = default;

// A fixed token wins over a token file. The lock covers the file access too, so concurrent callers
// wait for one read instead of each doing their own.
Result<std::string> TokenSource::Token() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (!state_->fixed.empty() || state_->file.empty()) return state_->fixed;
  struct stat st {};
  if (stat(state_->file.c_str(), &st) != 0) {
    if (!state_->cached.empty()) return state_->cached;  // keep the last token while the file is swapped
    return Error(fmt::format("reading token file {}: {}", state_->file, std::strerror(errno)));
  }
  if (st.st_mtim.tv_sec != state_->mtime.tv_sec || st.st_mtim.tv_nsec != state_->mtime.tv_nsec ||
      st.st_size != state_->size) {
    auto t = ReadFile(state_->file);
    // On failure mtime and size stay as they were, so the next call tries the file again.
    if (!t.ok()) {
      if (!state_->cached.empty()) return state_->cached;
      return Error::Wrap("reading token file", t.error());
    }
    std::string v = *t;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' ')) v.pop_back();
    state_->cached = v;
    // These come from the stat made before the read. If the file is replaced in between, the next
    // call sees a different stamp and reads again; a stat made after the read could hide that
    // change.
    state_->mtime = st.st_mtim;
    state_->size = st.st_size;
  }
  return state_->cached;
}

}  // namespace enactor::kube
