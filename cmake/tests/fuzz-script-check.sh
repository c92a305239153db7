#!/usr/bin/env bash
# Runs scripts/fuzz for 2 seconds on copies of corpora in a temporary folder,
# never on the tree's own. A cheap harness must run, report its line and
# leave only coverage-raising inputs in its copy; the planted harness that
# aborts on its seed must be reported with its input saved beside the corpus
# and make the script fail, and the file it left in the harnesses' scratch
# folder must be gone; a harness that is not built fails it too. The replay
# of the corpora must fail on an input that leaks.
# Usage: fuzz-script-check.sh PROJECT BUILD_DIR CHEAP_HARNESS PLANTED_HARNESS
set -u
top=$1 build=$2 cheap=$3 planted=$4
script=$top/scripts/fuzz
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  printf 'FAILED %s\n%s\n' "$1" "$2"
  failures=$((failures + 1))
}

# The cheap harness, from a copy of its corpus.
cp -r "$top/fuzz/corpus/$cheap" "$work/$cheap"
tree_files=$(ls "$top/fuzz/corpus/$cheap" | sort)
before=$(ls "$work/$cheap" | wc -l)
out=$(JOBS=2 bash "$script" -t 2 -c "$work" "$build" "$cheap" 2>&1)
rc=$?
line=$(grep "^fuzz: $cheap: " <<<"$out")
after=$(ls "$work/$cheap" | wc -l)
if [[ $rc != 0 ]]; then
  fail "the cheap harness: status $rc" "$out"
elif ! [[ $line =~ ^fuzz:\ $cheap:\ [1-9][0-9]*\ runs,\ coverage\ ([0-9]+)\ -\>\ ([0-9]+),\ ([0-9]+)\ new\ corpus\ files,\ findings:\ none$ ]]; then
  fail "the cheap harness: no summary line of the expected form" "$out"
elif ((BASH_REMATCH[2] < BASH_REMATCH[1])); then
  fail "the cheap harness: coverage fell" "$line"
elif ((BASH_REMATCH[3] != after - before)); then
  fail "the cheap harness: $((after - before)) files added, the line says ${BASH_REMATCH[3]}" "$line"
fi
[[ $(ls "$top/fuzz/corpus/$cheap" | sort) == "$tree_files" ]] || fail "the tree's corpus changed" "$cheap"
[[ -e "$top/fuzz/corpus/$cheap.findings" ]] && fail "findings written into the tree" "$cheap"

# The planted harness, whose seed aborts.
mkdir -p "$work/$planted" "$work/files"
printf 'crash!' >"$work/$planted/seed"
out=$(FUZZ_SCRATCH_PARENT="$work/files" bash "$script" -t 2 -c "$work" "$build" "$planted" 2>&1)
rc=$?
saved=("$work/$planted.findings"/crash-*)
if [[ $rc != 1 ]]; then
  fail "the planted crash: status $rc (wanted 1)" "$out"
elif [[ ! -f "${saved[0]}" ]] || [[ $(cat "${saved[0]}") != "crash!" ]]; then
  fail "the planted crash: its input was not saved beside the corpus" "$out"
elif ! grep -q "^fuzz: $planted: .*findings: $work/$planted.findings/crash-" <<<"$out"; then
  fail "the planted crash: the summary line does not name the finding" "$out"
fi
left=$(find "$work/files" -mindepth 1)
[[ -z $left ]] || fail "the planted crash: the harnesses' files were left behind" "$left"

# The replay of the corpora (scripts/run-fuzz-corpus), run from a copy of
# the scripts over a tree holding only the planted harness: an input that
# leaks must fail it, and a corpus without one must pass.
tree=$work/tree
mkdir -p "$tree/scripts/lib" "$tree/fuzz/corpus/$planted" "$tree/build/bin"
cp "$top/scripts/run-fuzz-corpus" "$tree/scripts/"
cp "$top/scripts/lib/fuzz-scratch.sh" "$tree/scripts/lib/"
: >"$tree/fuzz/$planted.cpp"
ln -s "$build/bin/$planted" "$tree/build/bin/$planted"
printf 'plain' >"$tree/fuzz/corpus/$planted/a-plain"
out=$(FUZZ_SCRATCH_PARENT="$work/files" JOBS=1 bash "$tree/scripts/run-fuzz-corpus" "$tree/build" 2>&1)
rc=$?
[[ $rc == 0 && $out == *"fuzz corpus: 1 passed, 0 failed"* ]] || fail "the replay without a leak: status $rc" "$out"
printf 'leak' >"$tree/fuzz/corpus/$planted/b-leak"
out=$(FUZZ_SCRATCH_PARENT="$work/files" JOBS=1 bash "$tree/scripts/run-fuzz-corpus" "$tree/build" 2>&1)
rc=$?
if [[ $rc != 1 || $out != *"fuzz: $planted failed on its corpus"* ]]; then
  fail "the replay of a leaking input: status $rc (wanted 1)" "$out"
elif [[ $out != *"LeakSanitizer: detected memory leaks"* ]]; then
  fail "the replay of a leaking input: no leak report" "$out"
fi

# The replay of named harnesses only: a second harness without a corpus
# fails the whole replay but not one of the planted harness alone, and a
# name that is no harness fails it.
rm "$tree/fuzz/corpus/$planted/b-leak"
: >"$tree/fuzz/fuzz_other.cpp"
out=$(FUZZ_SCRATCH_PARENT="$work/files" JOBS=1 bash "$tree/scripts/run-fuzz-corpus" "$tree/build" 2>&1)
rc=$?
[[ $rc == 1 && $out == *"fuzz: fuzz_other has no seed corpus"* ]] || fail "the replay of all: status $rc" "$out"
out=$(FUZZ_SCRATCH_PARENT="$work/files" JOBS=1 bash "$tree/scripts/run-fuzz-corpus" "$tree/build" "$planted" 2>&1)
rc=$?
[[ $rc == 0 && $out == *"fuzz corpus: 1 passed, 0 failed"* ]] || fail "the replay of one name: status $rc" "$out"
out=$(FUZZ_SCRATCH_PARENT="$work/files" JOBS=1 bash "$tree/scripts/run-fuzz-corpus" "$tree/build" "$planted" \
  fuzz_no_such_harness 2>&1)
rc=$?
[[ $rc == 1 && $out == *"fuzz: fuzz_no_such_harness: no such harness"* && $out == *"1 passed, 1 failed"* ]] ||
  fail "the replay of a name without a harness: status $rc" "$out"

# A name without a harness.
out=$(bash "$script" -t 2 -c "$work" "$build" fuzz_no_such_harness 2>&1)
rc=$?
[[ $rc == 1 && $out == *"fuzz_no_such_harness: not built"* ]] || fail "a missing harness: status $rc" "$out"

((failures == 0)) && echo "fuzz script: all checks passed"
((failures == 0))
