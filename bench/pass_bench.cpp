// Whole reconcile passes, driven in-process against kube-sim and the Stratum fake on
// loopback (the reconciler is called directly, as the controller's worker calls it).
//
//   pass_bench [benchmark flags]     CPU per pass with 0, 10 and 100 operations and 20 manifest
//                                    objects, requests and connections per pass, the pass under
//                                    5 ms of latency per Stratum request
//   pass_bench --callgrind OPS N [OBJECTS]  N measured passes with OPS operations (and a
//                                    capiYaml of OBJECTS objects, 20 by default) inside
//                                    bench_measured_pass (callgrind --toggle-collect)
//   pass_bench --series N            the cost series: CPU of the pass thread (median of N) and
//                                    requests per pass for 1, 10, 100 and 1,000 operations and
//                                    capiYamls of 10, 100 and 1,000 objects
//   pass_bench --rss PASSES          resident memory idle and after PASSES passes (sims in
//                                    child processes, so that only the controller is measured)
//   pass_bench --apply500 KUBECTL    500 objects by our server-side apply path and by
//                                    `KUBECTL apply --server-side` against the same kube-sim
//
// PASS_BENCH_KUBECONFIG=FILE puts the Kubernetes side on another API server (a real one:
// bench/realkube.sh) instead of the in-process kube-sim; the Kubernetes request counts are
// then not taken.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "api/v1alpha1/rdeenactor.h"
#include "common/http/client.h"
#include "common/log/logger.h"
#include "controllers/manifests.h"
#include "controllers/rdeenactor_controller.h"
#include "fake_stratum.h"
#include "fakes/kube/kube_sim.h"
#include "kube/discovery.h"
#include "kube/object_client.h"
#include "kube/rest_client.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "kube/runtime/informer.h"
#include "support/objects.h"
#include "support/rde_document.h"
#include "support/world.h"

extern char** environ;

// TCP connections opened by this process, by destination port (libcurl's connect calls land
// here before libc's).
static std::array<std::atomic<std::uint32_t>, 65536> g_connects;
extern "C" int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const struct sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "connect"));
  if (addr != nullptr && addr->sa_family == AF_INET) {
    g_connects[ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port)].fetch_add(1);
  }
  return real(fd, addr, len);
}

namespace {

using namespace enactor;
using nlohmann::json;
using namespace std::chrono;

constexpr const char* kRdeId = "urn:vcloud:entity:tolvane:trellisCluster:33333333-3333-4333-8333-333333333333";
const kube::GroupVersionResource& kEnactors = api::v1alpha1::kRDEEnactors;

std::string ConfigMapYaml(const std::string& name) {
  return fmt::format(
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {}\n  namespace: default\n"
      "  labels: {{app: bench}}\ndata:\n  key: value\n  other: \"42\"\n",
      name);
}

std::string Manifest(const std::string& prefix, int objects) {
  std::string out;
  for (int i = 0; i < objects; ++i) out += (i ? "---\n" : "") + ConfigMapYaml(fmt::format("{}-{}", prefix, i));
  return out;
}

json Document(int ops, int manifest_objects) {
  json list = json::array();
  for (int i = 1; i <= ops; ++i) {
    list.push_back({{"verb", "apply"},
                    {"name", fmt::format("op-{}", i)},
                    {"valueType", "yamlString"},
                    {"sequence", i},
                    {"values", json::array({ConfigMapYaml(fmt::format("op-{}", i))})}});
  }
  support::RdeDocumentOptions o;
  o.operations = std::move(list);
  o.trellis = {{"phase", "provisioned"}};
  if (manifest_objects > 0) o.capi_yaml = Manifest("capi", manifest_objects);
  return support::RdeDocument(std::move(o));
}

// A log that drops everything: the figures are about the pass, not the console.
struct NullSink : log::Sink {
  bool Enabled(int) const override { return false; }
  void Write(const log::Entry&) override {}
};

// The Kubernetes side of a pass: clients, the RDEEnactor cache and the reconciler's client.
struct KubeSide {
  explicit KubeSide(const std::string& kubeconfig) {
    auto cfg = kube::LoadKubeconfig({kubeconfig}, "", true);
    kube::RestConfig config = *cfg;
    config.qps = 0;  // the pass itself, not the client-side rate limit
    clients = std::move(*kube::ClientSet::New(config));
    rest = &clients->Rest();
    cache = clients->NewInformer(kEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
  }
  // Fills the RDEEnactor cache (the object is in place).
  void StartCache() {
    auto [run, stop] = ctx.WithCancel();
    stop_cache = stop;
    cache_thread = std::thread([this, r = run] { cache->Run(r); });
    cache->WaitForSync(ctx.WithTimeout(seconds(10)));
  }
  ~KubeSide() {
    if (stop_cache) stop_cache();
    if (cache_thread.joinable()) cache_thread.join();
  }
  Result<kube::ReconcileResult> Pass() {
    controllers::RDEEnactorReconciler r(*client);
    return r.Reconcile(ctx.WithLogger(logger), {"default", "c1"});
  }

  Context ctx = Context::Background();
  std::shared_ptr<log::Logger> logger = std::make_shared<log::Logger>(std::make_shared<NullSink>());
  std::unique_ptr<kube::ClientSet> clients;
  kube::RestClient* rest = nullptr;  // clients' own
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  std::function<void()> stop_cache;
  std::thread cache_thread;
};

// Both sims in this process (or the Stratum one beside another API server), seeded with the
// RDEEnactor, its Secret and the tenant, and the Kubernetes side of the pass.
struct World {
  World() {
    support::WorldOptions o;
    o.dir = fmt::format("/tmp/pass-bench-{}", getpid());
    o.stratum.secure_values = false;  // values on plain reads: no task wait inside the figures
    o.controller_namespace = false;
    if (const char* other = std::getenv("PASS_BENCH_KUBECONFIG"); other && *other) {
      o.backend = support::Backend::kExternal;
      o.kubeconfig = other;
    }
    if (std::string err = world.Start(o); !err.empty()) Fail(err);
    world.AddTenant();
    if (auto st = world.SeedEnactor("default", "c1", kRdeId); !st.ok()) Fail(st.error().text());
    kube = std::make_unique<KubeSide>(world.admin_kubeconfig);
    kube->StartCache();
  }
  ~World() {
    kube.reset();
    world.Stop();
    std::filesystem::remove_all(world.dir());
  }
  [[noreturn]] static void Fail(const std::string& what) {
    std::fprintf(stderr, "pass_bench: %s\n", what.c_str());
    std::abort();
  }
  void Reset(const json& doc) {
    stratum->PutEntity({kRdeId, "urn:vcloud:type:tolvane:trellisCluster:1.2.0", "c1", "acme", doc.dump()});
    stratum->ClearRequests();
    if (world.sim) world.sim->ClearRequests();
  }
  // Kubernetes requests of the pass (the cache's own list and watch left out); none are taken
  // on another server.
  std::vector<fakes::RecordedRequest> KubeRequestList() {
    std::vector<fakes::RecordedRequest> out;
    if (!world.sim) return out;
    for (auto& r : world.sim->Requests()) {
      if (r.path.find("/rdeenactors") == std::string::npos) out.push_back(std::move(r));
    }
    return out;
  }
  size_t KubeRequests() { return KubeRequestList().size(); }
  // The port of kube-sim's connections (0: another server, not counted).
  int KubePort() const { return world.sim ? world.sim->port() : 0; }

  support::World world;
  std::unique_ptr<stratumfake::FakeStratum>& stratum = world.stratum;
  std::unique_ptr<KubeSide> kube;
};

World& SharedWorld() {
  static World w;
  return w;
}

}  // namespace

// The measured region for callgrind (--toggle-collect=bench_measured_pass).
extern "C" __attribute__((noinline)) bool bench_measured_pass(KubeSide* k) { return k->Pass().ok(); }

namespace {

void BM_Pass(benchmark::State& state) {
  World& w = SharedWorld();
  const int ops = static_cast<int>(state.range(0));
  const json doc = Document(ops, 20);
  size_t stratum_requests = 0, kube_requests = 0, stratum_connects = 0, kube_connects = 0, passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.Reset(doc);
    std::uint32_t sc = g_connects[w.stratum->port()], kc = g_connects[w.KubePort()];
    state.ResumeTiming();
    if (!bench_measured_pass(w.kube.get())) state.SkipWithError("the pass failed");
    state.PauseTiming();
    stratum_requests += w.stratum->Requests().size();
    kube_requests += w.KubeRequests();
    stratum_connects += g_connects[w.stratum->port()] - sc;
    kube_connects += g_connects[w.KubePort()] - kc;
    ++passes;
    state.ResumeTiming();
  }
  auto per = [&](size_t n) { return static_cast<double>(n) / static_cast<double>(passes ? passes : 1); };
  state.counters["stratum_req"] = per(stratum_requests);
  state.counters["kube_req"] = per(kube_requests);
  state.counters["stratum_conn"] = per(stratum_connects);
  state.counters["kube_conn"] = per(kube_connects);
}
BENCHMARK(BM_Pass)->Arg(0)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

// Wall time of a pass with 5 ms added to every Stratum answer, against requests x 5 ms.
void BM_PassWithLatency(benchmark::State& state) {
  World& w = SharedWorld();
  const json doc = Document(static_cast<int>(state.range(0)), 20);
  w.stratum->SetDelay("/", milliseconds(5));
  double wall = 0, floor = 0;
  for (auto _ : state) {
    state.PauseTiming();
    w.Reset(doc);
    state.ResumeTiming();
    auto start = steady_clock::now();
    if (!bench_measured_pass(w.kube.get())) state.SkipWithError("the pass failed");
    wall += duration<double>(steady_clock::now() - start).count();
    state.PauseTiming();
    floor += static_cast<double>(w.stratum->Requests().size()) * 0.005;
    state.ResumeTiming();
  }
  state.counters["ratio"] = wall / floor;
  // The same number of bare requests (GET /api/versions, one keep-alive connection, same HTTP
  // client and server, same 5 ms): what the machine and the transport alone make of them.
  const auto per_pass = static_cast<int>(floor / 0.005 / static_cast<double>(state.iterations()));
  http::Client bare;
  http::Request req;
  req.url = w.stratum->BaseUrl() + "/api/versions";
  auto start = steady_clock::now();
  for (int i = 0; i < per_pass; ++i) (void)bare.Do(Context::Background(), req);
  double bare_wall = duration<double>(steady_clock::now() - start).count();
  w.stratum->SetDelay("/", milliseconds(0));
  // And the same number of bare 5 ms sleeps: the timer's share.
  start = steady_clock::now();
  for (int i = 0; i < per_pass; ++i) std::this_thread::sleep_for(milliseconds(5));
  double slept = duration<double>(steady_clock::now() - start).count();
  state.counters["sleep_ratio"] = slept / (per_pass * 0.005);
  state.counters["bare_ratio"] = bare_wall / (per_pass * 0.005);
  state.counters["pass_over_bare"] = wall / (bare_wall * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PassWithLatency)->Arg(10)->UseRealTime()->Unit(benchmark::kMillisecond);

// A tally of one pass's requests by method and path shape, for the report.
int Breakdown(int ops) {
  World& w = SharedWorld();
  w.Reset(Document(ops, 20));
  bench_measured_pass(w.kube.get());
  w.Reset(Document(ops, 20));
  std::uint32_t sc = g_connects[w.stratum->port()], kc = g_connects[w.KubePort()];
  bool ok = bench_measured_pass(w.kube.get());
  std::map<std::string, int> tally;
  for (const auto& r : w.stratum->Requests()) {
    std::string path = r.path;
    if (path.rfind("/cloudapi/1.0.0/entities/", 0) == 0) path = "/cloudapi/1.0.0/entities/{id}";
    tally["stratum " + r.method + " " + path]++;
  }
  for (const auto& r : w.KubeRequestList()) {
    std::string path = r.path.substr(0, r.path.rfind('/') + 1) + "{name}";
    tally["kube " + r.method + " " + path]++;
  }
  std::printf("pass with %d operations and 20 manifest objects (ok=%d):\n", ops, ok);
  for (const auto& [k, v] : tally) std::printf("  %4d  %s\n", v, k.c_str());
  std::printf("  connections: stratum %u, kube %u\n", g_connects[w.stratum->port()] - sc,
              g_connects[w.KubePort()] - kc);
  return ok ? 0 : 1;
}

int Callgrind(int ops, int passes, int objects) {
  World& w = SharedWorld();
  const json doc = Document(ops, objects);
  w.Reset(doc);
  if (!w.kube->Pass().ok()) return 1;  // warm-up outside the measured function
  for (int i = 0; i < passes; ++i) {
    w.Reset(doc);
    if (!bench_measured_pass(w.kube.get())) return 1;
  }
  return 0;
}

// CPU of the calling thread, in seconds.
double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The cost series: passes of OPS operations and a capiYaml of OBJECTS objects, each after a
// warm-up pass; the median CPU of the pass thread over `passes` passes and the requests of
// one pass. One line each: "series ops=O objects=N cpu_ms=C stratum=S kube=K".
int Series(int passes) {
  World& w = SharedWorld();
  const std::pair<int, int> rows[] = {{1, 20}, {10, 20}, {100, 20}, {1000, 20}, {1, 10}, {1, 100}, {1, 1000}};
  for (const auto& [ops, objects] : rows) {
    const json doc = Document(ops, objects);
    w.Reset(doc);
    if (!w.kube->Pass().ok()) return 1;
    std::vector<double> cpu;
    size_t stratum = 0, kube = 0;
    for (int i = 0; i < passes; ++i) {
      w.Reset(doc);
      double before = ThreadCpu();
      if (!bench_measured_pass(w.kube.get())) return 1;
      cpu.push_back(ThreadCpu() - before);
      stratum = w.stratum->Requests().size();
      kube = w.KubeRequests();
    }
    std::sort(cpu.begin(), cpu.end());
    std::printf("series ops=%d objects=%d cpu_ms=%.2f stratum=%zu kube=%zu\n", ops, objects, cpu[cpu.size() / 2] * 1e3,
                stratum, kube);
    std::fflush(stdout);
  }
  return 0;
}

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// A sim binary as a child process; its URL is read from its "listening on" line.
struct Child {
  Child(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    std::string out;
    char c;
    while (out.find('\n') == std::string::npos && read(fds[0], &c, 1) == 1) out.push_back(c);
    close(fds[0]);
    if (auto at = out.find("listening on "); at != std::string::npos)
      url = out.substr(at + 13, out.find('\n') - at - 13);
  }
  ~Child() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  pid_t pid = -1;
  std::string url;
};

int Rss(int passes) {
  std::string dir = fmt::format("/tmp/pass-bench-rss-{}", getpid());
  std::string seed = dir + "-seed.json", kubeconfig = dir + "-kubeconfig";
  json doc = Document(0, 0);
  std::ofstream(seed) << json{{"orgs", {{{"name", "acme"}}}},
                              {"users", {{{"name", "alice"}, {"org", "acme"}, {"password", "pw-alice"}}}},
                              {"entities", {{{"id", kRdeId}, {"name", "c1"}, {"org", "acme"}, {"entity", doc}}}}}
                             .dump();
  Child stratum({STRATUM_SIM_BINARY, "--seed", seed});
  Child kube({KUBE_SIM_BINARY, "--write-kubeconfig", kubeconfig});
  if (stratum.url.empty() || kube.url.empty()) return 1;
  long before_setup = RssKb();
  KubeSide k(kubeconfig);
  support::EnactorRefs refs;
  refs.rde_id = kRdeId;
  refs.site = stratum.url;
  if (!support::InstallEnactorCrd(*k.rest, k.ctx).ok() ||
      !support::SeedEnactor(*k.rest, k.ctx, "default", "c1", refs, support::CredentialsSecret()).ok()) {
    std::fprintf(stderr, "seeding the sims failed\n");
    return 1;
  }
  k.StartCache();
  if (!k.Pass().ok()) {
    std::fprintf(stderr, "the pass failed\n");
    return 1;
  }
  long idle = RssKb();
  std::vector<std::pair<int, long>> marks;
  auto start = steady_clock::now();
  for (int i = 1; i <= passes; ++i) {
    if (!k.Pass().ok()) {
      std::fprintf(stderr, "pass %d failed\n", i);
      return 1;
    }
    if (i % (passes / 10 > 0 ? passes / 10 : 1) == 0) marks.emplace_back(i, RssKb());
  }
  double secs = duration<double>(steady_clock::now() - start).count();
  std::printf("rss_kb before_setup=%ld idle_after_first_pass=%ld\n", before_setup, idle);
  for (const auto& [n, kb] : marks) std::printf("rss_kb after %d passes=%ld\n", n, kb);
  std::printf("passes_per_second=%.1f\n", passes / secs);
  std::remove(seed.c_str());
  std::remove(kubeconfig.c_str());
  return 0;
}

// 500 ConfigMaps: our split, decode and server-side apply, then kubectl's, against the same
// kube-sim, each into objects of its own.
int Apply500(const std::string& kubectl) {
  World& w = SharedWorld();
  std::string ours = Manifest("ours", 500), theirs = Manifest("kubectl", 500);
  std::string file = fmt::format("/tmp/pass-bench-500-{}.yaml", getpid());
  std::ofstream(file) << theirs;
  log::Logger quiet(std::make_shared<NullSink>());
  auto t0 = steady_clock::now();
  auto objects = controllers::getObjectsFromYamlString(ours, quiet);
  if (!objects.ok()) return 1;
  for (const auto& obj : *objects) {
    kube::ApplyOptions o;
    o.field_manager = "rdeEnactor";
    o.force = true;
    if (!w.kube->clients->Objects().Apply(w.kube->ctx, obj, o).ok()) return 1;
  }
  double ours_s = duration<double>(steady_clock::now() - t0).count();
  std::string cmd =
      fmt::format("{} --kubeconfig {} apply --server-side -f {} > /dev/null", kubectl, w.world.admin_kubeconfig, file);
  auto t1 = steady_clock::now();
  int rc = std::system(cmd.c_str());
  double theirs_s = duration<double>(steady_clock::now() - t1).count();
  std::remove(file.c_str());
  std::printf("apply500 ours_s=%.3f kubectl_s=%.3f ratio=%.3f kubectl_rc=%d\n", ours_s, theirs_s, ours_s / theirs_s,
              rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || args.size() == 4) && args[0] == "--callgrind") {
    return Callgrind(std::stoi(args[1]), std::stoi(args[2]), args.size() == 4 ? std::stoi(args[3]) : 20);
  }
  if (args.size() == 2 && args[0] == "--series") return Series(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "--breakdown") return Breakdown(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "--rss") return Rss(std::stoi(args[1]));
  if (args.size() == 2 && args[0] == "--apply500") return Apply500(args[1]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
