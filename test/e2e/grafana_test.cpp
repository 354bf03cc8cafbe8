// The Grafana dashboard (config/grafana) cannot rot: every metric its queries name is one the
// rde-enactor binary serves on /metrics, and the sidecar ConfigMap carries the same dashboard.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "kube/yaml.h"
#include "served_metrics.h"
#include "sims_env.h"
#include "support/world.h"

namespace enactor::e2e {
namespace {

using nlohmann::json;

using support::ReadTextFile;

const std::string kDashboard = std::string(SOURCE_DIR) + "/config/grafana/rde-enactor-dashboard.json";

// The metric names of a PromQL expression: identifiers outside label matchers, ranges,
// strings and grouping clauses that are not followed by "(" (a function or aggregation) and
// are not keywords.
std::set<std::string> MetricNames(std::string expr) {
  expr = std::regex_replace(expr, std::regex(R"("([^"\\]|\\.)*")"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\{[^}]*\})"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\[[^\]]*\])"), " ");
  expr = std::regex_replace(expr, std::regex(R"(\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\))"), " ");
  static const std::set<std::string> kKeywords = {"and", "or", "unless", "offset", "bool", "by", "without"};
  std::set<std::string> out;
  std::regex ident(R"([A-Za-z_:][A-Za-z0-9_:]*)");
  for (auto it = std::sregex_iterator(expr.begin(), expr.end(), ident); it != std::sregex_iterator(); ++it) {
    std::size_t end = it->position() + it->length();
    while (end < expr.size() && expr[end] == ' ') ++end;
    if (end < expr.size() && expr[end] == '(') continue;
    if (it->position() > 0 &&
        (std::isdigit(static_cast<unsigned char>(expr[it->position() - 1])) || expr[it->position() - 1] == '.')) {
      continue;  // the exponent or a unit of a number
    }
    if (!kKeywords.count(it->str())) out.insert(it->str());
  }
  return out;
}

// Every expression of the dashboard: panel targets and template variable queries.
std::vector<std::string> Expressions(const json& dash) {
  std::vector<std::string> out;
  for (const auto& p : dash.at("panels")) {
    for (const auto& t : p.value("targets", json::array())) out.push_back(t.at("expr").get<std::string>());
  }
  for (const auto& v : dash.at("templating").at("list")) {
    if (v.value("type", "") != "query") continue;
    std::string q = v.at("query").at("query").get<std::string>();
    std::smatch m;
    if (std::regex_search(q, m, std::regex(R"(label_values\(([^,]+),)"))) out.push_back(m[1]);
  }
  return out;
}

TEST(GrafanaDashboard, NamesOnlyDistinctMetricsOfPromQL) {
  EXPECT_EQ(MetricNames(R"(histogram_quantile(0.99, sum by (le) (rate(a_bucket{job=~"x|y", le="0.5"}[5m]))))"),
            (std::set<std::string>{"a_bucket"}));
  EXPECT_EQ(MetricNames("count(b == 0) or vector(0) + c offset 5m / 1e3"), (std::set<std::string>{"b", "c"}));
}

// The binary's /metrics, after its first list, covers every metric the dashboard queries.
TEST(GrafanaDashboard, EveryQueriedMetricIsServed) {
  json dash = json::parse(ReadTextFile(kDashboard), nullptr, false);
  ASSERT_TRUE(dash.is_object()) << kDashboard;
  std::set<std::string> wanted;
  for (const auto& e : Expressions(dash)) {
    auto names = MetricNames(e);
    EXPECT_FALSE(names.empty()) << "no metric in: " << e;
    wanted.insert(names.begin(), names.end());
  }
  ASSERT_GE(wanted.size(), 15u);

  support::World world;
  std::string dir = ::testing::TempDir() + "grafana-" + std::to_string(getpid());
  ASSERT_EQ(world.Start(support::Backend::kSim, dir), "");
  int port = FreePort();
  Process p(
      {RDE_ENACTOR_BINARY, "--kubeconfig", world.enactor_kubeconfig, "--leader-elect", "--leader-election-namespace",
       support::World::kControllerNamespace, "--metrics-bind-address", "127.0.0.1:" + std::to_string(port),
       "--health-probe-bind-address", "127.0.0.1:" + std::to_string(FreePort())},
      dir + "/enactor.log");
  ASSERT_TRUE(p.started());
  // The families a histogram or counter serves: its name, and for a histogram its series.
  std::set<std::string> served;
  auto scrape = [&] {
    served.clear();
    for (const auto& [name, type] : ServedFamilies(port)) {
      served.insert(name);
      if (type == "histogram") {
        for (const char* s : {"_bucket", "_sum", "_count"}) served.insert(name + s);
      }
    }
    return std::includes(served.begin(), served.end(), wanted.begin(), wanted.end());
  };
  bool all = Eventually(scrape, std::chrono::seconds(30));
  for (const auto& name : wanted) EXPECT_TRUE(served.count(name)) << name << " is queried but not served";
  EXPECT_TRUE(all) << p.Output();
}

// The sidecar ConfigMap carries the dashboard file unchanged, under the sidecar's label.
TEST(GrafanaDashboard, ConfigMapCarriesTheDashboard) {
  auto cm = kube::YamlToJson(ReadTextFile(std::string(SOURCE_DIR) + "/config/grafana/configmap.yaml"));
  ASSERT_TRUE(cm.ok()) << cm.error().text();
  EXPECT_EQ((*cm)["kind"], "ConfigMap");
  EXPECT_EQ((*cm)["metadata"]["labels"]["grafana_dashboard"], "1");
  json inner = json::parse((*cm)["data"]["rde-enactor-dashboard.json"].get<std::string>(), nullptr, false);
  EXPECT_EQ(inner, json::parse(ReadTextFile(kDashboard)));
}

}  // namespace
}  // namespace enactor::e2e
