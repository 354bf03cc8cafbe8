// One short world per seed: an RDE with a few operations, the reconciler called as a worker
// calls it, pass after pass, against kube-sim and the Stratum fake in this process, with a
// seeded fault schedule in both fakes; then the faults stop and the world must settle. Time
// is simulated: the pass's clock (ReconcilerOptions::now) and its task-poll sleeps are one
// clock that the seed moves on, so that retry windows and the expiry come without waiting.
// The Stratum fake checks every accepted write as it happens; after the run the cluster is
// checked against the recorded outcomes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace enactor::sim {

struct Finding {
  std::string invariant;
  std::string detail;
  std::uint64_t before = 0, after = 0;  // entity versions (0: not a single write)
  std::string before_doc, after_doc;    // status.enactor of those versions
  // The injected fault most likely behind it ("-": none stands out): of the Stratum faults
  // injected at most four versions before the write (any time before it for a stale read,
  // which makes a pass run again what it finds unrecorded), the first kind in the order stale-get,
  // store-late, store-then-drop (a second outcome) or store-late, store-then-drop, stale-get
  // (anything else), then truncated-json, drop-before-store; else the cluster's lost create
  // answer, then a kill, then a restart.
  std::string suspect = "-";
};

struct SeedReport {
  std::uint64_t seed = 0;
  int passes = 0;
  std::map<std::string, int> faults;  // injected, by kind
  std::vector<std::string> fault_log;
  std::vector<Finding> findings;
  std::string logs;  // the passes' logs (verbose runs only)
};

struct SimOptions {
  double stratum_rate = -1;  // the share of Stratum requests that meet a fault; < 0: chosen by the seed
  double kube_rate = -1;     // the same for the cluster writes
  bool verbose = false;      // keep the passes' logs
  // The rde-enactor binary instead of the reconciler in this process, with the process
  // faults alone (real time: no retry windows, no other faults).
  bool process = false;
};

// Whether a finding is of a fault already known (by its invariant and suspect), listed apart
// from the others in reports and not failing a run unless it is strict.
bool IsKnown(const Finding& finding);

class Simulation {
 public:
  Simulation();
  ~Simulation();
  Simulation(const Simulation&) = delete;
  Simulation& operator=(const Simulation&) = delete;

  // Starts the world (kube-sim, the Stratum fake, the RDEEnactor and its cache). Empty or
  // what failed. `plain_values`: the Stratum fake answers operation values on plain reads,
  // so that no full-entity task (and its real 3 s poll delay in the binary) is needed.
  std::string Start(const std::string& dir, bool plain_values = false);
  SeedReport Run(std::uint64_t seed, const SimOptions& options = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace enactor::sim
