#!/usr/bin/env bash
# Reads the output of a ctest run with --repeat until-pass (a file, or
# standard input) and prints, one a line, the tests that failed at least once
# and then passed: the intermittent ones that the retries hid.
set -euo pipefail
awk '
  match($0, /Test +#[0-9]+: [^ ]+ /) {
    name = substr($0, RSTART, RLENGTH)
    sub(/^Test +#[0-9]+: /, "", name)
    sub(/ $/, "", name)
    rest = substr($0, RSTART + RLENGTH)
    if (rest ~ /\*\*\*/) {
      failed[name] = 1
    } else if (rest ~ /^\.* +Passed/) {
      passed[name] = 1
    }
  }
  END {
    for (name in failed) if (name in passed) print name
  }
' "$@" | sort
