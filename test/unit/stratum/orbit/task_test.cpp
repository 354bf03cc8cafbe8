/*
 * Drives task handles against a fake server whose tasks step through scripted statuses, and checks
 * how polling ends, which error text comes back and what the monitors print. The waits on seeded
 * tasks use handles whose sleep is replaced, so they run without delay and their pauses can be
 * counted. A recorder passed as the inspection function collects what the loop reports after a
 * poll. The later tests call the output functions directly with a hand-built record and compare
 * the captured text. The monitor is chosen through a process-wide environment variable, which the
 * fixture clears around each of its tests.
 */
#include "stratum/orbit/task.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "session_fixture.h"

namespace orbit {
namespace {

using enactor::Context;
using std::chrono::seconds;

// What one call of the inspection function reported. The elapsed time is dropped, as it depends on
// the clock and could not be compared exactly.
struct Inspection {
  std::string status;
  int count;
  bool first, last;
};

class TaskTest : public testing::StratumSessionTest {
 protected:
  void SetUp() override {
    StratumSessionTest::SetUp();
    // A value inherited from the shell would choose a monitor for waits that pass no inspection
    // function, and so add output to them.
    unsetenv("ORBIT_TASK_MONITOR");
    client_ = Alice();
  }
  void TearDown() override {
    // Clearing here rather than at the end of the test that sets the variable also covers a test
    // left early by a failed ASSERT.
    unsetenv("ORBIT_TASK_MONITOR");
    StratumSessionTest::TearDown();
  }
  // A handle whose sleeps are counted, not taken.
  Task Handle(const std::string& href) {
    Task t = NewTaskFromHref(client_.get(), href);
    // The lambda holds this, so the handle must not outlive the fixture. Returning true lets the
    // polling go on; a sleep that returns false ends the wait, which the cancellation test uses.
    t.sleep = [this](const Context&, std::chrono::nanoseconds d) {
      sleeps_.push_back(d);
      return true;
    };
    return t;
  }
  InspectionFunc Recorder() {
    // The recorder appends to seen_, so a test that waits more than once must clear it in between.
    // A null task is stored as a marker text, because a std::string cannot be built from a null
    // record's status.
    return [this](const types::Task* task, int count, std::chrono::nanoseconds, bool first, bool last) {
      seen_.push_back({task ? task->Status : "<null>", count, first, last});
    };
  }

  std::unique_ptr<StratumClient> client_;
  std::vector<std::chrono::nanoseconds> sleeps_;
  std::vector<Inspection> seen_;
};

// Only a final "error" makes the wait fail; "aborted" and an unknown status end it with success.
// For queued, preRunning, running, success the loop does 4 GETs and 3 sleeps, reports counts 1 to
// 4, sets first on poll 1 and last on poll 4.
TEST_F(TaskTest, SequencesEndAsTheirLastStatusSays) {
  struct Case {
    std::vector<std::string> statuses;
    // Without the error element the failure text stops after its colon, as there is no code or
    // message to add.
    bool error_element;
    std::string want_error;  // "" = success
    size_t gets;
  } cases[] = {
      {{"success"}, true, "", 1},
      {{"running", "running", "success"}, true, "", 3},
      {{"queued", "preRunning", "running", "success"}, true, "", 4},
      {{"running", "error"}, true, "task did not complete successfully:  [500:INTERNAL_SERVER_ERROR] - disk full", 2},
      {{"error"}, false, "task did not complete successfully: ", 1},
      {{"running", "aborted"}, true, "", 2},
      {{"postponedForever"}, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statuses.back());
    stratumfake::TaskSeed seed;
    seed.statuses = c.statuses;
    seed.error_element = c.error_element;
    seed.error_message = "disk full";
    std::string href = fake_->AddTask(seed);
    // Drops what earlier cases and the setup requested, so that the GET count below belongs to
    // this wait alone.
    fake_->ClearRequests();
    sleeps_.clear();
    seen_.clear();
    Task t = Handle(href);
    auto st = t.WaitInspectTaskCompletion(Context::Background(), Recorder(), seconds(3));
    EXPECT_EQ(st.ok() ? std::string() : st.error().text(), c.want_error);
    EXPECT_EQ(Gets("/api/task/").size(), c.gets);
    // No pause follows the final poll. Each case expects at least one GET, so the unsigned
    // subtraction cannot wrap.
    EXPECT_EQ(sleeps_.size(), c.gets - 1);
    for (auto d : sleeps_) EXPECT_EQ(d, seconds(3));
    ASSERT_EQ(seen_.size(), c.gets);
    for (size_t i = 0; i < seen_.size(); ++i) {
      EXPECT_EQ(seen_[i].count, static_cast<int>(i) + 1);
      EXPECT_EQ(seen_[i].first, i == 0);
      const std::string& s = seen_[i].status;
      // The loop also stops at "postponedForever", but that inspection has last false. An
      // inspection function therefore cannot rely on seeing last set before the wait returns.
      EXPECT_EQ(seen_[i].last, s == "success" || s == "error" || s == "aborted") << s;
    }
    ASSERT_TRUE(t.Task_);
    EXPECT_EQ(t.Task_->Status, c.statuses.back());
  }
}

TEST_F(TaskTest, TheFinishedRecordCarriesTheResult) {
  stratumfake::TaskSeed seed;
  seed.statuses = {"running", "success"};
  // The result holds quotes and angle brackets, which XML has to escape, so an equal text shows
  // that they were decoded back.
  seed.result = R"({"entity":{"a":"<b>"}})";
  Task t = Handle(fake_->AddTask(seed));
  ASSERT_TRUE(t.WaitInspectTaskCompletion(Context::Background(), nullptr, seconds(3)).ok());
  ASSERT_TRUE(t.Task_ && t.Task_->Result);
  EXPECT_EQ(t.Task_->Result->Content.Text, seed.result);
  EXPECT_EQ(t.Task_->Progress, 100);
  EXPECT_EQ(t.Task_->OperationName, "scriptedTask");

  // The same record through the legacy request executor, as a caller that reads a task itself.
  types::Task direct;
  auto resp = client_->executeRequest(Context::Background(), t.Task_->HREF, "GET", "", "error reading task: %s",
                                      nullptr, Into(direct), client_->APIVersion);
  ASSERT_TRUE(resp.ok()) << resp.error().text();
  ASSERT_TRUE(direct.Result);
  EXPECT_EQ(direct.Result->Content.Text, seed.result);
}

TEST_F(TaskTest, RefreshFailures) {
  // 404 with an empty body: the status line is the cause.
  stratumfake::TaskSeed seed;
  std::string href = fake_->AddTask(seed);
  // The failure is set for a single GET, which the first poll uses up. The wait returns that error
  // at once: a retry would have reached the seeded task instead.
  fake_->FailNext("GET", "/api/task/", 404, 1);
  Task t = Handle(href);
  auto st = t.WaitInspectTaskCompletion(Context::Background(), Recorder(), seconds(3));
  ASSERT_FALSE(st.ok());
  // The prefix appears twice, the first time with a space before the colon, and both copies belong
  // to the expected text.
  EXPECT_EQ(st.error().text(), "error retrieving task : error retrieving task: 404 Not Found");
  // A poll whose refresh failed is not reported to the inspection function.
  EXPECT_TRUE(seen_.empty());

  // An undecodable body keeps the partly read record and says so.
  fake_->FailNext("GET", "/api/task/", 200, 1, "<Task status=\"running\"><Progress>lots</Progress></Task>",
                  "application/xml");
  // A new handle, so the record checked below can only come from this refresh. The status
  // attribute was read before the bad progress number, hence "running" is kept although the call
  // failed; a present record does not mean success.
  Task u = Handle(href);
  auto bad = u.Refresh(Context::Background());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "error decoding task response: strconv.ParseInt: parsing \"lots\": invalid syntax");
  ASSERT_TRUE(u.Task_);
  EXPECT_EQ(u.Task_->Status, "running");
}

TEST_F(TaskTest, AnAddressThatDoesNotParseSendsNothing) {
  // Empties the log of anything the setup sent, as the test ends by expecting no request at all.
  fake_->ClearRequests();
  Task t = Handle("not a url");
  auto st = t.WaitInspectTaskCompletion(Context::Background(), nullptr, seconds(3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(),
            "error retrieving task : error retrieving task: task address 'not a url' is not a valid request URI");
  EXPECT_TRUE(fake_->Requests().empty());

  // A handle built without a client or record must answer with an error, from a refresh as well as
  // from a wait. Here the wait passes the text on without a prefix.
  Task empty;
  EXPECT_EQ(empty.Refresh(Context::Background()).error().text(), "cannot refresh, Object is empty");
  EXPECT_EQ(empty.WaitInspectTaskCompletion(Context::Background(), nullptr, seconds(1)).error().text(),
            "cannot refresh, Object is empty");
}

TEST_F(TaskTest, TheCallersContextEndsAWaitOnATaskThatNeverEnds) {
  stratumfake::TaskSeed seed;
  // The single status is repeated for as long as the task is polled, so nothing but the context
  // can end this wait.
  seed.statuses = {"running"};
  std::string href = fake_->AddTask(seed);
  auto [ctx, cancel] = Context::Background().WithCancel();
  Task t = Handle(href);
  int polls = 0;
  // Before C++20 a lambda could not capture a structured binding by name, so cancel is copied in
  // through an init capture. Sleeps 1 and 2 return true; sleep 3 cancels and returns false, so the
  // wait stops after three GETs without a fourth.
  t.sleep = [&, cancel = cancel](const Context& c, std::chrono::nanoseconds) {
    if (++polls == 3) cancel();  // the process is stopping
    return !c.Done();
  };
  auto st = t.WaitInspectTaskCompletion(ctx, nullptr, seconds(3));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text(), "waiting for task " + href + " stopped: context canceled");
  EXPECT_EQ(Gets("/api/task/").size(), 3u);
}

// A poll in progress prints a dot, and the end prints "+" for success or "-" for error with a line
// break. Two running polls and a success thus give "..+". A task already finished at the first
// poll prints nothing.
TEST_F(TaskTest, MinimalShowFromTheEnvironment) {
  struct Case {
    std::vector<std::string> statuses;
    std::string want;
  } cases[] = {
      {{"running", "running", "success"}, "..+\n"},
      {{"running", "error"}, ".-\n"},
      {{"success"}, ""},  // chosen only while the task is in progress
  };
  setenv("ORBIT_TASK_MONITOR", "minimal_show", 1);
  for (const auto& c : cases) {
    stratumfake::TaskSeed seed;
    seed.statuses = c.statuses;
    Task t = Handle(fake_->AddTask(seed));
    ::testing::internal::CaptureStdout();
    (void)t.WaitInspectTaskCompletion(Context::Background(), nullptr, seconds(3));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.want);
  }
}

// Names must match exactly, including case: "Show" gives an empty function just as an unknown name
// does.
TEST(TaskOutputTest, MonitorValues) {
  for (const char* v : {"log", "show", "simple_log", "simple_show", "minimal_show"}) {
    EXPECT_TRUE(TaskMonitorFunction(v)) << v;
  }
  for (const char* v : {"", "Show", "verbose"}) EXPECT_FALSE(TaskMonitorFunction(v)) << v;
}

// Times are rounded to whole seconds, so 44.6 s becomes "45s" and 0.4 s becomes "0s". Smaller
// units stay even when zero: 3605 s is one hour, no minutes and 5 seconds, written "1h0m5s".
TEST(TaskOutputTest, ElapsedTimes) {
  using namespace std::chrono;
  struct Case {
    nanoseconds d;
    std::string want;
  } cases[] = {
      {milliseconds(400), "0s"}, {milliseconds(44600), "45s"}, {seconds(120), "2m0s"}, {seconds(3605), "1h0m5s"}};
  for (const auto& c : cases) EXPECT_EQ(ElapsedText(c.d), c.want);
}

TEST(TaskOutputTest, SummaryAndDumpOnStandardOutput) {
  types::Task task;
  task.HREF = "https://h/api/task/1";
  task.Status = "running";
  task.OperationName = "invokeBehavior";
  task.Progress = 40;
  // The empty fields of the reference are left out of the dump below, which shows just href, id
  // and name.
  task.Owner = types::Reference{"https://h/api/entity/1", "urn:e", "", "cluster", "", ""};

  ::testing::internal::CaptureStdout();
  // The bracket holds the elapsed time and the poll number, so 75 s at poll 2 reads "[1m15s:2]". A
  // null task gives a line of its own instead of being read.
  SimpleShowTask(&task, 2, std::chrono::seconds(75), false, false);
  SimpleShowTask(nullptr, 3, std::chrono::seconds(1), false, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "invokeBehavior (running) - elapsed: [1m15s:2] - progress: 40%\nTask is null\n");

  ::testing::internal::CaptureStdout();
  // The dump is compared byte for byte: lines after the first carry one extra leading space, so
  // the closing brace is indented too.
  ShowTask(&task, 2, std::chrono::seconds(75), false, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n"
            "  \"HREF\": \"https://h/api/task/1\",\n"
            "  \"status\": \"running\",\n"
            "  \"operationName\": \"invokeBehavior\",\n"
            "  \"owner\": {\n"
            "   \"href\": \"https://h/api/entity/1\",\n"
            "   \"id\": \"urn:e\",\n"
            "   \"name\": \"cluster\"\n"
            "  },\n"
            "  \"progress\": 40\n"
            " }\n"
            "progress: [1m15s:2] 40%\n"
            "-------------------------------\n");
}

class TaskLogTest : public testing::SdkLogTest {};

TEST_F(TaskLogTest, DumpsGoToTheSdkLogUnchanged) {
  OpenLog({});
  types::Task task;
  task.Status = "success";
  task.OperationName = "op {0} %s";  // data, never a format
  // Progress was not set, so 0% is expected beside "success": the output takes the field as it
  // stands and does not derive it from the status.
  SimpleLogTask(&task, 1, std::chrono::seconds(0), true, true);
  LogTask(&task, 1, std::chrono::seconds(0), true, true);
  LogTask(nullptr, 1, std::chrono::seconds(0), true, true);
  std::string text = LogText();
  EXPECT_NE(text.find("op {0} %s (success) - elapsed: [0s:1] - progress: 0%\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"operationName\": \"op {0} %s\""), std::string::npos) << text;
  EXPECT_NE(text.find("progress: [0s:1] 0%\n"), std::string::npos);
  EXPECT_NE(text.find("Task is null\n"), std::string::npos);
}

}  // namespace
}  // namespace orbit
