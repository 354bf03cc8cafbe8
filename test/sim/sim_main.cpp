// The seed runner: `enactor_sim --seeds N [--from S] [--jobs J] [--verbose] [--strict]`.
// Runs seeds S .. S+N-1, J at a time (each job its own world), prints every finding with
// the seed, the faults injected, the invariant with the two versions involved and the
// command that replays it, then the figures: seeds per hour, faults by kind, findings by
// invariant. Exits 1 when a finding is not of a known fault (any finding with --strict).
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sim/simulation.h"

namespace {

// Defaults apply when a flag is absent: 100 seeds from 1 on one job. Parse fills it once, and the
// jobs then only read it, so they need no lock for it.
struct Args {
  std::uint64_t seeds = 100, from = 1;
  int jobs = 1;
  bool verbose = false, strict = false, process = false;
  // Negative means not given: Simulation::Run then draws a rate from the seed itself. Zero is a
  // real choice and turns those faults off; --process zeroes both whatever is set here.
  double stratum_rate = -1, kube_rate = -1;
};

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Takes the next argument and moves i past it. The && below calls it only once the flag's name
    // has matched; a flag that comes last gets nullptr, matches no branch and ends in the usage
    // text.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (k == "--seeds" && (v = value())) {
      a.seeds = std::strtoull(v, nullptr, 10);
    } else if (k == "--from" && (v = value())) {
      a.from = std::strtoull(v, nullptr, 10);
    } else if (k == "--jobs" && (v = value())) {
      // Clamped to 1..64: 0 or a word gives one job, 500 gives 64.
      a.jobs = std::max(1, std::min(64, std::atoi(v)));
    } else if (k == "--stratum-rate" && (v = value())) {
      a.stratum_rate = std::atof(v);
    } else if (k == "--kube-rate" && (v = value())) {
      a.kube_rate = std::atof(v);
    } else if (k == "--verbose") {
      a.verbose = true;
    } else if (k == "--strict") {
      a.strict = true;
    } else if (k == "--process") {
      a.process = true;
    } else {
      std::cerr << "usage: enactor_sim --seeds N [--from S] [--jobs J] [--stratum-rate R] [--kube-rate R] "
                   "[--verbose] [--strict] [--process]\n";
      return false;
    }
  }
  // Catches what strtoull lets through: "abc" reads as 0 and "-5" wraps to a huge number, and both
  // are refused.
  return a.seeds > 0 && a.seeds <= 100000000;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) return 2;
  // Guards the maps, known_keys, the two counters and the jobs' output. main reads them without it
  // only after the joins.
  std::mutex mu;
  std::map<std::string, long> faults, by_invariant;
  std::set<std::string> known_keys;
  long failed_seeds = 0, unknown = 0;
  std::atomic<std::uint64_t> next{0};
  std::atomic<bool> broken{false};
  // Taken before the worlds start, so seeds/hour includes their start-up.
  auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> jobs;
  for (int j = 0; j < a.jobs; ++j) {
    // j is copied because the loop changes it while the jobs run; the rest is shared by reference
    // and outlives them through the joins.
    jobs.emplace_back([&, j] {
      enactor::sim::Simulation sim;
      std::string dir = fmt::format("/tmp/enactor-sim-{}-{}", getpid(), j);
      // A job whose world fails takes no seeds; the others carry on and run them all, but the exit
      // code is still 2.
      if (std::string err = sim.Start(dir, a.process); !err.empty()) {
        std::lock_guard<std::mutex> lock(mu);
        std::cerr << "the world did not start: " << err << "\n";
        broken = true;
        return;
      }
      enactor::sim::SimOptions o;
      o.verbose = a.verbose;
      o.process = a.process;
      o.stratum_rate = a.stratum_rate;
      o.kube_rate = a.kube_rate;
      // Each index is handed out once, to whichever job is free: --from 10 --seeds 3 runs 10, 11
      // and 12.
      for (std::uint64_t i; (i = next++) < a.seeds;) {
        auto r = sim.Run(a.from + i, o);
        // Locked only after Run, so seeds run in parallel, and held to the end of the iteration,
        // so one seed's report is not mixed with another's.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& [k, n] : r.faults) faults[k] += n;
        if (a.verbose) std::cout << r.logs;
        if (r.findings.empty()) continue;
        ++failed_seeds;
        std::string out = fmt::format("seed {} FAILED ({} passes)\n  faults injected:\n", r.seed, r.passes);
        for (const auto& f : r.fault_log) out += "    " + f + "\n";
        std::map<std::string, int> seen;
        for (const auto& f : r.findings) {
          // Counted before the skip below, so the figures include findings that are not printed.
          ++by_invariant[f.invariant + " / " + f.suspect];
          bool known = enactor::sim::IsKnown(f);
          if (known) known_keys.insert(f.invariant + " / " + f.suspect);
          if (!known || a.strict) ++unknown;
          // Keyed by invariant alone and fresh for each seed: a second finding with another
          // suspect is hidden too.
          if (seen[f.invariant]++ > 0 && !a.verbose) continue;  // the first of each kind is enough
          out += fmt::format("  violated: {}{} (suspect: {}): {}\n", f.invariant, known ? " (known)" : "", f.suspect,
                             f.detail);
          if (f.before || f.after) out += fmt::format("    versions {} -> {}\n", f.before, f.after);
          const size_t cut = a.verbose ? std::string::npos : 1500;  // whole documents when replaying
          if (!f.before_doc.empty()) out += "    before: " + f.before_doc.substr(0, cut) + "\n";
          if (!f.after_doc.empty()) out += "    after:  " + f.after_doc.substr(0, cut) + "\n";
        }
        out += fmt::format("  replay: scripts/sim.sh --seeds 1 --from {} --verbose{}\n", r.seed,
                           a.process ? " --process" : "");
        std::cout << out << std::flush;
      }
    });
  }
  for (auto& t : jobs) t.join();
  // Checked after the joins and before the figures, which would cover a run with fewer jobs than
  // asked for.
  if (broken) return 2;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // 100 seeds in 20 s give 100 / 20 * 3600 = 18000 seeds/hour.
  std::cout << fmt::format("\n{} seeds from {} in {:.1f} s on {} job(s): {:.0f} seeds/hour\n", a.seeds, a.from, secs,
                           a.jobs, a.seeds / secs * 3600);
  std::cout << "faults injected by kind:\n";
  long total = 0;
  for (const auto& [k, n] : faults) {
    std::cout << fmt::format("  {:<26} {}\n", k, n);
    total += n;
  }
  std::cout << fmt::format("  {:<26} {}\n", "total", total);
  std::cout << fmt::format("seeds with findings: {}\nfindings by invariant / suspected fault:\n", failed_seeds);
  for (const auto& [k, n] : by_invariant) {
    std::cout << fmt::format("  {:<44} {}{}\n", k, n, known_keys.count(k) ? " (known)" : "");
  }
  if (by_invariant.empty()) std::cout << "  none\n";
  return unknown > 0 ? 1 : 0;
}
