# Stage runners of scripts/test, kept apart so that cmake/tests can run them
# against stand-in commands. Callers set "jobs" and read total_passed,
# total_failed and failures (the names of what failed) afterwards.

total_passed=0
total_failed=0
failures=()
timings=()
# The assertion lines of failed tests ("file:line: Failure" and the lines
# after it), repeated at the end so that a shortened log still shows why.
failure_details=()

stage() {
  local name=$1
  shift
  local start=$SECONDS
  echo "=== $name"
  "$@"
  local rc=$?
  timings+=("$name: $((SECONDS - start)) s (exit $rc)")
  return $rc
}

# Adds the counts of a ctest log ("N% tests passed, F tests failed out of T")
# and the names ctest lists under "The following tests FAILED:". A log
# without the summary line counts as one failure named after the preset.
count_ctest() {
  local log=$1 preset=$2
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [[ -z "$line" ]]; then
    total_failed=$((total_failed + 1))
    failures+=("$preset: no ctest summary")
    return
  fi
  local failed all
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  all=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  total_passed=$((total_passed + all - failed))
  total_failed=$((total_failed + failed))
  local name
  while read -r name; do
    [[ -n $name ]] && failures+=("$preset: $name")
  done < <(sed -n '/The following tests FAILED:/,$p' "$log" |
           sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+) .*/\1/p')
  local detail
  while IFS= read -r detail; do
    failure_details+=("$preset: $detail")
  done < <(grep -E -A4 ': Failure$|^\[  FAILED  \] [A-Za-z_0-9/]+\.' "$log" | grep -v '^--$' | head -n 60)
}

# Configures, builds and tests one preset. The exit code is ctest's own (or
# the failed configure or build), whatever the counting does afterwards.
run_preset_tests() {
  local preset=$1 log=build/$1.ctest.log
  if ! cmake --preset "$preset" >/dev/null; then
    total_failed=$((total_failed + 1))
    failures+=("$preset: configure")
    return 1
  fi
  if ! cmake --build --preset "$preset" -j "$jobs"; then
    total_failed=$((total_failed + 1))
    failures+=("$preset: build")
    return 1
  fi
  # One test more than JOBS at a time: the suites spend about a fifth of
  # their time waiting on their servers and timers (on two cores, two at a
  # time kept the processors 80 % busy; three cut the ci suites by 7 %).
  ctest --preset "$preset" -j "$((jobs + 1))" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  count_ctest "$log" "$preset"
  return "$rc"
}

# Replays every fuzz harness of a build over its seed corpus.
run_fuzz_corpus() {
  local build=$1 log=$1/fuzz.log
  scripts/run-fuzz-corpus "$build" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '^fuzz corpus: ' "$log" | tail -n 1)
  if [[ -z "$line" ]]; then
    total_failed=$((total_failed + 1))
    failures+=("fuzz: no summary")
    return 1
  fi
  total_passed=$((total_passed + $(sed -E 's/.*: ([0-9]+) passed.*/\1/' <<<"$line")))
  total_failed=$((total_failed + $(sed -E 's/.* ([0-9]+) failed.*/\1/' <<<"$line")))
  local name
  while read -r name; do
    failures+=("fuzz: $name")
  done < <(sed -nE 's/^fuzz: ([^ ]+) (failed on its corpus|has no seed corpus).*/\1/p' "$log")
  return "$rc"
}

# The closing lines: stage times, the count, and what failed.
report_totals() {
  echo "=== stage times"
  printf '  %s\n' "${timings[@]}"
  if ((${#failure_details[@]})); then
    echo "why:"
    printf '  %s\n' "${failure_details[@]}"
  fi
  if ((${#failures[@]})); then
    echo "failed:"
    printf '  %s\n' "${failures[@]}"
  fi
  echo "tests: $total_passed passed, $total_failed failed"
}
