// The controller binary under the loads that once starved its metrics and thrashed its
// caches, against kube-sim (in this process, for its request log and its TokenReviews) and
// the Stratum fake. Prints Markdown.
//
//   surfaces_bench flood [SECONDS=30] [CONNECTIONS=80]
//     --metrics-secure; a reader (a ServiceAccount allowed to get /metrics) scrapes once a
//     second, first alone for SECONDS/3, then while CONNECTIONS connections send random bearer
//     tokens as fast as they are answered. Reports the reader's 200s, the reviews kube-sim got
//     against the budget (20 at once, 5 a second), the flood's requests and their answers, and
//     passes a second before and during the flood.
//   surfaces_bench identities [N=1000] [SECONDS=30]
//     N RDEEnactors, each with a ServiceAccount of its own (spec.serviceAccountName) and an RDE
//     whose capiYaml is applied every pass; after every object has passed once, the reads of
//     /api and /apis over SECONDS, per pass.
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/http/client.h"
#include "support/enactor_process.h"
#include "support/objects.h"
#include "support/rde_document.h"
#include "support/world.h"

namespace {

using namespace std::chrono;
using enactor::Context;
using nlohmann::json;
namespace support = enactor::support;
namespace http = enactor::http;

constexpr const char* kRdeType = "urn:vcloud:type:tolvane:trellisCluster:1.2.0";

// Ends with status 1, the same as a run that misses its criterion. Wrong usage returns 2 from
// main.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "surfaces_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string RdeId(int i) {
  // Pads the number to twelve digits, so 7 ends in 000000000007. Each i gets an id of its own and
  // the last group keeps its fixed width.
  return fmt::format("urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{:012d}", i);
}

// An RDE whose capiYaml (one ConfigMap) is applied on every pass.
json Rde(int i) {
  support::RdeDocumentOptions o;
  // The index in the name keeps the ConfigMaps apart, as they all land in the default namespace.
  o.capi_yaml = fmt::format("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: capi-{}\n  namespace: default\n", i);
  o.status_enactor = support::EnactorStatus(0, "0.7.2");
  return support::RdeDocument(o);
}

// The sum of a counter's series in a Prometheus text.
double Sum(const std::string& text, const std::string& name) {
  double total = 0;
  // The newline in front of the name ties the match to the start of a line, which passes over the
  // HELP and TYPE comment lines that also contain it. If nothing matches, the sum is 0, which is
  // also the result for an empty text.
  for (size_t at = text.find("\n" + name); at != std::string::npos; at = text.find("\n" + name, at + 1)) {
    size_t end = text.find('\n', at + 1);
    std::string line = text.substr(at + 1, end - at - 1);
    // The name must be followed by a label set or a space. Otherwise a longer metric name that
    // merely begins with this one would be added in.
    if (line.size() > name.size() && line[name.size()] != '{' && line[name.size()] != ' ') continue;
    // The value is what follows the last space: a line such as name{a="b"} 12 adds 12.
    total += std::strtod(line.substr(line.rfind(' ') + 1).c_str(), nullptr);
  }
  return total;
}

struct Setup {
  support::World world;
  std::string dir = fmt::format("/tmp/surfaces-bench-{}", getpid());
  Context ctx = Context::Background();

  Setup() {
    support::WorldOptions o;
    o.dir = dir;
    o.stratum.secure_values = false;
    if (std::string err = world.Start(o); !err.empty()) Fail(err);
    world.AddTenant();
    // The credentials Secret is created once, ahead of any RDEEnactor.
    auto made = world.rest->Create(ctx, support::World::kSecrets, "default", support::CredentialsSecret());
    if (!made.ok()) Fail(made.error().text());
  }
  ~Setup() {
    // The world stops before its directory is deleted, so nothing it runs loses its files while
    // still in use.
    world.Stop();
    std::filesystem::remove_all(dir);
  }
  // Puts the RDE in place first, then the ServiceAccount if one is named, and the RDEEnactor last,
  // so a controller that picks up the object finds what it refers to. With an empty
  // service_account the spec field is left out altogether.
  void AddEnactor(int i, const std::string& service_account = "") {
    world.stratum->PutEntity({RdeId(i), kRdeType, fmt::format("c{}", i), "acme", Rde(i).dump()});
    support::EnactorRefs refs;
    refs.rde_id = RdeId(i);
    refs.site = world.stratum->BaseUrl();
    json obj = support::Enactor("default", fmt::format("c{}", i), refs);
    if (!service_account.empty()) {
      obj["spec"]["serviceAccountName"] = service_account;
      json sa = {{"apiVersion", "v1"},
                 {"kind", "ServiceAccount"},
                 {"metadata", {{"name", service_account}, {"namespace", "default"}}}};
      if (auto st = world.rest->Create(ctx, {"", "v1", "serviceaccounts"}, "default", sa); !st.ok()) {
        Fail(st.error().text());
      }
    }
    if (auto st = world.CreateServed(support::World::kEnactors, "default", obj); !st.ok()) Fail(st.error().text());
  }
  // Returns only once the controller has logged that its workers are starting, and gives up after
  // 60 seconds. The ports are filled in through the reference, so callers may read them only after
  // this returns.
  std::unique_ptr<support::Process> Start(std::vector<std::string> extra, support::EnactorPorts& ports,
                                          const std::string& requeue = "1") {
    support::EnactorLaunch l{world.admin_kubeconfig, dir + "/enactor.log", requeue, std::move(extra), {}};
    auto p = support::StartEnactor(l, &ports);
    if (!p->WaitForOutput("Starting workers", seconds(60))) Fail("the controller did not start:\n" + p->Output());
    return p;
  }
};

int Flood(int seconds_total, int connections) {
  Setup s;
  const std::string reader = "reader-token-bench";
  // The token is first tied to a user, and that user is then granted get on /metrics. The reader
  // needs both, since a known token without the grant identifies a user but allows nothing.
  s.world.sim->AddTokenUser(reader,
                            {"system:serviceaccount:monitoring:prometheus", "uid-p", {"system:authenticated"}, {}});
  s.world.sim->GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  for (int i = 0; i < 4; ++i) s.AddEnactor(i);
  support::EnactorPorts ports;
  auto p = s.Start({"--metrics-secure"}, ports);
  http::ClientOptions o;
  o.tls.insecure_skip_verify = true;
  // Keeps a proxy set in the environment from coming between the client and the loopback address.
  o.proxy_from_environment = false;
  o.timeout = seconds(10);
  auto scrape = [&](http::Client& c, const std::string& token) -> std::pair<int, std::string> {
    http::Request req;
    req.url = fmt::format("https://127.0.0.1:{}/metrics", ports.metrics);
    req.headers.Set("Authorization", "Bearer " + token);
    auto r = c.Do(Context::Background().WithTimeout(seconds(10)), req);
    // A request that gets no answer comes back as status 0 with an empty body. It therefore counts
    // under other in the flood and as a missed 200 for the reader.
    return r.ok() ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  // Matches POSTs with "reviews" anywhere in the path, so tokenreviews and subjectaccessreviews
  // both count against the budget.
  auto reviews = [&] {
    int n = 0;
    for (const auto& r : s.world.sim->Requests())
      n += r.method == "POST" && r.path.find("reviews") != std::string::npos;
    return n;
  };
  http::Client reader_client(o);
  // The reader alone: the passes' normal rate.
  auto quiet = seconds(std::max(3, seconds_total / 3));
  auto [first_status, first] = scrape(reader_client, reader);
  if (first_status != 200) Fail(fmt::format("the reader's first scrape got {}", first_status));
  auto t0 = steady_clock::now();
  // The quiet phase lasts a third of the run but at least 3 seconds: 30 gives 10, and 6 gives 3
  // instead of 2.
  std::this_thread::sleep_until(t0 + quiet);
  auto [mid_status, mid] = scrape(reader_client, reader);
  // The counter is cumulative, so the rate is the difference of two scrapes over the time between
  // them. For example, 40 more passes in 10 seconds make 4 a second.
  double quiet_rate = (Sum(mid, "rde_enactor_passes_total") - Sum(first, "rde_enactor_passes_total")) /
                      duration<double>(steady_clock::now() - t0).count();

  // Taken after the quiet phase, so the reviews caused by the reader's first two scrapes are not
  // charged to the flood.
  const int reviews_before = reviews();
  std::atomic<bool> flooding{true};
  std::atomic<long> sent{0}, got401{0}, got503{0}, other{0};
  std::vector<std::thread> flood;
  auto f0 = steady_clock::now();
  for (int t = 0; t < connections; ++t) {
    // The thread number is captured by value because the loop goes on changing it. Everything else
    // is shared by reference, so the counters and the flag are atomics.
    flood.emplace_back([&, t] {
      // One client per thread, so the threads do not share a connection.
      http::Client c(o);
      for (long i = 0; flooding; ++i) {
        // Thread number, request number and a random value make every token a new one, so an
        // answer remembered for an earlier token cannot serve it.
        int status = scrape(c, fmt::format("random-{}-{}-{}", t, i, rand())).first;
        ++sent;
        (status == 401 ? got401 : status == 503 ? got503 : other)++;
      }
    });
  }
  int scrapes = 0, ok = 0;
  // Holds the latest good scrape. It starts from the one before the flood, so if every later
  // scrape fails, the flood's pass rate comes out as 0 and not as a negative number.
  std::string last = mid;
  while (steady_clock::now() < f0 + seconds(seconds_total)) {
    auto [status, body] = scrape(reader_client, reader);
    ++scrapes;
    if (status == 200) {
      ++ok;
      last = body;
    }
    std::this_thread::sleep_for(seconds(1));
  }
  // One more reading while the flood is still on, to bring the counters up to date. It is not part
  // of the reader's score.
  auto [end_status, end] = scrape(reader_client, reader);
  if (end_status == 200) last = end;
  flooding = false;
  // Each thread finishes the request it is in before it sees the flag, so the elapsed time below,
  // and the budget worked out from it, include this run-out.
  for (auto& t : flood) t.join();
  double elapsed = duration<double>(steady_clock::now() - f0).count();
  double flood_rate = (Sum(last, "rde_enactor_passes_total") - Sum(mid, "rde_enactor_passes_total")) / elapsed;
  int sent_reviews = reviews() - reviews_before;
  std::printf(
      "| flood | connections | requests (a second) | 401 / 503 / other | reviews sent | budget | reader's 200s | "
      "passes a second alone / under the flood | unreviewed (counter) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  // The budget grows with the measured time: 30 seconds give 20 + 5 x 30 = 170 reviews.
  std::printf("| %.0f s | %d | %ld (%.0f) | %ld / %ld / %ld | %d | %.0f | %d of %d | %.2f / %.2f | %.0f |\n", elapsed,
              connections, sent.load(), sent / elapsed, got401.load(), got503.load(), other.load(), sent_reviews,
              20 + 5 * elapsed, ok, scrapes, quiet_rate, flood_rate, Sum(last, "rde_enactor_metrics_unreviewed_total"));
  // The controller is told to stop and waited for here, while the servers it talks to are still
  // up. Setup's destructor stops those on return.
  p->Signal(SIGTERM);
  p->Wait(seconds(30));
  // Succeeds only if each of the reader's counted scrapes got a 200 and the reviews stayed within
  // the budget plus one: at most 171 for 30 seconds.
  return ok == scrapes && sent_reviews <= 20 + 5 * elapsed + 1 ? 0 : 1;
}

int Identities(int n, int seconds_total) {
  Setup s;
  for (int i = 0; i < n; ++i) s.AddEnactor(i, fmt::format("sa-{}", i));
  support::EnactorPorts ports;
  auto p = s.Start({"--kube-api-qps", "0", "--concurrent", "16"}, ports, "5");
  auto metrics = [&] {
    http::ClientOptions o;
    o.proxy_from_environment = false;
    http::Client c(o);
    http::Request req;
    req.url = fmt::format("http://127.0.0.1:{}/metrics", ports.metrics);
    auto r = c.Do(Context::Background().WithTimeout(seconds(10)), req);
    // A failed scrape gives an empty text, which Sum turns into 0, so the warm-up loop simply
    // tries again.
    return r.ok() ? r->body : std::string();
  };
  auto discovery = [&] {
    int reads = 0;
    // Compares whole paths, so only the two discovery roots count. A read further down, such as
    // /apis/apps/v1, does not.
    for (const auto& r : s.world.sim->Requests()) reads += r.method == "GET" && (r.path == "/api" || r.path == "/apis");
    return reads;
  };
  // Warm-up: every object has passed once.
  auto w0 = steady_clock::now();
  while (Sum(metrics(), "rde_enactor_passes_total") < n) {
    if (steady_clock::now() - w0 > minutes(5)) Fail("the warm-up did not end within 5 minutes");
    std::this_thread::sleep_for(milliseconds(500));
  }
  double warm = duration<double>(steady_clock::now() - w0).count();
  // The reads are taken before the passes here and after them at the end, so their window encloses
  // that of the passes and no read made in between is missed.
  int warm_reads = discovery();
  double passes0 = Sum(metrics(), "rde_enactor_passes_total");
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(seconds_total));
  double passes = Sum(metrics(), "rde_enactor_passes_total") - passes0;
  double elapsed = duration<double>(steady_clock::now() - t0).count();
  int reads = discovery() - warm_reads;
  std::printf(
      "| ServiceAccounts | warm-up (s) | discovery reads in the warm-up | passes after it (a second) | /api + /apis "
      "reads | reads per pass |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::printf("| %d | %.1f | %d | %.0f (%.1f) | %d | %.3f |\n", n, warm, warm_reads, passes, passes / elapsed, reads,
              passes > 0 ? reads / passes : 0.0);
  p->Signal(SIGTERM);
  p->Wait(seconds(30));
  // A single read of /api or /apis after the warm-up makes the run fail.
  return reads == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Falls back to the default when the argument is absent, so "flood 60" runs 60 seconds with 80
  // connections. Text that is not a number becomes 0 through atoi.
  auto arg = [&](size_t i, int def) { return args.size() > i ? std::atoi(args[i].c_str()) : def; };
  if (!args.empty() && args[0] == "flood") return Flood(arg(1, 30), arg(2, 80));
  if (!args.empty() && args[0] == "identities") return Identities(arg(1, 1000), arg(2, 30));
  std::fprintf(stderr, "usage: surfaces_bench flood [SECONDS] [CONNECTIONS] | identities [N] [SECONDS]\n");
  return 2;
}
