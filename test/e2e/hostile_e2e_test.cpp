// The rde-enactor process, passes one second apart, fed hostile input by whoever may edit an
// RDE or an RDEEnactor: documents nested far too deep, bodies that never end, Secrets in every
// style, credentials in the site address, links to the node's metadata service, concurrent
// writers, unsorted operation lists, huge broken manifests, text no encoder would write and
// YAML that does not parse; and by an API server that ends every watch at once, never answers
// a write, or never ends a list, and an RDEEnactor whose name is as long as names get. For
// every case the process stays up and answers /healthz, its peak
// resident memory stays under 200 MB, no canary value reaches its logs or the RDE's status,
// and the RDE ends as the case says.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "common/http/client.h"
#include "fakes/tls/self_signed_cert.h"
#include "sims_env.h"

namespace enactor::e2e {
namespace {

using namespace std::chrono;
using nlohmann::json;

constexpr const char* kEntityPath = "/cloudapi/1.0.0/entities/";
constexpr const char* kCanary = "CANARY-H0STILE";

// The bound on the process's peak resident memory. AddressSanitizer builds keep freed memory in
// quarantine (256 MB by default) and shadow memory besides, ThreadSanitizer builds shadow every
// word several times over, so their bound is wider.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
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
  return {
      {"verb", verb}, {"name", name}, {"valueType", "yamlString"}, {"sequence", seq}, {"values", json::array({yaml})}};
}

json LinkOp(const std::string& name, const std::string& url, int seq) {
  return {
      {"verb", "apply"}, {"name", name}, {"valueType", "yamlLink"}, {"sequence", seq}, {"values", json::array({url})}};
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
  using SimsEnv::ctx;
  using SimsEnv::fake;
  using SimsEnv::kEnactors;
  using SimsEnv::LastApplied;
  using SimsEnv::Outcomes;
  using SimsEnv::Put;
  using SimsEnv::rest;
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
  using SimsEnv::dir;
  std::unique_ptr<stratumfake::FakeStratum> metadata;  // a stand-in for the metadata service
  bool swapped = false;                                // a case's file has been replaced
  pid_t pid = 0;                                       // the process, once started
  // Requests kube-sim saw for the RDEEnactors: watches, or lists.
  size_t EnactorRequests(bool watches) {
    size_t n = 0;
    for (const auto& r : sim->Requests()) {
      if (r.method != "GET" || r.path.find("/rdeenactors") == std::string::npos) continue;
      n += (r.query.find("watch=true") != std::string::npos) == watches;
    }
    return n;
  }
  // Answers every watch of the RDEEnactors with `status` and `body` at once.
  void AnswerWatches(int status, const std::string& body) {
    fakes::KubeFault f;
    f.method = "GET";
    f.path_prefix = "/apis/enactor.tolvane.com/v1alpha1/";
    f.query_contains = "watch=true";
    f.status = status;
    f.body = body;
    sim->AddFault(f);
  }
  // Holds the first `method` request on `prefix` unanswered (until kube-sim stops).
  void Hold(const char* method, const std::string& prefix) {
    fakes::KubeFault f;
    f.method = method;
    f.path_prefix = prefix;
    f.delay = std::chrono::hours(1);
    f.times = 1;
    sim->AddFault(f);
  }
  nlohmann::json KubeEvents() {
    auto l = rest->List(ctx, {"", "v1", "events"}, "default");
    return l.ok() ? (*l)["items"] : nlohmann::json::array();
  }
  std::string StatusText() {
    auto doc = Stored();
    return doc.is_object() && doc.contains("status") ? doc["status"].dump() : std::string();
  }
};

// Every watch of the RDEEnactors is told its resource version is too old (`status`, `body`):
// each time is logged and followed by one list, and the operation still runs.
HostileCase WatchTooOld(std::string name, int status, std::string body) {
  using H = HostileE2E;
  return {std::move(name),
          [status, body](H& h) {
            h.AnswerWatches(status, body);
            h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
          },
          [](H& h, const std::string& log) {
            return h.LastApplied() == 1 && Occurrences(log, "resource version is too old; listing again") >= 3;
          },
          [](H& h, const std::string& log) {
            size_t logged = Occurrences(log, "resource version is too old; listing again");
            EXPECT_LE(h.EnactorRequests(true), logged + 2);
            EXPECT_LE(h.EnactorRequests(false), logged + 2);
          },
          {"--kube-api-qps", "0"}};
}

// --stratum-ca-file names a good bundle at start, then a FIFO: each pass logs that the file
// cannot be used (not a regular file) and goes on with the bundle read before, and SIGTERM
// still ends the process.
HostileCase CaFileSwappedForAFifo() {
  using H = HostileE2E;
  const std::string path = ::testing::TempDir() + "hostile-ca-" + std::to_string(::getpid()) + ".pem";
  std::filesystem::remove(path);
  std::ofstream(path) << testing::MakeSelfSignedCert("ca", {"localhost"}, {"127.0.0.1"}).cert_pem;
  return {"CA file swapped for a FIFO",
          [](H& h) { h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0)); },
          [path](H& h, const std::string& log) {
            if (!h.swapped && h.LastApplied() == 1) {
              std::filesystem::remove(path);
              EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
              h.swapped = true;
            }
            return h.swapped && log.find("read " + path + ": not a regular file") != std::string::npos &&
                   Occurrences(log, "the changed file of --stratum-ca-file cannot be used") >= 1;
          },
          [path](H&, const std::string&) { std::filesystem::remove(path); },
          {"--stratum-ca-file", path}};
}

const std::vector<HostileCase>& HostileCases() {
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
         return h.fake->CountRequests("GET", kEntityPath) >= 3 && Occurrences(log, "Reconciler error") >= 2;
       },
       [](H& h, const std::string& log) {
         EXPECT_NE(log.find("depth"), std::string::npos) << log.substr(0, 8000);
         EXPECT_EQ(h.fake->CountRequests("PUT", kEntityPath), 0u);  // nothing written
         EXPECT_FALSE(h.sim->Object("", "configmaps", "default", "cm-1"));
       }},
      {"endless body from a link",
       [](H& h) {
         h.fake->EndlessNext("/links/endless", 1000);
         h.Put(Document(json::array({LinkOp("endless", h.fake->BaseUrl() + "/links/endless", 1), ApplyOp("cm-2", 2)}),
                        0));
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
       [](H& h, const std::string& log) {
         (void)h;  // only the peak memory check reads it, and not under the sanitizers
         EXPECT_NE(log.find("exceeds the limit of 67108864 bytes"), std::string::npos) << log.substr(0, 8000);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
         // The body read up to the limit costs the limit, not twice or three times it.
         EXPECT_LT(PeakRss(h.pid), (size_t{64} << 20) + 32'000'000) << "peak resident memory " << PeakRss(h.pid);
#endif
       }},
      {"watches answered with an empty 200",
       [](H& h) {
         h.AnswerWatches(200, "");
         h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
       },
       [](H& h, const std::string& log) {
         return h.LastApplied() == 1 && Occurrences(log, "watch ended at once; reconnecting") >= 3;
       },
       [](H& h, const std::string& log) {
         // Each watch that ended at once was logged and waited for: 0.8 s, 1.6 s, 3.2 s, ...
         EXPECT_LE(h.EnactorRequests(true), Occurrences(log, "watch ended at once; reconnecting") + 2);
         // The third wait (3.2 s) has begun: a storm would send many watches within 1.5 s.
         size_t watches = h.EnactorRequests(true);
         std::this_thread::sleep_for(milliseconds(1500));
         EXPECT_LE(h.EnactorRequests(true), watches + 1);
       },
       {"--kube-api-qps", "0"}},
      WatchTooOld("watches answered with an ERROR 410 event", 200,
                  R"({"type":"ERROR","object":{"kind":"Status","apiVersion":"v1","status":"Failure",)"
                  R"("message":"too old resource version","reason":"Expired","code":410}})"),
      WatchTooOld("watches answered with HTTP 410", 410,
                  R"({"kind":"Status","apiVersion":"v1","status":"Failure",)"
                  R"("message":"too old resource version","reason":"Gone","code":410})"),
      {"a server-side apply the API server never answers",
       [](H& h) {
         h.Hold("PATCH", "/api/v1/namespaces/default/configmaps/cm-1");
         h.Put(Document(json::array({ApplyOp("cm-1", 1), ApplyOp("cm-2", 2)}), 0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 2; },
       [](H& h, const std::string&) {
         EXPECT_NE(h.OutcomeText(1).find("Client.Timeout exceeded"), std::string::npos) << h.OutcomeText(1);
         EXPECT_EQ(h.OutcomeText(2), "success");
         EXPECT_TRUE(h.sim->Object("", "configmaps", "default", "cm-2"));
       },
       {"--kube-api-timeout", "2s"}},
      {"an Event write the API server never answers",
       [](H& h) {
         h.Hold("POST", "/api/v1/namespaces/default/events");
         h.Put(Document(json::array({ApplyOp("cm-1", 1), ApplyOp("cm-2", 2)}), 0));
       },
       [](H& h, const std::string&) { return h.LastApplied() == 2 && h.KubeEvents().size() >= 2; },
       nullptr,
       {"--kube-api-timeout", "2s"}},
      {"an RDEEnactor named with 253 characters",
       [](H& h) {
         const std::string id = "urn:vcloud:entity:tolvane:trellisCluster:33333333-3333-4333-8333-333333333333";
         h.fake->PutEntity({id, kRdeType, "c2", "acme", Document(json::array({ApplyOp("cm-long", 1)}), 0).dump()});
         std::string name = std::string(120, 'a') + "." + std::string(132, 'b');
         support::EnactorRefs refs;
         refs.rde_id = id;
         refs.site = h.fake->BaseUrl();
         ASSERT_TRUE(h.rest->Create(h.ctx, H::kEnactors, "default", support::Enactor("default", name, refs)).ok());
         h.Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
       },
       [](H& h, const std::string&) {
         for (const auto& ev : h.KubeEvents()) {
           if (ev["involvedObject"]["name"].get<std::string>().size() == 253) return true;
         }
         return false;
       },
       [](H& h, const std::string& log) {
         EXPECT_EQ(log.find("unable to write event"), std::string::npos) << log.substr(0, 8000);
         for (const auto& ev : h.KubeEvents()) EXPECT_LE(ev["metadata"]["name"].get<std::string>().size(), 253u);
       }},
      {"Secrets in every style",
       [](H& h) {
         std::string json_secret = std::string(R"({"apiVersion":"v1","kind":"Secret","metadata":{"name":"s-json",)") +
                                   R"("namespace":"default"},"stringData":{"k":"CANARY-H0STILE"}})";
         std::string flow_broken = "{apiVersion: v1, kind: Secret, metadata: {name: s-flow}, data: {k: CANARY-H0STILE}";
         std::string tagged =
             "apiVersion: v1\nkind: !!str Secret\nmetadata: {name: s-tag, namespace: default}\n"
             "stringData: {k: CANARY-H0STILE}\n";
         std::string anchored =
             "apiVersion: v1\nkind: &k Secret\nmetadata: {name: s-anchor, namespace: default}\n"
             "stringData: {k: CANARY-H0STILE}\n";
         std::string list =
             "apiVersion: v1\nkind: List\nitems:\n- {apiVersion: v1, kind: Secret, metadata: "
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
         h.Put(
             Document(json::array({LinkOp("direct", meta, 1),
                                   LinkOp("redirected", h.fake->BaseUrl() + "/links/redirect", 2), ApplyOp("cm-3", 3)}),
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
                h.fake->CountRequests("PUT", kEntityPath) >= 2;
       },
       [](H& h, const std::string&) { EXPECT_EQ(h.LastApplied(), 50); }},
      {"unsorted long list and a failing status write",
       [](H& h) {
         json ops = json::array({ApplyOp("cm-20", 20)});
         for (int seq : {5, 3, 11, 1, 8, 2, 10, 4, 9, 7, 6}) ops.push_back(ApplyOp("cm-" + std::to_string(seq), seq));
         h.Put(Document(ops, 0));
         h.fake->FailNext("PUT", kEntityPath, 500, 1);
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
       [](H& h, const std::string& log) {
         return h.LastApplied() == 1 && Occurrences(log, "Retrieved Capi Yaml") >= 4;
       },
       [](H& h, const std::string&) {
         EXPECT_LT(h.StatusText().size(), 128u * 1024) << "the broken document is quoted whole";
       }},
      {"lone surrogate and invalid UTF-8 in the entity",
       [](H& h) {
         json doc = Document(json::array({ApplyOp("cm-1", 1)}), 0);
         std::string text = doc.dump();
         text.replace(text.find("\"provisioned\""), std::string("\"provisioned\"").size(), "\"prov\\ud800isioned\"");
         text.replace(text.find("{\"workers\":3}"), std::string("{\"workers\":3}").size(),
                      "{\"workers\":\"\xff\xfe\"}");
         h.PutRaw(text);
       },
       [](H& h, const std::string&) { return h.LastApplied() == 1; },
       [](H& h, const std::string&) {
         EXPECT_EQ(h.Stored()["status"]["trellis"]["phase"], "prov\xef\xbf\xbdisioned");  // U+FFFD
         EXPECT_EQ(h.OutcomeText(1), "success");
       }},
      CaFileSwappedForAFifo(),
      {"YAML with a quote never closed",
       [](H& h) {
         std::string yaml =
             "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: q\n  namespace: default\n"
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

std::string HostileCaseName(const ::testing::TestParamInfo<HostileCase>& info) {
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
  pid = proc->pid();
  bool done = Eventually([&] { return c.done(*this, proc->Output()); }, seconds(60));
  std::string log = proc->Output();
  EXPECT_TRUE(done) << StatusText().substr(0, 4000) << "\n" << log.substr(0, 20000);
  EXPECT_TRUE(proc->Running()) << log.substr(log.size() > 20000 ? log.size() - 20000 : 0);
  EXPECT_EQ(HttpGet(probes, "/healthz").status, 200);
  size_t peak = PeakRss(proc->pid());
  EXPECT_GT(peak, 0u);
  EXPECT_LT(peak, kPeakRssLimit) << "peak resident memory " << peak;
  if (c.check) c.check(*this, log);
  EXPECT_EQ(log.find(kCanary), std::string::npos)
      << log.substr(log.find(kCanary) > 300 ? log.find(kCanary) - 300 : 0, 600);
  std::string status = StatusText();
  EXPECT_EQ(status.find(kCanary), std::string::npos) << status.substr(0, 4000);
  proc->Signal(SIGTERM);
  EXPECT_EQ(proc->Wait(seconds(40)), 0);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileE2E, ::testing::ValuesIn(HostileCases()), HostileCaseName);

class HostileStart : public SimsEnv {};

// Values a careless operator may give: each stops the start with status 2 and a message
// that names the flag.
TEST_F(HostileStart, BadFlagValuesStopTheStartNamingTheFlag) {
  // Files that are no regular files: opened without waiting for a writer, and refused.
  const std::string fifo = dir + "ca.fifo", certs = dir + "fifo-certs";
  std::filesystem::create_directories(certs);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((certs + "/tls.crt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((certs + "/tls.key").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> cases = {
      {"--default-service-account", "-x"},
      {"--default-service-account", "x-"},
      {"--default-service-account", "a..b"},
      {"--default-service-account", std::string(300, 'a')},
      {"--stratum-ca-file", fifo},
      {"--metrics-cert-dir", certs, "--metrics-secure"},
      {"--kube-api-qps", "nan"},
      {"--kube-api-qps", "inf"},
      {"--kube-api-qps", "1e-12"},
      {"--watch-namespace", "a/b"},
      {"--watch-namespace", "Upper"},
      {"--refuse-link-networks", ",,", "--leader-elect"},
      {"--refuse-link-networks", "10.0.0.0/8,,10.1.0.0/16"},
      {"--kube-api-timeout", "0"},
      {"--kube-api-timeout", "forever"},
      {"--cache-sync-timeout", "-1m"},
  };
  for (const auto& args : cases) {
    auto p = StartEnactor("bad-flag", args);
    EXPECT_EQ(p->Wait(seconds(20)), 2) << args[0] << " " << args[1] << "\n" << p->Output();
    EXPECT_EQ(p->Output().rfind(args[0] + ": ", 0), 0u) << p->Output().substr(0, 400);
  }
  // A default ServiceAccount name as long as names get is taken.
  {
    std::string longest =
        std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
    auto p = StartEnactor("good-default-sa", {"--default-service-account", longest});
    EXPECT_TRUE(p->WaitForOutput("Starting workers")) << p->Output();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(seconds(20)), 0) << p->Output();
  }
  // What the API server takes is taken.
  for (const char* selector : {"shard>1", "shard<1"}) {
    auto p = StartEnactor("good-selector", {"--watch-label-selector", selector});
    EXPECT_TRUE(p->WaitForOutput("Starting workers")) << selector << "\n" << p->Output();
    p->Signal(SIGTERM);
    EXPECT_EQ(p->Wait(seconds(20)), 0) << p->Output();
  }
}

// With 64 idle connections held open to each endpoint, the probes and the scrape are all
// answered; the connections cost no threads.
TEST_F(HostileStart, IdleConnectionsDoNotBlockTheProbes) {
  int metrics = 0, probes = 0;
  auto p = StartEnactor("idle-connections", {}, {}, &metrics, &probes);
  ASSERT_TRUE(Eventually([&] { return HttpGet(probes, "/readyz").status == 200; })) << p->Output();
  std::vector<int> held;
  for (int port : {probes, metrics}) {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
      held.push_back(fd);
    }
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(HttpGet(probes, "/healthz").status, 200) << i;
    EXPECT_EQ(HttpGet(probes, "/readyz").status, 200) << i;
    EXPECT_EQ(HttpGet(metrics, "/metrics").status, 200) << i;
  }
  for (int fd : held) ::close(fd);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(seconds(40)), 0) << p->Output();
}

// Random bearer tokens at full speed from 40 connections against the secure metrics
// endpoint while a reader scrapes: the reader gets 200 every time, the reviews stay within
// their budget (20 at once, 5 a second), the strangers beyond it get 401 without a review
// (said once in the log and counted), and passes go on.
TEST_F(HostileStart, ARandomTokenFloodLeavesTheReaderItsScrapes) {
  const std::string reader = "reader-token-hostile";
  sim->AddTokenUser(reader, {"system:serviceaccount:monitoring:prometheus", "uid-p", {"system:authenticated"}, {}});
  sim->GrantNonResource("system:serviceaccount:monitoring:prometheus", "/metrics", "get");
  Put(Document(json::array({ApplyOp("cm-1", 1)}), 0));
  int metrics = 0;
  auto p = StartEnactor("token-flood", {"--metrics-secure"}, {}, &metrics);
  ASSERT_TRUE(p->WaitForOutput("Starting workers")) << p->Output();
  auto scrape = [metrics](http::Client& c, const std::string& token) {
    http::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(metrics) + "/metrics";
    req.headers.Set("Authorization", "Bearer " + token);
    auto r = c.Do(Context::Background().WithTimeout(seconds(10)), req);
    return r.ok() ? std::make_pair(r->status, r->body) : std::make_pair(0, r.error().text());
  };
  http::ClientOptions o;
  o.tls.insecure_skip_verify = true;
  o.proxy_from_environment = false;
  http::Client reader_client(o);
  ASSERT_EQ(scrape(reader_client, reader).first, 200);
  auto reviews = [&] {
    int n = 0;
    for (const auto& r : sim->Requests()) n += r.path.find("reviews") != std::string::npos && r.method == "POST";
    return n;
  };
  const int before = reviews();
  auto start = steady_clock::now();
  std::atomic<bool> flooding{true};
  std::atomic<int> sent{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 40; ++t) {
    flood.emplace_back([&, t] {
      http::Client c(o);
      for (int i = 0; flooding; ++i) {
        scrape(c, "random-" + std::to_string(t) + "-" + std::to_string(i));
        ++sent;
      }
    });
  }
  std::vector<int> statuses;
  std::string last_body;
  for (int i = 0; i < 25; ++i) {
    auto [status, body] = scrape(reader_client, reader);
    statuses.push_back(status);
    last_body = body;
    std::this_thread::sleep_for(milliseconds(200));
  }
  flooding = false;
  for (auto& t : flood) t.join();
  double elapsed = duration<double>(steady_clock::now() - start).count();
  for (size_t i = 0; i < statuses.size(); ++i) EXPECT_EQ(statuses[i], 200) << "scrape " << i;
  EXPECT_GT(sent, 1000);
  EXPECT_LE(reviews() - before, 20 + static_cast<int>(5 * elapsed) + 1) << "after " << elapsed << " s";
  std::string log = p->Output();
  EXPECT_EQ(Occurrences(log, "The review budget of the metrics endpoint is spent"), 1u) << log.substr(0, 8000);
  EXPECT_NE(last_body.find("rde_enactor_metrics_unreviewed_total "), std::string::npos);
  EXPECT_EQ(last_body.find("rde_enactor_metrics_unreviewed_total 0\n"), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return LastApplied() == 1; }));
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(seconds(40)), 0);
}

// More ServiceAccounts than impersonating clients are kept (256), each RDEEnactor with its
// own: once every object has passed, passes read discovery (/api, /apis) no more.
TEST_F(HostileStart, ManyServiceAccountsDoNotRepeatDiscovery) {
  const int n = 300;
  for (int i = 0; i < n; ++i) {
    std::string id = fmt::format("urn:vcloud:entity:tolvane:trellisCluster:00000000-0000-4000-8000-{:012d}", i);
    std::string name = fmt::format("sa-{}", i);
    fake->PutEntity(
        {id, kRdeType, name, "acme",
         Document(json::array(), 0, "0.7.2",
                  "apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: " + name + "\n  namespace: default\n")
             .dump()});
    json sa = {
        {"apiVersion", "v1"}, {"kind", "ServiceAccount"}, {"metadata", {{"name", name}, {"namespace", "default"}}}};
    ASSERT_TRUE(rest->Create(ctx, {"", "v1", "serviceaccounts"}, "default", sa).ok());
    support::EnactorRefs refs;
    refs.rde_id = id;
    refs.site = fake->BaseUrl();
    json obj = support::Enactor("default", name, refs);
    obj["spec"]["serviceAccountName"] = name;
    ASSERT_TRUE(rest->Create(ctx, kEnactors, "default", obj).ok());
  }
  int metrics = 0;
  auto p = StartEnactor("many-identities", {"--kube-api-qps", "0", "--concurrent", "16"}, {}, &metrics);
  auto passes = [&] {
    std::string body = HttpGet(metrics, "/metrics").body;
    double total = 0;
    for (size_t at = body.find("\nrde_enactor_passes_total{"); at != std::string::npos;
         at = body.find("\nrde_enactor_passes_total{", at + 1)) {
      size_t end = body.find('\n', at + 1);
      total += std::strtod(body.substr(body.rfind(' ', end) + 1, end - body.rfind(' ', end) - 1).c_str(), nullptr);
    }
    return total;
  };
  auto discovery = [&] {
    int reads = 0;
    for (const auto& r : sim->Requests()) reads += r.method == "GET" && (r.path == "/api" || r.path == "/apis");
    return reads;
  };
  ASSERT_TRUE(Eventually([&] { return passes() >= n + 1; }, seconds(120))) << p->Output().substr(0, 8000);
  const int warm = discovery();
  const double start = passes();
  ASSERT_TRUE(Eventually([&] { return passes() >= start + 2 * n; }, seconds(120)));
  EXPECT_EQ(discovery(), warm) << "discovery read again over " << passes() - start << " passes";
  EXPECT_LE(warm, 4);
  EXPECT_TRUE(sim->Object("", "configmaps", "default", fmt::format("sa-{}", n - 1)).has_value());
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(seconds(40)), 0);
}

// A list whose continue token never ends: /readyz says not ready while the list goes on, the
// log shows its progress and the page bound, and when the sync time is up the process ends
// with status 1, naming the cache.
TEST_F(HostileStart, AListThatNeverEndsIsNotReadyAndEndsTheProcess) {
  fakes::KubeFault endless;
  endless.method = "GET";
  endless.path_prefix = "/apis/enactor.tolvane.com/v1alpha1/rdeenactors";
  endless.query_contains = "limit=";
  endless.body = R"({"kind":"RDEEnactorList","apiVersion":"enactor.tolvane.com/v1alpha1",)"
                 R"("metadata":{"resourceVersion":"5","continue":"page-{seq}"},"items":[]})";
  sim->AddFault(endless);
  int probes = 0;
  auto p = StartEnactor("endless-list", {"--kube-api-qps", "0", "--cache-sync-timeout", "8s"}, {}, nullptr, &probes);
  ASSERT_TRUE(p->WaitForOutput("still listing")) << p->Output().substr(0, 8000);
  EXPECT_EQ(HttpGet(probes, "/readyz").status, 500);
  EXPECT_EQ(HttpGet(probes, "/healthz").status, 200);
  EXPECT_EQ(p->Wait(seconds(40)), 1) << p->Output().substr(0, 8000);
  std::string out = p->Output();
  EXPECT_NE(out.find("the list did not end within 1000 pages"), std::string::npos) << out.substr(0, 8000);
  EXPECT_NE(out.find("problem running manager"), std::string::npos) << out.substr(0, 8000);
  EXPECT_NE(out.find("cache of rdeenactors.enactor.tolvane.com: failed to wait for caches to sync"), std::string::npos)
      << out.substr(0, 8000);
}

}  // namespace
}  // namespace enactor::e2e
