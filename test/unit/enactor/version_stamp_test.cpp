/*
 * Checks how a version string is read from an entity's document, replaced in it, and stamped onto
 * the entity on the server. The stamping tests count requests at a fake server and collect log
 * messages, which shows that a refused write leads to a new read and write, up to a hundred times,
 * while a failed read ends the work. The remaining tests call the reading and replacing functions
 * on small documents and fix the error text for each malformed shape.
 */
#include "enactor/version_stamp.h"

#include "support/stratum_fixture.h"

namespace enactor::rde {
namespace {

using nlohmann::json;

// Accepts messages of every level, so the retry messages arrive whatever level they are logged at,
// and keeps just their text.
struct CaptureSink : log::Sink {
  bool Enabled(int) const override { return true; }
  void Write(const log::Entry& e) override { messages.push_back(e.message); }
  std::vector<std::string> messages;
};

class VersionStampTest : public support::StratumFixture {
 protected:
  Result<stratumswaggerclient_37_2::DefinedEntity> Stamp() {
    return UpdateEnactorVersionInRDE(Context::Background(), *api, orgId, support::kEntityId, "0.7.2", logger);
  }
  // The sink has to stand before the logger, because members are initialised in the order of their
  // declaration and the logger is built from it. Sharing the pointer lets tests read the messages
  // afterwards.
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  log::Logger logger{sink};
};

TEST_F(VersionStampTest, StampsOnlyTheVersion) {
  json before = Stored();
  auto r = Stamp();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Entity["status"]["enactor"]["version"], "0.7.2");
  json after = Stored();
  // The expected change is made by hand in the copy taken before the call. Comparing whole
  // documents then catches an unwanted change anywhere else.
  before["status"]["enactor"]["version"] = "0.7.2";
  EXPECT_EQ(after, before);
  EXPECT_EQ(Reads(), 1u);
  EXPECT_EQ(Writes(), 1u);
}

TEST_F(VersionStampTest, EveryFailedWriteIsTriedAgainUpToAHundred) {
  // As many conflicts as attempts. Reads and writes both reach 100 because each attempt fetches
  // the entity again to get a current tag.
  fake.ConflictNextEntityWrites(100);
  auto r = Stamp();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), std::string("failed to update RDE [") + support::kEntityId +
                                  "] with new enactor version after [100] retry attempts");
  EXPECT_EQ(Reads(), 100u);
  EXPECT_EQ(Writes(), 100u);
  // One message per failed write, counting down from 99 to 0.
  ASSERT_EQ(sink->messages.size(), 100u);
  EXPECT_NE(sink->messages.front().find("retries remaining: [99]"), std::string::npos);
  EXPECT_NE(sink->messages.back().find("retries remaining: [0]"), std::string::npos);
}

TEST_F(VersionStampTest, A400IsRetriedLikeA412AndAFailedReadEndsAtOnce) {
  // Here a 400 leads to another attempt, whereas the status write-back gives up on it at once.
  fake.FailNext("PUT", "/cloudapi/1.0.0/entities/", 400, 1, R"({"minorErrorCode":"X","message":"m"})",
                "application/json");
  ASSERT_TRUE(Stamp().ok());
  EXPECT_EQ(Writes(), 2u);
  fake.ClearRequests();
  fake.FailNext("GET", "/cloudapi/1.0.0/entities/", 500, 1, "boom", "text/plain");
  auto r = Stamp();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("error getting defined entity RDE with ID [", 0), 0u);
  // The single request is the failed read: it was not repeated, and no write followed.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

TEST(VersionReadTest, Table) {
  struct Case {
    const char* doc;
    const char* want;  // version, or the start of the error
    bool ok;
  } cases[] = {
      {R"({"status":{"enactor":{"version":"0.7.1"}}})", "0.7.1", true},
      {R"({"status":{"enactor":{"version":""}}})", "", true},
      {R"({"status":{"enactor":{}}})", "enactor version not found in entity id: E", false},
      {R"({"status":{"enactor":{"version":7}}})", "enactor version format error in entity id: E", false},
      {R"({"status":{}})", "enactor data not found in entity id: E", false},
      {R"({"status":{"enactor":[]}})", "enactor data is not an object in entity id: E", false},
      {R"({"status":"x"})", "status section missing or not an object in entity id: E", false},
      {R"({})", "status section missing or not an object in entity id: E", false},
  };
  for (const auto& c : cases) {
    auto r = getEnactorVersionFromRDE(json::parse(c.doc), "E");
    // The assertion comes first because the next line reads either the value or the error,
    // depending on the result.
    ASSERT_EQ(r.ok(), c.ok) << c.doc;
    EXPECT_EQ(r.ok() ? *r : r.error().text(), c.want);
  }
}

TEST(VersionReplaceTest, Errors) {
  stratumswaggerclient_37_2::DefinedEntity e;
  e.Id = "E";
  // A missing section is refused rather than created, so stamping needs an entity that already has
  // one.
  e.Entity = json::parse(R"({"status":{}})");
  EXPECT_EQ(replaceEnactorVersionInRDE(e, "1").error().text(), "enactor map not found in entity id: E");
  e.Entity = json::parse(R"({"status":{"enactor":1}})");
  EXPECT_EQ(replaceEnactorVersionInRDE(e, "1").error().text(), "enactor data format error in entity id: E");
  e.Entity = json::parse(R"({"status":{"enactor":{"a":1}}})");
  auto doc = replaceEnactorVersionInRDE(e, "1");
  ASSERT_TRUE(doc.ok());
  // The member "a" has to survive: the version is added to the section and does not replace it.
  EXPECT_EQ((*doc)["status"]["enactor"], json::parse(R"({"a":1,"version":"1"})"));
}

}  // namespace
}  // namespace enactor::rde
