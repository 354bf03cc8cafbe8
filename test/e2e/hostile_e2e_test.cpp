// The rde-enactor process, passes one second apart, fed hostile input by whoever may edit an
// RDE or an RDEEnactor: documents nested far too deep, bodies that never end, Secrets in every
// style, credentials in the site address, links to the node's metadata service, concurrent
// writers, unsorted operation lists, huge broken manifests, text no encoder would write and
// YAML that does not parse. For every case the process stays up and answers /healthz, its peak
// resident memory stays under 200 MB, no canary value reaches its logs or the RDE's status,
// and the RDE ends as the case says.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr const char* kEntities = "/cloudapi/1.0.0/entities/";
constexpr const char* kCanary = "CANARY-H0STILE";

// The bound on the process's peak resident memory. AddressSanitizer builds keep freed memory in
// quarantine (256 MB by default) and shadow memory besides, so their bound is wider.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kPeakRssLimit = size_t{600} << 20;
#else
constexpr size_t kPeakRssLimit = size_t{200} << 20;
#endif

// Peak resident memory of a process in bytes (VmHWM), or 0 when it cannot be read.
size_t PeakRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

json YamlOp(const std::string& verb, const std::string& name, const std::string& yaml, int seq) {
  return {{"verb", verb}, {"name", name}, {"valueType", "yamlString"}, {"sequence", seq},
          {"values", json::array({yaml})}};
}

json LinkOp(const std::string& name, const std::string& url, int seq) {
  return {{"verb", "apply"}, {"name", name}, {"valueType", "yamlLink"}, {"sequence", seq},
          {"values", json::array({url})}};
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class HostileE2E;

struct HostileCase {
  std::string name;
  // Puts the RDE and the faults in place before the process starts.
  std::function<void(HostileE2E&)> setup;
  // The RDE (or the log) shows the sound end state; waited for.
  std::function<bool(HostileE2E&, const std::string& log)> done;
  // Further checks once done.
  std::function<void(HostileE2E&, const std::string& log)> check;
  std::vector<std::string> args = {};
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileE2E : public SimsEnv, public ::testing::WithParamInterface<HostileCase> {
 public:
  using SimsEnv::fake;
  using SimsEnv::LastApplied;
  using SimsEnv::Outcomes;
  using SimsEnv::Put;
  using SimsEnv::sim;
  using SimsEnv::Stored;
  void PutRaw(const std::string& text) {
    fake->PutRawEntity({kRdeId, kRdeType, "c1", "acme", text});
    fake->ClearRequests();
  }
  std::string OutcomeText(int seq) { return Outcomes()[seq]; }
  void SetSite(const std::string& site) {
    auto obj = rest->Get(ctx, kEnactors, "default", "c1");
    ASSERT_TRUE(obj.ok()) << obj.error().text();
    (*obj)["spec"]["site"] = site;
    ASSERT_TRUE(rest->Update(ctx, kEnactors, "default", "c1", *obj).ok());
  }
  std::unique_ptr<stratumfake::FakeStratum> metadata;  // a stand-in for the metadata service
  std::string StatusText() {
    auto doc = Stored();
    return doc.is_object() && doc.contains("status") ? doc["status"].dump() : std::string();
  }
};

const std::vector<HostileCase>& Cases() {
  using H = HostileE2E;
  static const std::vector<HostileCase> cases = {
      {"entity nested 50,000 deep",
       [](H& h) {
         json doc = Document(json::array({ApplyOp("cm-1", 1)}), 0);
         std::string text = doc.dump();
         std::string deep = std::string(50000, '[') + std::string(50000, ']');
         text.replace(text.find("{\"workers\":3}"), std::string("{\"workers\":3}").size(), deep);
         h.PutRaw(text);
       },
       [](H& h, const std::string& log) {
         return h.fake->CountRequests("GET", kEntities) >= 3 && Occurrences(log, "Reconciler error") >= 2;
       },
       [](H& h, const std::string& log) {
         EXPECT_NE(log.find("depth"), std::string::npos) << log.substr(0, 8000);
         EXPECT_EQ(h.fake->CountRequests("PUT", kEntities), 0u);  // nothing written
         EXPECT_FALSE(h.sim->Object("", "configmaps", "default", "cm-1"));
       }},
      {"endless body from a link",
       [](H& h) {
         h.fake->EndlessNext("/links/endless", 1000);
         h.Put(Document(json::array({LinkOp("endless", h.fake->BaseUrl() + "/links/endless", 1), ApplyOp("cm-2", 2)}), 0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 2; },
       [](H& h, const std::string&) {
         std::string out = h.OutcomeText(1);
         EXPECT_NE(out.find("exceeds the limit of 1048576 bytes"), std::string::npos) << out;
         EXPECT_EQ(h.OutcomeText(2), "success");
       },
       {"--max-link-bytes", "1048576"}},
      {"endless Stratum answer",
       [](H& h) {
         h.fake->EndlessNext("/api/versions", 1);
         h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 1; },
       [](H&, const std::string& log) {
         EXPECT_NE(log.find("exceeds the limit of 67108864 bytes"), std::string::npos) << log.substr(0, 8000);
       }},
      {"Secrets in every style",
       [](H& h) {
         std::string json_secret = std::string(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s-json",)") +
                                   R"("namespace":"default"},"stringData":{"k":"CANARY-H0STILE"}})";
         std::string flow_broken =
             "{apiVersion: v1, kind: Secret, metadata: {name: s-flow}, data: {k: CANARY-H0STILE}";
         std::string tagged = "apiVersion: v1\nkind: !!str Secret\nmetadata: {name: s-tag, namespace: default}\n"
                              "stringData: {k: CANARY-H0STILE}\n";
         std::string anchored = "apiVersion: v1\nkind: &k Secret\nmetadata: {name: s-anchor, namespace: default}\n"
                                "stringData: {k: CANARY-H0STILE}\n";
         std::string list = "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: v1, kind: Secret, metadata: "
                            "{name: s-list, namespace: default}, stringData: {k: CANARY-H0STILE}}\n";
         json ops = json::array({YamlOp("create", "json", json_secret, 1), YamlOp("create", "flow", flow_broken, 2),
                                 YamlOp("apply", "tagged", tagged, 3), YamlOp("create", "anchored", anchored, 4),
                                 YamlOp("create", "list", list, 5), YamlOp("apply", "list2", list, 6)});
         std::string capi_secret = json_secret;
         capi_secret.replace(capi_secret.find("s-json"), 6, "s-capi");
         json doc = Document(ops, 0, "0.7.2", capi_secret);
         doc["spec"]["yamlSet"] = json::array({tagged, flow_broken});
         h.Put(doc);
       },
       [](H& h, const std::string&) { return h.LastApplied() == 6; },
       [](H& h, const std::string&) {
         EXPECT_EQ(h.OutcomeText(1), "success");
         EXPECT_NE(h.OutcomeText(2), "success");
         EXPECT_TRUE(h.sim->Object("", "secrets", "default", "s-json"));
         EXPECT_TRUE(h.sim->Object("", "secrets", "default", "s-tag"));
       }},
      {"user info in the site",
       [](H& h) {
         h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
         // Nothing listens there: every pass fails with an error that quotes the site.
         h.SetSite("http://admin:" + std::string(kCanary) + "@127.0.0.1:" + std::to_string(FreePort()));
       },
       [](H&, const std::string& log) { return Occurrences(log, "Reconciler error") >= 2; },
       [](H&, const std::string& log) {
         EXPECT_NE(log.find("http://***@127.0.0.1:"), std::string::npos) << log.substr(0, 8000);
       }},
      {"links to a refused address, directly and by a redirect",
       [](H& h) {
         // 127.0.0.2 stands in for the metadata service: refused by --refuse-link-networks the way
         // 169.254.169.254 is refused by default. It would answer with the node's "credentials".
         h.metadata = std::make_unique<stratumfake::FakeStratum>(stratumfake::Options{"127.0.0.2"});
         ASSERT_TRUE(h.metadata->Start().ok());
         h.metadata->FailNext("GET", "/latest/", 200, 1000, std::string("{\"SecretAccessKey\": \"") + kCanary + "\"}");
         std::string meta = h.metadata->BaseUrl() + "/latest/meta-data/iam";
         h.fake->RespondNext("GET", "/links/redirect", 302, "", "text/plain", {{"Location", meta}});
         h.Put(Document(json::array({LinkOp("direct", meta, 1), LinkOp("redirected", h.fake->BaseUrl() + "/links/redirect", 2),
                                     ApplyOp("cm-3", 3)}),
                        0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 3; },
       [](H& h, const std::string&) {
         for (int seq : {1, 2}) {
           std::string out = h.OutcomeText(seq);
           EXPECT_NE(out.find("refused to connect to refused network 127.0.0.2"), std::string::npos) << out;
         }
         EXPECT_EQ(h.metadata->CountRequests("GET", "/"), 0u);  // not a packet reached it
         EXPECT_EQ(h.OutcomeText(3), "success");
       },
       {"--refuse-link-networks", "127.0.0.2/32"}},
      {"concurrent raise of lastAppliedSequence",
       [](H& h) {
         h.Put(Document(json::array({ApplyOp("cm-1", 1), ApplyOp("cm-2", 2)}), 0));
         h.fake->WriteBeforeNextEntityWrite(kRdeId, [](std::string& text) {
           auto doc = json::parse(text);
           doc["status"]["enactor"]["lastAppliedSequence"] = 50;
           text = doc.dump();
         });
       },
       [](H& h, const std::string&) {
         return h.sim->Object("", "configmaps", "default", "cm-1").has_value() && h.Outcomes().size() >= 1 &&
                h.fake->CountRequests("PUT", kEntities) >= 2;
       },
       [](H& h, const std::string&) { EXPECT_EQ(h.LastApplied(), 50); }},
      {"unsorted long list and a failing status write",
       [](H& h) {
         json ops = json::array({ApplyOp("cm-20", 20)});
         for (int seq : {5, 3, 11, 1, 8, 2, 10, 4, 9, 7, 6}) ops.push_back(ApplyOp("cm-" + std::to_string(seq), seq));
         h.Put(Document(ops, 0));
         h.fake->FailNext("PUT", kEntities, 500, 1);
       },
       [](H& h, const std::string&) { return h.LastApplied() == 20; },
       [](H& h, const std::string&) {
         for (int seq = 1; seq <= 11; ++seq) {
           EXPECT_TRUE(h.sim->Object("", "configmaps", "default", "cm-" + std::to_string(seq))) << seq;
         }
         EXPECT_TRUE(h.sim->Object("", "configmaps", "default", "cm-20"));
         bool kept20 = false;
         json stored = h.Stored();
         for (const auto& op : stored["spec"]["enactor"]["operations"]) kept20 |= op["sequence"] == 20;
         EXPECT_TRUE(kept20) << "the last operation to run was trimmed away: " << h.Stored()["spec"].dump();
       }},
      {"2 MB capiYaml that does not parse",
       [](H& h) {
         std::string bad = "apiVersion: v1\nkind: ConfigMap\nmetadata: {name: big\n" + std::string(2 << 20, 'z');
         h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0, "0.7.2", bad));
       },
       [](H& h, const std::string& log) { return h.LastApplied() == 1 && Occurrences(log, "Retrieved Capi Yaml") >= 4; },
       [](H& h, const std::string&) {
         EXPECT_LT(h.StatusText().size(), 128u * 1024) << "the broken document is quoted whole";
       }},
      {"lone surrogate and invalid UTF-8 in the entity",
       [](H& h) {
         json doc = Document(json::array({ApplyOp("cm-1", 1)}), 0);
         std::string text = doc.dump();
         text.replace(text.find("\"provisioned\""), std::string("\"provisioned\"").size(), "\"prov\\ud800isioned\"");
         text.replace(text.find("{\"workers\":3}"), std::string("{\"workers\":3}").size(), "{\"workers\":\"\xff\xfe\"}");
         h.PutRaw(text);
       },
       [](H& h, const std::string&) { return h.LastApplied() == 1; },
       [](H& h, const std::string&) {
         EXPECT_EQ(h.Stored()["status"]["trellis"]["phase"], "prov\xef\xbf\xbdisioned");  // U+FFFD
         EXPECT_EQ(h.OutcomeText(1), "success");
       }},
      {"YAML with a quote never closed",
       [](H& h) {
         std::string yaml = "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: q\n  namespace: default\n"
                            "data:\n  v: \"abc\n  w: x\n";
         h.Put(Document(json::array({YamlOp("create", "quote", yaml, 1)}), 0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 1; },
       [](H& h, const std::string&) {
         EXPECT_NE(h.OutcomeText(1), "success");
         EXPECT_FALSE(h.sim->Object("", "configmaps", "default", "q"));
       }},
  };
  return cases;
}

std::string Printable(const ::testing::TestParamInfo<HostileCase>& info) {
  std::string out;
  for (char c : info.param.name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

TEST_P(HostileE2E, StaysUpBoundedAndLeaksNothing) {
  const HostileCase& c = GetParam();
  c.setup(*this);
  int probes = 0;
  auto proc = StartEnactor("hostile", c.args, {}, nullptr, &probes);
  ASSERT_TRUE(proc->started());
  bool done = Eventually([&] { return c.done(*this, proc->Output()); }, seconds(60));
  std::string log = proc->Output();
  EXPECT_TRUE(done) << StatusText().substr(0, 4000) << "\n" << log.substr(0, 20000);
  EXPECT_TRUE(proc->Running()) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_EQ(HttpGet(probes, "/healthz").status, 200);
  size_t peak = PeakRss(proc->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kPeakRssLimit) << "peak resident memory " << peak;
  if (c.check) c.check(*this, log);
  EXPECT_EQ(log.find(kCanary), std::string::npos) << log.substr(log.find(kCanary) > 300 ? log.find(kCanary) - 300 : 0, 600);
  std::string status = StatusText();
  EXPECT_EQ(status.find(kCanary), std::string::npos) << status.substr(0, 4000);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileE2E, ::testing::ValuesIn(Cases()), Printable);

}  // namespace
}  // namespace enactor::e2e
