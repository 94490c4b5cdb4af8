#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh --test >/dev/null
build="${VELMORIC_TEST_BUILD:-build/asan}"
# VELMORIC_WERROR=ON (CI) fails the build on a warning in our own code.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIC_SANITIZE=ON \
  -DVELMORIC_WERROR="${VELMORIC_WERROR:-OFF}" >/dev/null
cmake --build "$build"
jobs="$(nproc)"
# A test that fails is run up to twice more before it counts: the suite runs
# hundreds of loopback tests at once, and a few QUIC timing paths still flake
# under that load. The tests that needed a retry are listed at the end, so
# intermittent faults are seen and mended rather than hidden.
log="$build/ctest-output.log"
status=0
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3 "$@" 2>&1 |
  tee "$log" || status=$?
retried="$(bash scripts/retried_tests.sh "$log")"
if [ -n "$retried" ]; then
  echo
  echo "Tests that passed only on a retry (intermittent: please look into them):"
  printf '  %s\n' $retried
fi
exit "$status"
