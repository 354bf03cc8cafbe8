/*
 * Runs GetDecryptedRDE against the Stratum fake, from the invocation through the polling of its
 * task to the decoded entity. A test first queues answers or tasks on the fake, then calls Read(),
 * which logs in anew, clears the request log and makes the call, so the counts cover that call
 * alone. The failing cases stop it at different points: the version check, the answer to the
 * invocation, the task's outcome and the decoding. Waits between polls are recorded instead of
 * slept.
 */
#include "stratum/sdk/full_entity.h"

#include "support/stratum_fixture.h"

namespace enactorsdk {
namespace {

using nlohmann::json;

class FullEntityTest : public enactor::support::StratumFixture {
 protected:
  // The user has to exist before Read() logs in with it.
  void SetUp() override {
    StratumFixture::SetUp();
    fake.AddUser({"alice", "acme", "pw", {}});
  }
  // `versions`, when given, replaces the version list the session kept from its login.
  enactor::Result<TrellisFullDefinedEntity> Read(std::vector<std::string> versions = {}) {
    stratumsdk::SessionSettings settings;
    settings.host = fake.BaseUrl();
    settings.org_name = settings.user_default_org = "acme";
    settings.user = "alice";
    settings.password = "pw";
    auto b = stratumsdk::NewStratumClientFromSecrets(enactor::Context::Background(), settings);
    if (!b.ok()) return b.error();
    bundle = std::make_unique<stratumsdk::Client>(std::move(*b));
    // An empty list means that the session's own versions are kept, so this helper cannot stand
    // for a server that offers none.
    if (!versions.empty()) {
      bundle->StratumClient->supportedVersions.VersionInfos.clear();
      for (const auto& v : versions)
        bundle->StratumClient->supportedVersions.VersionInfos.push_back({v, "", "", false});
    }
    // Drops the login's requests and, when a test calls Read() in a loop, those of the round
    // before.
    fake.ClearRequests();
    FullEntityOptions o;
    // Returning true lets the polling go on. The durations add up in `sleeps` over all calls made
    // in one test.
    o.sleep = [this](const enactor::Context&, std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      return true;
    };
    return GetDecryptedRDE(enactor::Context::Background(), *bundle, enactor::support::kEntityId, "c1", o);
  }
  size_t Invocations() { return fake.CountRequests("POST", "/cloudapi/1.0.0/entities/"); }
  size_t TaskReads() { return fake.CountRequests("GET", "/api/task/"); }

  std::unique_ptr<stratumsdk::Client> bundle;
  std::vector<std::chrono::nanoseconds> sleeps;
};

TEST_F(FullEntityTest, ReturnsTheValuesThatAPlainReadLeavesOut) {
  stratumfake::TaskScript script;
  script.polls = 2;  // queued, running, then success
  fake.SetTaskScript(script);
  auto r = Read();
  ASSERT_TRUE(r.ok()) << r.error().text();
  const auto& ops = *r->Entity.Spec.ENACTOR.Operations;
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Values[0], "a: b");
  EXPECT_EQ(Invocations(), 1u);
  EXPECT_EQ(TaskReads(), 4u);  // three polls and the read of the result
  // Three polls need two waits, because none follows the poll that finds the task finished.
  ASSERT_EQ(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[0], std::chrono::seconds(3));
  // The plain read indeed carries no values.
  auto plain =
      api->DefinedEntityApi.GetDefinedEntity(enactor::Context::Background(), enactor::support::kEntityId, orgId);
  ASSERT_TRUE(plain.ok()) << plain.error().text();
  EXPECT_FALSE(plain->entity.Entity["spec"]["enactor"]["operations"][0].contains("values"));
}

// Both versions are below 37.2, and the check uses the list kept from the login, so the call is
// refused before anything is posted.
TEST_F(FullEntityTest, AnOldServerGetsNoInvocation) {
  auto r = Read({"37.0", "37.1"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), std::string("skipping decrypt RDE for cluster [c1(") + enactor::support::kEntityId +
                                  ")] as Stratum API version is less than [37.2]");
  EXPECT_EQ(Invocations(), 0u);
}

TEST_F(FullEntityTest, InvocationAnswers) {
  const std::string who = std::string("c1(") + enactor::support::kEntityId + ")";
  // Only a 202 that names a task leads on to polling. The first case is a 202 without a Location
  // header, the second a plain refusal. The third shows that even a 200 is an error, and that its
  // body does not reach the message.
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string want;
  } cases[] = {
      {202, {}, "", "unexpected response for decrypt behavior of RDE for cluster [" + who + "] - task URL is empty"},
      {400,
       {},
       R"({"minorErrorCode":"BAD_REQUEST","message":"no"})",
       "failed to call decrypt behavior on RDE for cluster [" + who + "]: [400 Bad Request]"},
      {200,
       {},
       "ignored",
       "obtained error response with status code [200] for the API call to decrypt behavior of RDE "
       "for cluster [" +
           who + "]: []"},
  };
  for (const auto& c : cases) {
    // Queued before Read() logs in, which does no harm: the login posts to another path, so this
    // answer waits for the invocation.
    fake.RespondNext("POST", "/cloudapi/1.0.0/entities/", c.status, c.body, "application/json", c.headers);
    auto r = Read();
    ASSERT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(TaskReads(), 0u);
  }
}

TEST_F(FullEntityTest, TaskOutcomes) {
  const std::string who = std::string("c1(") + enactor::support::kEntityId + ")";
  // The last seed member is the task's result. An empty one is an error, while `{"other":1}` is
  // accepted without an entity and leaves Operations unset. A sequence of 1.5 is valid JSON but
  // fails the decoding into the struct.
  struct Case {
    stratumfake::TaskSeed task;
    std::string want;  // the start of the error, "" for success
  } cases[] = {
      {{{"success"}, true, 500, "", "", "t", 0, ""},
       "unexpected error - decrypted task is empty for RDE for cluster [" + who + "]"},
      {{{"running", "error"}, true, 500, "INTERNAL", "boom", "t", 0, ""},
       "task for enitity decryption failed for RDE for cluster [" + who + "]: ["},
      {{{"success"}, true, 500, "", "", "t", 0, R"({"other":1})"}, ""},
      {{{"success"}, true, 500, "", "", "t", 0, R"({"entity":{"spec":{"enactor":{"operations":[{"sequence":1.5}]}}}})"},
       "failed to parse decrypted entity into TRELLIS struct for RDE for cluster [" + who + "]: ["},
  };
  for (const auto& c : cases) {
    std::string href = fake.AddTask(c.task);
    // The Location header points the call at the task seeded for this case.
    fake.RespondNext("POST", "/cloudapi/1.0.0/entities/", 202, "", "", {{"Location", href}});
    auto r = Read();
    if (c.want.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_FALSE(r->Entity.Spec.ENACTOR.Operations.has_value());
    } else {
      ASSERT_FALSE(r.ok());
      // Searching backwards from position 0 can match only there, so this tests for a prefix. The
      // detail after the opening bracket is left unchecked.
      EXPECT_EQ(r.error().text().rfind(c.want, 0), 0u) << r.error().text();
    }
  }
}

}  // namespace
}  // namespace enactorsdk
