#!/usr/bin/env bash
# Runs the stage runners of scripts/test against stand-in cmake and ctest
# commands: a failing suite must turn the run red and be named in the
# closing lines, whatever the counting does after ctest has run.
set -u
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/tree/build" "$work/tree/scripts"
cat >"$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
[[ "$*" == *"--build"* && -n "${STUB_BUILD_FAILS:-}" ]] && exit 1
exit 0
STUB
cat >"$work/bin/ctest" <<'STUB'
#!/usr/bin/env bash
if [[ -n "${STUB_SUITE_FAILS:-}" ]]; then
  cat <<'LOG'
1/2 Test #1: gs_lib ...........................   Passed    1.00 sec
2/2 Test #2: gs_net ...........................***Failed    2.00 sec
[ RUN      ] DNSTest.Answers
net/tests/DNSTest.cpp:42: Failure
Expected equality of these values:
  answers.size()
[  FAILED  ] DNSTest.Answers (12 ms)

50% tests passed, 1 tests failed out of 2

The following tests FAILED:
	  2 - gs_net (Failed)
Errors while running CTest
LOG
  exit 8
fi
echo "100% tests passed, 0 tests failed out of 2"

exit 0
STUB
# A corpus replay that reports one failing harness.
cat >"$work/tree/scripts/run-fuzz-corpus" <<'STUB'
#!/usr/bin/env bash
echo "fuzz: fuzz_mime failed on its corpus:"
echo "fuzz corpus: 3 passed, 1 failed"
exit 1
STUB
chmod +x "$work/bin/"* "$work/tree/scripts/run-fuzz-corpus"
export PATH="$work/bin:$PATH"
cd "$work/tree" || exit 1
fail=0
check() {
  if ! eval "$2"; then
    echo "FAILED: $1"
    fail=1
  fi
}

run() {
  (
    jobs=1
    # shellcheck source=/dev/null
    source "$top/scripts/lib/test-stages.sh"
    status=0
    stage "suites" run_preset_tests ci || status=1
    [[ -n "${WITH_FUZZ:-}" ]] && { stage "fuzz" run_fuzz_corpus build || status=1; }
    report_totals
    ((total_failed == 0)) || status=1
    exit $status
  )
}

out=$(STUB_SUITE_FAILS=1 run 2>&1); rc=$?
check "a failing suite exits non-zero" '((rc != 0))'
check "the closing line counts the failure" 'grep -qx "tests: 1 passed, 1 failed" <<<"$out"'
check "the failing suite is named" 'grep -q "ci: gs_net" <<<"$out"'
check "the failed assertion is repeated at the end" 'grep -q "ci: net/tests/DNSTest.cpp:42: Failure" <<<"$out"'
check "the closing line stays last" '[[ $(tail -n 1 <<<"$out") == "tests: 1 passed, 1 failed" ]]'
check "the stage keeps the exit code of ctest" 'grep -qE "suites: [0-9]+ s \(exit 8\)" <<<"$out"'

out=$(run 2>&1); rc=$?
check "all suites passing exit zero" '((rc == 0))'
check "a green run names nothing" '! grep -q "^failed:" <<<"$out"'

out=$(STUB_BUILD_FAILS=1 run 2>&1); rc=$?
check "a failed build exits non-zero" '((rc != 0))'
check "the failed build is named" 'grep -q "ci: build" <<<"$out"'

out=$(WITH_FUZZ=1 run 2>&1); rc=$?
check "a failing fuzz replay exits non-zero" '((rc != 0))'
check "the failing harness is named" 'grep -q "fuzz: fuzz_mime" <<<"$out"'
check "passes and failures add up" 'grep -qx "tests: 5 passed, 1 failed" <<<"$out"'
exit $fail
