/*
 * Checks how the outcome of a pass and the status already stored combine into the next status:
 * conditions, counters, the echoed reconcile request, the length of messages, and whether a
 * difference calls for a write. Small helpers build an object, a report and a fixed time, which go
 * to NextStatus as plain arguments, so the tests need no API server. Successive passes are played
 * by wrapping one result with Obj and handing it back as the stored status.
 */
#include "controllers/enactor_status.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace enactor::controllers {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Counts from a fixed midnight, so results do not depend on when the tests run and different
// minutes give distinguishable transition times.
TimePoint At(int minute) { return TimePoint(sys_days(year{2026} / 12 / 15)) + minutes(minute); }

// A null status leaves the key out altogether, as on an object no pass has written to yet. The
// observedGeneration checks expect the default generation 3.
json Obj(json status = nullptr, std::int64_t generation = 3) {
  json o = {{"metadata", {{"name", "c1"}, {"namespace", "default"}, {"generation", generation}}}};
  if (!status.is_null()) o["status"] = std::move(status);
  return o;
}

std::string Cond(const json& status, const char* type, const char* field) {
  const json* c = FindCondition(status, type);
  return c ? (*c)[field].get<std::string>() : "<none>";
}

// With walked set, last_applied goes into the status. A retrying count above 0 makes Ready False
// although Fail was not called.
PassReport Good(int last, int retrying = 0) {
  PassReport r;
  r.walked = true;
  r.last_applied = last;
  r.retrying = retrying;
  return r;
}

// Leaves walked at its default, so a stored lastAppliedSequence is kept. A non-empty stalled
// reason adds the Stalled condition.
PassReport Bad(const char* reason, const std::string& message, const char* stalled = "") {
  PassReport r;
  r.Fail(reason, message);
  r.stalled_reason = stalled;
  return r;
}

TEST(EnactorStatusTest, ConditionsAfterAPass) {
  struct Case {
    const char* name;
    PassReport report;
    const char *ready, *reason, *reconciling, *stalled;
  } cases[] = {
      {"good", Good(7), "True", "Succeeded", "<none>", "<none>"},
      {"good, an operation waits to be retried", Good(7, 2), "False", "OperationFailed", "True", "<none>"},
      {"login failed", Bad(kReasonLoginFailed, "unable to authenticate"), "False", "LoginFailed", "<none>", "<none>"},
      {"no secretRef", Bad(kReasonCredentialsNotFound, "SecretRef is nil", kReasonSecretRefMissing), "False",
       "CredentialsNotFound", "<none>", "True"},
      {"site not http", Bad(kReasonLoginFailed, "unable to parse url", kReasonInvalidSite), "False", "LoginFailed",
       "<none>", "True"},
  };
  for (const auto& c : cases) {
    json s = NextStatus(Obj(), &c.report, false, At(0));
    EXPECT_EQ(Cond(s, "Ready", "status"), c.ready) << c.name;
    EXPECT_EQ(Cond(s, "Ready", "reason"), c.reason) << c.name;
    EXPECT_EQ(Cond(s, "Reconciling", "status"), c.reconciling) << c.name;
    EXPECT_EQ(Cond(s, "Stalled", "status"), c.stalled) << c.name;
    EXPECT_EQ(s["observedGeneration"], 3) << c.name;
    EXPECT_EQ((*FindCondition(s, "Ready"))["observedGeneration"], 3) << c.name;
  }
}

// The failure count runs 1, 2, then 0 after the good pass. The transition time moves only when
// Ready changes its status: minute 5 keeps the time of minute 0, minute 9 sets a new one.
TEST(EnactorStatusTest, CountersTransitionsAndSteadyState) {
  PassReport bad = Bad(kReasonEntityReadFailed, "failed to read RDE");
  json s1 = NextStatus(Obj(), &bad, false, At(0));
  json s2 = NextStatus(Obj(s1), &bad, false, At(5));
  EXPECT_EQ(s2["consecutiveFailures"], 2);
  EXPECT_EQ(Cond(s2, "Ready", "lastTransitionTime"), Cond(s1, "Ready", "lastTransitionTime"));  // still False
  PassReport good = Good(4);
  json s3 = NextStatus(Obj(s2), &good, false, At(9));
  EXPECT_EQ(s3["consecutiveFailures"], 0);
  EXPECT_EQ(s3["lastAppliedSequence"], 4);
  EXPECT_NE(Cond(s3, "Ready", "lastTransitionTime"), Cond(s2, "Ready", "lastTransitionTime"));
  // A pass that changes nothing gives the same status: no write.
  json s4 = NextStatus(Obj(s3), &good, false, At(30));
  // The time went from minute 9 to 30, so full equality also demands that the status holds no time
  // of the pass itself.
  EXPECT_EQ(s4, s3);
  // A failure before the walk keeps the counters of the last pass that read them.
  json s5 = NextStatus(Obj(s3), &bad, false, At(31));
  EXPECT_EQ(s5["lastAppliedSequence"], 4);
}

TEST(EnactorStatusTest, SuspendedAndRequested) {
  json obj = Obj();
  obj["metadata"]["annotations"] = {{"enactor.tolvane.com/reconcile-requested-at", "2026-12-15T10:00:00Z"}};
  PassReport good = Good(1);
  json s = NextStatus(obj, &good, false, At(0));
  EXPECT_EQ(s["lastHandledReconcileAt"], "2026-12-15T10:00:00Z");
  // A suspended object has no report, hence nullptr. Obj(s) carries no annotation, so the echoed
  // value can only come from the stored status.
  json sus = NextStatus(Obj(s), nullptr, true, At(1));
  EXPECT_EQ(Cond(sus, "Ready", "status"), "Unknown");
  EXPECT_EQ(Cond(sus, "Ready", "reason"), "Suspended");
  EXPECT_EQ(sus["consecutiveFailures"], 0);
  EXPECT_EQ(sus["lastHandledReconcileAt"], "2026-12-15T10:00:00Z");  // kept while suspended
}

// Bad input: a status edited by hand into nonsense, huge messages, a huge annotation.
TEST(EnactorStatusTest, HostileInputGivesAValidStatus) {
  // The stored status is in turn a string, an array, an object with fields of the wrong type, and
  // a list of conditions whose elements are a number and an object with a numeric type. None may
  // throw or leak into the result.
  for (json nonsense : {json("text"), json::array({1, 2}), json{{"conditions", "no"}, {"lastAppliedSequence", "x"}},
                        json{{"conditions", json::array({1, json{{"type", 5}}})}}}) {
    PassReport bad = Bad(kReasonLoginFailed, std::string(100000, 'm'));
    json s = NextStatus(Obj(nonsense), &bad, false, At(0));
    EXPECT_EQ(Cond(s, "Ready", "status"), "False") << nonsense.dump();
    EXPECT_LE(Cond(s, "Ready", "message").size(), kConditionMessageLimit + 64);
    EXPECT_TRUE(s["lastAppliedSequence"].is_number_integer());
  }
  json obj = Obj();
  obj["metadata"]["annotations"] = {{"enactor.tolvane.com/reconcile-requested-at", std::string(10240, 'a')}};
  PassReport good = Good(1);
  // Unlike a message, the annotation is not cut at this size.
  EXPECT_EQ(NextStatus(obj, &good, false, At(0))["lastHandledReconcileAt"].get<std::string>().size(), 10240u);
  PassReport creds = Bad(kReasonLoginFailed, "unable to authenticate for url [https://admin:pw@h/api]");
  EXPECT_EQ(Cond(NextStatus(Obj(), &creds, false, At(0)), "Ready", "message").find("pw@"), std::string::npos);
}

}  // namespace
}  // namespace enactor::controllers

namespace enactor::controllers {
namespace {

// Texts cut for the status and Events fit in their limit with the note of what was cut.
TEST(EnactorStatusTest, CutTextsFitTheirLimitNoteIncluded) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  std::string euros;
  // 1000 characters of three bytes make 3000 bytes, so a cut at an arbitrary byte could split one.
  for (int i = 0; i < 1000; ++i) euros += euro;
  struct Case {
    const char* name;
    std::string text;
    std::size_t limit;
    bool cut;
  } cases[] = {
      {"100 KB site", "https://" + std::string(100 * 1024, 's') + ".example", kConditionMessageLimit, true},
      {"exactly the limit", std::string(kConditionMessageLimit, 'x'), kConditionMessageLimit, false},
      {"one byte over", std::string(kConditionMessageLimit + 1, 'x'), kConditionMessageLimit, true},
      {"multi-byte characters", euros, 512, true},
      {"a limit below the note", std::string(100, 'y'), 10, true},
  };
  for (const auto& c : cases) {
    std::string out = CutWhole(c.text, c.limit);
    EXPECT_LE(out.size(), c.limit) << c.name;
    EXPECT_EQ(out == c.text, !c.cut) << c.name;
    // A limit of 10 has no room for the note, so that case checks just the length and that the
    // text changed.
    if (c.cut && c.limit > 100) {
      EXPECT_NE(out.find(" of " + std::to_string(c.text.size()) + " bytes shown)"), std::string::npos) << c.name;
      // Up to 8 bytes may stay unused, because a cut that respects characters can fall short of
      // the limit: for 512 the result has 504 to 512 bytes.
      EXPECT_GE(out.size(), c.limit - 8) << c.name;  // the room is used
    }
  }
  EXPECT_EQ(CutWhole(euros, 512).find("...") % 3, 0u);  // whole characters only
  PassReport bad = Bad(kReasonLoginFailed, "unable to reach https://" + std::string(100 * 1024, 's') + ".example");
  EXPECT_LE(Cond(NextStatus(Obj(), &bad, false, At(0)), "Ready", "message").size(), kConditionMessageLimit);
}

TEST(EnactorStatusTest, CountersAndEchoesAtTheirBounds) {
  PassReport bad = Bad(kReasonLoginFailed, "unable to authenticate");
  json at_max = {{"consecutiveFailures", std::numeric_limits<std::int64_t>::max()}};
  // The counter stays at its maximum, since adding one to it would overflow a signed integer.
  EXPECT_EQ(NextStatus(Obj(at_max), &bad, false, At(0))["consecutiveFailures"],
            std::numeric_limits<std::int64_t>::max());
  // A reconcile request the API server accepted is echoed whole, so that a client waiting for
  // lastHandledReconcileAt to equal it sees it equal.
  json obj = Obj({{"lastHandledReconcileAt", "before"}});
  const std::string requested(200 * 1024, 'r');
  obj["metadata"]["annotations"] = {{"enactor.tolvane.com/reconcile-requested-at", requested}};
  PassReport good = Good(1);
  EXPECT_EQ(NextStatus(obj, &good, false, At(0))["lastHandledReconcileAt"], requested);
  // One past what the API server allows for all annotations together: not echoed.
  obj["metadata"]["annotations"]["enactor.tolvane.com/reconcile-requested-at"] =
      std::string(kReconcileAnnotationLimit + 1, 'r');
  // The earlier value stays instead of a shortened one, which could not equal what a client waits
  // for.
  EXPECT_EQ(NextStatus(obj, &good, false, At(0))["lastHandledReconcileAt"], "before");
}

// Only the fields this controller writes count when it decides whether to write.
TEST(EnactorStatusTest, OwnedFieldsDecideAWrite) {
  PassReport good = Good(4);
  const json ours = NextStatus(Obj(), &good, false, At(0));
  json foreign_condition = ours;
  foreign_condition["conditions"].push_back({{"type", "Backup"}, {"status", "True"}, {"reason", "Done"}});
  json foreign_key = ours;
  foreign_key["backupOf"] = "x";
  json reordered = ours;
  // Another writer's condition comes first here, so conditions have to be matched by type and not
  // by position.
  reordered["conditions"] = json::array({{{"type", "Other"}}, ours["conditions"][0]});
  json changed = ours;
  changed["pendingOperations"] = 99;
  json lost_ready = foreign_condition;
  // After a good pass Ready is the sole condition in ours, so index 0 is Ready and the foreign
  // Backup condition is what remains.
  lost_ready["conditions"].erase(0);
  json extra_reconciling = ours;
  extra_reconciling["conditions"].push_back({{"type", "Reconciling"}, {"status", "True"}});
  struct Case {
    const char* name;
    // A reference, not a copy: the json variants above must outlive the table.
    const json& current;
    bool same;
  } cases[] = {
      {"identical", ours, true},
      {"another writer's condition", foreign_condition, true},
      {"another writer's key", foreign_key, true},
      {"conditions in another order", reordered, true},
      {"an owned counter changed", changed, false},
      {"the Ready condition removed by someone", lost_ready, false},
      {"an owned condition to remove", extra_reconciling, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameOwnedStatus(c.current, ours), c.same) << c.name;
    json owned = OwnedStatus(c.current);
    EXPECT_FALSE(owned.contains("backupOf")) << c.name;
    for (const auto& cond : owned["conditions"]) EXPECT_NE(cond.value("type", ""), "Backup") << c.name;
  }
}

}  // namespace
}  // namespace enactor::controllers
