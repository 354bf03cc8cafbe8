// A CRD and objects of its kind in one text, against a kube-sim that serves a new CRD's kind
// only a while after it was written: the controller binary applies both on its first pass.
#include <gtest/gtest.h>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

const char* kCrd = R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
metadata:
  name: NAMEs.example.com
spec:
  group: example.com
  scope: Namespaced
  names: {plural: NAMEs, singular: NAME, kind: KIND, listKind: KINDList}
  versions:
  - {name: v1, served: true, storage: true, schema: {openAPIV3Schema: {type: object, x-kubernetes-preserve-unknown-fields: true}}}
---
apiVersion: example.com/v1
kind: KIND
metadata: {name: first, namespace: default}
)";

std::string CrdThenObject(const std::string& name, const std::string& kind) {
  std::string text = kCrd;
  for (auto [from, to] : {std::pair<std::string, std::string>{"NAME", name}, {"KIND", kind}}) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

class CrdE2E : public SimsEnv {
 protected:
  // The world's own CRD is served at once; the CRDs the passes write wait 800 ms.
  void SetUp() override {
    SimsEnv::SetUp();
    if (!HasFatalFailure()) sim->SetCrdEstablishDelay(milliseconds(800));
  }
};

TEST_F(CrdE2E, CrdThenItsObjectInCapiYamlAndInAnApplyOperationGoThroughOnTheFirstPass) {
  json op = {{"verb", "apply"},
             {"name", "gadgets"},
             {"valueType", "yamlString"},
             {"sequence", 1},
             {"values", json::array({CrdThenObject("gadget", "Gadget")})}};
  Put(Document(json::array({op}), 0, "0.7.2", CrdThenObject("widget", "Widget")));
  auto p = StartEnactor("crd");
  ASSERT_TRUE(Eventually([&] { return LastApplied() == 1; }, seconds(30))) << p->Output();
  EXPECT_EQ(Outcomes()[1], "success") << Stored().dump(1);
  EXPECT_TRUE(sim->Object("example.com", "widgets", "default", "first").has_value()) << p->Output();
  EXPECT_TRUE(sim->Object("example.com", "gadgets", "default", "first").has_value()) << p->Output();
  // The first pass did it: no object was refused on the way.
  EXPECT_TRUE(Stored()["status"]["enactor"]["retrySet"].empty()) << Stored().dump(1);
  EXPECT_EQ(p->Output().find("Error patching capi object"), std::string::npos) << p->Output();
  EXPECT_EQ(p->Output().find("no matches for kind"), std::string::npos) << p->Output();
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(), 0) << p->Output();
}

}  // namespace
}  // namespace enactor::e2e
