/*
 * Adds and removes records in the errorSet and eventSet of an entity's status through
 * EnactorRDEManager, and checks the document that ends up stored on the fake. A test seeds the
 * section, calls a manager built by Manager(), then reads the document back and often counts reads
 * and writes too. The clock is fixed and the fixture sets the time zone, so timestamps can be
 * compared as text. The zone belongs to the whole process and is therefore removed after each
 * test. Rendering of a single record is tested apart, without a server.
 */
#include <cstdlib>

#include "common/log/leveled.h"
#include "stratum/sdk/enactor_rde_manager.h"
#include "stratum/sdk/session.h"
#include "support/stratum_fixture.h"

namespace enactorsdk {
namespace {

using nlohmann::json;

// The instant is 05:05:42.250 UTC. In the fixture's zone, two hours ahead in December, it is
// written as 07:05:42.25 with the trailing zero dropped.
enactor::TimePoint FixedNow() {
  using namespace std::chrono;
  return enactor::TimePoint(sys_days(year{2026} / 12 / 15)) + hours(5) + minutes(5) + seconds(42) + milliseconds(250);
}

// The number in each name shows which entries survived: Errors(3, "V") gives V0, V1 and V2. The
// time has to be valid, because a section with an undecodable record is refused.
json Errors(int n, const char* prefix = "E") {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back({{"name", std::string(prefix) + std::to_string(i)}, {"occurredAt", "2026-12-01T00:00:00Z"}});
  }
  return list;
}

class RDEManagerTest : public enactor::support::StratumFixture {
 protected:
  void SetUp() override {
    StratumFixture::SetUp();
    setenv("TZ", "Europe/Helsinki", 1);
    // The C library is only sure to pick up a changed TZ after this call.
    tzset();
    fake.AddUser({"alice", "acme", "pw", {}});
    stratumsdk::SessionSettings settings;
    settings.host = fake.BaseUrl();
    settings.org_name = settings.user_default_org = "acme";
    settings.user = "alice";
    settings.password = "pw";
    auto b = stratumsdk::NewStratumClientFromSecrets(enactor::Context::Background(), settings);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an empty
    // `bundle`.
    ASSERT_TRUE(b.ok()) << b.error().text();
    bundle = std::make_unique<stratumsdk::Client>(std::move(*b));
    // Stands in for the organisation lookup and counts its calls, so a test can tell whether the
    // manager asked at all.
    lookup = [this](const enactor::Context&, const std::string& name) -> enactor::Result<std::string> {
      ++lookups;
      return "urn:aerie:org:" + fake.OrgUuid(name);
    };
    // Without this the login's requests would spoil the test that expects none whatever.
    fake.ClearRequests();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // Each call builds a new manager, so what one call leaves for the next is in the stored
  // document, not in the object.
  EnactorRDEManager Manager(std::string id = enactor::support::kEntityId,
                            enactor::Context ctx = enactor::Context::Background()) {
    return EnactorRDEManager(ctx, *bundle, std::move(id), lookup, FixedNow);
  }
  // Replaces the whole `enactor` section and leaves the rest of the default document alone.
  // Clearing the log afterwards makes Writes() count only what the test does next, which matters
  // where this is called in a loop.
  void SetEnactorStatus(const json& section) {
    json doc = DefaultDocument();
    doc["status"]["enactor"] = section;
    PutDocument(doc);
    fake.ClearRequests();
  }
  std::unique_ptr<stratumsdk::Client> bundle;
  stratumsdk::OrgIdLookup lookup;
  int lookups = 0;
};

// Ten entries are the limit: E0, the oldest, goes out at the front, E1 moves up to index 0 and the
// new record takes index 9.
TEST_F(RDEManagerTest, AddErrorRollsOverAtTenAndKeepsOtherKeys) {
  SetEnactorStatus({{"name", "enactor"}, {"version", "0.7.1"}, {"errorSet", Errors(10)}, {"lastAppliedSequence", 4}});
  ASSERT_TRUE(Manager().AddToErrorSet(kEnactorOperationError, "urn:r", "res", "it broke").ok());
  json st = Stored()["status"]["enactor"];
  ASSERT_EQ(st["errorSet"].size(), 10u);
  EXPECT_EQ(st["errorSet"][0]["name"], "E1");
  json added = st["errorSet"][9];
  EXPECT_EQ(added["name"], "EnactorOperationError");
  EXPECT_EQ(added["stratumResourceId"], "urn:r");
  EXPECT_EQ(added["stratumResourceName"], "res");
  EXPECT_EQ(added["additionalDetails"], json({{"error", "it broke"}}));
  EXPECT_EQ(added["occurredAt"], "2026-12-15T07:05:42.25+02:00");
  EXPECT_EQ(st["lastAppliedSequence"], 4);  // other keys of the section untouched
  EXPECT_EQ(st["version"], "0.7.1");
  EXPECT_EQ(lookups, 1);
}

// A set already above ten is not cut back to it. One entry leaves for the one that arrives, so 12
// stays 12. The event set is below the limit and simply grows from 3 to 4.
TEST_F(RDEManagerTest, TwelveStayTwelveAndEventsHaveTheirOwnSet) {
  SetEnactorStatus({{"errorSet", Errors(12)}, {"eventSet", Errors(3, "V")}});
  ASSERT_TRUE(Manager().AddToErrorSet(kYamlParseError, "", "", "").ok());
  ASSERT_TRUE(Manager().AddToEventSet(kPatchSuccessEvent, "", "obj", "applied").ok());
  json st = Stored()["status"]["enactor"];
  EXPECT_EQ(st["errorSet"].size(), 12u);
  EXPECT_FALSE(st["errorSet"][11].contains("additionalDetails"));  // empty detail is not written
  ASSERT_EQ(st["eventSet"].size(), 4u);
  EXPECT_EQ(st["eventSet"][3]["additionalDetails"], json({{"event", "applied"}}));
}

TEST_F(RDEManagerTest, MissingSectionIsCreated) {
  json doc = DefaultDocument();
  doc["status"].erase("enactor");
  PutDocument(doc);
  ASSERT_TRUE(Manager().AddToEventSet(kEnactorOperationEvent, "", "", "x").ok());
  json st = Stored()["status"]["enactor"];
  EXPECT_EQ(st["name"], "enactor");
  // The section was erased, so this version comes from the manager. An existing section keeps its
  // own, as the 0.7.1 in the roll-over test shows.
  EXPECT_EQ(st["version"], "0.7.2");
  EXPECT_EQ(st["eventSet"].size(), 1u);
  // Only the set being added to is created.
  EXPECT_FALSE(st.contains("errorSet"));
  EXPECT_EQ(Stored()["status"]["trellis"]["phase"], "provisioned");
}

TEST_F(RDEManagerTest, RemovalMatchingRules) {
  // Entry 2 is the only one with an ID, and entries 0 and 3 share the resource name N under
  // different error names, so each rule can be told apart by what remains.
  json set = json::array({
      {{"name", "PatchObjectError"}, {"occurredAt", "2026-12-01T00:00:00Z"}, {"stratumResourceName", "N"}},
      {{"name", "PatchObjectError"}, {"occurredAt", "2026-12-01T00:00:00Z"}, {"stratumResourceName", "M"}},
      {{"name", "PatchObjectError"},
       {"occurredAt", "2026-12-01T00:00:00Z"},
       {"stratumResourceId", "I"},
       {"stratumResourceName", "M"}},
      {{"name", "CreateObjectError"}, {"occurredAt", "2026-12-01T00:00:00Z"}, {"stratumResourceName", "N"}},
  });
  // The error name must always match. An ID, if given, decides next; otherwise the resource name
  // does. With both empty, every entry of that name goes, leaving only index 3. In the last case M
  // exists, but not under CreateObjectError, so all four stay.
  struct Case {
    const char* name;
    const char* id;
    const char* res;
    std::vector<int> kept;  // indexes of the entries that remain
  } cases[] = {
      {"PatchObjectError", "", "N", {1, 2, 3}},
      {"PatchObjectError", "", "", {3}},
      {"PatchObjectError", "I", "N", {0, 1, 3}},  // the ID wins; the name is not looked at
      {"CreateObjectError", "", "M", {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    SetEnactorStatus({{"errorSet", set}});
    ASSERT_TRUE(Manager().RemoveFromErrorSet(c.name, c.id, c.res).ok());
    json got = Stored()["status"]["enactor"]["errorSet"];
    ASSERT_EQ(got.size(), c.kept.size()) << c.name << "/" << c.id << "/" << c.res;
    for (size_t i = 0; i < c.kept.size(); ++i)
      EXPECT_EQ(got[i]["stratumResourceName"], set[c.kept[i]]["stratumResourceName"]);
    EXPECT_EQ(Writes(), c.kept.size() == 4 ? 0u : 1u);  // no match, no write
  }
  SetEnactorStatus({{"errorSet", set}});
  // An empty error name is refused rather than taken to match everything.
  auto empty = Manager().RemoveFromErrorSet("", "", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().text(),
            std::string("errorName cannot be empty, while removing error from the errorSet of [") +
                enactor::support::kEntityId + "]");
}

// An empty ID and one starting with "NO_RDE_", with or without more after it, make each call
// succeed at once. Not even the organisation lookup runs.
TEST_F(RDEManagerTest, GeneratedIdsMakeNoRequest) {
  for (const char* id : {"", "NO_RDE_", "NO_RDE_cluster-7"}) {
    EXPECT_TRUE(Manager(id).AddToErrorSet("E", "", "", "d").ok());
    EXPECT_TRUE(Manager(id).AddToEventSet("V", "", "", "d").ok());
    EXPECT_TRUE(Manager(id).RemoveFromErrorSet("E", "", "").ok());
  }
  EXPECT_EQ(fake.Requests().size(), 0u);
  EXPECT_EQ(lookups, 0);
}

TEST_F(RDEManagerTest, ReadFailuresAndForeignTypes) {
  // Fails one read only, so the second half of the test reaches the entity. The plain-text body is
  // expected in quotes inside the message.
  fake.FailNext("GET", "/cloudapi/1.0.0/entities/", 404, 1, "no such entity", "text/plain");
  auto s = Manager().AddToErrorSet("E", "", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("failed to get RDE [" + std::string(enactor::support::kEntityId) +
                                  "] when adding error to the errorSet of [enactor] ; expected http response [200], "
                                  "obtained [404]: resp: [\"no such entity\"]"),
            std::string::npos)
      << s.error().text();
  // Stores an entity of another type under the same ID. Its document is still the default one, so
  // the type alone causes the refusal.
  fake.PutEntity({enactor::support::kEntityId, "urn:vcloud:type:tolvane:otherCluster:1.0.0", "c1", "acme",
                  DefaultDocument().dump()});
  s = Manager().AddToEventSet("V", "", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "Non TRELLIS entity type found: [urn:vcloud:type:tolvane:otherCluster:1.0.0]");
}

TEST_F(RDEManagerTest, NineStaleTagsAreReportedAsAFailure) {
  // Raised so that the mismatch messages reach the captured output.
  enactor::log::leveled::SetVerbosity(4);
  std::vector<std::string> lines;
  enactor::log::leveled::SetOutput([&](std::string_view l) { lines.emplace_back(l); });
  // As many conflicts as the manager makes attempts. With one fewer, the last write would go
  // through.
  fake.ConflictNextEntityWrites(9);
  auto s = Manager().AddToErrorSet("E", "", "", "");
  // Output and verbosity are reset before the checks, because the callback refers to the local
  // `lines` and a failing ASSERT returns early.
  enactor::log::leveled::SetOutput({});
  enactor::log::leveled::SetVerbosity(0);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("after 9 attempts"), std::string::npos);
  EXPECT_NE(s.error().text().find(enactor::support::kEntityId), std::string::npos);
  EXPECT_EQ(Reads(), 9u);
  EXPECT_EQ(Writes(), 9u);
  int mismatches = 0;
  for (const auto& l : lines) mismatches += l.find("etag mismatch") != std::string::npos;
  EXPECT_EQ(mismatches, 9);
  // The number still includes the attempt that has just failed, so the ninth and last reports 1,
  // not 0.
  EXPECT_NE(lines.back().find("Retry attempts remaining: [1]"), std::string::npos) << lines.back();
  EXPECT_FALSE(Stored()["status"]["enactor"]["errorSet"].is_array());
}

TEST_F(RDEManagerTest, ConcurrentWriterSurvives) {
  // The other writer gets in between the manager's read and its write, which makes the manager's
  // tag stale. The manager must read again and repeat its edit on the new document, or the note
  // would be lost.
  fake.WriteBeforeNextEntityWrite(enactor::support::kEntityId, [](std::string& text) {
    json d = json::parse(text);
    d["status"]["trellis"]["note"] = "written meanwhile";
    text = d.dump();
  });
  ASSERT_TRUE(Manager().AddToErrorSet("E", "", "", "d").ok());
  json doc = Stored();
  EXPECT_EQ(doc["status"]["trellis"]["note"], "written meanwhile");
  // One entry, not two: the repeated edit starts from the fresh document and not from the one
  // already changed.
  EXPECT_EQ(doc["status"]["enactor"]["errorSet"].size(), 1u);
}

// The broken record is in the event set, yet adding an error fails as well, since the whole
// section is decoded before either set is changed.
TEST_F(RDEManagerTest, UndecodableSectionBlocksAdds) {
  SetEnactorStatus({{"eventSet", json::array({{{"occurredAt", "not a time"}}})}});
  auto s = Manager().AddToErrorSet("E", "", "", "");
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text().find("failed to convert component status map [enactor] to Component object"),
            std::string::npos)
      << s.error().text();
  EXPECT_EQ(Writes(), 0u);
}

// Runs without the fixture, so it sets and removes the time zone itself.
TEST(RecordRenderingTest, VAndSharpForms) {
  setenv("TZ", "UTC", 1);
  tzset();
  stratumsdk::BackendError e;
  e.Name = "E";
  e.OccurredAt = FixedNow();
  e.AdditionalDetails = json{{"error", "d"}};
  // The three spaces before `map` are the separators around two empty fields, the resource ID and
  // the resource name.
  EXPECT_EQ(stratumsdk::FormatRecordV(e), "{E 2026-12-15 05:05:42.25 +0000 UTC   map[error:d]}");
  // Here the fraction is given in nanoseconds, so .25 seconds becomes 250000000.
  EXPECT_EQ(stratumsdk::FormatRecordSharp(e, "stratumsdk.BackendError"),
            "stratumsdk.BackendError{Name:\"E\", OccurredAt:time.Date(2026, time.December, 15, 5, 5, 42, 250000000, "
            "time.Local), StratumResourceId:\"\", StratumResourceName:\"\", AdditionalDetails:map[string]interface "
            "{}{\"error\":\"d\"}}");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace enactorsdk

namespace enactorsdk {
namespace {

// The records are written under the pass's context: once it has ended (the Lease was lost),
// no edit reaches the server and each call says why.
TEST_F(RDEManagerTest, EditsEndWithThePassContext) {
  auto [ctx, cancel] = enactor::Context::Background().WithCancel();
  cancel();
  EnactorRDEManager m = Manager(enactor::support::kEntityId, ctx);
  // All three calls run while the list is built, before the first result is checked.
  for (auto s :
       {m.AddToErrorSet("E", "", "", "d"), m.AddToEventSet("V", "", "", "d"), m.RemoveFromErrorSet("E", "", "")}) {
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().text().find(enactor::kContextCanceled), std::string::npos) << s.error().text();
  }
  // Only writes are ruled out here; the test makes no claim about reads.
  EXPECT_EQ(fake.CountRequests("PUT", "/cloudapi/1.0.0/entities/"), 0u);
  EXPECT_FALSE(Stored()["status"]["enactor"]["errorSet"].is_array());
}

}  // namespace
}  // namespace enactorsdk
