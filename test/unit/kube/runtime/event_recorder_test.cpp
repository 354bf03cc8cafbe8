#include "kube/runtime/event_recorder.h"

#include <gtest/gtest.h>

#include "support/kube_sim_fixture.h"

namespace enactor::kube {
namespace {

using namespace std::chrono;
using nlohmann::json;

class EventRecorderTest : public support::KubeSimFixture {
 protected:
  const GroupVersionResource kEvents{"", "v1", "events"};
  EventTarget Target(const std::string& name = "c1") {
    return {"enactor.tolvane.com/v1alpha1", "RDEEnactor", "ns1", name, "uid-" + name, "7"};
  }
  json Events() {
    auto l = rest->List(ctx, kEvents, "ns1");
    return l.ok() ? (*l)["items"] : json::array();
  }
  size_t Writes() {
    size_t n = 0;
    for (const auto& r : sim->Requests()) n += r.path.find("/events") != std::string::npos && r.method != "GET";
    return n;
  }
};

// Identical events within the window raise the count of the one Event written; its
// involvedObject and source are what kubectl describe matches on.
TEST_F(EventRecorderTest, RepeatsRaiseTheCount) {
  EventRecorder rec(*rest);
  for (int i = 0; i < 3; ++i) rec.Event(Target(), "Warning", "LoginFailed", "login failed: 401");
  rec.Event(Target(), "Normal", "Recovered", "Ready again");
  ASSERT_TRUE(rec.Flush(seconds(10)));
  json items = Events();
  ASSERT_EQ(items.size(), 2u) << items.dump(1);
  const json& ev = items[0]["reason"] == "LoginFailed" ? items[0] : items[1];
  EXPECT_EQ(ev["count"], 3);
  EXPECT_EQ(ev["type"], "Warning");
  EXPECT_EQ(ev["involvedObject"]["kind"], "RDEEnactor");
  EXPECT_EQ(ev["involvedObject"]["name"], "c1");
  EXPECT_EQ(ev["involvedObject"]["uid"], "uid-c1");
  EXPECT_EQ(ev["source"]["component"], "rde-enactor");
  EXPECT_EQ(rec.Created(), 2u);
  EXPECT_EQ(rec.Patched(), 2u);
}

// More than ten distinct messages of one reason on one object are combined into one Event.
TEST_F(EventRecorderTest, ManyDistinctMessagesAreCombined) {
  EventRecorder rec(*rest);
  for (int i = 0; i < 15; ++i) rec.Event(Target(), "Warning", "OperationFailed", "op " + std::to_string(i) + " failed");
  ASSERT_TRUE(rec.Flush(seconds(10)));
  json items = Events();
  size_t combined = 0;
  for (const auto& ev : items) {
    if (ev["message"].get<std::string>().rfind("(combined from similar events): ", 0) == 0) {
      ++combined;
      EXPECT_EQ(ev["count"], 5);
    }
  }
  EXPECT_EQ(items.size(), 11u) << items.dump(1);
  EXPECT_EQ(combined, 1u);
}

// A flood on one object: 25 writes, then one per refill period; other objects are not held back.
TEST_F(EventRecorderTest, AFloodIsThrottledPerObject) {
  EventRecorder rec(*rest);
  for (int i = 0; i < 200; ++i) rec.Event(Target(), "Warning", "EntityReadFailed", "failed to read RDE");
  rec.Event(Target("other"), "Normal", "Recovered", "Ready again");
  ASSERT_TRUE(rec.Flush(seconds(20)));
  EXPECT_LE(Writes(), 30u);
  EXPECT_EQ(rec.Created() + rec.Patched(), 26u);
  EXPECT_EQ(rec.Dropped(), 175u);
  bool other = false;
  for (const auto& ev : Events()) other |= ev["involvedObject"]["name"] == "other";
  EXPECT_TRUE(other);
}

// The queue is bounded and recording never blocks, even when the API server does not answer.
TEST_F(EventRecorderTest, FullQueueDropsAndNeverBlocks) {
  fakes::KubeFault slow;
  slow.path_prefix = "/api/v1/namespaces/ns1/events";
  slow.delay = milliseconds(300);
  sim->AddFault(slow);
  EventRecorderOptions o;
  o.queue_size = 5;
  {
    EventRecorder rec(*rest, o);
    for (int i = 0; i < 50; ++i) rec.Event(Target("n" + std::to_string(i)), "Normal", "Resumed", "resumed");
    EXPECT_GE(rec.Dropped(), 44u);  // at most the queue and the one being written
  }                                 // the destructor stops the writer without waiting for the queue
}

// A write that keeps failing is tried a few times, then dropped.
TEST_F(EventRecorderTest, FailingWritesAreRetriedThenDropped) {
  fakes::KubeFault fail;
  fail.method = "POST";
  fail.path_prefix = "/api/v1/namespaces/ns1/events";
  fail.status = 500;
  sim->AddFault(fail);
  EventRecorderOptions o;
  o.retry_wait = milliseconds(10);
  EventRecorder rec(*rest, o);
  rec.Event(Target(), "Warning", "LoginFailed", "x");
  ASSERT_TRUE(rec.Flush(seconds(10)));
  EXPECT_EQ(rec.Dropped(), 1u);
  EXPECT_EQ(Writes(), 3u);
}

// Event names stay valid DNS subdomains of at most 253 characters whatever the object's
// name, so that Events about objects with long names are written.
TEST_F(EventRecorderTest, LongObjectNamesGetValidEventNames) {
  const std::string a236(236, 'a');
  struct Case {
    std::string object;
    std::string want_prefix;
  } cases[] = {
      {"c1", "c1."},
      {std::string(253, 'a'), a236 + "."},
      {std::string(235, 'a') + "-bbbb", std::string(235, 'a') + "."},  // the cut leaves a "-": it goes
      {std::string(235, 'a') + ".bbbb", std::string(235, 'a') + "."},  // so does a "."
      {"web.Frontend_1", "web.frontend-1."},                           // not a DNS name: made one
      {"-.-", "event."},
  };
  for (const auto& c : cases) {
    std::string name = EventName(c.object, 0x18a2b3c4d5e6f708ULL);
    EXPECT_LE(name.size(), 253u) << c.object;
    EXPECT_EQ(name.rfind(c.want_prefix, 0), 0u) << name;
    EXPECT_EQ(name.substr(name.size() - 17), ".18a2b3c4d5e6f708") << name;
  }
  // Written for real: kube-sim checks names as the API server does.
  EventRecorder rec(*rest);
  for (int i = 0; i < 3; ++i) rec.Event(Target(cases[1 + i].object), "Warning", "LoginFailed", "login failed");
  ASSERT_TRUE(rec.Flush(seconds(10)));
  EXPECT_EQ(rec.Created(), 3u);
  EXPECT_EQ(rec.Dropped(), 0u);
  EXPECT_EQ(Events().size(), 3u);
}

// An API server that holds an Event write holds the writer for one try's time limit only:
// the next try goes through.
TEST_F(EventRecorderTest, AHeldWriteIsCutAndTriedAgain) {
  fakes::KubeFault held;
  held.method = "POST";
  held.path_prefix = "/api/v1/namespaces/ns1/events";
  held.delay = std::chrono::hours(1);
  held.times = 1;
  sim->AddFault(held);
  EventRecorderOptions o;
  o.request_timeout = milliseconds(300);
  o.retry_wait = milliseconds(10);
  EventRecorder rec(*rest, o);
  rec.Event(Target(), "Warning", "LoginFailed", "login failed");
  rec.Event(Target("other"), "Normal", "Recovered", "Ready again");
  ASSERT_TRUE(rec.Flush(seconds(5)));
  EXPECT_EQ(rec.Created(), 2u);
  EXPECT_EQ(Events().size(), 2u);
}

}  // namespace
}  // namespace enactor::kube
