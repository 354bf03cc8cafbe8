// Requests per second of the session client's request layer against the Stratum fake on
// loopback: one legacy GET with an XML answer per iteration, SDK log off and on.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "fake_stratum.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/stratum_client.h"

namespace {

// Seeds the fake before starting it, so the first request already finds the organisations, the
// user and the token. The token belongs to alice in acme, the organisation LoggedIn signs in to.
struct Server {
  stratumfake::FakeStratum fake;
  Server() {
    fake.AddOrg({"system", "", "", {}});
    fake.AddOrg({"acme", "", "", {{"vdc-1", ""}}});
    fake.AddUser({"alice", "acme", "bench-password", {"Viewer"}});
    fake.AddToken({"bench-refresh-token", "alice", "acme"});
    if (!fake.Start().ok()) std::abort();
  }
};

// Built at the first call and never deleted, so both benchmarks share one running fake and its
// request log.
Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

// The API version is set before the sign-in. A failure aborts the process, because no benchmark
// state is at hand here to report it.
orbit::StratumClient LoggedIn() {
  auto c = orbit::NewStratumClient(*orbit::ParseUrl(TheServer().fake.BaseUrl() + "/api"), false);
  c.APIVersion = "37.2";
  if (!c.SetToken(enactor::Context::Background(), "acme", "API-token", "bench-refresh-token").ok()) std::abort();
  return c;
}

void RunOrgListReads(benchmark::State& state) {
  orbit::StratumClient c = LoggedIn();
  std::string url = TheServer().fake.BaseUrl() + "/api/org";
  int n = 0;
  for (auto _ : state) {
    orbit::types::OrgList orgs;
    auto resp = c.executeRequest(enactor::Context::Background(), url, "GET", "", "error retrieving org list: %s",
                                 nullptr, orbit::Into(orgs), c.APIVersion);
    if (!resp.ok()) state.SkipWithError(resp.error().text().c_str());
    benchmark::DoNotOptimize(orgs);
    // Empties the fake's request log after every 2000 reads, so it does not grow with the
    // iteration count.
    if (++n % 2000 == 0) TheServer().fake.ClearRequests();
  }
  // kIsRate divides the iterations by the elapsed time, which is wall time because both benchmarks
  // are registered with UseRealTime.
  state.counters["req/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_OrgListLogOff(benchmark::State& state) {
  (void)orbit::log::Configure(orbit::log::Settings{});
  RunOrgListReads(state);
}
BENCHMARK(BM_OrgListLogOff)->UseRealTime();

void BM_OrgListLogOn(benchmark::State& state) {
  // The process id in the name keeps the logs of two simultaneous runs apart.
  std::string path =
      (std::filesystem::temp_directory_path() / ("orbit-bench-" + std::to_string(getpid()) + ".log")).string();
  orbit::log::Settings s;
  s.log_enabled = true;
  s.log_file_name = path;
  if (!orbit::log::Configure(s).ok()) state.SkipWithError("cannot open the SDK log");
  RunOrgListReads(state);
  (void)orbit::log::Configure(orbit::log::Settings{});
  // Removed only after the default settings are back in force, so the file is no longer the
  // configured log.
  std::filesystem::remove(path);
}
BENCHMARK(BM_OrgListLogOn)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
