// The RDEEnactor status as the reporter writes it against kube-sim, which merges applied
// conditions by type the way the API server does for the CRD's list-map: conditions of other
// writers stay, and a pass that changes nothing writes nothing.
#include "controllers/status_reporter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kube/runtime/client_set.h"
#include "kube/yaml.h"
#include "support/kube_sim_fixture.h"

namespace enactor::controllers {
namespace {

using nlohmann::json;
using namespace std::chrono;

TimePoint Noon() { return TimePoint(sys_days(year{2026} / 12 / 15)) + hours(12); }

class StatusReporterTest : public support::KubeSimFixture {
 protected:
  void SetUp() override {
    KubeSimFixture::SetUp();
    auto cs = kube::ClientSet::New(config);
    ASSERT_TRUE(cs.ok());
    clients = std::move(*cs);
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
    ASSERT_TRUE(rest->Create(ctx, support::kRDEEnactorsGVR, "ns1", support::Enactor("ns1", "c1")).ok());
  }
  json Object() {
    auto o = rest->Get(ctx, support::kRDEEnactorsGVR, "ns1", "c1");
    return o.ok() ? *o : json();
  }
  // One reporter over the object as stored, as a pass makes it.
  void Report(const PassReport& report) {
    StatusReporter r(
        *client, nullptr, [] { return Noon(); }, logger, Object());
    r.AfterPass(ctx, &report, false);
  }
  size_t StatusWrites() {
    size_t n = 0;
    for (const auto& q : sim->Requests()) {
      n += q.method != "GET" && q.path.find("/rdeenactors/c1/status") != std::string::npos;
    }
    return n;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    json obj = Object();
    for (const auto& c : obj["status"]["conditions"]) out.push_back(c.value("type", ""));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Another writer puts a condition of its own into the status (a PUT of the whole status).
  void OtherWriterAdds(const std::string& type) {
    json obj = Object();
    if (!obj["status"].is_object()) obj["status"] = json::object();
    if (!obj["status"]["conditions"].is_array()) obj["status"]["conditions"] = json::array();
    obj["status"]["conditions"].push_back({{"type", type},
                                           {"status", "True"},
                                           {"reason", "Done"},
                                           {"message", "backed up"},
                                           {"lastTransitionTime", "2026-12-15T11:00:00Z"}});
    ASSERT_TRUE(rest->UpdateStatus(ctx, support::kRDEEnactorsGVR, "ns1", "c1", obj).ok());
  }

  std::unique_ptr<kube::ClientSet> clients;
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  log::Logger logger = log::Root();
};

PassReport Walked(int last, int retrying) {
  PassReport r;
  r.walked = true;
  r.last_applied = last;
  r.retrying = retrying;
  return r;
}

TEST_F(StatusReporterTest, OtherWritersConditionsStayAndUnchangedPassesWriteNothing) {
  OtherWriterAdds("Backup");
  Report(Walked(3, 0));
  EXPECT_EQ(Types(), (std::vector<std::string>{"Backup", "Ready"})) << Object()["status"].dump();
  EXPECT_EQ(Object()["status"]["lastAppliedSequence"], 3);
  size_t writes = StatusWrites();
  Report(Walked(3, 0));  // nothing changed
  EXPECT_EQ(StatusWrites(), writes);
  Report(Walked(3, 2));  // an operation waits to be retried: Reconciling appears
  EXPECT_EQ(Types(), (std::vector<std::string>{"Backup", "Ready", "Reconciling"}));
  OtherWriterAdds("Audit");
  writes = StatusWrites();
  Report(Walked(3, 2));  // only the other writer changed something
  EXPECT_EQ(StatusWrites(), writes);
  Report(Walked(4, 0));  // retried and done: Reconciling goes, the others' stay
  EXPECT_EQ(Types(), (std::vector<std::string>{"Audit", "Backup", "Ready"})) << Object()["status"].dump();
  EXPECT_EQ(Object()["status"]["retrying"], 0);
  // The status fields are ours under the field manager "rde-enactor", applied to the status.
  bool applied = false;
  json obj = Object();
  for (const auto& m : obj["metadata"]["managedFields"]) {
    applied |= m.value("manager", "") == kStatusFieldManager && m.value("operation", "") == "Apply" &&
               m.value("subresource", "") == "status";
  }
  EXPECT_TRUE(applied) << obj["metadata"]["managedFields"].dump();
}

// The merge by type rests on the CRD's schema; kube-sim's copy of the CRD says what the
// deployed one says.
TEST(EnactorCrdConditions, AreAListMapKeyedByType) {
  std::ifstream in(std::string(SOURCE_DIR) + "/config/crd/enactor.tolvane.com_rdeenactors.yaml");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  auto deployed = kube::YamlToJson(text.str());
  ASSERT_TRUE(deployed.ok()) << deployed.error().text();
  auto conditions = [](const json& crd) {
    return crd["spec"]["versions"][0]["schema"]["openAPIV3Schema"]["properties"]["status"]["properties"]["conditions"];
  };
  json d = conditions(*deployed), t = conditions(json::parse(fakes::kEnactorCrdJson));
  EXPECT_EQ(d["x-kubernetes-list-type"], "map");
  EXPECT_EQ(d["x-kubernetes-list-map-keys"], json::array({"type"}));
  EXPECT_EQ(t["x-kubernetes-list-type"], d["x-kubernetes-list-type"]);
  EXPECT_EQ(t["x-kubernetes-list-map-keys"], d["x-kubernetes-list-map-keys"]);
}

}  // namespace
}  // namespace enactor::controllers
