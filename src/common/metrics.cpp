/*
 * Keeps named metric families and renders them as Prometheus text. A Registry creates each Family
 * on first request and keeps it, and a Family maps label values to a series under its own mutex.
 * Registry::Render first runs the collectors, which refresh values such as the process metrics
 * read from /proc, and then prints the families in name order. Separately, the Count functions
 * forward request and write results to one process-wide observer, if one is installed.
 */
#include "common/metrics.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "common/gofmt.h"

namespace enactor::metrics {
namespace {

std::string Number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  // Whole numbers print without a fraction or exponent, so 5.0 gives "5". The 1e15 bound keeps the
  // cast within long long, and infinity and NaN must be handled before it.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<long long>(v));
  return FormatJSONFloat(v);
}

std::string EscapeLabel(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

// Unlike label values, help text is not quoted, so double quotes stay as they are.
std::string EscapeHelp(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

}  // namespace

Family::Family(std::string name, std::string help, Type type, std::vector<std::string> label_names,
               std::vector<double> buckets)
    : name_(std::move(name)),
      help_(std::move(help)),
      type_(type),
      label_names_(std::move(label_names)),
      buckets_(std::move(buckets)) {}

// Callers must hold mu_. The series is created on first use, so even Add with a delta of 0 makes
// it appear in the output; a histogram series starts with one zero count per bucket.
Family::Series& Family::At(const Labels& labels) {
  auto& s = series_[labels];
  if (type_ == Type::kHistogram && s.bucket_counts.size() != buckets_.size())
    s.bucket_counts.assign(buckets_.size(), 0);
  return s;
}

void Family::Add(const Labels& labels, double delta) {
  std::lock_guard<std::mutex> lock(mu_);
  At(labels).value += delta;
}

void Family::Set(const Labels& labels, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  At(labels).value = value;
}

void Family::Remove(const Labels& labels) {
  std::lock_guard<std::mutex> lock(mu_);
  series_.erase(labels);
}

bool Family::Has(const Labels& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  return series_.count(labels) != 0;
}

void Family::Observe(const Labels& labels, double value) {
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = At(labels);
  for (size_t i = 0; i < buckets_.size(); ++i) {
    // Buckets are cumulative: with bounds 1, 5 and 10, observing 3 raises the counts for 5 and 10.
    // A value above the last bound shows only in count, which Render prints as the +Inf bucket.
    if (value <= buckets_[i]) ++s.bucket_counts[i];
  }
  ++s.count;
  s.sum += value;
}

double Family::Value(const Labels& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Looks up with find rather than At, so reading a missing series returns 0 without creating it.
  auto it = series_.find(labels);
  return it == series_.end() ? 0 : it->second.value;
}

std::uint64_t Family::Count(const Labels& labels) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = series_.find(labels);
  return it == series_.end() ? 0 : it->second.count;
}

std::string Family::LabelText(const Labels& values, const std::string& extra_name,
                              const std::string& extra_value) const {
  std::string out;
  // Names and values pair by position, and a surplus on either side is dropped. Label "method"
  // with value "GET" plus an extra "le" of "5" gives {method="GET",le="5"}; with no labels at all
  // the result is empty, without braces.
  for (size_t i = 0; i < label_names_.size() && i < values.size(); ++i) {
    out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", label_names_[i], EscapeLabel(values[i]));
  }
  if (!extra_name.empty()) out += fmt::format("{}{}=\"{}\"", out.empty() ? "" : ",", extra_name, extra_value);
  return out.empty() ? "" : "{" + out + "}";
}

void Family::Render(std::string& out) const {
  // Indexed by the Type enum, so the order here must match its declaration. The two header lines
  // are written even when the family has no series.
  static const char* const kTypes[] = {"counter", "gauge", "histogram"};
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name_, EscapeHelp(help_), name_, kTypes[static_cast<int>(type_)]);
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [labels, s] : series_) {
    if (type_ != Type::kHistogram) {
      out += fmt::format("{}{} {}\n", name_, LabelText(labels), Number(s.value));
      continue;
    }
    for (size_t i = 0; i < buckets_.size(); ++i) {
      out += fmt::format("{}_bucket{} {}\n", name_, LabelText(labels, "le", Number(buckets_[i])), s.bucket_counts[i]);
    }
    out += fmt::format("{}_bucket{} {}\n", name_, LabelText(labels, "le", "+Inf"), s.count);
    out += fmt::format("{}_sum{} {}\n", name_, LabelText(labels), Number(s.sum));
    out += fmt::format("{}_count{} {}\n", name_, LabelText(labels), s.count);
  }
}

Registry& Registry::Default() {
  static Registry r;
  return r;
}

Family& Registry::Get(const std::string& name, const std::string& help, Family::Type type,
                      std::vector<std::string> labels, std::vector<double> buckets) {
  std::lock_guard<std::mutex> lock(mu_);
  auto& f = families_[name];
  // The first request for a name fixes its help, type, labels and buckets; later requests get the
  // same family and those arguments are ignored. Holding families by unique_ptr keeps returned
  // references valid as the map grows.
  if (!f) f = std::make_unique<Family>(name, help, type, std::move(labels), std::move(buckets));
  return *f;
}

Family& Registry::Counter(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Get(name, help, Family::Type::kCounter, std::move(labels), {});
}
Family& Registry::Gauge(const std::string& name, const std::string& help, std::vector<std::string> labels) {
  return Get(name, help, Family::Type::kGauge, std::move(labels), {});
}
Family& Registry::Histogram(const std::string& name, const std::string& help, std::vector<std::string> labels,
                            std::vector<double> buckets) {
  return Get(name, help, Family::Type::kHistogram, std::move(labels), std::move(buckets));
}

void Registry::AddCollector(std::function<void(Registry&)> collect) {
  std::lock_guard<std::mutex> lock(mu_);
  collectors_.push_back(std::move(collect));
}

std::string Registry::Render() {
  std::vector<std::function<void(Registry&)>> collectors;
  {
    // Collectors are copied and run without the lock because they call back into Counter and
    // Gauge, which take this same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mu_);
    collectors = collectors_;
  }
  for (auto& c : collectors) c(*this);
  std::string out;
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& [name, f] : families_) f->Render(out);
  return out;
}

std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> b;
  // ExponentialBuckets(1, 2, 4) gives 1, 2, 4, 8; a count of zero or less gives no buckets.
  for (int i = 0; i < count; ++i, start *= factor) b.push_back(start);
  return b;
}

void RegisterProcessCollector(Registry& r) {
  r.AddCollector([](Registry& reg) {
    long page = sysconf(_SC_PAGESIZE);
    long ticks = sysconf(_SC_CLK_TCK);
    std::ifstream stat("/proc/self/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may itself contain spaces or ")", so parsing starts
    // after the last one. The + 2 skips the parenthesis and the blank after it, which puts the
    // state at index 0.
    size_t close = content.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(content.substr(close + 2));
      std::vector<std::string> f;
      std::string tok;
      while (in >> tok) f.push_back(tok);
      // Fields after the command: state is index 0; utime 11, stime 12, num_threads 17, starttime 19,
      // vsize 20, rss 21.
      if (f.size() > 21) {
        // CPU times are in clock ticks: 150 user and 50 system ticks at 100 a second give 2
        // seconds.
        double cpu = (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(ticks);
        // The kernel already reports a running total, so the counter is Set; Add would count
        // earlier time again at every rendering.
        reg.Counter("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.").Set({}, cpu);
        reg.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.").Set({}, std::stod(f[20]));
        reg.Gauge("process_threads", "Number of OS threads of the process.").Set({}, std::stod(f[17]));
        // The kernel gives rss in pages, so 1000 pages of 4096 bytes become 4096000.
        reg.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.")
            .Set({}, std::stod(f[21]) * static_cast<double>(page));
        std::ifstream up("/proc/stat");
        std::string line;
        double btime = 0;
        while (std::getline(up, line)) {
          if (line.rfind("btime ", 0) == 0) btime = std::stod(line.substr(6));
        }
        // starttime counts ticks since boot and btime is the boot time in Unix seconds, so btime
        // 1000 with 500 ticks at 100 a second gives 1005.
        reg.Gauge("process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
            .Set({}, btime + std::stod(f[19]) / static_cast<double>(ticks));
      }
    }
    // Stays 0 when the directory cannot be opened.
    int fds = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
      while (readdir(d) != nullptr) ++fds;
      closedir(d);
      fds -= 3;  // ".", ".." and the directory's own descriptor
    }
    reg.Gauge("process_open_fds", "Number of open file descriptors.").Set({}, fds);
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
      reg.Gauge("process_max_fds", "Maximum number of open file descriptors.")
          .Set({}, static_cast<double>(lim.rlim_cur));
    }
  });
}

namespace {
// Not owned. It is atomic so that reports from other threads can run while an observer is being
// set.
std::atomic<StratumObserver*> g_stratum_observer{nullptr};
}  // namespace

void SetStratumObserver(StratumObserver* observer) { g_stratum_observer = observer; }

void CountStratumRequest(int status) {
  // Loaded once, so the null check and the call use the same pointer even if SetStratumObserver
  // runs in between.
  if (auto* o = g_stratum_observer.load()) o->Request(status);
}

void CountEntityWrite(const char* writer, int status) {
  if (auto* o = g_stratum_observer.load()) o->EntityWrite(writer, status);
}

// Keeps the number of series bounded when values come from outside: with "GET" and "POST" allowed,
// "PUT" becomes "unsupported", and so does "get", because case matters.
std::string FixedLabel(const std::string& value, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (value == a) return value;
  }
  return "unsupported";
}

}  // namespace enactor::metrics
