// A CustomResourceDefinition followed by objects of its kind in one text, against a kube-sim
// that, like a real API server, serves a new CRD's kind only a while after it was written.
#include <gtest/gtest.h>

#include <thread>

#include "pass_fixture.h"

namespace enactor::controllers {
namespace {

using namespace std::chrono;
using nlohmann::json;
using testing::Op;

const std::string kWidgetCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: widgets.example.com
spec:
  group: example.com
  scope: Namespaced
  names: {plural: widgets, singular: widget, kind: Widget, listKind: WidgetList}
  versions:
  - name: v1
    served: true
    storage: true
    schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}
)";
const std::string kWidget =
    "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w1, namespace: default}\n"
    "spec: {size: 3}\n";
const std::string kCrdThenWidget = kWidgetCrd + "---\n" + kWidget;

class CrdWaitTest : public testing::PassFixture {
 public:
  // The world's own CRD is served at once; the CRDs the passes write wait `delay`.
  void SetUp() override {
    testing::PassFixture::SetUp();
    if (!HasFatalFailure()) sim->SetCrdEstablishDelay(delay);
  }
  std::optional<json> Widget() { return sim->Object("example.com", "widgets", "default", "w1"); }

  milliseconds delay{700};
};

TEST_F(CrdWaitTest, CapiYamlAndAnApplyOperationWithoutRetryGoThroughOnTheFirstPass) {
  std::string gadgets = kWidgetCrd;
  for (auto [from, to] : {std::pair{"name: widgets.example.com", "name: gadgets.example.com"},
                          {"plural: widgets", "plural: gadgets"},
                          {"singular: widget", "singular: gadget"},
                          {"kind: Widget,", "kind: Gadget,"},
                          {"listKind: WidgetList", "listKind: GadgetList"}}) {
    gadgets.replace(gadgets.find(from), std::string(from).size(), to);
  }
  const std::string gadget = "apiVersion: example.com/v1\nkind: Gadget\nmetadata: {name: g1, namespace: default}\n";
  Put(Document(json::array({Op("apply", "gadgets", "yamlString", {gadgets + "---\n" + gadget}, 1)}), Status(0),
               kCrdThenWidget));
  auto r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_TRUE(Widget().has_value()) << logs->All();
  EXPECT_TRUE(sim->Object("example.com", "gadgets", "default", "g1").has_value()) << logs->All();
  json st = Stored()["status"]["enactor"];
  EXPECT_EQ(st["operations"][0]["output"], "success");
  EXPECT_TRUE(st["retrySet"].is_null() || st["retrySet"].empty());
}

TEST_F(CrdWaitTest, WithoutTheWaitTheObjectAfterTheCrdFails) {
  opts.crd_wait.limit = milliseconds(0);
  Put(Document(json::array({Op("create", "widgets", "yamlString", {kCrdThenWidget}, 1)}), Status(0)));
  auto r = RunPass();
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_FALSE(Widget().has_value());
  std::string output = Stored()["status"]["enactor"]["operations"][0]["output"];
  EXPECT_NE(output.find("Widget"), std::string::npos) << output;
}

class CrdNeverServedTest : public CrdWaitTest {
 public:
  CrdNeverServedTest() { delay = seconds(3); }  // longer than any of these passes
};

TEST_F(CrdNeverServedTest, ACrdLastInItsTextIsNotWaitedFor) {
  opts.crd_wait.poll = milliseconds(50);
  Put(Document(json::array({Op("create", "crd only", "yamlString", {kWidgetCrd}, 1)}), Status(0)));
  fake->ClearRequests();
  size_t crd_reads_before = sim->Requests().size();
  ASSERT_TRUE(RunPass().ok());
  EXPECT_EQ(Stored()["status"]["enactor"]["operations"][0]["output"], "success");
  size_t polls = 0;
  auto requests = sim->Requests();
  for (size_t i = crd_reads_before; i < requests.size(); ++i) {
    if (requests[i].method == "GET" &&
        requests[i].path.find("customresourcedefinitions/widgets.example.com") != std::string::npos) {
      ++polls;
    }
  }
  EXPECT_EQ(polls, 0u);
}

TEST_F(CrdNeverServedTest, TheWaitEndsWhenThePassIsCancelled) {
  opts.crd_wait.poll = milliseconds(50);  // the limit stays 30 s
  Put(Document(json::array({Op("create", "widgets", "yamlString", {kCrdThenWidget}, 1)}), Status(0)));
  auto [run, cancel] = ctx.WithCancel();
  ctx = run;
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(milliseconds(500));
    c();
  });
  (void)RunPass();
  stopper.join();
  EXPECT_FALSE(Widget().has_value());
  EXPECT_TRUE(logs->Has("is not served yet")) << logs->All();
}

// GETs of the CRDs of one text while the pass waits for them.
size_t CrdPolls(const fakes::KubeSim& sim, size_t from) {
  size_t polls = 0;
  auto requests = sim.Requests();
  for (size_t i = from; i < requests.size(); ++i) {
    polls += requests[i].method == "GET" && requests[i].path.find("/customresourcedefinitions/") != std::string::npos;
  }
  return polls;
}

// Three CRDs that are never served in time, then an object: the wait for all three together
// stays within one budget, instead of one budget each.
TEST_F(CrdNeverServedTest, OneWaitBudgetForAllTheCrdsOfAText) {
  opts.crd_wait.poll = milliseconds(50);
  opts.crd_wait.limit = milliseconds(600);
  std::string text;
  for (const char* kind : {"Alpha", "Beta", "Gamma"}) {
    std::string crd = kWidgetCrd, lower = kind;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto [from, to] : {std::pair<std::string, std::string>{"widgets.example.com", lower + "s.example.com"},
                            {"plural: widgets", "plural: " + lower + "s"},
                            {"singular: widget", "singular: " + lower},
                            {"kind: Widget,", std::string("kind: ") + kind + ","},
                            {"listKind: WidgetList", std::string("listKind: ") + kind + "List"}}) {
      crd.replace(crd.find(from), from.size(), to);
    }
    text += crd + "---\n";
  }
  text += "apiVersion: example.com/v1\nkind: Alpha\nmetadata: {name: x, namespace: default}\n";
  Put(Document(json::array({Op("create", "three kinds", "yamlString", {text}, 1)}), Status(0)));
  size_t before = sim->Requests().size();
  ASSERT_TRUE(RunPass().ok());
  // Each poll waits 50 ms: one budget of 600 ms allows 12, and one more look per CRD.
  EXPECT_LE(CrdPolls(*sim, before), 600u / 50 + 3) << logs->All();
  EXPECT_GE(CrdPolls(*sim, before), 3u);
  EXPECT_TRUE(logs->Has("reached its limit of 600ms")) << logs->All();
}

// The process is asked to stop while a pass waits for a CRD: the wait ends at once, though the
// pass's own context (which its requests use for their grace period) goes on.
TEST_F(CrdNeverServedTest, TheWaitEndsWhenTheProcessIsAskedToStop) {
  opts.crd_wait.poll = milliseconds(50);  // the limit stays 30 s
  auto [stopping, stop] = Context::Background().WithCancel();
  opts.stopping = stopping;
  Put(Document(json::array({Op("create", "widgets", "yamlString", {kCrdThenWidget}, 1)}), Status(0)));
  size_t before = sim->Requests().size();
  std::thread stopper([s = stop] {
    std::this_thread::sleep_for(milliseconds(300));
    s();
  });
  ASSERT_TRUE(RunPass().ok());
  stopper.join();
  EXPECT_LT(CrdPolls(*sim, before), 100u);  // 30 s of polls would be 600
  EXPECT_TRUE(logs->Has("is not served yet")) << logs->All();
  EXPECT_EQ(Stored()["status"]["enactor"]["lastAppliedSequence"], 1);  // the pass went on to its end
}

}  // namespace
}  // namespace enactor::controllers
