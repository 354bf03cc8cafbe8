// The session client's lookups against the Stratum fake on loopback: the organisation look-up
// every pass makes, the page walk of a 300-right role, and a task wait of three polls (the
// sleeps between polls are skipped, so the figure is the cost of the polls alone). Each
// reports the requests it made per iteration, to be held against the expected count.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_stratum.h"
#include "stratum/orbit/log/sdk_log.h"
#include "stratum/orbit/lookup.h"
#include "stratum/orbit/stratum_client.h"
#include "stratum/orbit/task.h"

namespace {

using enactor::Context;

struct Server {
  stratumfake::FakeStratum fake;
  Server() {
    std::vector<std::string> rights;
    for (int i = 0; i < 300; ++i) rights.push_back("Right " + std::to_string(i));
    fake.AddOrg({"acme", "", "", {{"vdc-1", ""}}});
    fake.AddRole({"Big", rights});
    fake.AddUser({"alice", "acme", "bench-password", {"Big"}});
    if (!fake.Start().ok()) std::abort();
  }
};

Server& TheServer() {
  static Server* s = new Server();
  return *s;
}

orbit::StratumClient LoggedIn() {
  (void)orbit::log::Configure(orbit::log::Settings{});
  auto c = orbit::NewStratumClient(*orbit::ParseUrl(TheServer().fake.BaseUrl() + "/api"), false);
  c.APIVersion = "37.2";
  if (!c.GetAuthResponse(Context::Background(), "alice", "bench-password", "acme").ok()) std::abort();
  return c;
}

// Requests per iteration since the last clear, then a clear (the fake's log stays small).
void CountRequests(benchmark::State& state, size_t* total) {
  *total += TheServer().fake.Requests().size();
  TheServer().fake.ClearRequests();
  state.counters["requests/iter"] = benchmark::Counter(static_cast<double>(*total), benchmark::Counter::kAvgIterations);
}

void BM_GetOrgByName(benchmark::State& state) {
  orbit::StratumClient c = LoggedIn();
  TheServer().fake.ClearRequests();
  size_t total = 0;
  for (auto _ : state) {
    auto org = c.GetOrgByName(Context::Background(), "acme");
    if (!org.ok()) state.SkipWithError(org.error().text().c_str());
    benchmark::DoNotOptimize(org);
    CountRequests(state, &total);  // expected: 2 (the list, then the organisation)
  }
}
BENCHMARK(BM_GetOrgByName)->UseRealTime();

void BM_RightsPageWalk(benchmark::State& state) {
  orbit::StratumClient c = LoggedIn();
  auto info = c.GetSessionInfo(Context::Background());
  if (!info.ok() || info->RoleRefs.empty()) {
    state.SkipWithError("no role in the session");
    return;
  }
  orbit::Role role;
  role.client = &c;
  role.Role_.ID = info->RoleRefs.front().ID;
  TheServer().fake.ClearRequests();
  size_t total = 0;
  for (auto _ : state) {
    auto rights = role.GetRights(Context::Background(), {});
    if (!rights.ok() || rights->size() != 300) state.SkipWithError("page walk failed");
    benchmark::DoNotOptimize(rights);
    CountRequests(state, &total);  // expected: 3 pages of 128
  }
}
BENCHMARK(BM_RightsPageWalk)->UseRealTime();

void BM_TaskWaitThreePolls(benchmark::State& state) {
  orbit::StratumClient c = LoggedIn();
  size_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    stratumfake::TaskSeed seed;
    seed.statuses = {"running", "running", "success"};
    orbit::Task task = orbit::NewTaskFromHref(&c, TheServer().fake.AddTask(seed));
    task.sleep = [](const Context&, std::chrono::nanoseconds) { return true; };
    TheServer().fake.ClearRequests();
    state.ResumeTiming();
    auto st = task.WaitInspectTaskCompletion(Context::Background(), nullptr, std::chrono::seconds(3));
    if (!st.ok()) state.SkipWithError(st.error().text().c_str());
    CountRequests(state, &total);  // expected: 3
  }
}
BENCHMARK(BM_TaskWaitThreePolls)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
