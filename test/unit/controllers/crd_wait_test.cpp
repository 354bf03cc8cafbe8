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
const std::string kWidget = "apiVersion: example.com/v1\nkind: Widget\nmetadata: {name: w1, namespace: default}\n"
                            "spec: {size: 3}\n";
const std::string kCrdThenWidget = kWidgetCrd + "---\n" + kWidget;

class CrdWaitTest : public testing::PassFixture {
 public:
  fakes::KubeSimOptions KubeOptions() override {
    fakes::KubeSimOptions o;
    o.crd_establish_delay = delay;
    return o;
  }
  std::optional<json> Widget() { return sim->Object("example.com", "widgets", "default", "w1"); }

  milliseconds delay{700};
};

TEST_F(CrdWaitTest, CapiYamlAndAnApplyOperationWithoutRetryGoThroughOnTheFirstPass) {
  std::string gadgets = kWidgetCrd;
  for (auto [from, to] : {std::pair{"name: widgets.example.com", "name: gadgets.example.com"},
                          {"plural: widgets", "plural: gadgets"}, {"singular: widget", "singular: gadget"},
                          {"kind: Widget,", "kind: Gadget,"}, {"listKind: WidgetList", "listKind: GadgetList"}}) {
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
    if (requests[i].method == "GET" && requests[i].path.find("customresourcedefinitions/widgets.example.com") !=
                                           std::string::npos) {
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

}  // namespace
}  // namespace enactor::controllers
