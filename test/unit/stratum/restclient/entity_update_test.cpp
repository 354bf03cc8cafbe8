// The read-edit-write loop against the Stratum fake: how many reads and writes each case
// makes, which of the caller's callbacks run, and what the loop returns.
#include "stratum/restclient/entity_update.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/metrics.h"
#include "support/stratum_fixture.h"

namespace stratumswaggerclient_37_2 {
namespace {

using enactor::Error;
using enactor::Result;
using enactor::support::kEntityId;

// Records the entity writes the loop counts.
class WriteCounter : public enactor::metrics::StratumObserver {
 public:
  // Plain requests are dropped, so `seen` holds entity writes alone and a case lists no reads
  // under `counted`.
  void Request(int) override {}
  void EntityWrite(const char* writer, int status) override {
    // Each attempt adds its own entry, so a conflict followed by success leaves two, in the order
    // they happened.
    seen.push_back(std::string(writer) + ":" + std::to_string(status));
  }
  std::vector<std::string> seen;
};

// Designated initializers must follow declaration order, so moving a field here breaks the build
// of Cases(). The defaults describe a run that reads once, writes once and succeeds. `counted`
// still has to be given for a case whose write gets an answer, because its default is empty.
struct Case {
  const char* name;
  int attempts = 3;
  EntityRetry retry = EntityRetry::kStaleTag;
  // Faults set on the fake before the loop runs.
  std::function<void(stratumfake::FakeStratum&)> arrange = [](stratumfake::FakeStratum&) {};
  EntityEdit edit_says = EntityEdit::kWrite;
  bool cancel_in_edit = false;  // the edit cancels the loop's context
  bool edit_fails = false;
  // Expected.
  size_t reads = 1;
  size_t writes = 1;
  std::vector<int> retried = {};          // attempt numbers passed to `retrying`
  std::vector<std::string> counted = {};  // entity writes counted, "writer:status"
  std::string error = "";                 // "" for success; "{url}" stands for the entity's address
  bool written = true;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it a failing case is printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> Cases() {
  std::vector<Case> c;
  c.push_back({.name = "WrittenFirstTry", .counted = {"test:200"}});
  c.push_back({.name = "StaleTagThenWritten",
               .arrange = [](stratumfake::FakeStratum& f) { f.ConflictNextEntityWrites(1); },
               .reads = 2,
               .writes = 2,
               .retried = {1},
               .counted = {"test:412", "test:200"}});
  // Three conflicts use up the default three attempts. `retrying` runs after the last failure as
  // well, so 3 is in `retried` although no fourth read follows.
  c.push_back({.name = "StaleTagEveryTimeRunsOutOfAttempts",
               .arrange = [](stratumfake::FakeStratum& f) { f.ConflictNextEntityWrites(3); },
               .reads = 3,
               .writes = 3,
               .retried = {1, 2, 3},
               .counted = {"test:412", "test:412", "test:412"},
               .error = "exhausted after 3",
               .written = false});
  // A 500 is not a stale tag, so the default rule ends the loop after one write. The error comes
  // from `write_failed`, not `exhausted`, and `retrying` does not run.
  c.push_back({.name = "ServerErrorIsNotRetriedOnStaleTagRule",
               .arrange = [](stratumfake::FakeStratum& f) { f.FailNext("PUT", "/cloudapi/1.0.0/entities/", 500, 1); },
               .counted = {"test:500"},
               .error = "write failed: 500",
               .written = false});
  // The same single fault as in the case above; only the rule differs. The second attempt reads
  // again before it writes, hence two of each.
  c.push_back({.name = "ServerErrorIsRetriedOnAnyFailureRule",
               .retry = EntityRetry::kAnyFailure,
               .arrange = [](stratumfake::FakeStratum& f) { f.FailNext("PUT", "/cloudapi/1.0.0/entities/", 500, 1); },
               .reads = 2,
               .writes = 2,
               .retried = {1},
               .counted = {"test:500", "test:200"}});
  // The failed read still counts as a request, so `reads` keeps its default of 1.
  c.push_back({.name = "ReadFailureStopsBeforeAnyWrite",
               .arrange = [](stratumfake::FakeStratum& f) { f.FailNext("GET", "/cloudapi/1.0.0/entities/", 404, 1); },
               .writes = 0,
               .error = "read failed",
               .written = false});
  c.push_back({.name = "EditErrorStopsBeforeAnyWrite",
               .edit_fails = true,
               .writes = 0,
               .error = "edit refused",
               .written = false});
  // Success without a write: there is no error, yet `written` is false and the stored document
  // must stay as it was.
  c.push_back({.name = "NothingToWrite", .edit_says = EntityEdit::kNothingToWrite, .writes = 0, .written = false});
  // The edit runs between the read and the write, so cancelling there lets the read through and
  // stops the write. With no answer there is no status, and nothing is counted.
  c.push_back({.name = "CancelledContextStopsBeforeWriting",
               .cancel_in_edit = true,
               .writes = 0,
               .error = "write failed: no answer: Put \"{url}\": context canceled",
               .written = false});
  return c;
}

// StratumFixture already brings the GoogleTest base class, so only the parameter interface is
// added. TestWithParam would bring in a second one.
class EntityUpdateTest : public enactor::support::StratumFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(EntityUpdateTest, ReadsWritesAndCallbacks) {
  const Case& tc = GetParam();
  tc.arrange(fake);
  WriteCounter counter;
  // The observer is a local object, so it has to be unregistered before this function can return.
  enactor::metrics::SetStratumObserver(&counter);
  auto [ctx, cancel] = enactor::Context::Background().WithCancel();
  std::vector<int> retried;
  std::vector<std::string> read_tags;

  EntityUpdate rules;
  rules.attempts = tc.attempts;
  rules.retry = tc.retry;
  rules.writer = "test";
  rules.read_failed = [](const Result<SharedEntity>& read) { return Error(read.ok() ? "read status" : "read failed"); };
  // The change is made even when the edit then answers kNothingToWrite, so a loop that wrote
  // anyway would show up in the stored document.
  rules.edit = [&](DefinedEntity& e) -> Result<EntityEdit> {
    if (tc.edit_fails) return Error("edit refused");
    if (tc.cancel_in_edit) cancel();
    e.Entity["status"]["enactor"]["version"] = "9.9.9";
    return tc.edit_says;
  };
  rules.retrying = [&](const Result<UpdatedEntity>&, const SharedEntity& read, int attempt) {
    retried.push_back(attempt);
    read_tags.push_back(read.etag);
  };
  // A write the server answered is reported by its status, as in "write failed: 500". Without an
  // answer there is only the error text, which is what the cancelled case compares.
  rules.write_failed = [](const Result<UpdatedEntity>& write) {
    const auto* answer = ResponseOf(write);
    return Error(answer ? "write failed: " + std::to_string(answer->status)
                        : "write failed: no answer: " + write.error().text());
  };
  rules.exhausted = [&] { return Error("exhausted after " + std::to_string(tc.attempts)); };

  auto got = UpdateEntityWithRetry(ctx, api->DefinedEntityApi, kEntityId, orgId, rules);
  // Cleared ahead of the checks, since a failing ASSERT returns at once and would leave the
  // observer pointing at a dead object.
  enactor::metrics::SetStratumObserver(nullptr);

  EXPECT_EQ(Reads(), tc.reads);
  EXPECT_EQ(Writes(), tc.writes);
  EXPECT_EQ(retried, tc.retried);
  for (const auto& tag : read_tags) EXPECT_FALSE(tag.empty());
  EXPECT_EQ(counter.seen, tc.counted);
  if (tc.error.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(got->written, tc.written);
  } else {
    ASSERT_FALSE(got.ok());
    // The fake's address is known only once it runs, after the case table was built, so the
    // placeholder is filled in here on a copy. The 5 is the length of "{url}".
    std::string want = tc.error;
    if (auto at = want.find("{url}"); at != std::string::npos) {
      want.replace(at, 5, fake.BaseUrl() + "/cloudapi/1.0.0/entities/" + kEntityId);
    }
    EXPECT_EQ(got.error().text(), want);
  }
  // The stored document carries the edit exactly when the loop says it wrote.
  EXPECT_EQ(Stored()["status"]["enactor"]["version"] == "9.9.9", got.ok() && got->written);
  // Only the writer that needs the stored entity has the answer decoded.
  if (got.ok() && got->written) {
    EXPECT_EQ(got->stored.Id, tc.retry == EntityRetry::kAnyFailure ? kEntityId : "");
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, EntityUpdateTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace stratumswaggerclient_37_2
