// The end-to-end tests use the shared process launcher under their own namespace.
#pragma once

#include "support/process.h"

namespace enactor::e2e {
using support::Eventually;
using support::FreePort;
using support::Process;
}  // namespace enactor::e2e
