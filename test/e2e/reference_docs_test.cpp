// The reference lists of the docs cannot drift from the binary: the flag tables of
// docs/OPERATIONS.md are what `rde-enactor --help` and `rde-enactor inspect --help` list, its
// metric families are what /metrics serves (with their types), and the fields of docs/API.md
// are those of the RDEEnactor CRD's schema.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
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

const std::string kOperations = std::string(SOURCE_DIR) + "/docs/OPERATIONS.md";
const std::string kApi = std::string(SOURCE_DIR) + "/docs/API.md";

// The rows of the first table after the heading `heading` (a whole line) in `doc`: each row's
// cells, without the header and separator rows.
std::vector<std::vector<std::string>> TableAfter(const std::string& doc, const std::string& heading) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(doc);
  std::string line;
  bool after = false, in_table = false;
  int seen = 0;
  while (std::getline(in, line)) {
    if (!after) {
      after = line == heading;
      continue;
    }
    if (line.rfind("|", 0) != 0) {
      if (in_table) break;
      if (line.rfind("#", 0) == 0) break;  // the next heading without a table
      continue;
    }
    in_table = true;
    if (++seen <= 2) continue;  // header and separator
    std::vector<std::string> cells;
    std::stringstream cs(line.substr(1));
    std::string cell;
    while (std::getline(cs, cell, '|')) cells.push_back(cell);
    rows.push_back(cells);
  }
  return rows;
}

// The backticked names of a cell ("`-v`, `--v`" -> {-v, --v}).
std::set<std::string> Quoted(const std::string& cell) {
  std::set<std::string> out;
  std::regex q("`([^`]+)`");
  for (auto it = std::sregex_iterator(cell.begin(), cell.end(), q); it != std::sregex_iterator(); ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// The flags of a CLI11 help text: the names before the first blank of each option line.
std::set<std::string> HelpFlags(const std::string& help) {
  std::set<std::string> out;
  std::istringstream in(help);
  std::string line;
  std::regex option(R"(^  (-[A-Za-z0-9-]+(?:,-[A-Za-z0-9-]+)*)(\s|$))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, option)) continue;
    std::stringstream names(m[1].str());
    std::string n;
    while (std::getline(names, n, ',')) out.insert(n);
  }
  return out;
}

std::set<std::string> DocFlags(const std::string& heading) {
  std::set<std::string> out;
  for (const auto& row : TableAfter(ReadTextFile(kOperations), heading)) {
    if (row.empty()) continue;
    for (const auto& f : Quoted(row[0])) out.insert(f);
  }
  return out;
}

TEST(ReferenceDocs, FlagTablesMatchHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string heading;
  };
  for (const Case& c : {Case{{RDE_ENACTOR_BINARY, "--help"}, "## Command line"},
                        Case{{RDE_ENACTOR_BINARY, "inspect", "--help"}, "## inspect"}}) {
    SCOPED_TRACE(c.heading);
    auto help = support::RunProgram(c.args, {});
    ASSERT_EQ(help.exit_code, 0) << help.output;
    std::set<std::string> served = HelpFlags(help.output), documented = DocFlags(c.heading);
    ASSERT_GE(served.size(), 8u) << help.output;
    for (const auto& f : served) {
      EXPECT_TRUE(documented.count(f)) << f << " is in --help but not in docs/OPERATIONS.md";
    }
    for (const auto& f : documented) {
      EXPECT_TRUE(served.count(f)) << f << " is in docs/OPERATIONS.md but not in --help";
    }
  }
}

TEST(ReferenceDocs, MetricFamiliesMatchWhatIsServed) {
  std::map<std::string, std::string> documented;  // family -> type
  std::set<std::string> conditional;              // served only under a condition the row names
  for (const auto& row : TableAfter(ReadTextFile(kOperations), "## Metric families")) {
    ASSERT_GE(row.size(), 4u);
    auto names = Quoted(row[0]);
    ASSERT_EQ(names.size(), 1u) << row[0];
    std::string type = std::regex_replace(row[1], std::regex(R"(^\s+|\s+$)"), "");
    documented[*names.begin()] = type;
    if (row[3].find("served only") != std::string::npos) conditional.insert(*names.begin());
  }
  ASSERT_GE(documented.size(), 20u);

  support::World world;
  std::string dir = ::testing::TempDir() + "reference-docs-" + std::to_string(getpid());
  ASSERT_EQ(world.Start(support::Backend::kSim, dir), "");
  int port = FreePort();
  Process p(
      {RDE_ENACTOR_BINARY, "--kubeconfig", world.enactor_kubeconfig, "--leader-elect", "--leader-election-namespace",
       support::World::kControllerNamespace, "--metrics-bind-address", "127.0.0.1:" + std::to_string(port),
       "--health-probe-bind-address", "127.0.0.1:" + std::to_string(FreePort())},
      dir + "/enactor.log");
  ASSERT_TRUE(p.started());
  std::map<std::string, std::string> served;
  auto scrape = [&] {
    served = ServedFamilies(port);
    return served.count("leader_election_master_status") > 0 && served.count("rde_enactor_ready") > 0;
  };
  ASSERT_TRUE(Eventually(scrape, std::chrono::seconds(30))) << p.Output();
  for (const auto& [name, type] : served) {
    auto it = documented.find(name);
    if (it == documented.end()) {
      ADD_FAILURE() << name << " is served but not listed in docs/OPERATIONS.md";
      continue;
    }
    EXPECT_EQ(it->second, type) << name;
  }
  for (const auto& [name, type] : documented) {
    if (!conditional.count(name)) {
      EXPECT_TRUE(served.count(name)) << name << " is listed but not served";
    }
  }
}

// Every field path of an OpenAPI schema below `prefix`: objects by their properties, arrays
// as "name[]" followed by their items' fields.
void SchemaFields(const json& schema, const std::string& prefix, std::set<std::string>& out) {
  if (schema.value("type", "") == "object" && schema.contains("properties")) {
    for (const auto& [k, v] : schema["properties"].items()) {
      std::string path = prefix.empty() ? k : prefix + "." + k;
      out.insert(path);
      SchemaFields(v, path, out);
    }
  } else if (schema.value("type", "") == "array" && schema.contains("items")) {
    SchemaFields(schema["items"], prefix + "[]", out);
  }
}

TEST(ReferenceDocs, ApiFieldsMatchTheCrd) {
  auto crd =
      kube::YamlToJson(ReadTextFile(std::string(SOURCE_DIR) + "/config/crd/enactor.tolvane.com_rdeenactors.yaml"));
  ASSERT_TRUE(crd.ok()) << crd.error().text();
  std::set<std::string> schema;
  for (const auto& version : (*crd)["spec"]["versions"]) {
    const json& props = version["schema"]["openAPIV3Schema"]["properties"];
    for (const char* top : {"spec", "status"}) SchemaFields(props[top], top, schema);
  }
  ASSERT_GE(schema.size(), 10u);
  std::set<std::string> documented;
  for (const auto& row : TableAfter(ReadTextFile(kApi), "## Fields")) {
    if (!row.empty()) documented.merge(Quoted(row[0]));
  }
  for (const auto& f : schema) {
    EXPECT_TRUE(documented.count(f)) << f << " is in the CRD but not in docs/API.md";
  }
  for (const auto& f : documented) {
    EXPECT_TRUE(schema.count(f)) << f << " is in docs/API.md but not in the CRD";
  }
}

}  // namespace
}  // namespace enactor::e2e
