/*
 * Turns a caught exception into its text, an error log entry and a count per component, which
 * CaughtExceptions reads back from the same counter.
 */
#include "kube/runtime/recover.h"

#include "common/metrics.h"

namespace enactor::kube {

namespace {

metrics::Family& Counter() {
  static metrics::Family& f = metrics::Registry::Default().Counter(
      "rde_enactor_caught_exceptions_total",
      "Exceptions that reached the top of a thread of the controller runtime and were caught there, by component",
      {"component"});
  return f;
}

}  // namespace

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    // The pointer's type is only reachable by rethrowing. A null pointer, or a thrown value not
    // derived from std::exception, ends at the fallback text below.
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
  }
  return "unknown exception";
}

void ReportException(std::string_view component, const std::exception_ptr& e, std::string_view message,
                     const log::Fields& fields) {
  // Counted before the logging, so an exception thrown while logging cannot lose the count.
  Counter().Add({std::string(component)}, 1);
  log::Fields all = fields;
  all.emplace_back("component", std::string(component));
  log::Root().Error(Error(ExceptionText(e)), message, all);
}

double CaughtExceptions(std::string_view component) { return Counter().Value({std::string(component)}); }

}  // namespace enactor::kube
