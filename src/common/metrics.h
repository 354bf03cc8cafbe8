// A small Prometheus registry: counters, gauges and histograms with labels, rendered in the
// text exposition format with a HELP and TYPE line for every family. Thread-safe.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace enactor::metrics {

using Labels = std::vector<std::string>;  // label values, in the family's label order

class Family {
 public:
  enum class Type { kCounter, kGauge, kHistogram };
  Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
         std::vector<double> buckets = {});

  void Add(const Labels& labels, double delta);      // counters and gauges
  void Set(const Labels& labels, double value);      // gauges
  void Observe(const Labels& labels, double value);  // histograms
  void Remove(const Labels& labels);                 // the series goes (its object is gone)
  bool Has(const Labels& labels) const;              // the series exists (tests)
  double Value(const Labels& labels) const;          // counters and gauges (tests)
  std::uint64_t Count(const Labels& labels) const;   // histograms (tests)

  void Render(std::string& out) const;
  const std::string& name() const { return name_; }

 private:
  struct Series {
    double value = 0;
    std::vector<std::uint64_t> bucket_counts;
    std::uint64_t count = 0;
    double sum = 0;
  };
  Series& At(const Labels& labels);
  std::string LabelText(const Labels& values, const std::string& extra_name = "",
                        const std::string& extra_value = "") const;

  std::string name_, help_;
  Type type_;
  std::vector<std::string> label_names_;
  std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<Labels, Series> series_;
};

class Registry {
 public:
  // The process-wide registry served on /metrics.
  static Registry& Default();

  // Returns the family of that name, creating it on first use.
  Family& Counter(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family& Gauge(const std::string& name, const std::string& help, std::vector<std::string> labels = {});
  Family& Histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                    std::vector<double> buckets);
  // A function run before every rendering (process metrics).
  void AddCollector(std::function<void(Registry&)> collect);

  std::string Render();

 private:
  Family& Get(const std::string& name, const std::string& help, Family::Type type, std::vector<std::string> labels,
              std::vector<double> buckets);
  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Family>> families_;
  std::vector<std::function<void(Registry&)>> collectors_;
};

// Buckets: `count` values from `start`, each `factor` times the last.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// Adds the process_* metrics (resident and virtual memory, threads, CPU seconds, open and
// maximum file descriptors, start time) to `r`.
void RegisterProcessCollector(Registry& r);

// What the modules below the controllers report about their Stratum traffic. The series these
// become (rde_enactor_stratum_requests_total, rde_enactor_entity_writes_total) are defined by
// the controllers module, which installs its observer once at start; until then, and in
// programs that install none, the reports go nowhere.
class StratumObserver {
 public:
  virtual ~StratumObserver() = default;
  // A request to the Stratum server and its status code (0: no answer came).
  virtual void Request(int status) = 0;
  // One write of an RDE by `writer` ("status", "version", "errorset", "eventset") and its status.
  virtual void EntityWrite(const char* writer, int status) = 0;
};
// `observer` must live to the end of the process; null stops the reports.
void SetStratumObserver(StratumObserver* observer);

// Reports to the installed observer.
void CountStratumRequest(int status);
void CountEntityWrite(const char* writer, int status);

// Label values outside a fixed set are counted as "unsupported".
std::string FixedLabel(const std::string& value, std::initializer_list<const char*> allowed);

}  // namespace enactor::metrics
