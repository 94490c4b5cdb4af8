#!/usr/bin/env bash
# The demo installs what building and running need; the test command adds
# the tools only tests use.
set -euo pipefail
root="$1"
demo="$(bash "$root/scripts/setup.sh" --print)"
full="$(bash "$root/scripts/setup.sh" --print --test)"
fail=0
# Tools that only tests, benchmarks or developers run.
for p in libgtest-dev libgmock-dev libbenchmark-dev microsocks dante-server prometheus zsh fish iperf3 dnsutils \
  libmaxmind-db-writer-perl clang-format bc; do
  if grep -qx "$p" <<<"$demo"; then
    echo "the demo would install $p, which only tests use"
    fail=1
  fi
  if ! grep -qx "$p" <<<"$full"; then
    echo "the test command would not install $p"
    fail=1
  fi
done
# What the demo itself runs, and a compiler.
for p in build-essential cmake ninja-build libgnutls28-dev libssl-dev openssl curl socat; do
  grep -qx "$p" <<<"$demo" || { echo "the demo would not install $p"; fail=1; }
done
# Everything the demo installs, the tests get too.
missing="$(comm -23 <(sort <<<"$demo") <(sort <<<"$full"))"
[ -z "$missing" ] || { echo "missing from the test list: $missing"; fail=1; }
grep -q 'setup.sh"$' "$root/scripts/demo.sh" || { echo "scripts/demo.sh must run setup.sh without --test"; fail=1; }
grep -q 'setup.sh --test' "$root/scripts/test.sh" || { echo "scripts/test.sh must run setup.sh --test"; fail=1; }
[ "$fail" -eq 0 ] && echo ok
exit "$fail"
