#!/usr/bin/env bash
# Runs scripts/seam-setters over a small tree: a seam whose setter only its
# own unit and a test call is reported; a caller in a higher folder, or a
# class deriving from the seam's layer class, makes it clean; a seam of the
# table of seams served outside the library is not looked at.
# Usage: seam-setters-check.sh PROJECT
set -u
script=$1/scripts/seam-setters
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/low" "$work/high" "$work/high/tests"
cat >"$work/SEAMS.md" <<'MD'
## Seams with their filler built

| Seam (declared in) | For | Filled by | Called by |
|---|---|---|---|
| `SetHook` (low/Hook.h) | a hook | high | low |
| `SetCalls` (low/Calls.h), `ICalls` | calls | high, a `TCallsLayer` | low |

## Seams served outside the library

| Seam (declared in) | For | Served by | Default | Called by |
|---|---|---|---|---|
| `SetOutside` (low/Hook.h) | a service | a process | none | low |
MD
printf '#pragma once\nvoid SetHook(int value);\nvoid SetOutside(int value);\n' >"$work/low/Hook.h"
printf '#include "low/Hook.h"\nvoid SetHook(int value) { (void)value; }\nvoid SetOutside(int) {}\nvoid Reset() { SetHook(0); }\n' >"$work/low/Hook.cpp"
printf '#pragma once\nclass ICalls {};\nICalls* SetCalls(ICalls* calls);\nclass TCallsLayer : public ICalls {\npublic:\n  void Install();\n};\n' >"$work/low/Calls.h"
printf '#include "low/Calls.h"\nICalls* SetCalls(ICalls* calls) { return calls; }\nvoid TCallsLayer::Install() { SetCalls(this); }\n' >"$work/low/Calls.cpp"
printf '#include "low/Hook.h"\nvoid Test() { SetHook(1); }\n' >"$work/high/tests/HookTest.cpp"

failures=0
# expect <what> <status> <output>
expect() {
  local got rc
  got=$("$script" --root "$work")
  rc=$?
  if [[ $rc != "$2" || "$got" != "$3" ]]; then
    printf 'FAILED %s: status %s (wanted %s), output:\n%s\nwanted:\n%s\n' "$1" "$rc" "$2" "$got" "$3"
    failures=$((failures + 1))
  fi
}

expect "only own files and tests" 1 "SetHook (low/Hook.h): only its declaring files call it
SetCalls (low/Calls.h): only its declaring files call it"
# A declaration elsewhere is no call.
printf '#include "low/Hook.h"\nvoid SetHook(int value);\n' >"$work/high/Other.h"
printf '#include "low/Calls.h"\nclass TFiller : public TCallsLayer {};\n' >"$work/high/Filler.h"
expect "a layer subclass fills the calls" 1 "SetHook (low/Hook.h): only its declaring files call it"
printf '#include "low/Hook.h"\nvoid Start() {\n  SetHook(2);\n}\n' >"$work/high/Filler.cpp"
expect "a caller above" 0 ""
exit $((failures > 0))
