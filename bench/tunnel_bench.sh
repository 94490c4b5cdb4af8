#!/usr/bin/env bash
# One TCP stream through the whole tunnel on loopback: a sender connects to
# the client's TCP relay, the client carries it over QUIC to the server, the
# server connects to a local sink. Printed next to a direct loopback TCP
# transfer of the same size measured in the same run, with the CPU seconds
# per GiB of the client and the server processes.
#
#   bash bench/tunnel_bench.sh [MiB]     (default 1024; Release build in build/rel)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mib="${1:-1024}"
build="$root/build/rel"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIC_SANITIZE=OFF -DVELMORIC_TESTS=OFF >/dev/null
ninja -C "$build" velmoric >/dev/null
exe="$build/src/cmd/velmoric"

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
quic_port="$(free_port)"; sink_port="$(free_port)"; relay_port="$(free_port)"
# Rates far above what loopback carries, so the controller never limits.
cat >server.json5 <<JSON
{ listen: "127.0.0.1:$quic_port", cert: "cert.pem", key: "key.pem", up_mbps: 100000, down_mbps: 100000,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
cat >client.json5 <<JSON
{ server: "127.0.0.1:$quic_port", server_name: "localhost", ca: "cert.pem", up_mbps: 100000, down_mbps: 100000,
  auth_str: "bench", relay_tcps: [ { listen: "127.0.0.1:$relay_port", remote: "127.0.0.1:$sink_port" } ] }
JSON

export VELMORIC_NO_CHECK=1
socat -u "TCP-LISTEN:$sink_port,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
pids+=($!)
"$exe" server -c server.json5 >server.log 2>&1 &
server_pid=$!; pids+=($server_pid)
"$exe" client -c client.json5 >client.log 2>&1 &
client_pid=$!; pids+=($client_pid)
for _ in $(seq 1 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$relay_port") 2>/dev/null && break
  sleep 0.1
done

cpu() { awk '{print ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat"; }
transfer() {  # port -> seconds
  local start end
  start=$(date +%s.%N)
  head -c "$((mib * 1024 * 1024))" /dev/zero | socat -u - "TCP:127.0.0.1:$1,shut-down"
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

direct=$(transfer "$sink_port")
c0=$(cpu $client_pid); s0=$(cpu $server_pid)
tunnel=$(transfer "$relay_port")
c1=$(cpu $client_pid); s1=$(cpu $server_pid)
gib=$(echo "$mib / 1024" | bc -l)
printf '%-28s %10s %12s %16s %16s\n' "transfer of ${mib} MiB" "seconds" "Gbit/s" "client CPU s/GiB" "server CPU s/GiB"
printf '%-28s %10.2f %12.2f %16s %16s\n' "direct loopback TCP" "$direct" "$(echo "$mib * 8 * 1.048576 / 1000 / $direct" | bc -l)" "-" "-"
printf '%-28s %10.2f %12.2f %16.2f %16.2f\n' "relay -> tunnel -> TCP" "$tunnel" \
  "$(echo "$mib * 8 * 1.048576 / 1000 / $tunnel" | bc -l)" \
  "$(echo "($c1 - $c0) / $gib" | bc -l)" "$(echo "($s1 - $s0) / $gib" | bc -l)"
printf 'ratio tunnel/direct throughput: %.3f\n' "$(echo "$direct / $tunnel" | bc -l)"
