#!/usr/bin/env bash
# Runs scripts/include-cycles over a small tree: an umbrella header that
# gathers its parts, a part whose source includes the part below it, and a
# unit above that includes the umbrella. Clean, nothing is reported; each
# planted include below must be reported as the cycle it closes, with exit
# status 1, and not when the prefix names no unit of the cycle. A folder's
# list of its units, lowest first, is written and checked.
# Then over a copy of the project's sources, with the arguments that
# gs_no_include_cycles gives (after the project folder): a cycle planted in
# a folder that no list names must fail that check.
# Usage: include-cycles-check.sh PROJECT [--except PREFIX]...
set -u
top=$1
shift
script=$top/scripts/include-cycles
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
# expect <what> <status> <output> <script arguments...>
expect() {
  local what=$1 status=$2 output=$3
  shift 3
  local got rc
  got=$("$script" "$@")
  rc=$?
  if [[ $rc != "$status" || "$got" != "$output" ]]; then
    printf 'FAILED %s: status %s (wanted %s), output:\n%s\nwanted:\n%s\n' "$what" "$rc" "$status" "$got" "$output"
    failures=$((failures + 1))
  fi
}

expect "clean tree" 0 "" --root "$work" low/
expect "clean tree, whole" 0 "" --root "$work"

# A part's source includes the umbrella beside it (a name without folder).
cp "$work/low/TextPart.cpp" "$work/TextPart.cpp.clean"
printf '#include "Text.h"\n' >>"$work/low/TextPart.cpp"
umbrella_cycle="cycle of 2 units:
  low/Text -> low/TextPart
  low/TextPart -> low/Text"
expect "part includes its umbrella" 1 "$umbrella_cycle" --root "$work" low/Text
expect "part includes its umbrella, whole" 1 "$umbrella_cycle" --root "$work"
expect "part includes its umbrella, other prefix" 0 "" --root "$work" high/
expect "part includes its umbrella, folder excepted" 0 "" --root "$work" --except low/
cp "$work/TextPart.cpp.clean" "$work/low/TextPart.cpp"

# A source without a header of its own is part of the unit its name starts
# with: TextCoreTables.cpp is TextCore's, so its include closes a cycle.
printf '#include "low/Text.h"\n' >"$work/low/TextCoreTables.cpp"
expect "headerless source includes its umbrella" 1 "cycle of 3 units:
  low/Text -> low/TextCore, low/TextPart
  low/TextCore -> low/Text
  low/TextPart -> low/TextCore" --root "$work"
rm "$work/low/TextCoreTables.cpp"

# A folder's unit list: written lowest first from the includes (a source
# without a header is no entry), then each fault of a list reported.
printf 'gs_subsystem(gs_low)\n' >"$work/low/CMakeLists.txt"
printf '#include "low/Text.h"\n' >"$work/low/Tool.cpp"
expect "folder without a list" 0 "" --root "$work"
expect "list written" 0 "" --root "$work" --write-order
listed=$(head -3 "$work/low/CMakeLists.txt")
if [[ "$listed" != $'# Units, lowest first (scripts/include-cycles checks and writes this list):\n#   TextCore TextPart Text' ]]; then
  printf 'FAILED the written list:\n%s\n' "$listed"
  failures=$((failures + 1))
fi
expect "list written again" 0 "" --root "$work" --write-order
if [[ $(grep -c 'Units, lowest first' "$work/low/CMakeLists.txt") != 1 ]]; then
  echo "FAILED a second writing added a second list"
  failures=$((failures + 1))
fi
printf '# Units, lowest first (scripts/include-cycles checks and writes this list):\n#   Text TextCore\n#   TextPart\ngs_subsystem(gs_low)\n' >"$work/low/CMakeLists.txt"
expect "unit listed before what it includes" 1 "low/CMakeLists.txt lists low/Text before low/TextCore, which it includes
low/CMakeLists.txt lists low/Text before low/TextPart, which it includes" --root "$work"
expect "unit listed before what it includes, other prefix" 0 "" --root "$work" high/
printf '# Units, lowest first (scripts/include-cycles checks and writes this list):\n#   TextCore Text Gone TextCore\n' >"$work/low/CMakeLists.txt"
expect "stale, doubled and missing names" 1 "low/CMakeLists.txt lists low/Gone, which is no unit of the folder
low/CMakeLists.txt lists low/TextCore twice
low/CMakeLists.txt leaves out low/TextPart" --root "$work"
rm "$work/low/CMakeLists.txt" "$work/low/Tool.cpp"

# A header below includes the unit above the umbrella.
printf '#include "high/Top.h"\n' >>"$work/low/TextCore.h"
core_cycle="cycle of 4 units:
  high/Top -> low/Text
  low/Text -> low/TextCore, low/TextPart
  low/TextCore -> high/Top
  low/TextPart -> low/TextCore"
expect "core includes the unit above" 1 "$core_cycle" --root "$work" high/
# An exception covers a cycle only when every unit of it lies inside.
expect "core includes the unit above, low/ excepted" 1 "$core_cycle" --root "$work" --except low/
expect "core includes the unit above, both excepted" 0 "" --root "$work" --except low/ --except high/
# A tree that is not there is an error, not a clean tree.
if "$script" --root "$work/missing" 2>/dev/null; then
  echo "FAILED a missing tree passed"
  failures=$((failures + 1))
fi

# The project's own check, on a copy of its sources with a new folder whose
# two units include each other.
copy=$work/project
mkdir -p "$copy"
(cd "$top" && find . \( -name build -o -name .git \) -prune -o \( -name '*.h' -o -name '*.cpp' \) \
  -exec cp --parents -t "$copy" {} +)
mkdir -p "$copy/planted"
printf '#pragma once\n#include "planted/Queue.h"\n' >"$copy/planted/Spool.h"
printf '#pragma once\n' >"$copy/planted/Queue.h"
printf '#include "planted/Queue.h"\n#include "planted/Spool.h"\n' >"$copy/planted/Queue.cpp"
got=$("$script" --root "$copy" "$@")
rc=$?
planted_cycle="cycle of 2 units:
  planted/Queue -> planted/Spool
  planted/Spool -> planted/Queue"
if [[ $rc != 1 || "$got" != *"$planted_cycle"* ]]; then
  printf 'FAILED the project check passed a cycle in a new folder: status %s, output:\n%s\n' "$rc" "$got"
  failures=$((failures + 1))
fi

((failures == 0)) && echo "include-cycles: every case as expected"
((failures == 0))
