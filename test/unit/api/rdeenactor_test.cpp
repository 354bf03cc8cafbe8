#include "api/v1alpha1/rdeenactor.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace enactor::api::v1alpha1 {
namespace {

TEST(RDEEnactorTest, WithoutSecretRefHasNoKeyAndDecodesAbsent) {
  RDEEnactor e;
  e.SetGroupVersionKind(KindRDEEnactor());
  e.SetName("c1");
  e.SetNamespace("ns");
  EXPECT_EQ(enactor::json::Encode(ToJson(e)),
            R"({"apiVersion":"enactor.tolvane.com/v1alpha1","kind":"RDEEnactor",)"
            R"("metadata":{"name":"c1","namespace":"ns"},)"
            R"("spec":{"org":"","rdeId":"","site":"","userContext":{}},"status":{}})");
  auto back = DecodeRDEEnactor(ToJson(e));
  ASSERT_TRUE(back.ok());
  EXPECT_FALSE(back->Spec.UserCredentialsContextSecret.SecretRef.has_value());
}

TEST(RDEEnactorTest, RoundTripKeepsSpecAndYieldsEmptyStatus) {
  auto e = DecodeRDEEnactorText(R"({"apiVersion":"enactor.tolvane.com/v1alpha1","kind":"RDEEnactor",
    "metadata":{"name":"c1","namespace":"ns","resourceVersion":"12","labels":{"a":"b"}},
    "spec":{"rdeId":"urn:vcloud:entity:tolvane:trellisCluster:1","site":"https://stratum.example",
            "org":"acme","userContext":{"secretRef":{"name":"creds","namespace":"kube-system"}}},
    "status":{"anything":1}})");
  ASSERT_TRUE(e.ok()) << e.error().text();
  auto again = DecodeRDEEnactor(ToJson(*e));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Spec.RDEId, "urn:vcloud:entity:tolvane:trellisCluster:1");
  EXPECT_EQ(again->Spec.Site, "https://stratum.example");
  EXPECT_EQ(again->Spec.Org, "acme");
  ASSERT_TRUE(again->Spec.UserCredentialsContextSecret.SecretRef.has_value());
  EXPECT_EQ(again->Spec.UserCredentialsContextSecret.SecretRef->Namespace, "kube-system");
  EXPECT_EQ(again->ObjectMeta.ResourceVersion, "12");
  EXPECT_EQ(ToJson(*again)["status"], nlohmann::json::object());
}

TEST(RDEEnactorTest, DeepCopySharesNothing) {
  RDEEnactor src;
  src.Spec.UserCredentialsContextSecret.SecretRef = SecretReference{"creds", "a"};
  src.ObjectMeta.Labels["k"] = "v";
  RDEEnactor copy = src.DeepCopy();
  copy.Spec.UserCredentialsContextSecret.SecretRef->Namespace = "b";
  copy.ObjectMeta.Labels["k"] = "changed";
  EXPECT_EQ(src.Spec.UserCredentialsContextSecret.SecretRef->Namespace, "a");
  EXPECT_EQ(src.ObjectMeta.Labels["k"], "v");
  RDEEnactorList list;
  list.Items.push_back(src);
  RDEEnactorList lcopy;
  list.DeepCopyInto(&lcopy);
  lcopy.Items[0].Spec.Org = "other";
  EXPECT_EQ(list.Items[0].Spec.Org, "");
}

TEST(RDEEnactorTest, HealthAndPruneSettings) {
  struct Case {
    const char* spec;
    bool ok;
    std::int64_t timeout_seconds;
  } cases[] = {
      {R"({"health":{"enabled":true,"timeout":"90s"}})", true, 90},
      {R"({"health":{"enabled":true,"timeout":"1h30m"}})", true, 5400},
      {R"({"health":{"enabled":true,"timeout":"1.5s"}})", true, 1},
      {R"({"health":{"enabled":true}})", true, 300},
      {R"({"health":{"timeout":"5 minutes"}})", false, 0},
      {R"({"health":{"timeout":"25h"}})", false, 0},
      {R"({"health":{"timeout":"s"}})", false, 0},
      {R"({"health":{"enabled":"yes"}})", false, 0},
      {R"({"health":[]})", false, 0},
      {R"({"prune":{"maxDeletions":"5"}})", false, 0},
      {R"({"prune":{"kinds":[1]}})", false, 0},
      {R"({"prune":true})", false, 0},
  };
  for (const auto& c : cases) {
    auto e = DecodeRDEEnactorText(std::string(R"({"spec":)") + c.spec + "}");
    EXPECT_EQ(e.ok(), c.ok) << c.spec;
    if (e.ok()) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(e->Spec.Health.Timeout).count(), c.timeout_seconds)
          << c.spec;
    }
  }
  auto e = DecodeRDEEnactorText(
      R"({"spec":{"prune":{"enabled":true,"maxDeletions":-3,"allowEmpty":true,"kinds":["Namespace"]}}})");
  ASSERT_TRUE(e.ok()) << e.error().text();
  ASSERT_TRUE(e->Spec.Prune);
  EXPECT_TRUE(e->Spec.Prune->Enabled);
  EXPECT_EQ(e->Spec.Prune->MaxDeletions, 0) << "a negative bound deletes nothing";
  EXPECT_EQ(e->Spec.Prune->Kinds, std::vector<std::string>{"Namespace"});
  auto again = DecodeRDEEnactor(ToJson(*e));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->Spec.Prune && again->Spec.Prune->AllowEmpty);
  EXPECT_FALSE(DecodeRDEEnactorText(R"({"spec":{}})")->Spec.Prune) << "no key: no inventory";
}

TEST(RDEEnactorTest, BadInputIsAnErrorNotACrash) {
  for (const char* text : {R"({"spec":"x"})", R"({"spec":{"rdeId":5}})", R"({"spec":{"userContext":{"secretRef":[]}}})",
                           R"([1])", R"({"metadata":{"labels":{"a":1}}})", R"({"metadata":)"}) {
    EXPECT_FALSE(DecodeRDEEnactorText(text).ok()) << text;
  }
  auto list = DecodeRDEEnactorList(nlohmann::json::parse(
      R"({"metadata":{"resourceVersion":"5","continue":"t"},"items":[{"spec":{"org":"a"}},{"spec":{"org":"b"}}]})"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->Items.size(), 2u);
  EXPECT_EQ(list->ListMeta.Continue, "t");
}

TEST(MetaTest, ApiVersionSplitsIntoGroupAndVersion) {
  EXPECT_EQ(FromApiVersionKind("apps/v1", "Deployment").Group, "apps");
  EXPECT_EQ(FromApiVersionKind("apps/v1", "Deployment").ApiVersion(), "apps/v1");
  EXPECT_EQ(FromApiVersionKind("v1", "Secret").Group, "");
  EXPECT_EQ(FromApiVersionKind("v1", "Secret").ApiVersion(), "v1");
  EXPECT_EQ(KindRDEEnactor().ApiVersion(), "enactor.tolvane.com/v1alpha1");
}

}  // namespace
}  // namespace enactor::api::v1alpha1
