#include "controllers/manifests.h"

#include <gtest/gtest.h>

#include "common/gofmt.h"
#include "common/json.h"
#include "pass_fixture.h"

namespace enactor::controllers {
namespace {

using nlohmann::json;

constexpr const char* kCanary = "CANARY-7f3a";

// Every style in which a manifest can spell a Secret: the logged text never carries its values.
TEST(SecretMaskingTest, LoggedTextsMaskSecretsInEveryStyle) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"block", "apiVersion: v1\nkind: Secret\nmetadata: {name: s}\nstringData:\n  k: CANARY-7f3a\n"},
      {"flow", "{apiVersion: v1, kind: Secret, metadata: {name: s}, data: {k: CANARY-7f3a}}"},
      {"json", R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s"},"stringData":{"k":"CANARY-7f3a"}})"},
      {"json escape", R"({"apiVersion":"v1","kind":"\u0053ecret","metadata":{"name":"s"},"data":{"k":"CANARY-7f3a"}})"},
      {"yaml escape", "apiVersion: v1\nkind: \"\\x53ecret\"\nmetadata: {name: s}\ndata: {k: CANARY-7f3a}\n"},
      {"str tag", "apiVersion: v1\nkind: !!str Secret\nmetadata: {name: s}\ndata: {k: CANARY-7f3a}\n"},
      {"anchor", "apiVersion: v1\nkind: &k Secret\nmetadata: {name: s}\ndata: {k: CANARY-7f3a}\n"},
      {"quoted", "apiVersion: v1\n'kind': 'Secret'\nmetadata: {name: s}\ndata: {k: CANARY-7f3a}\n"},
      {"other case", "apiVersion: v1\nkind: SECRET\nmetadata: {name: s}\ndata: {k: CANARY-7f3a}\n"},
      {"in a List",
       "apiVersion: v1\nkind: List\nitems:\n- apiVersion: v1\n  kind: Secret\n  metadata: {name: s}\n"
       "  data: {k: CANARY-7f3a}\n"},
      {"in a nested List",
       "apiVersion: v1\nkind: List\nitems:\n- apiVersion: v1\n  kind: SecretList\n  items:\n"
       "  - {apiVersion: v1, kind: Secret, metadata: {name: s}, stringData: {k: CANARY-7f3a}}\n"},
      {"second document",
       "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: c}\n---\n"
       "{apiVersion: v1, kind: Secret, metadata: {name: s}, data: {k: CANARY-7f3a}}\n"},
      {"does not decode", "{apiVersion: v1, kind: Secret, data: {k: CANARY-7f3a}\n"},
  };
  for (const auto& c : cases) {
    std::string logged = LoggableYaml(c.text);
    EXPECT_EQ(logged.find(kCanary), std::string::npos) << c.name << ": " << logged;
    std::string quoted = QuotableYaml(c.text);
    EXPECT_EQ(quoted.find(kCanary), std::string::npos) << c.name << ": " << quoted;
  }
}

TEST(SecretMaskingTest, OtherTextsAreLoggedAsWritten) {
  std::string cm = testing::ConfigMap("plain");
  EXPECT_EQ(LoggableYaml(cm), cm);
  EXPECT_EQ(QuotableYaml(cm), cm);
  // Mentions the word but holds no Secret object: logged as written, not quoted when broken.
  std::string deploy = "apiVersion: apps/v1\nkind: Deployment\nmetadata: {name: d}\nspec: {secretName: x}\n";
  EXPECT_EQ(LoggableYaml(deploy), deploy);
  EXPECT_NE(QuotableYaml("{broken: secretName").find("may hold a Secret"), std::string::npos);
}

TEST(SecretMaskingTest, RedactSecretMasksListItemsAtAnyDepth) {
  json list = {{"apiVersion", "v1"},
               {"kind", "List"},
               {"items", json::array({{{"kind", "ConfigMap"}, {"data", {{"k", "visible"}}}},
                                      {{"kind", "SecretList"},
                                       {"items", json::array({{{"kind", "Secret"}, {"data", {{"k", kCanary}}}}})}}})}};
  json masked = RedactSecret(list);
  EXPECT_EQ(masked["items"][0]["data"]["k"], "visible");
  EXPECT_EQ(masked["items"][1]["items"][0]["data"]["k"], "***");
  EXPECT_EQ(FormatObject(list).find(kCanary), std::string::npos);
  // A deep chain of lists is walked to the bottom.
  json deep = {{"kind", "Secret"}, {"data", {{"k", kCanary}}}};
  for (int i = 0; i < 1000; ++i) {
    json list = {{"kind", "List"}, {"items", json::array()}};
    list["items"].push_back(std::move(deep));
    deep = std::move(list);
  }
  EXPECT_EQ(enactor::json::Encode(RedactSecret(deep)).find(kCanary), std::string::npos);
}

TEST(QuoteCutTest, LongTextsAreCutWithTheirLength) {
  std::string big(10000, 'x');
  std::string q = QuotableYaml(big);
  EXPECT_EQ(q, std::string(4096, 'x') + "... (4096 of 10000 bytes shown)");
  EXPECT_EQ(QuotableYaml(big, kLinkQuoteLimit).size(), 256 + std::string("... (256 of 10000 bytes shown)").size());
  // A multi-byte character is never split.
  std::string utf8 = std::string(255, 'a') + "\xc3\xa9" + std::string(10, 'b');
  EXPECT_EQ(CutText(utf8, 256), std::string(255, 'a') + "... (255 of 267 bytes shown)");
  EXPECT_EQ(CutText("short", 256), "short");
  json obj = {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"data", {{"k", big}}}};
  EXPECT_LT(FormatObject(obj).size(), 4200u);
}

TEST(QuoteCutTest, DecodeErrorsQuoteTheDocumentCutAndMasked) {
  log::Logger quiet(std::make_shared<testing::CapturedLogs>());
  // No kind: the decoder's message quotes the object; a long one is cut.
  std::string nokind = "data: " + std::string(100000, 'y') + "\n";
  auto r = getObjectsFromYamlString(nokind, quiet);
  ASSERT_FALSE(r.ok());
  EXPECT_LT(r.error().text().size(), 9000u) << r.error().text().substr(0, 200);
  EXPECT_NE(r.error().text().find("(4096 of 100007 bytes shown)"), std::string::npos);  // the document
  EXPECT_NE(r.error().text().find("Object 'Kind' is missing in '{\"data\":\"yyyy"), std::string::npos);
  // A Secret without apiVersion: its values are masked in the decoder's message.
  auto s = getObjectsFromYamlString("kind: Secret\ndata: {k: CANARY-7f3a}\n", quiet);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text().find(kCanary), std::string::npos) << s.error().text();
}

class ManifestPassTest : public testing::PlainPassFixture {};

// What a pass records in the RDE and logs for hostile manifests: no Secret value in any style,
// no quote longer than the cut.
TEST_F(ManifestPassTest, RecordsNeverQuoteSecretsOrWholeDocuments) {
  std::string flow_broken = "{apiVersion: v1, kind: Secret, metadata: {name: s}, data: {k: CANARY-7f3a}";
  std::string list =
      "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: v1, kind: Secret, "
      "metadata: {name: s, namespace: default}, stringData: {k: CANARY-7f3a}}\n";
  std::string huge_bad = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: big\n" + std::string(2 << 20, 'z');
  json doc = Document(json::array({testing::Op("create", "flow", "yamlString", {flow_broken}, 1),
                                   testing::Op("apply", "list", "yamlString", {list}, 2),
                                   testing::Op("create", "list2", "yamlString", {list}, 3)}),
                      Status(0), huge_bad);
  Put(doc);
  ASSERT_TRUE(RunPass().ok());
  json stored = Stored();
  std::string status = stored["status"].dump();  // the spec holds the input itself
  EXPECT_EQ(status.find(kCanary), std::string::npos) << status.substr(0, 4000);
  EXPECT_EQ(logs->All().find(kCanary), std::string::npos);
  EXPECT_LT(status.size(), 64u * 1024) << "the bad capiYaml is quoted whole";
  ASSERT_EQ(stored["status"]["enactor"]["operations"].size(), 3u);
  for (const auto& op : stored["status"]["enactor"]["operations"]) EXPECT_NE(op["output"], "success") << op.dump();
  bool parse_error = false;
  for (const auto& e : stored["status"]["enactor"]["errorSet"]) {
    if (e["name"] == "YamlParseError" && e["stratumResourceName"] == "capiYaml") {
      parse_error = true;
      EXPECT_NE(e["additionalDetails"].dump().find("bytes shown"), std::string::npos) << e.dump().substr(0, 600);
    }
  }
  EXPECT_TRUE(parse_error) << status.substr(0, 2000);
}

}  // namespace
}  // namespace enactor::controllers
