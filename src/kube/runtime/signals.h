// The stop context: cancelled on the first SIGINT or SIGTERM; a second signal ends the
// process at once with status 1.
#pragma once

#include "common/context.h"

namespace enactor::kube {

// Installs the handler once and returns the stop context.
Context SetupSignalHandler();

}  // namespace enactor::kube
