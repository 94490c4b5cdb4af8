# Sourced by the loopback benchmarks: builds the Release executable, enters a
# scratch directory that goes (with every process listed in pids) when the
# script ends, and makes a certificate for localhost and 127.0.0.1.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/rel"
# VELMORIC_BENCH_EXE measures a given executable instead (say, one built from
# an earlier commit, for before-and-after figures).
exe="${VELMORIC_BENCH_EXE:-}"
if [ -z "$exe" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIC_SANITIZE=OFF -DVELMORIC_TESTS=OFF >/dev/null
  ninja -C "$build" velmoric >/dev/null
  exe="$build/src/cmd/velmoric"
fi
export VELMORIC_NO_CHECK=1

work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
