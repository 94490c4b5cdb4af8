#!/usr/bin/env bash
# Installs the Debian packages that building and running velmoric need
# (packages.d/*.txt) and fetches the QUIC library's Debian source package.
# Safe to run again: it only does what is missing.
#
#   --test   also the packages only the tests, benchmarks and developers use
#            (packages.d/test/*.txt)
#   --print  print the package list (one a line) instead of installing
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export DEBIAN_FRONTEND=noninteractive

lists=("$here"/packages.d/*.txt)
print=""
for arg in "$@"; do
  case "$arg" in
    --test) lists+=("$here"/packages.d/test/*.txt) ;;
    --print) print=1 ;;
    *)
      echo "setup: unknown argument $arg (known: --test, --print)" >&2
      exit 2
      ;;
  esac
done

cache_dir="${VELMORIC_CACHE:-/var/cache/velmoric}"
ngtcp2_version="0.12.1"

need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: run as root (installs Debian packages)" >&2
    exit 1
  fi
}

mapfile -t packages < <(cat "${lists[@]}" | grep -v '^\s*#' | sed 's/\s*$//; /^\s*$/d' | sort -u)
if [ -n "$print" ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  need_root
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ngtcp2 comes from Debian's source package. deb-src is enabled in a private
# copy of this machine's own apt sources, so the mirror stays whatever the
# machine is configured with.
src_root="$cache_dir/src"
if ! ls -d "$src_root"/ngtcp2-"$ngtcp2_version"*/lib >/dev/null 2>&1; then
  need_root
  work="$(mktemp -d)"
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/parts" "$work/lists/partial" "$work/cache/archives/partial"
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*$/Types: deb deb-src/' "$f" >"$work/parts/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+(.*)$/deb \1\ndeb-src \1/p' "$f" >"$work/parts/$(basename "$f" .list)-src.list"
  done
  opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache"
    -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  mkdir -p "$src_root"
  (cd "$work" && apt-get "${opts[@]}" source -qq ngtcp2 >/dev/null)
  dir="$(ls -d "$work"/ngtcp2-"$ngtcp2_version"* 2>/dev/null | head -n1)"
  if [ -z "$dir" ]; then
    echo "setup: Debian offers no ngtcp2 $ngtcp2_version source package" >&2
    exit 1
  fi
  rm -rf "$src_root/$(basename "$dir")"
  mv "$dir" "$src_root/"
fi
ls -d "$src_root"/ngtcp2-"$ngtcp2_version"* | head -n1
