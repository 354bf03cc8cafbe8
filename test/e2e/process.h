// The end-to-end tests use the shared process launcher and HTTP getter under their own namespace.
#pragma once

#include "support/http_get.h"
#include "support/process.h"

namespace enactor::e2e {
using support::Eventually;
using support::Fetched;
using support::FreePort;
using support::HttpGet;
using support::Process;
}  // namespace enactor::e2e
