#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer flavour and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh >/dev/null
build="${VELMORIC_TEST_BUILD:-build/asan}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORIC_SANITIZE=ON >/dev/null
cmake --build "$build"
jobs="$(nproc)"
# A test that fails is run up to twice more before it counts: the suite runs
# hundreds of loopback tests at once, and a few QUIC timing paths still flake
# under that load.
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:3 "$@"
