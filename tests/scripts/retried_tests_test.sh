#!/usr/bin/env bash
# A real ctest run with a test that fails once and then passes, one that
# always passes and one that always fails: only the first is reported as
# passed on a retry.
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(retries NONE)
enable_testing()
add_test(NAME Suite.Steady COMMAND true)
add_test(NAME Suite.Flaky COMMAND sh -c "test -e '${CMAKE_BINARY_DIR}/ran' || { touch '${CMAKE_BINARY_DIR}/ran'; exit 1; }")
add_test(NAME Suite.Broken COMMAND false)
CMAKE
cmake -S "$work" -B "$work/build" >/dev/null
ctest --test-dir "$work/build" -j 2 --repeat until-pass:3 >"$work/ctest.log" 2>&1 || true
got="$(bash "$root/scripts/retried_tests.sh" "$work/ctest.log")"
if [ "$got" != "Suite.Flaky" ]; then
  echo "expected exactly Suite.Flaky, got:"
  echo "$got"
  echo "--- ctest output"
  cat "$work/ctest.log"
  exit 1
fi
# The test command itself prints them.
grep -q 'scripts/retried_tests.sh' "$root/scripts/test.sh" || { echo "scripts/test.sh does not list retried tests"; exit 1; }
echo ok
