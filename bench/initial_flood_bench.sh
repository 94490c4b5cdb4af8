#!/usr/bin/env bash
# The server under an Initial flood: QUIC Initials, each a real client's first
# datagram with new connection ids, 2000 a second from 256 source ports for
# 20 s, twice, while 100 connections that finished the QUIC handshake but
# never authenticate are held open from the address the real client connects
# from (a host behind the same NAT). Prints the server's resident memory
# (idle, peak, after each round, final) and the time a real client needs to
# connect idle, during the flood and after it. Targets: peak under 200 MiB, a
# real client in within 2 s during the flood.
#
#   bash bench/initial_flood_bench.sh [rate] [seconds]   (defaults 2000 and 20; Release build in build/rel)
#   VELMORIC_EXE=/path/to/velmoric bash bench/initial_flood_bench.sh   measures another build of the server
set -euo pipefail
rate="${1:-2000}"
seconds="${2:-20}"
source "$(dirname "${BASH_SOURCE[0]}")/loopback_setup.sh"
cmake -S "$root" -B "$build" -DVELMORIC_BENCH=ON >/dev/null
ninja -C "$build" initial_flood >/dev/null
server_exe="${VELMORIC_EXE:-$exe}"
quic_port="$(free_port)"
cat >server.json5 <<JSON
{ listen: "127.0.0.1:$quic_port", cert: "cert.pem", key: "key.pem", up_mbps: 100, down_mbps: 100,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
"$server_exe" server -c server.json5 --log-level warn >server.log 2>&1 &
server_pid=$!
pids+=($server_pid)
for _ in $(seq 1 100); do
  ss -Hlun "sport = :$quic_port" | grep -q . && break
  sleep 0.1
done
echo "server: $server_exe"
"$build/bench/initial_flood" --server "127.0.0.1:$quic_port" --pid "$server_pid" --ca cert.pem --auth bench \
  --rate "$rate" --seconds "$seconds"
kill -0 "$server_pid" 2>/dev/null || { echo "the server has ended:"; tail -5 server.log; exit 1; }
