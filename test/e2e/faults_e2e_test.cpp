// The rde-enactor process, passes one second apart, while Stratum and Kubernetes misbehave:
// 412 storms on every writer of the RDE, 5xx answers and dropped connections at each step of
// a pass, failing tasks, slow servers and links, servers that restart mid-pass, dropped
// watches, 410 Gone, 429 and 500 answers. After each fault the process is still running,
// the RDE never broke (see RdeWatcher), every operation ends up recorded once, a later pass
// finds nothing left to do, and SIGTERM ends the process with status 0.
#include <gtest/gtest.h>

#include <functional>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr const char* kEntities = "/cloudapi/1.0.0/entities/";
constexpr const char* kNothingLeft = "all the user-specified operations are executed";

struct FaultCase {
  std::string name;
  bool secure = false;         // operation values only through the server behaviour
  bool stale_version = false;  // the release stamp is written too
  bool capi = false;           // a capiYaml manifest (manifest events are written too)
  bool link = false;           // operation 2 fetches its manifest from a link
  bool ops_may_fail = false;   // an operation may run into the fault (its failure is its outcome)
  // Before the process starts.
  std::function<void(stratumfake::FakeStratum&, fakes::KubeSim&)> inject;
  // While it runs; leaves no fault behind.
  std::function<void(stratumfake::FakeStratum&, fakes::KubeSim&)> during;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Waits (bounded) until Stratum has seen `n` requests of `method` on `prefix`.
void SeenAtLeast(stratumfake::FakeStratum& f, const char* method, const std::string& prefix, size_t n,
                 milliseconds limit = seconds(20)) {
  Eventually([&] { return f.CountRequests(method, prefix) >= n; }, limit);
}

fakes::KubeFault KubeFailure(const char* method, const char* prefix, int status, int times) {
  fakes::KubeFault f;
  f.method = method;
  f.path_prefix = prefix;
  f.status = status;
  f.times = times;
  return f;
}

std::string Printable(const ::testing::TestParamInfo<FaultCase>& info) {
  std::string out;
  for (char c : info.param.name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

const std::vector<FaultCase>& Cases() {
  using F = stratumfake::FakeStratum;
  using K = fakes::KubeSim;
  auto fail = [](const char* method, std::string prefix, int status, int n) {
    return [=](F& f, K&) { f.FailNext(method, prefix, status, n); };
  };
  auto drop = [](std::string prefix, int n) { return [=](F& f, K&) { f.DropNext(prefix, n); }; };
  static const std::vector<FaultCase> cases = {
      // Every writer meets a long run of 412: the stamp (100 attempts), the manifest events
      // (9 attempts), the status write-back (10 attempts, then the pass fails and is retried).
      {"412 storm on every writer", false, true, true, false, false,
       [](F& f, K&) { f.ConflictNextEntityWrites(1000000); },
       [](F& f, K&) {
         SeenAtLeast(f, "PUT", kEntities, 400);
         f.ConflictNextEntityWrites(0);
       }},
      {"503 on versions", false, false, false, false, false, fail("GET", "/api/versions", 503, 3), nullptr},
      {"500 on login", false, false, false, false, false, fail("POST", "/cloudapi/1.0.0/sessions", 500, 3), nullptr},
      {"502 on org lookup", false, false, false, false, false, fail("GET", "/api/org", 502, 3), nullptr},
      {"500 on entity read", false, false, false, false, false, fail("GET", kEntities, 500, 3), nullptr},
      {"503 on entity writes", false, true, true, false, false, fail("PUT", kEntities, 503, 4), nullptr},
      {"500 on behaviour invocation", true, false, false, false, false, fail("POST", kEntities, 500, 3), nullptr},
      {"500 on task poll", true, false, false, false, false, fail("GET", "/api/task/", 500, 3), nullptr},
      {"dropped versions", false, false, false, false, false, drop("/api/versions", 3), nullptr},
      {"dropped login", false, false, false, false, false, drop("/cloudapi/1.0.0/sessions", 3), nullptr},
      {"dropped org lookup", false, false, false, false, false, drop("/api/org", 3), nullptr},
      {"dropped entity read", false, false, false, false, false, drop(kEntities, 2), nullptr},
      {"dropped entity writes", false, false, true, false, false, nullptr,
       [](F& f, K&) {
         SeenAtLeast(f, "PUT", kEntities, 1);
         f.DropNext(kEntities, 3);
       }},
      {"dropped task poll", true, false, false, false, false, drop("/api/task/", 3), nullptr},
      {"task ends in error", true, false, false, false, false,
       [](F& f, K&) {
         f.SetTaskScript({0, "error", "task failed"});
       },
       [](F& f, K&) {
         SeenAtLeast(f, "GET", "/api/task/", 3);
         f.SetTaskScript({0, "success", ""});
       }},
      {"slow Stratum", false, true, true, false, false, [](F& f, K&) { f.SetDelay("/", milliseconds(150)); },
       [](F& f, K&) {
         SeenAtLeast(f, "PUT", kEntities, 2);
         f.SetDelay("/", milliseconds(0));
       }},
      {"slow link", false, false, false, true, false, [](F& f, K&) { f.SetDelay("/links/", milliseconds(1500)); },
       nullptr},
      {"Stratum restarts mid-pass", false, false, true, false, false,
       [](F& f, K&) { f.SetDelay(kEntities, milliseconds(200)); },
       [](F& f, K&) {
         SeenAtLeast(f, "PUT", kEntities, 1);
         f.Stop();
         std::this_thread::sleep_for(milliseconds(500));
         ASSERT_TRUE(f.Start().ok());
         f.SetDelay(kEntities, milliseconds(0));
       }},
      {"watches dropped", false, false, false, false, false, nullptr,
       [](F&, K& k) {
         for (int i = 0; i < 10; ++i) {
           k.DropWatches();
           std::this_thread::sleep_for(milliseconds(150));
         }
       }},
      {"410 Gone on re-watch", false, false, false, false, false, nullptr,
       [](F&, K& k) {
         Eventually([&] { return k.OpenWatches() > 0; });
         k.CompactHistory();
         k.DropWatches();
       }},
      {"429 on the Secret", false, false, false, false, false,
       [](F&, K& k) { k.AddFault(KubeFailure("GET", "/api/v1/namespaces/default/secrets/", 429, 3)); }, nullptr},
      {"429 with Retry-After on every apply", false, false, true, false, false,
       [](F&, K& k) {
         auto f = KubeFailure("PATCH", "/api/v1/namespaces/default/configmaps/", 429, 3);
         f.retry_after = "1";
         k.AddFault(f);
       },
       nullptr},
      {"500 on list and watch", false, false, false, false, false,
       [](F&, K& k) { k.AddFault(KubeFailure("GET", "/apis/enactor.tolvane.com/v1alpha1/rdeenactors", 500, 2)); },
       nullptr},
      {"kube-sim restarts mid-pass", false, false, true, false, true,
       [](F& f, K&) { f.SetDelay(kEntities, milliseconds(200)); },
       [](F& f, K& k) {
         SeenAtLeast(f, "PUT", kEntities, 1);
         k.Stop();
         std::this_thread::sleep_for(milliseconds(700));
         ASSERT_TRUE(k.Start().ok());
         f.SetDelay(kEntities, milliseconds(0));
       }},
  };
  return cases;
}

class FaultsE2E : public SimsEnv, public ::testing::WithParamInterface<FaultCase> {
 protected:
  bool SecureValues() override { return GetParam().secure; }
};

TEST_P(FaultsE2E, SurvivesLosesNothingAndConverges) {
  const FaultCase& c = GetParam();
  const std::string capi =
      "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: from-capi\n  namespace: default\ndata:\n  a: b\n";
  json ops = json::array({ApplyOp("cm-1", 1), ApplyOp("cm-2", 2), ApplyOp("cm-3", 3)});
  if (c.link) {
    ops[1]["valueType"] = "yamlLink";
    ops[1]["values"] = json::array({fake->BaseUrl() + "/links/cm-2.yaml"});
    fake->FailNext("GET", "/links/", 200, 1000, ApplyOp("cm-2", 2)["values"][0], "application/yaml");
  }
  Put(Document(ops, 0, c.stale_version ? "0.7.1" : "0.7.2", c.capi ? std::optional<std::string>(capi) : std::nullopt));
  // Another component writes its own section while the pass runs.
  fake->WriteBeforeNextEntityWrite(kRdeId, [](std::string& text) {
    auto doc = json::parse(text);
    doc["status"]["other"] = {{"owner", "someone else"}};
    text = doc.dump();
  });
  RdeWatcher watcher(*fake);
  if (c.inject) c.inject(*fake, *sim);
  auto proc = StartEnactor("faults");
  ASSERT_TRUE(proc->started());
  if (c.during) c.during(*fake, *sim);

  bool converged = Eventually(
      [&] {
        auto outcomes = Outcomes();
        if (LastApplied() != 3 || outcomes.size() != 3) return false;
        return c.ops_may_fail || (outcomes[1] == "success" && outcomes[2] == "success" && outcomes[3] == "success");
      },
      seconds(40));
  EXPECT_TRUE(converged) << Stored().dump(1) << proc->Output().substr(0, 20000);
  EXPECT_TRUE(proc->Running()) << proc->Output().substr(0, 20000);
  // Later passes find nothing to do and write nothing.
  auto clean_passes = [&] {
    std::string out = proc->Output();
    size_t n = 0;
    for (size_t at = out.find(kNothingLeft); at != std::string::npos; at = out.find(kNothingLeft, at + 1)) ++n;
    return n;
  };
  size_t clean = clean_passes();
  EXPECT_TRUE(Eventually([&] { return clean_passes() > clean; })) << proc->Output().substr(0, 20000);
  size_t writes = fake->CountRequests("PUT", kEntities);
  json history = Stored()["status"]["enactor"]["operations"];
  EXPECT_TRUE(Eventually([&] { return clean_passes() > clean + 1; })) << proc->Output().substr(0, 20000);
  EXPECT_EQ(Stored()["status"]["enactor"]["operations"], history);
  // With a capiYaml every pass records its manifest event; without, nothing is written.
  if (!c.capi) {
    EXPECT_EQ(fake->CountRequests("PUT", kEntities), writes);
  }
  watcher.Stop();
  for (const auto& p : watcher.Problems()) ADD_FAILURE() << p;
  json doc = Stored();
  EXPECT_EQ(doc["status"]["other"]["owner"], "someone else");
  EXPECT_EQ(doc["status"]["enactor"]["version"], "0.7.2");
  auto outcomes = Outcomes();
  for (int seq : {1, 2, 3}) {
    std::string cm = "cm-" + std::to_string(seq);
    EXPECT_EQ(sim->Object("", "configmaps", "default", cm).has_value(), outcomes[seq] == "success") << cm;
  }
  if (c.capi) {
    EXPECT_TRUE(sim->Object("", "configmaps", "default", "from-capi"));
  }
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0) << proc->Output().substr(0, 20000);
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultsE2E, ::testing::ValuesIn(Cases()), Printable);

class SecureSims : public SimsEnv {
 protected:
  bool SecureValues() override { return true; }
};

// A task that never ends holds the pass; SIGTERM lets it run for the grace period, then
// cancels it: the process ends with status 0 and the RDE is as it was.
TEST_F(SecureSims, TaskThatNeverEndsIsCancelledBySigterm) {
  fake->SetTaskScript({1000000, "success", ""});
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  RdeWatcher watcher(*fake);
  auto proc = StartEnactor("endless-task");
  SeenAtLeast(*fake, "GET", "/api/task/", 1);
  ASSERT_GE(fake->CountRequests("GET", "/api/task/"), 1u) << proc->Output();
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(45)), 0) << proc->Output();
  EXPECT_NE(proc->Output().find("did not finish within the grace period"), std::string::npos) << proc->Output();
  watcher.Stop();
  for (const auto& p : watcher.Problems()) ADD_FAILURE() << p;
  EXPECT_EQ(LastApplied(), 0);
  EXPECT_FALSE(sim->Object("", "configmaps", "default", "cm-1"));
}

class PlainSims : public SimsEnv {};

// SIGTERM in the middle of a pass: the pass runs to its end (every operation recorded) and
// the process ends with status 0.
TEST_F(PlainSims, SigtermDuringAPassLetsItFinish) {
  fake->SetDelay(kEntities, milliseconds(120));
  Put(Document(json::array({ApplyOp("cm-1", 1), ApplyOp("cm-2", 2), ApplyOp("cm-3", 3), ApplyOp("cm-4", 4)}), 0));
  RdeWatcher watcher(*fake);
  auto proc = StartEnactor("sigterm-mid-pass");
  SeenAtLeast(*fake, "PUT", kEntities, 1);
  ASSERT_LT(LastApplied(), 4);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0) << proc->Output();
  watcher.Stop();
  for (const auto& p : watcher.Problems()) ADD_FAILURE() << p;
  EXPECT_EQ(LastApplied(), 4);
  EXPECT_EQ(Outcomes().size(), 4u);
  EXPECT_EQ(proc->Output().find("did not finish within the grace period"), std::string::npos);
}

}  // namespace
}  // namespace enactor::e2e
