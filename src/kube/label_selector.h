// The syntax of label selectors as the API server takes them ("tier=web,shard in (a,b),!old"),
// so that a bad one is refused when it is given rather than by every list of the cache.
#pragma once

#include <string_view>

#include "common/result.h"

namespace enactor::kube {

// OK for "" and a well-formed selector: requirements separated by commas, each one of
// key, !key, key=value, key==value, key!=value, key in (v1,v2), key notin (v1,v2). Keys are
// an optional DNS prefix and "/" and a name of letters, digits, "-", "_" and "."; values are
// empty or the same without "/". The error names the requirement at fault.
Status ValidateLabelSelector(std::string_view selector);

}  // namespace enactor::kube
