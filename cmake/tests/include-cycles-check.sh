#!/usr/bin/env bash
# Runs scripts/include-cycles over a small tree: an umbrella header that
# gathers its parts, a part whose source includes the part below it, and a
# unit above that includes the umbrella. Clean, no cycle is reported; each
# planted include below must be reported as the cycle it closes, with exit
# status 1, and not when the prefix names no unit of the cycle.
set -u
script=$1/scripts/include-cycles
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/low" "$work/high"
printf '#pragma once\n#include "low/TextCore.h"\n#include "low/TextPart.h"\n' >"$work/low/Text.h"
printf '#pragma once\n' >"$work/low/TextCore.h"
printf '#pragma once\n' >"$work/low/TextPart.h"
printf '#include "low/TextPart.h"\n#include "low/TextCore.h"\n' >"$work/low/TextPart.cpp"
printf '#pragma once\n#include "low/Text.h"\n' >"$work/high/Top.h"
printf '#include "high/Top.h"\n' >"$work/high/Top.cpp"

failures=0
# expect <what> <status> <output> <prefix...>
expect() {
  local what=$1 status=$2 output=$3
  shift 3
  local got rc
  got=$("$script" --root "$work" "$@")
  rc=$?
  if [[ $rc != "$status" || "$got" != "$output" ]]; then
    printf 'FAILED %s: status %s (wanted %s), output:\n%s\nwanted:\n%s\n' "$what" "$rc" "$status" "$got" "$output"
    failures=$((failures + 1))
  fi
}

expect "clean tree" 0 "no include cycle through low/" low/
expect "clean tree, whole" 0 "no include cycle"

# A part's source includes the umbrella beside it (a name without folder).
cp "$work/low/TextPart.cpp" "$work/TextPart.cpp.clean"
printf '#include "Text.h"\n' >>"$work/low/TextPart.cpp"
expect "part includes its umbrella" 1 "cycle of 2 units:
  low/Text -> low/TextPart
  low/TextPart -> low/Text" low/Text
expect "part includes its umbrella, other prefix" 0 "no include cycle through high/" high/
cp "$work/TextPart.cpp.clean" "$work/low/TextPart.cpp"

# A header below includes the unit above the umbrella.
printf '#include "high/Top.h"\n' >>"$work/low/TextCore.h"
expect "core includes the unit above" 1 "cycle of 4 units:
  high/Top -> low/Text
  low/Text -> low/TextCore, low/TextPart
  low/TextCore -> high/Top
  low/TextPart -> low/TextCore" high/
# A tree that is not there is an error, not a clean tree.
if "$script" --root "$work/missing" 2>/dev/null; then
  echo "FAILED a missing tree passed"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "include-cycles: every case as expected"
((failures == 0))
