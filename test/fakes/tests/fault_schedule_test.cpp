// The seeded fault schedules of both fakes and the history checks of the Stratum fake: a seed
// replays, each endpoint meets only the faults that fit it, and each invariant catches its
// smallest breach and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "fake_stratum.h"
#include "fakes/kube/kube_sim.h"
#include "history_checks.h"

namespace stratumfake {
namespace {

using json = nlohmann::json;

TEST(FaultScheduleTest, ASeedReplaysAndEachEndpointMeetsOnlyWhatFits) {
  const std::vector<std::string> endpoints = {"login",
                                              "entity.get",
                                              "entity.put.status",
                                              "entity.put.version",
                                              "entity.put.errorSet",
                                              "entity.put.eventSet",
                                              "invoke",
                                              "task",
                                              "other"};
  for (std::uint64_t seed : {1ULL, 2ULL, 977ULL}) {
    FaultSchedule s{seed, 0.3, {}};
    int faults = 0, draws = 0;
    for (const auto& e : endpoints) {
      std::vector<Fault> fit = FaultsFor(e);
      for (std::uint64_t i = 0; i < 2000; ++i) {
        Fault f = Decide(s, e, i);
        ASSERT_EQ(f, Decide(s, e, i)) << e << "#" << i;
        if (fit.empty()) {
          ASSERT_EQ(f, Fault::kNone) << e;
          continue;
        }
        ++draws;
        if (f == Fault::kNone) continue;
        ++faults;
        ASSERT_NE(std::find(fit.begin(), fit.end(), f), fit.end()) << e << " got " << FaultName(f);
      }
    }
    EXPECT_NEAR(static_cast<double>(faults) / draws, 0.3, 0.03) << seed;
  }
  // Another seed, another schedule; rate 0 injects nothing; a kind filter keeps to its kinds.
  int differ = 0;
  for (std::uint64_t i = 0; i < 200; ++i)
    differ += Decide({1, 0.3, {}}, "entity.get", i) != Decide({2, 0.3, {}}, "entity.get", i);
  EXPECT_GT(differ, 20);
  for (std::uint64_t i = 0; i < 200; ++i) {
    EXPECT_EQ(Decide({5, 0.0, {}}, "entity.put.status", i), Fault::kNone);
    Fault f = Decide({5, 1.0, {Fault::kStoreThenDrop, Fault::kSlowTask}}, "entity.put.status", i);
    EXPECT_EQ(f, Fault::kStoreThenDrop);  // the slow task does not fit a write
  }
}

TEST(FaultScheduleTest, KubeSchedulesReplayAndLoseAnswersOnlyOfWrites) {
  for (std::uint64_t i = 0; i < 500; ++i) {
    enactor::fakes::KubeFaultSchedule s{7, 0.5, "/api", {}};
    auto post = enactor::fakes::DecideKube(s, "POST /api/v1/namespaces/default/configmaps", i);
    EXPECT_EQ(post, enactor::fakes::DecideKube(s, "POST /api/v1/namespaces/default/configmaps", i));
    EXPECT_NE(post, enactor::fakes::KubeFaultKind::kApplyAnswerLost);
    auto patch = enactor::fakes::DecideKube(s, "PATCH /api/v1/namespaces/default/configmaps", i);
    EXPECT_NE(patch, enactor::fakes::KubeFaultKind::kCreateAnswerLost);
  }
}

// The smallest breach of each invariant, each on one edit of a clean next version.
TEST(HistoryChecksTest, EachInvariantOnItsSmallestCase) {
  const json before = json::parse(R"({
    "spec": {"enactor": {"operations": [
      {"verb": "apply", "name": "one", "sequence": 1},
      {"verb": "apply", "name": "two", "sequence": 2, "retryUntilSuccess": true},
      {"verb": "create", "name": "three", "sequence": 3}]}},
    "status": {"trellis": {"phase": "provisioned"},
      "enactor": {"lastAppliedSequence": 1, "operations": [{"name": "one", "sequence": 1, "output": "success"}],
                  "errorSet": [{"name": "E", "occurredAt": "t1"}], "eventSet": [{"name": "V", "occurredAt": "t1"}]}}})");
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::vector<std::string> expected;
    HistoryOptions options = {};
  };
  HistoryOptions tiny;
  tiny.max_document_bytes = 100;
  HistoryOptions window_of_one;
  window_of_one.outcome_window = 1;
  HistoryOptions with_secret;
  with_secret.secrets = {"pw-alice"};
  auto st = [](json& d) -> json& { return d["status"]["enactor"]; };
  const std::vector<Case> cases = {
      {"a clean outcome",
       [&](json& d) {
         st(d)["operations"].push_back({{"name", "two"}, {"sequence", 2}, {"output", "failed"}});
         st(d)["lastAppliedSequence"] = 2;
       },
       {}},
      {"the enactor trims its own spec", [](json& d) { d["spec"]["enactor"]["operations"].erase(0); }, {}},
      {"another component's section", [](json& d) { d["status"]["trellis"]["phase"] = "gone"; }, {"foreign-section"}},
      {"the sequence goes down", [&](json& d) { st(d)["lastAppliedSequence"] = 0; }, {"sequence-down"}},
      {"an outcome twice",
       [&](json& d) { st(d)["operations"].push_back(st(d)["operations"][0]); },
       {"duplicate-outcome"}},
      {"a retried operation's outcomes",
       [&](json& d) {
         st(d)["operations"].push_back({{"name", "two"}, {"sequence", 2}, {"output", "failed"}});
         st(d)["operations"].push_back({{"name", "two"}, {"sequence", 2}, {"output", "success"}});
         st(d)["lastAppliedSequence"] = 2;
       },
       {}},
      {"an applied operation without outcome", [&](json& d) { st(d)["lastAppliedSequence"] = 3; }, {"missing-outcome"}},
      {"an outcome that left a full window", [&](json& d) { st(d)["lastAppliedSequence"] = 3; }, {}, window_of_one},
      {"a record twice", [&](json& d) { st(d)["eventSet"].push_back(st(d)["eventSet"][0]); }, {"duplicate-record"}},
      {"two records of their own",
       [&](json& d) {
         st(d)["errorSet"].push_back({{"name", "E"}, {"occurredAt", "t2"}});
       },
       {}},
      {"the placeholder", [&](json& d) { st(d)["errorSet"][0]["detail"] = "password=***"; }, {"redaction"}},
      {"a secret", [&](json& d) { st(d)["errorSet"][0]["detail"] = "pw-alice"; }, {"redaction"}, with_secret},
      {"too large", [](json&) {}, {"size"}, tiny},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json after = before;
    c.edit(after);
    std::string text = after.dump();
    std::vector<std::string> got;
    for (const auto& [invariant, detail] : CheckWrite(before, after, text.size(), text, 0, c.options)) {
      got.push_back(invariant);
    }
    EXPECT_EQ(got, c.expected);
  }
  // A breach already in the version before is not charged to the next write again.
  json doubled = before;
  st(doubled)["operations"].push_back(st(doubled)["operations"][0]);
  json next = doubled;
  st(next)["version"] = "0.7.3";
  std::string text = next.dump();
  EXPECT_TRUE(CheckWrite(doubled, next, text.size(), text, 0, {}).empty());
}

TEST(HistoryChecksTest, WritersAreToldApartByWhatTheyChange) {
  const json before = {{"status", {{"enactor", {{"lastAppliedSequence", 1}, {"version", "0.7.1"}}}}}};
  const std::vector<std::pair<std::function<void(json&)>, std::string>> cases = {
      {[](json& d) { d["status"]["enactor"]["lastAppliedSequence"] = 2; }, "status"},
      {[](json& d) { d["status"]["enactor"]["retrySet"] = json::array({1}); }, "status"},
      {[](json& d) { d["status"]["enactor"]["errorSet"] = json::array({1}); }, "errorSet"},
      {[](json& d) { d["status"]["enactor"]["eventSet"] = json::array({1}); }, "eventSet"},
      {[](json& d) { d["status"]["enactor"]["version"] = "0.7.2"; }, "version"},
      {[](json&) {}, "none"},
  };
  for (const auto& [edit, writer] : cases) {
    json after = before;
    edit(after);
    EXPECT_EQ(WriterOf(before, after), writer) << after.dump();
  }
}

}  // namespace
}  // namespace stratumfake
