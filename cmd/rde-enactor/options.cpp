/*
 * Turns the program's arguments into an Options value, or into the text and exit status the
 * process should end with. ParseCommandLine registers the flags in groups on one CLI11 app,
 * rewrites single-dash arguments and lets CLI11 store the values, straight into Options or as text
 * into RawFlags. A validator accepts by returning an empty string and refuses by returning the
 * message the user sees, with status 2 and the help. Work that needs the finished parse comes
 * after it: checking one flag against another, splitting the network lists, and converting
 * durations and log levels. SetClientLimits is a separate, later step that copies the limits into
 * the reconciler's options.
 */
#include "options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/gofmt.h"
#include "common/http/ca_bundle.h"
#include "common/http/ip.h"
#include "common/release.h"
#include "controllers/rdeenactor_controller.h"
#include "kube/label_selector.h"
#include "kube/runtime/server_tls.h"

namespace enactor::cmd {
namespace {

// "-name" and "-name=value" become "--name..." (the platform's flag style); "-v=4" "--v=4".
std::vector<std::string> Normalise(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  // Once "--" is seen, it and everything after it pass through unchanged, since "--" marks the end
  // of the flags.
  bool rest = false;
  for (const auto& a : args) {
    if (rest || a == "--") {
      rest = true;
      out.push_back(a);
      continue;
    }
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') {
      // True for "-v", "-v=4" and "-v4", but not for a longer name that merely begins with v:
      // "-verbose" has a letter at index 2, so it is treated as a long flag.
      bool short_v =
          a == "-v" || (a.size() > 2 && a[1] == 'v' && (a[2] == '=' || std::isdigit(static_cast<unsigned char>(a[2]))));
      bool short_h = a == "-h";
      if (short_v && a.size() > 2) {
        // The value starts at index 3 after "-v=" and at index 2 after "-v", so "-v=4" and "-v4"
        // both become "--v=4". A bare "-v" is left alone, and its value is the next argument.
        out.push_back("--v=" + a.substr(a[2] == '=' ? 3 : 2));
        continue;
      }
      // Without the second dash CLI11 would read "-leader-elect" as a bundle of one-letter flags.
      // Only -v and -h are real short flags and keep their single dash.
      if (!short_v && !short_h) {
        out.push_back("-" + a);
        continue;
      }
    }
    out.push_back(a);
  }
  return out;
}

// A byte count of at least 1.
CLI::Validator PositiveBytes() {
  return CLI::Validator(
      [](std::string& value) -> std::string {
        std::int64_t n = 0;
        const char* end = value.data() + value.size();
        auto [p, ec] = std::from_chars(value.data(), end, n);
        // The whole text must be used up, so "10k" stops at the k and is refused. Text that is
        // empty or too large for 64 bits sets ec, and 0 or a negative count fails the last test.
        if (ec != std::errc() || p != end || n < 1) return "must be a positive number of bytes";
        return "";
      },
      "BYTES");
}

// A DNS-1123 label: at most 63 lower-case letters, digits and "-", beginning and ending
// with a letter or digit (what a namespace name must be).
bool IsDnsLabel(std::string_view s) {
  // The empty case has to be settled first: front() and back() below are undefined on an empty
  // view.
  if (s.empty() || s.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return alnum(s.front()) && alnum(s.back());
}

// The smallest positive --kube-api-qps: one request every 100 s. Below it the limit would
// stop the controller rather than pace it.
constexpr double kMinQps = 0.01;

// A duration within [min, max], in the platform's flag form.
CLI::Validator DurationWithin(std::chrono::nanoseconds min, std::chrono::nanoseconds max) {
  // Both ends of the range are accepted. The text itself is left as it was typed; ParseCommandLine
  // parses it a second time and relies on this check having proved that it parses.
  return CLI::Validator(
      [min, max](std::string& value) -> std::string {
        auto d = ParseDuration(value);
        if (!d) return "invalid duration \"" + value + "\" (for example 30s, 2m, 1m30s)";
        if (*d < min || *d > max) {
          return fmt::format("{} is out of range: between {} and {}", value, FormatDuration(min), FormatDuration(max));
        }
        return "";
      },
      "DURATION");
}

// A DNS subdomain as the API server checks metadata.name of a ServiceAccount: at most 253
// characters, parts of lower-case letters, digits and '-' separated by '.', each part
// beginning and ending with a letter or digit.
bool IsDnsSubdomain(std::string_view v) {
  if (v.empty() || v.size() > 253) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  std::size_t start = 0;
  while (true) {
    // With no further dot, find gives npos and min turns that into the end of the text, so the
    // last part is handled like the others. A leading, trailing or doubled dot yields an empty
    // part: for "a." the second round starts at 2, the size, and is refused. Only the whole name
    // has a length limit here, not its parts.
    std::size_t dot = std::min(v.find('.', start), v.size());
    std::string_view part = v.substr(start, dot - start);
    if (part.empty() || !alnum(part.front()) || !alnum(part.back())) return false;
    for (char c : part) {
      if (!alnum(c) && c != '-') return false;
    }
    if (dot == v.size()) return true;
    start = dot + 1;
  }
}

}  // namespace

// Reads a run of number and unit pairs and adds them up in nanoseconds: "1m30s" gives 60e9 + 30e9
// = 90e9, and "1.5h" gives 5.4e12. Units may come in any order and may repeat. A sign is refused,
// because each pair must begin with a digit or a dot. nullopt means the text is not a duration or
// is too long to hold.
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  // Zero is the one value allowed without a unit; "5" fails below because its unit is empty.
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return std::nullopt;
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    std::string number(text.substr(start, i - start));
    // Requiring a number here also guarantees that each round consumes input, so the loop ends.
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    // The unit runs up to the next digit or dot, which is what separates "1h" from "30m" in
    // "1h30m". An unknown unit, including one with a space in it, refuses the whole text.
    size_t unit_start = i;
    while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i])) && text[i] != '.') ++i;
    std::string_view unit = text.substr(unit_start, i - unit_start);
    double scale = 0;
    if (unit == "ns")
      scale = 1;
    else if (unit == "us" || unit == "\u00b5s")
      scale = 1e3;
    else if (unit == "ms")
      scale = 1e6;
    else if (unit == "s")
      scale = 1e9;
    else if (unit == "m")
      scale = 60e9;
    else if (unit == "h")
      scale = 3600e9;
    else
      return std::nullopt;
    total += std::strtod(number.c_str(), nullptr) * scale;
  }
  // The sum is a double, so it is checked before the cast: converting a value outside the range of
  // int64, about 9.22e18, is undefined. A fraction of a nanosecond is cut off by the cast.
  if (!std::isfinite(total) || total > 9.2e18) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Flag values taken as text and turned into options once the command line parsed.
struct RawFlags {
  std::vector<std::string> refuse_link_networks;
  // These defaults apply when the flags are absent and do not go through the flags' validators.
  // They must stay valid durations, as ParseCommandLine dereferences the parsed result without a
  // test, and must match the default_str texts shown in the help.
  std::string kube_api_timeout = "30s", cache_sync_timeout = "2m";
  bool devel = true;
  // An empty encoder, level or stack_level means the flag was not given.
  std::string encoder, level, stack_level, time_encoding = "iso8601";
};

// The manager's endpoints, leader election, the kubeconfig and the leveled log.
void AddManagerFlags(CLI::App& app, Options& o) {
  // default_str sets only the text the help shows. The value used when the flag is absent is the
  // one Options starts with, so the two have to be changed together. The same holds for the fixed
  // default_str texts of the other flags bound to Options.
  app.add_option("--metrics-bind-address", o.metrics_bind_address, "The address the metric endpoint binds to.")
      ->default_str(":8080");
  app.add_option("--health-probe-bind-address", o.health_probe_bind_address, "The address the probe endpoint binds to.")
      ->default_str(":8081");
  app.add_flag("--metrics-secure", o.metrics_secure,
               "Serve the metrics endpoint over HTTPS, and only to requests whose bearer token the API server "
               "authenticates (TokenReview) and whose user may get /metrics (SubjectAccessReview).");
  app.add_option("--metrics-cert-dir", o.metrics_cert_dir,
                 "A directory holding tls.crt and tls.key (a mounted kubernetes.io/tls Secret) for the metrics "
                 "endpoint with --metrics-secure, read again when the files change (default: a self-signed "
                 "certificate made at start).")
      ->type_name("DIR")
      ->check(CLI::Validator(
          [](std::string& v) {
            // The directory is read while parsing only to report a bad one as a command line
            // error; what was read is dropped.
            auto read = kube::ReadCertificateDir(v);
            return read.ok() ? std::string() : read.error().text();
          },
          ""));
  app.add_flag("--leader-elect", o.leader_elect,
               "Enable leader election for controller manager. Enabling this will ensure there is "
               "only one active controller manager.");
  app.add_option("--leader-election-namespace", o.leader_election_namespace,
                 "Namespace of the leader-election Lease when running outside a cluster "
                 "(default: the service account's namespace).");
  app.add_option("--kubeconfig", o.kubeconfig, "Paths to a kubeconfig. Only required if out-of-cluster.");
  // The short name is needed beside the long one because Normalise leaves a bare "-v" as it is.
  app.add_option("-v,--v", o.verbosity, "Number for the log level verbosity of the leveled log.")->default_str("0");
}

// Stratum's certificate, cross-namespace references and the default ServiceAccount.
void AddStratumFlags(CLI::App& app, Options& o) {
  app.add_flag("--stratum-insecure-skip-tls-verify", o.stratum_insecure_skip_tls_verify,
               "Skip verification of the Stratum server's TLS certificate. Insecure: for test "
               "servers only.");
  app.add_option("--stratum-ca-file", o.stratum_ca_file,
                 "A PEM bundle of the CAs that Stratum servers' certificates are verified against, instead of "
                 "the system's CA bundle; read again when the file changes. A credentials Secret's ca.crt key "
                 "takes precedence for its RDEEnactors.")
      ->type_name("PATH")
      ->check(CLI::Validator(
          [](std::string& v) {
            auto read = http::ReadCaBundleFile(v);
            return read.ok() ? std::string() : read.error().text();
          },
          ""));
  app.add_flag("--no-cross-namespace-refs", o.no_cross_namespace_refs,
               "Refuse an RDEEnactor whose secretRef names a Secret outside its own namespace.");
  app.add_option("--default-service-account", o.default_service_account,
                 "The ServiceAccount, in each RDEEnactor's namespace, whose rights apply the objects of an "
                 "RDEEnactor with no spec.serviceAccountName (by impersonation). With it set, nothing is "
                 "applied with the controller's own rights.")
      ->check([](const std::string& v) -> std::string {
        // An empty name in Options is the same as no flag at all, which would leave objects to be
        // applied with the controller's own rights. It is therefore refused, with a message of its
        // own, rather than taken as "not set".
        if (v.empty()) return "--default-service-account may not be empty";
        if (!IsDnsSubdomain(v)) {
          return "--default-service-account must be a ServiceAccount name: a DNS subdomain of at most 253 "
                 "characters, lower-case letters, digits, '-' and '.', each part beginning and ending with a "
                 "letter or digit";
        }
        return "";
      });
}

// The pass's interval and the limits of links and Stratum answers.
void AddLinkFlags(CLI::App& app, Options& o, RawFlags& raw) {
  // No range check is made here: main uses the value only when it is above 0, so 0 or a negative
  // number keeps the reconciler's own interval.
  app.add_option("--requeue-interval", o.requeue_interval_seconds,
                 "Seconds between passes of one RDEEnactor (demos and tests; 0 = 60).")
      ->default_str("0");
  // The help text is built from the value already in Options, so for the two byte limits it
  // follows a changed default by itself.
  app.add_option("--max-link-bytes", o.max_link_bytes,
                 "The largest body of one yamlLink, in bytes; a larger one fails its operation.")
      ->default_str(std::to_string(o.max_link_bytes))
      ->check(PositiveBytes());
  app.add_option("--max-stratum-response-bytes", o.max_stratum_response_bytes,
                 "The largest answer body read from the Stratum server, in bytes.")
      ->default_str(std::to_string(o.max_stratum_response_bytes))
      ->check(PositiveBytes());
  app.add_flag("--allow-link-local-links", o.allow_link_local_links,
               "Let yamlLinks (and their redirects) reach link-local and cloud metadata addresses "
               "(169.254.0.0/16, fe80::/10, fd00:ec2::254, 100.100.100.200). Off: such a link fails its "
               "operation.");
  // One value per occurrence, split here: an entry left empty ("a,,b", ",,") is refused
  // rather than dropped, and never lets the flag take the next argument as its value.
  app.add_option("--refuse-link-networks", raw.refuse_link_networks,
                 "Further networks (CIDRs or addresses, comma-separated) that yamlLinks and their redirects may "
                 "not reach, checked on the address connected to, e.g. the cluster's pod and service networks.")
      ->type_name("CIDRS")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->check(CLI::Validator(
          [](std::string& v) {
            size_t start = 0;
            while (true) {
              // For "a,,b" the second round finds the comma at its own start, so the item is
              // empty; for "a," the last round starts at the end of the text with the same result.
              size_t comma = std::min(v.find(',', start), v.size());
              std::string item = v.substr(start, comma - start);
              if (item.empty()) return "\"" + v + "\" has an empty entry";
              if (!http::ParseNetwork(item)) return "not a CIDR or an IP address: " + item;
              // The lambda declares no return type, so its returns must all have one type: a plain
              // "" here would not compile beside the std::string ones.
              if (comma == v.size()) return std::string();
              start = comma + 1;
            }
          },
          "CIDRS"));
}

// Workers, what is watched, and the Kubernetes API client's limits.
void AddKubeFlags(CLI::App& app, Options& o, RawFlags& raw) {
  app.add_option("--concurrent", o.concurrent,
                 "The number of RDEEnactors reconciled at once; one RDEEnactor is never in two passes at "
                 "once.")
      ->default_str("1")
      ->check(CLI::Range(1, 1024));
  app.add_option("--watch-namespace", o.watch_namespace,
                 "Only RDEEnactors of this namespace are cached and reconciled (default: all namespaces).")
      ->check(CLI::Validator(
          [](std::string& v) {
            // An empty value is accepted, and means all namespaces as if the flag were absent.
            if (v.empty() || IsDnsLabel(v)) return std::string();
            return "\"" + v +
                   "\" is not a namespace name: at most 63 lower-case letters, digits and '-', "
                   "beginning and ending with a letter or digit";
          },
          "NAMESPACE"));
  // main derives the Lease name from a hash of this text, not of what it selects, so replicas that
  // should share one leader need the selector written identically.
  app.add_option("--watch-label-selector", o.watch_label_selector,
                 "Only RDEEnactors matching this label selector are cached and reconciled, e.g. "
                 "\"shard=a\". Each selector elects a leader of its own (the Lease name is derived from it).")
      ->check(CLI::Validator(
          [](std::string& v) {
            auto s = kube::ValidateLabelSelector(v);
            return s.ok() ? std::string() : s.error().text();
          },
          "SELECTOR"));
  app.add_option("--kube-api-qps", o.kube_api_qps,
                 "Requests per second to the Kubernetes API server (client-side limit; 0 = none).")
      ->default_str("20")
      ->check(CLI::Validator(
          [](std::string& v) {
            double q = std::strtod(v.c_str(), nullptr);
            // The isfinite test is needed because NaN compares false with both bounds and would
            // otherwise pass. Text that is no number reads as 0 and passes here; CLI11 refuses it
            // when it converts the value.
            if (!std::isfinite(q) || q < 0 || q > 1e6) return "Value " + v + " not in range 0 to 1000000";
            // Zero is let through as "no limit", while 0.005, one request every 200 s, is refused.
            if (q > 0 && q < kMinQps) {
              return fmt::format("Value {} is too small: 0 (no limit) or at least {}", v, kMinQps);
            }
            return std::string();
          },
          "QPS"));
  app.add_option("--kube-api-burst", o.kube_api_burst,
                 "Requests to the Kubernetes API server allowed at once above --kube-api-qps.")
      ->default_str("30")
      ->check(CLI::Range(1, 1000000));
  app.add_option("--kube-api-timeout", raw.kube_api_timeout,
                 "The time limit of each request to the Kubernetes API server but watches, e.g. 30s, 1m.")
      ->default_str("30s")
      ->check(DurationWithin(std::chrono::milliseconds(100), std::chrono::hours(1)));
  app.add_option("--cache-sync-timeout", raw.cache_sync_timeout,
                 "How long the first list of the RDEEnactor cache may take at start; after it the process exits "
                 "with status 1, naming the cache and its last error.")
      ->default_str("2m")
      ->check(DurationWithin(std::chrono::seconds(1), std::chrono::hours(24)));
}

// The structured log.
void AddLogFlags(CLI::App& app, RawFlags& raw) {
  // The value is optional: a bare --zap-devel takes the default text, "true". When the flag is
  // repeated, the last one counts.
  app.add_option("--zap-devel", raw.devel,
                 "Development Mode defaults(encoder=consoleEncoder,logLevel=Debug,"
                 "stackTraceLevel=Warn). Production Mode defaults(encoder=jsonEncoder,"
                 "logLevel=Info,stackTraceLevel=Error)")
      ->default_str("true")
      ->expected(0, 1)
      ->default_val("true")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--zap-encoder", raw.encoder, "Zap log encoding (one of 'json' or 'console')")
      ->check(CLI::IsMember({"json", "console"}));
  // Neither level flag has a validator: ParseCommandLine converts both texts after the parse and
  // reports a bad one through bad_level.
  app.add_option("--zap-log-level", raw.level,
                 "Zap Level to configure the verbosity of logging. Can be one of 'debug', 'info', "
                 "'error', or any integer value > 0 which corresponds to custom debug levels of "
                 "increasing verbosity");
  app.add_option("--zap-stacktrace-level", raw.stack_level,
                 "Zap Level at and above which stacktraces are captured (one of 'info', 'error', "
                 "'panic').");
  app.add_option("--zap-time-encoding", raw.time_encoding,
                 "Zap time encoding (one of 'epoch', 'millis', 'nano', 'iso8601', 'rfc3339' or "
                 "'rfc3339nano'). Defaults to 'iso8601'.")
      ->check(CLI::IsMember({"epoch", "millis", "nano", "iso8601", "rfc3339", "rfc3339nano"}));
}

}  // namespace

// The result holds options only on success. Otherwise it holds output for the caller to print, on
// standard error with status 2 for a bad command line.
ParseOutcome ParseCommandLine(const std::vector<std::string>& raw_args) {
  // CLI11 keeps references to the fields of these two objects and writes to them during the parse,
  // so both are declared before the app and outlive it.
  Options o;
  RawFlags raw_flags;
  CLI::App app{
      "rde-enactor carries out the operations stored in a Runtime Defined Entity on a "
      "Stratum server against this cluster.",
      "rde-enactor"};
  app.set_version_flag("--version", std::string(release::Version), "Print the release version and exit.");
  app.get_formatter()->column_width(40);
  AddManagerFlags(app, o);
  AddStratumFlags(app, o);
  AddLinkFlags(app, o, raw_flags);
  AddKubeFlags(app, o, raw_flags);
  AddLogFlags(app, raw_flags);

  std::vector<std::string> args = Normalise(raw_args);
  // CLI11's parse of a vector takes arguments from the back, so it expects them in reverse: "--v",
  // "4" is passed as "4", "--v".
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  ParseOutcome out;
  // The help and version exceptions derive from ParseError in CLI11, so their handlers must come
  // first, or asking for help would end as an error with status 2.
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out.output = app.help();
    return out;
  } catch (const CLI::CallForVersion&) {
    out.output = std::string(release::Version) + "\n";
    return out;
  } catch (const CLI::ParseError& e) {
    out.exit_code = 2;
    out.to_stderr = true;
    out.output = fmt::format("{}\n{}", e.what(), app.help());
    return out;
  }
  // Fills in the outcome in the same shape as a parse error but does not end the function; the
  // caller must return out straight after.
  auto bad_level = [&](const std::string& flag, const std::string& v) {
    out.exit_code = 2;
    out.to_stderr = true;
    out.output = fmt::format("invalid argument \"{}\" for \"--{}\" flag: invalid log level\n{}", v, flag, app.help());
  };
  // This waits for the end of the parse because the two flags may be given in either order.
  if (!o.metrics_cert_dir.empty() && !o.metrics_secure) {
    out.exit_code = 2;
    out.to_stderr = true;
    out.output = fmt::format("--metrics-cert-dir: serves only with --metrics-secure\n{}", app.help());
    return out;
  }
  for (const auto& v : raw_flags.refuse_link_networks) {
    size_t start = 0;
    while (start <= v.size()) {
      size_t comma = std::min(v.find(',', start), v.size());
      o.refuse_link_networks.push_back(v.substr(start, comma - start));
      start = comma + 1;
    }
  }
  o.kube_api_timeout = *ParseDuration(raw_flags.kube_api_timeout);
  o.cache_sync_timeout = *ParseDuration(raw_flags.cache_sync_timeout);
  o.log.development = raw_flags.devel;
  o.log.encoder = raw_flags.encoder;
  o.log.time_encoding = raw_flags.time_encoding;
  if (!raw_flags.level.empty()) {
    o.log.level = log::ParseLevel(raw_flags.level);
    if (!o.log.level) {
      bad_level("zap-log-level", raw_flags.level);
      return out;
    }
  }
  if (!raw_flags.stack_level.empty()) {
    o.log.stacktrace_level = log::ParseLevel(raw_flags.stack_level);
    // A level below 0 is refused for stack traces, though --zap-log-level accepts whatever
    // ParseLevel can read.
    if (!o.log.stacktrace_level || *o.log.stacktrace_level < 0) {
      bad_level("zap-stacktrace-level", raw_flags.stack_level);
      return out;
    }
  }
  // Set only here, after the last check, so an early return leaves options empty and main prints
  // the output and exits.
  out.options = o;
  return out;
}

// Must run before the reconciler is built from these options, as main does. The networks are added
// to those already in the list, so a second call on the same options would enter them twice.
void SetClientLimits(const Options& o, controllers::ReconcilerOptions& r) {
  r.max_stratum_response_bytes = o.max_stratum_response_bytes;
  r.links.max_bytes = o.max_link_bytes;
  r.links.allow_link_local = o.allow_link_local_links;
  for (const auto& net : o.refuse_link_networks) r.links.also_refuse.push_back({net, "refused network"});
}

}  // namespace enactor::cmd
