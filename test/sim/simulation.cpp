#include "sim/simulation.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "common/log/logger.h"
#include "controllers/rdeenactor_controller.h"
#include "kube/rest_config.h"
#include "kube/runtime/client_set.h"
#include "support/enactor_process.h"
#include "support/rde_document.h"
#include "support/world.h"

namespace enactor::sim {
namespace {

using json = nlohmann::json;
using namespace std::chrono;

constexpr const char* kRdeId = "urn:vcloud:entity:tolvane:trellisCluster:51515151-5151-4151-8151-515151515151";
constexpr const char* kRdeType = "urn:vcloud:type:tolvane:trellisCluster:1.2.0";
constexpr const char* kNamespace = "default";
constexpr const char* kConfigMaps = "/api/v1/namespaces/default/configmaps";
const kube::GroupVersionResource kConfigMapsGVR{"", "v1", "configmaps"};

// The simulated clock of the thread that runs a seed: the pass's clock and its sleeps. Each
// reading moves it on by a second, so that two records written apart never share a stamp.
thread_local TimePoint t_now{};
TimePoint SimNow() {
  TimePoint at = t_now;
  t_now += seconds(1);
  return at;
}
bool SimSleep(const Context&, nanoseconds d) {
  t_now += duration_cast<system_clock::duration>(d);
  return true;
}

// Keeps the passes' log lines when asked to; discards them otherwise.
struct LogSink : log::Sink {
  bool keep = false;
  std::string text;
  bool Enabled(int) const override { return keep; }
  void Write(const log::Entry& e) override {
    if (!keep) return;
    text += e.message;
    if (e.error) text += " error=" + *e.error;
    text += "\n";
  }
};

std::string ConfigMapText(const std::string& name) {
  return fmt::format("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: {}\n  namespace: {}\ndata:\n  key: value\n",
                     name, kNamespace);
}

// One operation of a seed's RDE and what the checks need to know of it.
struct PlannedOp {
  int sequence = 0;
  std::string name, verb, value_type;
  std::vector<std::string> objects;  // the ConfigMaps its text names, in order
  bool retry = false;
  bool foreign_first = false;  // its first object exists already, made by another client
  std::string crd_group;       // set: its text is a CustomResourceDefinition and one object of its kind
  json ToJson() const {
    json values = json::array();
    if (!crd_group.empty()) {
      values.push_back(fmt::format(
          "apiVersion: apiextensions.k8s.io/v1\nkind: CustomResourceDefinition\nmetadata:\n  name: widgets.{0}\n"
          "spec:\n  group: {0}\n  scope: Namespaced\n  names:\n    kind: Widget\n    plural: widgets\n"
          "    singular: widget\n    listKind: WidgetList\n  versions:\n  - name: v1\n    served: true\n"
          "    storage: true\n    schema:\n      openAPIV3Schema:\n        type: object\n"
          "        x-kubernetes-preserve-unknown-fields: true\n---\napiVersion: {0}/v1\nkind: Widget\n"
          "metadata:\n  name: w1\n  namespace: {1}\nspec:\n  size: 1\n",
          crd_group, kNamespace));
    } else if (value_type == "yamlLink") {
      values.push_back("http://127.0.0.1:1/none.yaml");
    } else {
      std::string text;
      for (size_t i = 0; i < objects.size(); ++i) text += (i ? "---\n" : "") + ConfigMapText(objects[i]);
      values.push_back(text);
    }
    json o = {{"verb", verb}, {"name", name}, {"valueType", value_type}, {"sequence", sequence}, {"values", values}};
    if (retry) o["retryUntilSuccess"] = true;
    return o;
  }
};

json EnactorSection(const std::string& doc) {
  json d = json::parse(doc, nullptr, false);
  if (d.is_discarded() || !d.is_object() || !d.contains("status") || !d["status"].contains("enactor")) return nullptr;
  return d["status"]["enactor"];
}

}  // namespace

bool IsKnown(const Finding&) {
  // No finding is known: each one the simulator met (a create re-run recorded as failed, a
  // write whose answer was lost or came late recorded twice, an operation recorded again
  // after a stale read) is mended, and a new one fails the run.
  return false;
}

struct Simulation::Impl {
  support::World world;
  std::unique_ptr<kube::ClientSet> clients;
  std::unique_ptr<kube::RestClient> rest;  // as the admin, without a rate limit
  std::unique_ptr<kube::Informer> cache;
  std::unique_ptr<controllers::Client> client;
  std::function<void()> stop_cache;
  std::thread cache_thread;

  ~Impl() {
    if (stop_cache) stop_cache();
    if (cache_thread.joinable()) cache_thread.join();
    world.Stop();
    if (!world.dir().empty()) std::filesystem::remove_all(world.dir());
  }

  std::string Start(const std::string& dir, bool plain_values) {
    support::WorldOptions o;
    o.stratum.secure_values = !plain_values;
    o.controller_namespace = false;
    o.dir = dir;
    if (std::string err = world.Start(o); !err.empty()) return err;
    world.AddTenant();
    auto cfg = kube::LoadKubeconfig({world.admin_kubeconfig}, "", true);
    if (!cfg.ok()) return cfg.error().text();
    cfg->qps = 0;  // no client-side rate limit: seeds follow each other at once
    auto admin = kube::RestClient::New(*cfg);
    if (!admin.ok()) return admin.error().text();
    rest = std::move(*admin);
    auto cs = kube::ClientSet::New(*cfg);
    if (!cs.ok()) return cs.error().text();
    clients = std::move(*cs);
    cache = clients->NewInformer(api::v1alpha1::kRDEEnactors);
    client = std::make_unique<controllers::Client>(*clients, *cache);
    if (auto st = world.SeedEnactor(kNamespace, "sim", kRdeId); !st.ok()) return st.error().text();
    auto [run, stop] = world.ctx.WithCancel();
    stop_cache = stop;
    cache_thread = std::thread([this, r = run] { cache->Run(r); });
    if (!cache->WaitForSync(world.ctx.WithTimeout(seconds(10)))) return "the RDEEnactor cache did not sync";
    stratumfake::HistoryOptions checks;
    checks.secrets = {"pw-alice"};
    world.stratum->CheckHistory(checks);
    return "";
  }

  // The rde-enactor binary itself against this world: killed (SIGKILL) or asked to stop
  // (SIGTERM) from the cluster's side right after its n-th ConfigMap write, before the answer
  // reaches it; then started again. After SIGTERM the operation in flight must be recorded
  // before the process ends; either way the second process must settle.
  template <typename Add>
  void RunProcesses(std::mt19937_64& rng, int n, SeedReport& report, Add& add) {
    auto& stratum = *world.stratum;
    auto& sim = *world.sim;
    const bool kill_it = rng() % 5 < 3;
    const int after_writes = 1 + static_cast<int>(rng() % 4);
    std::atomic<pid_t> pid{0};
    std::atomic<int> writes{0};
    std::atomic<long> applied_at_signal{-1};
    auto applied = [&] {
      json s = EnactorSection(stratum.EntityJson(kRdeId));
      return s.is_object() ? s.value("lastAppliedSequence", 0L) : 0L;
    };
    sim.SetWriteObserver([&](const std::string&, const std::string& path) {
      if (path.rfind(kConfigMaps, 0) != 0 || ++writes != after_writes || pid.load() <= 0) return;
      applied_at_signal = applied();
      kill(pid.load(), kill_it ? SIGKILL : SIGTERM);
    });
    auto wait_until = [](const std::function<bool()>& cond, milliseconds limit) {
      for (auto end = steady_clock::now() + limit; steady_clock::now() < end;) {
        if (cond()) return true;
        std::this_thread::sleep_for(milliseconds(5));
      }
      return cond();
    };
    auto start = [&](const char* name) {
      support::EnactorLaunch launch;
      launch.kubeconfig = world.admin_kubeconfig;
      launch.log_path = world.dir() + "/" + name + ".log";
      ++report.passes;
      return support::StartEnactor(launch);
    };
    auto settled = [&] { return applied() == n; };
    auto first = start("first");
    pid = first->pid();
    wait_until([&] { return applied_at_signal.load() >= 0 || settled(); }, seconds(10));
    if (applied_at_signal.load() < 0) {  // it settled before its n-th write
      if (!settled()) add("liveness", "the process did not record every operation within 10 s");
      first->Signal(SIGTERM);
      first->Wait(seconds(20));
      sim.SetWriteObserver(nullptr);
      return;
    }
    ++report.faults[kill_it ? "process-sigkill" : "process-sigterm"];
    report.fault_log.push_back(
        fmt::format("process: {} right after ConfigMap write {}", kill_it ? "SIGKILL" : "SIGTERM", after_writes));
    int code = first->Wait(seconds(20));
    pid = 0;
    if (!kill_it) {
      if (code != 0) add("sigterm-exit", fmt::format("the process ended with {} after SIGTERM", code));
      if (applied() <= applied_at_signal.load()) {
        add("sigterm-outcome", fmt::format("the operation in flight (after sequence {}) was not recorded before "
                                           "the process ended",
                                           applied_at_signal.load()));
      }
    }
    sim.SetWriteObserver(nullptr);
    auto second = start("second");
    if (!wait_until(settled, seconds(10))) add("liveness", "the restarted process did not settle within 10 s");
    second->Signal(SIGTERM);
    second->Wait(seconds(20));
  }

  SeedReport Run(std::uint64_t seed, const SimOptions& options) {
    SeedReport report;
    report.seed = seed;
    std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + 1);
    auto roll = [&](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
    t_now = TimePoint(sys_days(year{2026} / 12 / 15)) + hours(5);

    std::vector<stratumfake::InjectedFault> injected_log;

    // The RDE: two to five operations.
    std::vector<PlannedOp> ops;
    int n = 2 + roll(4);
    for (int k = 1; k <= n; ++k) {
      PlannedOp op;
      op.sequence = k;
      op.name = fmt::format("op{}", k);
      int r = roll(100);
      op.verb = r < 55 ? "create" : "apply";
      op.value_type = r >= 90 ? "yamlLink" : "yamlString";  // a link that cannot be fetched: it fails
      if (op.value_type == "yamlString") {
        int docs = 1 + roll(3);
        for (int j = 1; j <= docs; ++j) op.objects.push_back(fmt::format("s{}-{}-{}", seed, k, j));
      }
      op.retry = roll(4) == 0;
      op.foreign_first = op.verb == "create" && !op.objects.empty() && roll(10) == 0;
      ops.push_back(std::move(op));
    }
    // Now and then a CustomResourceDefinition that takes a while to be established, and an
    // object of its kind after it in the same text.
    bool slow_crd = roll(25) == 0;
    if (slow_crd) {
      PlannedOp op;
      op.sequence = ++n;
      op.name = fmt::format("op{}", n);
      op.verb = "apply";
      op.value_type = "yamlString";
      op.crd_group = fmt::format("s{}.sim.example", seed);
      ops.push_back(std::move(op));
    }
    auto& stratum = *world.stratum;
    auto& sim = *world.sim;
    for (const auto& op : ops) {
      if (!op.foreign_first) continue;
      json cm = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", op.objects[0]}, {"namespace", kNamespace}}},
                 {"data", {{"owner", "someone else"}}}};
      (void)rest->Create(world.ctx, kConfigMapsGVR, kNamespace, cm);
    }
    support::RdeDocumentOptions doc;
    doc.operations = json::array();
    for (const auto& op : ops) doc.operations.push_back(op.ToJson());
    // Three RDEs in four carry an older release, so that the version stamp writes too.
    doc.status_enactor = support::EnactorStatus(0, roll(4) != 0 ? "0.7.1" : "0.7.2");
    doc.other_components = true;
    stratum.RemoveEntity(kRdeId);
    stratum.PutEntity({kRdeId, kRdeType, "c1", "acme", support::RdeDocument(doc).dump()});
    sim.ClearRequests();

    double stratum_rate = options.stratum_rate >= 0 ? options.stratum_rate : 0.04 * (1 + roll(5));
    double kube_rate = options.kube_rate >= 0 ? options.kube_rate : 0.05 * (1 + roll(4));
    if (options.process) stratum_rate = kube_rate = 0;  // the process faults alone
    stratumfake::FaultSchedule schedule;
    schedule.seed = seed;
    schedule.rate = stratum_rate;
    stratum.SetFaultSchedule(schedule);
    fakes::KubeFaultSchedule kube_schedule;
    kube_schedule.seed = seed;
    kube_schedule.rate = kube_rate;
    kube_schedule.path_prefix = kConfigMaps;
    sim.SetFaultSchedule(kube_schedule);

    if (slow_crd) {
      sim.SetCrdEstablishDelay(milliseconds(15));
      ++report.faults["kube-crd-slow"];
      report.fault_log.push_back("kube: the CustomResourceDefinition is established 15 ms after it is written");
    }
    auto sink = std::make_shared<LogSink>();
    sink->keep = options.verbose;
    auto logger = std::make_shared<log::Logger>(sink);
    controllers::ReconcilerOptions opts;
    opts.now = SimNow;
    opts.full_entity.sleep = SimSleep;
    opts.crd_wait.poll = milliseconds(5);
    auto reconciler = std::make_unique<controllers::RDEEnactorReconciler>(*client, opts);
    // Process faults, at most one a pass: the process killed right after the n-th cluster
    // write of the pass (before the RDE write that records it), or asked to stop (SIGTERM)
    // there; either way the next pass is a new process.
    enum class Stop { kNone, kKill, kTerm } stop_kind = Stop::kNone;
    int stop_after = 0;
    auto pass = [&](const char* phase) {
      ++report.passes;
      auto [pass_ctx, cancel] = world.ctx.WithCancel();
      auto [stopping, terminate] = world.ctx.WithCancel();
      int writes = 0;
      if (stop_kind != Stop::kNone) {
        opts.stopping = stopping;
        reconciler = std::make_unique<controllers::RDEEnactorReconciler>(*client, opts);
        sim.SetWriteObserver([&, cancel = cancel, terminate = terminate](const std::string&, const std::string& path) {
          if (path.rfind(kConfigMaps, 0) != 0 || ++writes != stop_after) return;
          if (stop_kind == Stop::kKill) cancel();
          if (stop_kind == Stop::kTerm) terminate();
        });
      }
      if (options.verbose)
        sink->text += fmt::format("--- pass {} ({}) at {}\n", report.passes, phase, FormatStamp14(t_now));
      auto wall = steady_clock::now();
      if (options.verbose) {
        sink->text +=
            fmt::format("wall {} ms\n", duration_cast<milliseconds>(wall.time_since_epoch()).count() % 100000);
      }
      auto r = reconciler->Reconcile(pass_ctx.WithLogger(logger).WithTimeout(seconds(30)), {kNamespace, "sim"});
      if (stop_kind != Stop::kNone) {
        sim.SetWriteObserver(nullptr);
        opts.stopping.reset();
        reconciler = std::make_unique<controllers::RDEEnactorReconciler>(*client, opts);  // the next process
        stop_kind = Stop::kNone;
      }
      if (options.verbose) {
        sink->text +=
            fmt::format("pass took {} ms{}\n", duration_cast<milliseconds>(steady_clock::now() - wall).count(),
                        r.ok() ? "" : ", ended: " + r.error().text());
      }
    };
    auto local_fault = [&](const std::string& kind) {
      ++report.faults[kind];
      report.fault_log.push_back(fmt::format("pass {}: {}", report.passes + 1, kind));
    };

    std::string stored;
    json st;
    auto add = [&](std::string invariant, std::string detail) {
      report.findings.push_back({std::move(invariant), std::move(detail), 0, 0, "", st.is_null() ? "" : st.dump()});
    };
    if (options.process) {
      RunProcesses(rng, n, report, add);
      stored = stratum.EntityJson(kRdeId);
      st = EnactorSection(stored);
    } else {
      // Passes with faults; between them time moves on (into the retry windows and past the
      // expiry), watches drop, the history is compacted, the process restarts.
      static const int minutes_choices[] = {0, 1, 6, 11, 21, 41, 81, 91};
      int fault_passes = 3 + roll(3);
      for (int p = 0; p < fault_passes; ++p) {
        t_now += minutes(minutes_choices[roll(8)]);
        if (roll(10) == 0) {
          sim.DropWatches();
          local_fault("watch-drop");
        }
        if (roll(20) == 0) {
          sim.CompactHistory();
          sim.DropWatches();
          local_fault("watch-410");
        }
        if (p > 0 && roll(5) == 0) {
          reconciler = std::make_unique<controllers::RDEEnactorReconciler>(*client, opts);
          local_fault("restart");
        }
        if (int r = roll(100); r < 16) {
          stop_kind = r < 10 ? Stop::kKill : Stop::kTerm;
          stop_after = 1 + roll(4);
          local_fault(stop_kind == Stop::kKill ? "kill-after-cluster-write" : "sigterm-during-operation");
        }
        pass("faults");
      }
      injected_log = stratum.InjectedFaults();
      for (const auto& f : injected_log) {
        std::string kind = stratumfake::FaultName(f.fault);
        if (f.fault == stratumfake::Fault::kForeignWrite) kind += "/" + f.endpoint.substr(f.endpoint.rfind('.') + 1);
        ++report.faults[kind];
        report.fault_log.push_back(fmt::format("stratum {}#{} {} (entity version {})", f.endpoint, f.index,
                                               stratumfake::FaultName(f.fault), f.version));
      }
      for (const auto& f : sim.InjectedFaults()) {
        ++report.faults[fakes::KubeFaultName(f.kind)];
        report.fault_log.push_back(fmt::format("kube {}#{} {}", f.endpoint, f.index, fakes::KubeFaultName(f.kind)));
      }

      // The faults stop: within two passes every operation is recorded, and once the retry set
      // has expired it is empty.
      stratum.SetFaultSchedule(std::nullopt);
      sim.SetFaultSchedule(std::nullopt);
      reconciler = std::make_unique<controllers::RDEEnactorReconciler>(*client, opts);
      for (int p = 0; p < 2; ++p) {
        t_now += minutes(1);
        pass("settling");
      }
      stored = stratum.EntityJson(kRdeId);
      st = EnactorSection(stored);
      long last = st.is_object() ? st.value("lastAppliedSequence", 0L) : 0;
      if (last != n)
        add("liveness", fmt::format("lastAppliedSequence {} after the faults stopped, {} operations", last, n));
      t_now += minutes(95);
      pass("expiry");
      stored = stratum.EntityJson(kRdeId);
      st = EnactorSection(stored);
      if (st.is_object() && st.contains("retrySet") && st["retrySet"].is_array() && !st["retrySet"].empty()) {
        add("retry-expiry", fmt::format("{} retry entries left 95 minutes after", st["retrySet"].size()));
      }
    }

    // The cluster against the outcomes: the last outcome of each operation is the truth.
    std::map<int, json> outcome;
    if (st.is_object() && st.contains("operations") && st["operations"].is_array()) {
      for (const auto& o : st["operations"]) {
        if (o.is_object() && o.contains("sequence")) outcome[o["sequence"].get<int>()] = o;
      }
    }
    for (const auto& op : ops) {
      auto it = outcome.find(op.sequence);
      if (it == outcome.end()) continue;
      std::string out = it->second.value("output", "");
      if (out == "success") {
        if (!op.crd_group.empty() && !sim.Object(op.crd_group, "widgets", kNamespace, "w1")) {
          add("success-effect",
              fmt::format("operation [{}] recorded success, Widget w1 of {} missing", op.name, op.crd_group));
        }
        for (const auto& name : op.objects) {
          if (!sim.Object("", "configmaps", kNamespace, name)) {
            add("success-effect", fmt::format("operation [{}] recorded success, ConfigMap {} missing", op.name, name));
          }
        }
      } else if (op.verb == "create" && !op.foreign_first && out.find("already exists") != std::string::npos) {
        add("create-rerun-failed",
            fmt::format("operation [{}] recorded \"already exists\" for objects only it creates: {}", op.name,
                        out.substr(0, 200)));
      }
    }
    for (const auto& r : sim.Requests()) {
      if (r.method == "DELETE" && r.path.rfind(kConfigMaps, 0) == 0) {
        add("unasked-delete", fmt::format("DELETE {} though no operation deletes", r.path));
      }
    }
    for (const auto& op : ops) {
      if (op.foreign_first && !sim.Object("", "configmaps", kNamespace, op.objects[0])) {
        add("unasked-delete", fmt::format("another client's ConfigMap {} is gone", op.objects[0]));
      }
    }

    // Every write the Stratum fake refused to accept as a next version.
    auto history = stratum.History(kRdeId);
    auto version_doc = [&](std::uint64_t v) {
      for (const auto& h : history) {
        if (h.version == v) {
          json s = EnactorSection(h.doc);
          return fmt::format("[{} by {}] {}", v, h.writer, s.is_null() ? "null" : s.dump());
        }
      }
      return std::string();
    };
    if (options.verbose) {
      sink->text += "--- the entity's history: version, writer, If-Match, lastAppliedSequence, outcomes by sequence\n";
      for (const auto& h : history) {
        json s = EnactorSection(h.doc);
        std::string outcomes;
        if (s.is_object() && s.contains("operations") && s["operations"].is_array()) {
          for (const auto& o : s["operations"]) outcomes += fmt::format(" {}", o.value("sequence", 0));
        }
        sink->text += fmt::format("{} {} [{}] {}:{}\n", h.version, h.writer, h.if_match,
                                  s.is_object() ? s.value("lastAppliedSequence", 0) : 0, outcomes);
      }
    }
    for (const auto& v : stratum.Violations()) {
      Finding f{v.invariant, v.detail, v.before, v.after, version_doc(v.before), version_doc(v.after)};
      // A stale read re-runs operations (a second outcome); a lost answer re-adds a record.
      static const std::vector<const char*> outcome_order = {"stale-get", "store-late", "store-then-drop",
                                                             "truncated-json", "drop-before-store"};
      static const std::vector<const char*> record_order = {"store-late", "store-then-drop", "stale-get",
                                                            "truncated-json", "drop-before-store"};
      for (const char* kind : v.invariant == "duplicate-outcome" ? outcome_order : record_order) {
        // A stale read makes the pass run again what it finds unrecorded: the second outcome
        // may come several writes later.
        const std::uint64_t reach = std::string(kind) == "stale-get" ? v.after : 4;
        for (const auto& i : injected_log) {
          if (i.version + reach >= v.after && i.version <= v.after &&
              stratumfake::FaultName(i.fault) == std::string(kind)) {
            f.suspect = kind;
          }
        }
        if (f.suspect != "-") break;
      }
      report.findings.push_back(std::move(f));
    }
    for (auto& f : report.findings) {
      if (f.suspect != "-") continue;
      for (const char* kind : {"kube-create-answer-lost", "kill-after-cluster-write", "restart"}) {
        if (report.faults.count(kind)) {
          f.suspect = kind;
          break;
        }
      }
    }

    // Clean up for the next seed.
    sim.SetCrdEstablishDelay(milliseconds(0));
    for (const auto& op : ops) {
      if (!op.crd_group.empty()) {
        (void)rest->Delete(world.ctx, support::World::kCRDs, "", "widgets." + op.crd_group);
      }
      for (const auto& name : op.objects) (void)rest->Delete(world.ctx, kConfigMapsGVR, kNamespace, name);
    }
    sim.ClearRequests();
    stratum.ClearRequests();
    report.logs = std::move(sink->text);
    return report;
  }
};

Simulation::Simulation() : impl_(std::make_unique<Impl>()) {}
Simulation::~Simulation() = default;
std::string Simulation::Start(const std::string& dir, bool plain_values) { return impl_->Start(dir, plain_values); }
SeedReport Simulation::Run(std::uint64_t seed, const SimOptions& options) { return impl_->Run(seed, options); }

}  // namespace enactor::sim
