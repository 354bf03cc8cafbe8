/*
 * Checks how the outcome of an operation is written into the status of a stored entity, and when a
 * failed operation may be tried again. The fixture tests send an update through the API client to
 * a fake server, then compare the stored document and the number of reads and writes, which shows
 * whether a failure led to another attempt. The PatchTest cases call the local patch step on
 * entities built in memory, so history trimming, sequence handling and conversion errors are seen
 * without requests. The timing tests cover the elapsed time since a timestamp and the windows that
 * this duration has to fall into.
 */
#include "enactor/status_writeback.h"

#include "common/json.h"
#include "common/log/leveled.h"
#include "support/stratum_fixture.h"

namespace enactor::rde {
namespace {

using nlohmann::json;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed clock of 15 December 2026, 05:30:00, makes written timestamps predictable: the tests
// expect exactly "20261215053000". It is handed over as a function, so the code under test reads
// the time from it and not from the system clock.
TimePoint FixedNow() {
  using namespace std::chrono;
  return TimePoint(sys_days(year{2026} / 12 / 15)) + hours(5) + minutes(30);
}

// Tests differ just in the sequence, which is how they recognise their own entry in the history
// afterwards.
OperationStatus Outcome(int seq) { return OperationStatus{"create", "op", "yamlString", seq, false, "success"}; }

class StatusWriteBackTest : public support::StratumFixture {
 protected:
  // The sequence in the outcome and the last applied sequence are separate inputs of the update,
  // so a caller has to pass both, even where they are equal. The entity id, organisation and
  // client come from the fixture, which ties the call to the fake server.
  enactor::Status Write(std::optional<OperationStatus> outcome, int seq, std::vector<FailedOperation> retry = {}) {
    EnactorStatusUpdate u;
    u.entity_id = support::kEntityId;
    u.org_id = orgId;
    u.outcome = std::move(outcome);
    u.last_applied_sequence = seq;
    u.retry_set = std::move(retry);
    u.now = FixedNow;
    return UpdateEnactorStatusInRDE(Context::Background(), *api, u);
  }
  std::vector<std::string> CaptureLeveled() {
    // The callback holds `this` and appends to `lines`, so it must be taken out again before the
    // fixture object is destroyed.
    log::leveled::SetOutput([this](std::string_view l) { lines.emplace_back(l); });
    return {};
  }
  // Dropping the callback here keeps later log output, from another test for instance, from
  // reaching the `lines` vector of a fixture that no longer exists.
  void TearDown() override { log::leveled::SetOutput({}); }
  std::vector<std::string> lines;
};

TEST_F(StatusWriteBackTest, RecordsOutcomeAndKeepsOtherSections) {
  // A retry entry whose sequence (4) differs from the outcome's (1) shows that the two end up in
  // their own lists.
  FailedOperation f;
  f.Operation.Verb = "apply";
  f.Operation.Sequence = 4;
  f.CreateTimeStamp = "20261215050000";
  ASSERT_TRUE(Write(Outcome(1), 1, {f}).ok());
  json doc = Stored();
  EXPECT_EQ(doc["status"]["enactor"]["lastAppliedSequence"], 1);
  // The timestamp is the fixed clock written as year, month, day, hour, minute and second, without
  // separators: 2026 12 15 05 30 00.
  EXPECT_EQ(doc["status"]["enactor"]["lastAppliedTimestamp"], "20261215053000");
  EXPECT_EQ(doc["status"]["enactor"]["operations"].size(), 1u);
  EXPECT_EQ(doc["status"]["enactor"]["retrySet"][0]["operation"]["sequence"], 4);
  // This number is above 2^53 (9007199254740992) and odd, so a trip through a double would change
  // it to 12345678901234568.
  EXPECT_EQ(doc["status"]["trellis"]["big"], 12345678901234567);            // integers exact
  EXPECT_EQ(doc["spec"]["enactor"]["operations"][0]["values"][0], "a: b");  // secure values kept
  // Stored() was called before this count, so looking at the stored document is not itself counted
  // as a read.
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(StatusWriteBackTest, ConcurrentWriterSurvivesAndOurEditLandsOnTop) {
  // The hook changes the stored document after our read and before our write is judged, so the tag
  // we hold is out of date. The write has to be refused, the entity read again, and the edit made
  // anew on the fresh document; sending the old copy again would wipe out "upgrading" and the
  // "other" section.
  fake.WriteBeforeNextEntityWrite(support::kEntityId, [](std::string& text) {
    json d = json::parse(text);
    d["status"]["trellis"]["phase"] = "upgrading";
    d["status"]["other"] = {{"x", 1}};
    text = d.dump();
  });
  ASSERT_TRUE(Write(Outcome(2), 2).ok());
  json doc = Stored();
  EXPECT_EQ(doc["status"]["trellis"]["phase"], "upgrading");
  EXPECT_EQ(doc["status"]["other"]["x"], 1);
  EXPECT_EQ(doc["status"]["enactor"]["lastAppliedSequence"], 2);
  EXPECT_EQ(Reads(), 2u);  // the first write met a stale tag
  EXPECT_EQ(Writes(), 2u);
}

TEST_F(StatusWriteBackTest, TenStaleTagsEndWithTheAttemptsError) {
  CaptureLeveled();
  // Ten conflicts match the number of attempts exactly, so no attempt is left that could succeed.
  // With nine, the last one goes through, as the next test shows.
  fake.ConflictNextEntityWrites(10);
  auto s = Write(Outcome(1), 1);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(),
            std::string("failed to update enactor in the RDE [") + support::kEntityId + "] after 10 attempts");
  EXPECT_EQ(Reads(), 10u);
  EXPECT_EQ(Writes(), 10u);
  // At least ten lines are needed before lines[0] and lines[9] may be read. The first attempt
  // reports 9 remaining and the tenth reports 0.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_NE(lines[0].find("Retry attempts remaining: [9]"), std::string::npos);
  EXPECT_NE(lines[9].find("Retry attempts remaining: [0]"), std::string::npos);
  // The refused writes left the stored value as it was before.
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 0);
}

TEST_F(StatusWriteBackTest, NineStaleTagsThenSuccess) {
  fake.ConflictNextEntityWrites(9);
  ASSERT_TRUE(Write(Outcome(1), 1).ok());
  // Nine refused writes and the one that succeeds make ten, so the last permitted attempt is
  // really used.
  EXPECT_EQ(Writes(), 10u);
}

TEST_F(StatusWriteBackTest, OtherFailuresEndAtOnce) {
  // The failure is set up for one request. If a 400 were tried again, the second write would
  // succeed and the update would end well, which the checks below would notice.
  fake.FailNext("PUT", "/cloudapi/1.0.0/entities/", 400, 1, R"({"minorErrorCode":"BAD_REQUEST","message":"nope"})",
                "application/json");
  auto s = Write(Outcome(1), 1);
  ASSERT_FALSE(s.ok());
  // The server's JSON body is quoted inside the error text, so its own quotation marks appear
  // there with backslashes.
  EXPECT_NE(s.error().text().find("expected http response [200], obtained [400]: resp: [\"{\\\"minorErrorCode\\\""),
            std::string::npos)
      << s.error().text();
  EXPECT_EQ(Writes(), 1u);

  // The request log is emptied so that the write from the first half does not count; the check for
  // 0 writes below depends on it.
  fake.ClearRequests();
  fake.FailNext("GET", "/cloudapi/1.0.0/entities/", 404, 1, "gone", "text/plain");
  s = Write(Outcome(1), 1);
  ASSERT_FALSE(s.ok());
  // A result of 0 from rfind with start position 0 means that the text begins with this prefix;
  // the id and the cause may follow.
  EXPECT_EQ(s.error().text().rfind("failed to call get defined entity RDE with ID [", 0), 0u);
  EXPECT_EQ(Writes(), 0u);
}

TEST_F(StatusWriteBackTest, MissingEtagIsRefusedByTheClient) {
  // The fake always sends a tag; a read through a server that drops it is simulated by a
  // local edit with an empty tag.
  stratumswaggerclient_37_2::DefinedEntity e;
  e.Entity = DefaultDocument();
  // The empty third argument is the tag. Without one the server could not tell a stale write from
  // a current one, so the client returns an error.
  auto r = api->DefinedEntityApi.UpdateDefinedEntity(Context::Background(), e, "", support::kEntityId, orgId);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "etag is empty when updating defined entity");
}

// Builds an entity whose histories hold the sequences 1 up to the given counts, so a trimmed list
// shows by its first number what was dropped. The members "extra" and "custom" are unknown to the
// records and reveal whether a section was rewritten through them.
stratumswaggerclient_37_2::DefinedEntity Entity(int spec_ops, int status_ops) {
  stratumswaggerclient_37_2::DefinedEntity e;
  e.Id = "urn:e";
  e.Name = "c1";
  json doc = {{"spec", {{"enactor", {{"operations", json::array()}, {"extra", 1}}}}},
              {"status", {{"enactor", {{"operations", json::array()}, {"custom", true}}}}}};
  for (int i = 1; i <= spec_ops; ++i) doc["spec"]["enactor"]["operations"].push_back({{"sequence", i}});
  for (int i = 1; i <= status_ops; ++i) {
    doc["status"]["enactor"]["operations"].push_back({{"sequence", i}, {"output", "success"}});
  }
  e.Entity = doc;
  return e;
}

// Trimming is triggered by the status history reaching the limit, not by the length of the spec
// list. With 12 and 10 entries and a limit of 10, the status list loses sequence 1 and gains 99,
// staying at 10, while the spec goes from 12 to 11. With 12 and 9 the status list just grows to
// 10, and the spec keeps its 12 although it is above the limit.
TEST(PatchTest, HistoryTrimming) {
  struct Case {
    int spec_ops, status_ops;
    size_t want_spec, want_status;
  } cases[] = {
      {12, 10, 11, 10},  // one out of each
      {10, 10, 10, 10},  // the spec keeps all ten
      {12, 9, 12, 10},   // no trimming below the limit
      {0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // The arguments are the outcome, an empty retry set, the last applied sequence 99 and the
    // history limit 10. The entity's own sequences stay below 99, so they count as applied and may
    // be trimmed.
    auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(99), {}, 99, 10, Entity(c.spec_ops, c.status_ops), FixedNow);
    ASSERT_TRUE(r.ok()) << r.error().text();
    const json& doc = r->Entity;
    EXPECT_EQ(doc["spec"]["enactor"]["operations"].size(), c.want_spec) << c.spec_ops << "/" << c.status_ops;
    auto ops = doc["status"]["enactor"]["operations"];
    EXPECT_EQ(ops.size(), c.want_status);
    EXPECT_EQ(ops.back()["sequence"], 99);
    // A full list of 1 to 10 loses its oldest entry before 99 is appended, which leaves 2 in
    // front.
    if (c.status_ops == 10) {
      EXPECT_EQ(ops.front()["sequence"], 2);
    }
    EXPECT_FALSE(doc["spec"]["enactor"].contains("extra"));  // normalised
    EXPECT_FALSE(doc["status"]["enactor"].contains("custom"));
  }
}

// The history trim only ever drops operations that have run: the lowest applied sequence goes,
// wherever it stands in the list, and an operation still to run is never dropped.
TEST(PatchTest, HistoryTrimDropsOnlyAppliedOperationsLowestFirst) {
  struct Case {
    const char* name;
    std::vector<int> spec_seqs;
    // Highest sequence that counts as already run. In the unsorted case it is 12, so 20 at the
    // front is still waiting and the 3 in third place goes. In the last case it is 5, below each
    // listed sequence, so the list stays at 11 entries, one above the limit.
    int applied;
    std::vector<int> want;
  } cases[] = {
      {"sorted", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 11, {2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"unsorted, not yet run first", {20, 5, 3, 4, 6, 7, 8, 9, 10, 11, 12}, 12, {20, 5, 4, 6, 7, 8, 9, 10, 11, 12}},
      {"nothing applied yet",
       {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30},
       5,
       {20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}},
  };
  for (const auto& c : cases) {
    // Ten status entries fill the history to its limit; with fewer, the spec would not be trimmed
    // and the cases would prove nothing.
    auto e = Entity(0, 10);
    for (int seq : c.spec_seqs) e.Entity["spec"]["enactor"]["operations"].push_back({{"sequence", seq}});
    auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(c.applied), {}, c.applied, 10, e, FixedNow);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
    std::vector<int> got;
    for (const auto& op : r->Entity["spec"]["enactor"]["operations"]) got.push_back(op["sequence"].get<int>());
    // Comparing whole lists also checks that the remaining operations keep their order, since
    // trimming must not sort them.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// A spec.enactor already as its records write it is trimmed where it stands; any other goes
// through the records. Both end as the records would write them.
TEST(PatchTest, SpecSectionEndsAsItsRecordsWriteIt) {
  auto op = [](int seq) {
    return json{
        {"verb", "apply"}, {"name", "op"}, {"valueType", "yamlString"}, {"values", {"a: 1"}}, {"sequence", seq}};
  };
  json normal = {{"operations", json::array()}};
  // Five operations against the limit of 3 used below mean that one is trimmed, the lowest applied
  // sequence, 1.
  for (int seq = 1; seq <= 5; ++seq) normal["operations"].push_back(op(seq));
  std::vector<std::pair<const char*, json>> cases = {{"as written", normal}};
  auto variant = [&](const char* name, auto change) {
    json v = normal;
    // The change goes to the second operation because the first is trimmed away by the patch, and
    // an oddity in it would vanish before the comparison.
    change(v["operations"][1]);
    cases.emplace_back(name, v);
  };
  variant("an unknown member", [](json& o) { o["extra"] = 1; });
  variant("forceDelete false", [](json& o) { o["forceDelete"] = false; });
  variant("forceDelete true", [](json& o) { o["forceDelete"] = true; });
  variant("values missing", [](json& o) { o.erase("values"); });
  variant("values null", [](json& o) { o["values"] = nullptr; });
  // A whole number in floating-point form is accepted as a sequence, unlike the 1.5 in the test of
  // bad sections, but it has to come out in the same form as an integer.
  variant("a sequence written 2.0", [](json& o) { o["sequence"] = 2.0; });
  variant("a name in other case", [](json& o) {
    o["Name"] = o["name"];
    o.erase("name");
  });
  // A null list and an unknown member beside the list test the section itself, where the variants
  // above change one operation.
  cases.emplace_back("no operations", json{{"operations", nullptr}});
  cases.emplace_back("another member", json{{"operations", normal["operations"]}, {"other", true}});
  for (const auto& [name, section] : cases) {
    SCOPED_TRACE(name);
    auto records = ConvertMapToEnactorSpec(section);
    ASSERT_TRUE(records.ok()) << records.error().text();
    // The section taken through the records and back is the reference: patching it must give the
    // same text as patching the original.
    auto rewritten = ConvertEnactorSpecToMap(*records);
    ASSERT_TRUE(rewritten.ok());
    // Both forms go through the same patch with the same outcome, so a difference in the result
    // can come just from how the spec was written.
    auto patch = [&](const json& spec) {
      auto e = Entity(0, 3);
      e.Entity["spec"]["enactor"] = spec;
      auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(4), {}, 4, 3, e, FixedNow);
      // EXPECT is used because the lambda returns a string, and ASSERT would need a function
      // returning void.
      EXPECT_TRUE(r.ok()) << r.error().text();
      // Text is compared because nlohmann's equality treats 2.0 and 2 as the same value and would
      // miss a number left in the wrong form. The full name is needed since `json` alone means the
      // nlohmann type here.
      return r.ok() ? enactor::json::Encode(r->Entity["spec"]["enactor"]) : std::string();
    };
    EXPECT_EQ(patch(section), patch(*rewritten));
  }
}

// Another writer raised lastAppliedSequence after this pass read the entity: the write keeps the
// larger value instead of taking it back.
TEST(PatchTest, LastAppliedSequenceNeverGoesDown) {
  auto e = Entity(3, 3);
  // The stored 40 is larger than the 7 being written, so the larger of the two stays.
  e.Entity["status"]["enactor"]["lastAppliedSequence"] = 40;
  auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(7), {}, 7, 10, e, FixedNow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Entity["status"]["enactor"]["lastAppliedSequence"], 40);
  EXPECT_EQ(r->Entity["status"]["enactor"]["operations"].back()["sequence"], 7);  // the outcome is still recorded

  // The other direction: with 2 stored and 7 written the value does rise, so the rule is a maximum
  // and not a refusal to write.
  e.Entity["status"]["enactor"]["lastAppliedSequence"] = 2;
  r = patchOpStatusAndRetrySetLocallyInRde(Outcome(7), {}, 7, 10, e, FixedNow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Entity["status"]["enactor"]["lastAppliedSequence"], 7);
}

TEST_F(StatusWriteBackTest, ConcurrentRaiseOfTheSequenceSurvivesTheRetry) {
  // The other writer's 50 arrives after our first read, so it is seen just in the second one. The
  // comparison with our 2 has to be repeated on each fresh copy; a value worked out once before
  // the retries would put the sequence back.
  fake.WriteBeforeNextEntityWrite(support::kEntityId, [](std::string& text) {
    json d = json::parse(text);
    d["status"]["enactor"]["lastAppliedSequence"] = 50;
    text = d.dump();
  });
  ASSERT_TRUE(Write(Outcome(2), 2).ok());
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 50);
  EXPECT_EQ(Writes(), 2u);
}

TEST(PatchTest, WithoutOutcomeOnlyTheRetrySetChanges) {
  auto e = Entity(1, 3);
  e.Entity["status"]["enactor"]["lastAppliedSequence"] = 3;
  e.Entity["status"]["enactor"]["lastAppliedTimestamp"] = "20260101000000";
  // With no outcome the 77 must be ignored, as no operation stands behind it. Sequence, timestamp
  // and history keep their stored values.
  auto r = patchOpStatusAndRetrySetLocallyInRde(std::nullopt, {}, 77, 10, e, FixedNow);
  ASSERT_TRUE(r.ok());
  const json& st = r->Entity["status"]["enactor"];
  EXPECT_EQ(st["lastAppliedSequence"], 3);
  EXPECT_EQ(st["lastAppliedTimestamp"], "20260101000000");
  EXPECT_EQ(st["operations"].size(), 3u);
  // An empty retry set is written as an empty list in an existing section, whereas a newly made
  // section holds null, as the next test shows.
  EXPECT_TRUE(st["retrySet"].is_array());
  EXPECT_TRUE(st["retrySet"].empty());
}

TEST(PatchTest, NewSectionIgnoresTheRetrySet) {
  auto e = Entity(1, 0);
  // The "status" object stays and just its "enactor" member goes. That is the state in which the
  // patch builds a new section from the outcome; without "status" it returns an error.
  e.Entity["status"].erase("enactor");
  FailedOperation f;
  f.CreateTimeStamp = "20261215050000";
  auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(5), {f}, 5, 10, e, FixedNow);
  ASSERT_TRUE(r.ok());
  const json& st = r->Entity["status"]["enactor"];
  // The retry entry passed in is not stored on this path, and name and version start out as empty
  // strings.
  EXPECT_TRUE(st["retrySet"].is_null());
  EXPECT_EQ(st["name"], "");
  EXPECT_EQ(st["version"], "");
  EXPECT_EQ(st["lastAppliedSequence"], 5);
  EXPECT_EQ(st["operations"].size(), 1u);
  // Without an outcome there is nothing to hang the retry set on: an error naming the entity.
  auto none = patchOpStatusAndRetrySetLocallyInRde(std::nullopt, {f}, 5, 10, e, FixedNow);
  ASSERT_FALSE(none.ok());
  // Errors name the entity as name(id), here "c1(urn:e)", so that one entity can be picked out in
  // a log.
  EXPECT_NE(none.error().text().find("c1(urn:e)"), std::string::npos);
}

TEST(PatchTest, BadSectionsNameTheEntity) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    // A fragment that must occur in the error. The type names in it, such as "[]interface {}" for
    // a list, are in Go's notation and are part of the expected text.
    const char* want;
  } cases[] = {
      {"no spec.enactor", [](json& d) { d["spec"].erase("enactor"); },
       "missing spec.enactor in the RDE spec of id [urn:e] during patching operation status list"},
      {"spec.enactor text", [](json& d) { d["spec"]["enactor"] = "x"; },
       "failed to convert RDE [c1(urn:e)] Enactor Spec from [string] to "},
      {"status.enactor list", [](json& d) { d["status"]["enactor"] = json::array(); },
       "failed to convert RDE [c1(urn:e)] Enactor Status from [[]interface {}] to "},
      {"bad sequence", [](json& d) { d["spec"]["enactor"]["operations"][0]["sequence"] = 1.5; },
       "failed to convert Map [c1(urn:e)] to EnactorSpec during patching operation status list: ["},
      {"bad status", [](json& d) { d["status"]["enactor"]["lastAppliedSequence"] = "x"; },
       "failed to convert Map [c1(urn:e)] to EnactorStatus during patching operation status list: ["},
      {"spec not object", [](json& d) { d["spec"] = "x"; }, "c1(urn:e)"},
      {"no status", [](json& d) { d.erase("status"); }, "c1(urn:e)"},
  };
  for (const auto& c : cases) {
    // A new entity is built for each case because the edit damages it. One operation in each list
    // is needed, as the bad sequence case changes the first operation of the spec.
    auto e = Entity(1, 1);
    c.edit(e.Entity);
    auto r = patchOpStatusAndRetrySetLocallyInRde(Outcome(1), {}, 1, 10, e, FixedNow);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST(RetryTimingTest, ElapsedTime) {
  auto d = GetElapsedTime("20261215063000", FixedNow);  // one hour ahead of the clock
  ASSERT_TRUE(d.ok());
  // The result is the clock minus the timestamp, 05:30 minus 06:30, so a time in the future gives
  // a negative duration and not an error.
  EXPECT_EQ(*d, -std::chrono::hours(1));
  // This text has 13 digits, one short of the 14 that the format needs.
  auto bad = GetElapsedTime("2026121506300", FixedNow);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text().rfind("failed to convert [2026121506300] to timeStamp: ", 0), 0u);
}

// A retry is due in separate windows whose start counts and whose end does not: 5 minutes is
// inside and 7 is outside, 22 and 82 end the later ones. After the last window the answer is no,
// as for 90 minutes. The negative case makes sure the sign is respected, since its absolute value
// would fall into the first window.
TEST(RetryTimingTest, Windows) {
  struct Case {
    std::chrono::nanoseconds d;
    bool want;
  } cases[] = {
      {minutes(4) + seconds(59), false},
      {minutes(5), true},
      {minutes(6) + seconds(59), true},
      {minutes(7), false},
      {minutes(10), true},
      {minutes(21) + seconds(59), true},
      {minutes(22), false},
      {minutes(40), true},
      {minutes(81) + seconds(59), true},
      {minutes(82), false},
      {minutes(90), false},
      {-minutes(5), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ShouldExecuteRetry(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace enactor::rde
