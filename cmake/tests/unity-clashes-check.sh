#!/usr/bin/env bash
# Runs scripts/unity-clashes over small unity batches: each case writes two
# sources into one batch and expects the clash named in the report (or, for
# an empty pattern, a clean report and exit status 0).
set -u
top=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

# check <case> <expected report pattern, empty when clean> <first source> <second source>
check() {
  local name=$1 pattern=$2 dir="$work/$1"
  mkdir -p "$dir/src" "$dir/build/t/CMakeFiles/t.dir/Unity"
  [[ -f $dir/compile_commands.json ]] && cp "$dir/compile_commands.json" "$dir/build/"
  printf '%s\n' "$3" >"$dir/src/a.cpp"
  printf '%s\n' "$4" >"$dir/src/b.cpp"
  printf '#include "%s"\n\n#include "%s"\n' "$dir/src/a.cpp" "$dir/src/b.cpp" \
    >"$dir/build/t/CMakeFiles/t.dir/Unity/unity_0_cxx.cxx"
  local out rc
  out=$(python3 "$top/scripts/unity-clashes" "$dir/build" 2>&1)
  rc=$?
  if [[ -z $pattern ]]; then
    if ((rc != 0)) || ! grep -q '^unity-clashes: 0 finding' <<<"$out"; then
      echo "FAILED: $name: expected a clean batch (exit $rc):"
      echo "$out"
      fail=1
    fi
  elif ((rc != 1)) || ! grep -qE "$pattern" <<<"$out"; then
    echo "FAILED: $name: expected /$pattern/ and exit 1 (exit $rc):"
    echo "$out"
    fail=1
  fi
}

# Two helpers of one name with different parameters make one overload set.
check overload "'Pick' is declared at namespace scope by more than one source" \
  'namespace gs { namespace { int Pick(int v) { return v; } } }' \
  'namespace gs { namespace { long Pick(long v) { return v + 1; } } }'
# A static helper of an inner namespace hides the outer one for its callers.
check nested-static "'Scale' is declared.*" \
  'namespace gs { static int Scale(int v) { return v * 2; } }' \
  'namespace gs::db { static double Scale(double v) { return v / 2; } }'
# A file constant and a template helper clash too.
check constant "'kLimit' is declared" \
  'namespace gs { const int kLimit = 10; }' \
  'namespace gs { namespace { constexpr long kLimit = 20; } }'
check template "'Widen' is declared" \
  'namespace gs { namespace { template <typename T> T Widen(T v) { return v; } } }' \
  'namespace gs { static long Widen(int v) { return v; } }'
# Namespaces apart from each other never meet.
check apart "" \
  'namespace gs::mime { namespace { int Pick(int v) { return v; } } }' \
  'namespace gs::db { namespace { long Pick(long v) { return v; } } }'
# An internal helper joins the calls of a later source that meant another.
check joins-calls "internal function 'Trim' joins the unqualified calls of .*b.cpp" \
  'namespace gs { namespace { void Trim(std::vector<int>& v) { v.pop_back(); } } }' \
  'namespace gs { std::string Clean(const std::string& s) { return Trim(s); } }'
# ... but not calls of a member of the same name.
check member-call "" \
  'namespace gs { namespace { int Read(int v) { return v; } } }' \
  'namespace gs { class TReader { public: int Read(int v) { return v; } int Twice(int v) { return Read(v) * 2; } }; }'
# A macro left defined rewrites a later use of its name.
check macro "macro CHECK_SIZE .* is still defined in .*b.cpp" \
  $'#define CHECK_SIZE(n) ((n) > 0)\nnamespace gs { bool Ok(int n) { return CHECK_SIZE(n); } }' \
  'namespace gs { bool CHECK_SIZE(int n) { return n < 100; } }'
check macro-undefined "" \
  $'#define CHECK_SIZE(n) ((n) > 0)\nnamespace gs { bool Ok(int n) { return CHECK_SIZE(n); } }\n#undef CHECK_SIZE' \
  'namespace gs { bool CHECK_SIZE(int n) { return n < 100; } }'
# A using-directive reaches the later sources that use one of its names.
check using-directive "'using namespace rows' reaches .*b.cpp \\(Total\\)" \
  'namespace gs { namespace rows { int Total(int n); } namespace { using namespace rows; } }' \
  'namespace gs { int Total(long n); int Sum() { return Total(1); } }'
# The same using-declaration twice, and a definition of what the other
# declares, name one entity.
check same-entity "" \
  $'namespace gs { namespace { using test::Bytes; } extern const char* const kWords[]; }' \
  $'namespace gs { namespace { using test::Bytes; } const char* const kWords[] = {"a"}; }'
# Macro calls at namespace scope (the test macros) declare nothing.
check macro-calls "" \
  'namespace gs { namespace { TEST(Suite, First) { EXPECT_EQ(1, 1); } } }' \
  'namespace gs { namespace { TEST(Suite, Second) { EXPECT_EQ(2, 2); } } }'

# An outside header of one source gives a macro another value than the
# header of a later source that uses it (the compiler keeps quiet: both are
# system headers).
dir="$work/header-macro"
mkdir -p "$dir/inc"
printf '#define GS_KIND_TIMESTAMP 510\n' >"$dir/inc/first.h"
printf '#define GS_KIND_TIMESTAMP 11\n' >"$dir/inc/second.h"
printf '[{"directory": "%s", "command": "c++ -isystem %s -std=c++20 -c x.cxx", "file": "x.cxx"}]\n' \
  "$dir" "$dir/inc" >"$dir/compile_commands.json"
check header-macro "b.cpp uses macro GS_KIND_TIMESTAMP = 510 \\(first.h\\); .*a.cpp reaches 11 \\(second.h\\)" \
  $'#include <second.h>\nnamespace gs { int Other() { return 1; } }' \
  $'#include <first.h>\nnamespace gs { bool IsStamp(int t) { return t == GS_KIND_TIMESTAMP; } }'

exit $fail
