#!/usr/bin/env bash
# Checks the one-way layers between the folders of src/ and cmd/: every `#include "..."` of
# a project header must name the file's own module or one the table below allows. Prints
# each include against the table (file:line, the include, the rule) and exits 1 if any.
# Usage: scripts/check-layers.sh [repository root]   (no build needed)
set -euo pipefail
root=${1:-"$(cd "$(dirname "$0")/.." && pwd)"}
cd "$root"

# The layers, written once: module -> the modules it may include (its own always).
# docs/ARCHITECTURE.md shows the same table.
declare -A allowed=(
  [common]=""
  [rde]="common"
  [stratum/orbit]="common"
  [stratum/restclient]="common"
  [stratum/sdk]="common rde stratum/orbit stratum/restclient"
  [enactor]="common rde stratum/orbit stratum/restclient stratum/sdk"
  [api]="common"
  [kube]="common api"
  [kube/runtime]="common api kube"
  [controllers]="common rde stratum/orbit stratum/restclient stratum/sdk enactor api kube kube/runtime"
  [cmd]="*"
)

# One pass of awk over every quoted include of src/ and cmd/.
table=$(for m in "${!allowed[@]}"; do printf '%s=%s\n' "$m" "${allowed[$m]}"; done)
grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' src cmd --include='*.h' --include='*.cpp' |
  awk -v table="$table" '
    # The module of a path below src/ (or of an include path): the longest table entry that
    # is a folder prefix of it; "" when none is.
    function module_of(path,   m, best) {
      best = ""
      for (m in may) if (m != "cmd" && index(path, m "/") == 1 && length(m) > length(best)) best = m
      return best
    }
    BEGIN {
      n = split(table, rows, "\n")
      for (i = 1; i <= n; i++) {
        if (rows[i] == "") continue
        eq = index(rows[i], "=")
        may[substr(rows[i], 1, eq - 1)] = substr(rows[i], eq + 1)
      }
      bad = 0
    }
    {
      file = $0; sub(/:.*/, "", file)
      rest = substr($0, length(file) + 2)
      line = rest; sub(/:.*/, "", line)
      inc = rest; sub(/^[^"]*"/, "", inc); sub(/".*/, "", inc)
      if (index(inc, "/") == 0) next                # a header of the same folder
      from = (index(file, "cmd/") == 1) ? "cmd" : module_of(substr(file, 5))
      if (may[from] == "*") next
      to = module_of(inc)
      if (to != "" && to == from) next
      allowed_here = " " may[from] " "
      if (to != "" && index(allowed_here, " " to " ") > 0) next
      list = (may[from] == "") ? "nothing else" : may[from]
      if (to == "") rule = from " may include only src/ modules: " list
      else rule = from " may not include " to "; " from " may include: " list
      printf "%s:%s: #include \"%s\": %s\n", file, line, inc, rule
      bad = 1
    }
    END { exit bad }' && exit 0
echo "check-layers: includes against the layers above (table in scripts/check-layers.sh)" >&2
exit 1
