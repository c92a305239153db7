#!/usr/bin/env bash
# Shows scripts/preset-packages failing on a header that its preset's command
# does not install: in a copy of the sources, the plug-in's entry includes
# ytnef.h (libytnef0-dev, a benchmark peer that is neither in the machine image
# nor in the demo's lists). The release preset must then fail, naming that
# package; before the plant the same check passes.
# Usage: preset-packages-check.sh SOURCE WORK (WORK is emptied first)
set -u
root=$1 work=$2
header=/usr/include/ytnef.h
if [[ ! -e $header ]]; then
  if [[ ${CI:-} == true ]]; then
    echo "FAILED: $header is missing (scripts/install-deps --preset ci installs libytnef0-dev)"
    exit 1
  fi
  echo "skipped: $header is not installed (scripts/install-deps bench)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work/src"
trap 'rm -rf "$work"' EXIT
tar -C "$root" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
planted=plugin/MilterProc.cpp
check() {
  "$work/src/scripts/preset-packages" --source "$work/src" --work "$work/build" --only "$planted" release
}

out=$(check)
rc=$?
if [[ $rc != 0 ]]; then
  printf 'FAILED: the clean copy does not pass (exit %s):\n%s\n' "$rc" "$out"
  exit 1
fi
printf '#include <ytnef.h>\n' >>"$work/src/$planted"
out=$(check)
rc=$?
if [[ $rc != 1 || $out != *"  libytnef0-dev"* ]]; then
  printf 'FAILED: the planted include of %s did not fail the check with libytnef0-dev (exit %s):\n%s\n' \
    "$header" "$rc" "$out"
  exit 1
fi
printf '%s\n' "$out"
echo "passed: the planted header's package is reported"
