#!/usr/bin/env bash
# Runs scripts/check-readme over planted READMEs in a temporary folder.
# The project's README passes. Each copy below changes one thing it names
# (a path, a header, an option, an environment variable, a preset, a class,
# an install path, a subsystem row, the length of "What it does not do") and
# must fail with exit status 1 and a line naming what is wrong; a TODO(lead)
# line naming what does not exist yet is left alone.
# Then a small tree of its own: a subsystem folder added to its top-level
# CMakeLists.txt without a row must be reported; a folder added only under
# if() or one that builds nothing of the library is not a subsystem.
# Usage: readme-check.sh PROJECT
set -u
top=$1
script=$top/scripts/check-readme
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <what> <status> <text wanted in the output> <check-readme arguments...>
expect() {
  local what=$1 status=$2 wanted=$3
  shift 3
  local got rc
  got=$(python3 "$script" "$@")
  rc=$?
  if [[ $rc != "$status" ]] || { [[ -n "$wanted" ]] && [[ "$got" != *"$wanted"* ]]; } ||
     { [[ -z "$wanted" ]] && [[ -n "$got" ]]; }; then
    printf 'FAILED %s: status %s (wanted %s), output:\n%s\nwanted it to hold: %s\n' \
      "$what" "$rc" "$status" "$got" "$wanted"
    failures=$((failures + 1))
  fi
}

# plant <what> <text wanted> <sed expression>: a copy of the README changed by
# the expression must fail naming the text.
plant() {
  local what=$1 wanted=$2 expression=$3
  sed "$expression" "$top/README.md" >"$work/README.md"
  if cmp -s "$top/README.md" "$work/README.md"; then
    printf 'FAILED %s: the plant changed nothing (%s)\n' "$what" "$expression"
    failures=$((failures + 1))
    return
  fi
  expect "$what" 1 "$wanted" --root "$top" --readme "$work/README.md"
}

expect "the project's README" 0 "" --root "$top"

plant "a path that is not there" "testsupport/NoSuchServers.h" \
  's|`testsupport/LookupServers.h`|`testsupport/NoSuchServers.h`|'
plant "a folder that is not there" "scripts/packages.none/" 's|`scripts/packages.d/`|`scripts/packages.none/`|'
plant "a bare file name" "NoSuchProc.h" 's|`MilterProc.h`|`NoSuchProc.h`|'
plant "an option of the sample host" "--no-such-option" 's|`--timeout|`--no-such-option|'
plant "a script's option" "has no option --presets" 's|`scripts/install-deps --preset ci`|`scripts/install-deps --presets ci`|'
plant "an environment variable no script reads" "does not read NO_SUCH_JOBS" \
  's|`JOBS=N bash scripts/test`|`NO_SUCH_JOBS=N bash scripts/test`|'
plant "a preset" "no preset 'benchy'" 's|`cmake --preset bench|`cmake --preset benchy|'
plant "a class" "TNoSuchManager" 's|`TSpoolManager`|`TNoSuchManager`|'
plant "an install path" "libnosuch.so" 's|`lib/libgatesifter.so`|`lib/libnosuch.so`|'
plant "a subsystem row" "subsystem folder voip/ has no row" '/^| `voip\/`/d'
filler='- A limit that the list does not need.'
plant "a long limits section" "more than 25" "\$a $filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler\\n$filler"
plant "a long limits item" "longer than 2 lines" \
  "\$a - An item that runs on\\n  over one line\\n  and two more\\n  lines."
plant "a paragraph among the limits" "not a list item" "\$a \\nOne paragraph of prose at the end."

# A TODO(lead) line may name what is not there yet.
sed '/^## Use/a TODO(lead): `scripts/not-there-yet --get NAME`' "$top/README.md" >"$work/README.md"
expect "a TODO(lead) line" 0 "" --root "$top" --readme "$work/README.md"

# A tree of its own: which folders are subsystems.
tree=$work/tree
mkdir -p "$tree/low" "$tree/high" "$tree/extra" "$tree/tools"
echo '{"version": 6, "configurePresets": [{"name": "ci"}]}' >"$tree/CMakePresets.json"
echo 'gs_subsystem(gs_low)' >"$tree/low/CMakeLists.txt"
echo 'gs_subsystem(gs_high)' >"$tree/high/CMakeLists.txt"
echo 'gs_subsystem(gs_extra)' >"$tree/extra/CMakeLists.txt"
echo 'add_executable(host host.cpp)' >"$tree/tools/CMakeLists.txt"
cat >"$tree/CMakeLists.txt" <<'EOF'
add_subdirectory(low)
add_subdirectory(high)  # a comment
add_subdirectory(tools)
if(GS_EXTRA)
  add_subdirectory(extra)
endif()
EOF
cat >"$tree/README.md" <<'EOF'
# tree

## What the library holds

| Folder | What it does |
|---|---|
| `low/` | the lower one |
| `high/` | the higher one |

## What it does not do

- Nothing more.
EOF
expect "a tree with a row for every subsystem" 0 "" --root "$tree"
echo 'add_subdirectory(newpart)' >>"$tree/CMakeLists.txt"
mkdir -p "$tree/newpart"
echo 'gs_subsystem(gs_newpart)' >"$tree/newpart/CMakeLists.txt"
expect "a subsystem added without a row" 1 "subsystem folder newpart/ has no row" --root "$tree"

if ((failures)); then
  echo "$failures check(s) of scripts/check-readme failed"
  exit 1
fi
echo "scripts/check-readme: every planted fault reported"
