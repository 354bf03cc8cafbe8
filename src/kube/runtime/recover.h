// What becomes of an exception that reaches the top of one of the runtime's threads (a
// controller worker, the informer, the Event writer, an endpoint, the work queue's timer):
// it is logged as an error naming the component and counted in
// rde_enactor_caught_exceptions_total{component}, and the thread goes on. Nothing of the
// runtime lets one end the process.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "common/log/logger.h"

namespace enactor::kube {

// The text of an exception: its what() or "unknown exception".
std::string ExceptionText(const std::exception_ptr& e);

// Logs `e` with `message` and the component, and counts it.
void ReportException(std::string_view component, const std::exception_ptr& e, std::string_view message,
                     const log::Fields& fields = {});

// Runs `f`; an exception it throws is reported and false returned.
template <class F>
bool RunGuarded(std::string_view component, std::string_view message, F&& f) noexcept {
  try {
    f();
    return true;
  } catch (...) {
    try {
      ReportException(component, std::current_exception(), message);
    } catch (...) {
      // Reporting itself failed (out of memory): nothing more can be done.
    }
    return false;
  }
}

// Caught exceptions of `component` so far (tests).
double CaughtExceptions(std::string_view component);

}  // namespace enactor::kube
