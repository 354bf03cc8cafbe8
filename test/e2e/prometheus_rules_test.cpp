// The PrometheusRule of config/prometheus holds rules promtool accepts, each alert fires as
// its unit tests say, and each points at its section of docs/OPERATIONS.md.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "kube/yaml.h"
#include "process.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kPromtool = "/usr/bin/promtool";

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SetUp parses the PrometheusRule into rule_ and writes its spec to rules.yaml in dir_. Two tests
// run promtool on that file and the third inspects rule_ directly, so all of them judge the same
// source.
class PrometheusRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body but still run TearDown, which then finds
    // dir_ empty and removes nothing.
    ASSERT_EQ(access(kPromtool, X_OK), 0) << "promtool is required (scripts/install-deps.sh installs prometheus)";
    // The pid keeps parallel test processes apart; tests within one process share the path and
    // rely on TearDown to clear it.
    dir_ = ::testing::TempDir() + "prometheus-rules-" + std::to_string(getpid()) + "/";
    fs::create_directories(dir_);
    auto rule = kube::YamlToJson(ReadText(src_ + "/config/prometheus/prometheus_rule.yaml"));
    ASSERT_TRUE(rule.ok()) << rule.error().text();
    rule_ = *rule;
    ASSERT_EQ(rule_.value("kind", ""), "PrometheusRule");
    // A rules file is the PrometheusRule's spec; JSON is YAML to promtool.
    std::ofstream(dir_ + "rules.yaml") << rule_["spec"].dump(2);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // `args` leaves out the program, which is prepended to this by-value copy. `output` is
  // overwritten, so callers can print it when the returned code is not 0.
  int Promtool(std::vector<std::string> args, std::string& output) {
    args.insert(args.begin(), kPromtool);
    Process p(args, dir_ + "promtool.log");
    int rc = p.Wait(std::chrono::seconds(60));
    output = p.Output();
    return rc;
  }

  const std::string src_ = SOURCE_DIR;
  std::string dir_;
  json rule_;
};

TEST_F(PrometheusRulesTest, PromtoolChecksTheRules) {
  std::string out;
  EXPECT_EQ(Promtool({"check", "rules", dir_ + "rules.yaml"}, out), 0) << out;
  // The count goes with the name list in the last test: adding or removing a rule means changing
  // both.
  EXPECT_NE(out.find("SUCCESS: 4 rules found"), std::string::npos) << out;
}

TEST_F(PrometheusRulesTest, EachAlertFiresAsItsUnitTestsSay) {
  // promtool resolves relative rule_files entries against the test file's directory, hence the
  // copy beside rules.yaml. copy_file throws if the target already exists.
  fs::copy_file(src_ + "/config/prometheus/prometheus_rule_test.yaml", dir_ + "rules_test.yaml");
  std::string out;
  EXPECT_EQ(Promtool({"test", "rules", dir_ + "rules_test.yaml"}, out), 0) << out;
  EXPECT_NE(out.find("SUCCESS"), std::string::npos) << out;
}

TEST_F(PrometheusRulesTest, AlertsHaveSeveritySummaryAndARunbookSection) {
  std::string doc = ReadText(src_ + "/docs/OPERATIONS.md");
  ASSERT_FALSE(doc.empty());
  const json& groups = rule_["spec"]["groups"];
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]["name"], "rde-enactor");
  std::vector<std::string> names;
  for (const auto& r : groups[0]["rules"]) {
    // A rule without an alert name yields "", which then fails the name comparison at the end.
    std::string alert = r.value("alert", "");
    names.push_back(alert);
    EXPECT_TRUE(r["labels"].contains("severity")) << alert;
    for (const char* a : {"summary", "description", "runbook_url"}) EXPECT_TRUE(r["annotations"].contains(a)) << alert;
    // The runbook is a section of the operations guide: "### Alert" gives the anchor "#alert".
    std::string url = r["annotations"].value("runbook_url", "");
    // RDEEnactorNotReady, for example, must link to "#rdeenactornotready".
    std::string lower = alert;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(url, "docs/OPERATIONS.md#" + lower);
    // The newlines on both sides demand a whole heading line, so a longer title or a deeper
    // heading level does not match.
    EXPECT_NE(doc.find("\n### " + alert + "\n"), std::string::npos) << "no section for " << alert;
  }
  // Vector equality also checks order and duplicates, so the rules must stay in this sequence.
  EXPECT_EQ(names, (std::vector<std::string>{"RDEEnactorNotReady", "RDEEnactorOperationRetrying",
                                             "RDEEnactorPassesFailing", "RDEEnactorUnhealthy"}));
}

}  // namespace
}  // namespace enactor::e2e
