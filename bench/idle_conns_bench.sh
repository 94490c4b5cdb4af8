#!/usr/bin/env bash
# Resident memory of the client and the server with many idle SOCKS5
# connections open through the tunnel (each one a QUIC stream and a TCP
# connection on both ends), next to the same processes idle with none, and
# the same for shadowsocks-libev's ss-local/ss-server
# (chacha20-ietf-poly1305) as the baseline, all measured in the same run.
#
#   bash bench/idle_conns_bench.sh [connections]   (default 1000; Release build in build/rel)
set -euo pipefail
count="${1:-1000}"
source "$(dirname "${BASH_SOURCE[0]}")/loopback_setup.sh"
ulimit -n "$(ulimit -Hn)"
command -v ss-server >/dev/null && command -v ss-local >/dev/null ||
  { echo "missing shadowsocks-libev (scripts/packages.d/test/bench.txt)" >&2; exit 1; }
quic_port="$(free_port)"; socks_port="$(free_port)"; target_port="$(free_port)"
ss_port="$(free_port)"; ssl_port="$(free_port)"
cat >server.json5 <<JSON
{ listen: "127.0.0.1:$quic_port", cert: "cert.pem", key: "key.pem", up_mbps: 100, down_mbps: 100,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
cat >client.json5 <<JSON
{ server: "127.0.0.1:$quic_port", server_name: "localhost", ca: "cert.pem", up_mbps: 100, down_mbps: 100,
  auth_str: "bench", socks5: { listen: "127.0.0.1:$socks_port" } }
JSON

# Opens the connections through SOCKS5 to a target that accepts and holds
# them, checks each one with a byte echoed end to end, then keeps them open
# until told to stop on standard input.
cat >hold.py <<'PY'
import asyncio, socket, struct, sys

socks_port, target_port, count = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])

async def echo(reader, writer):
    try:
        while data := await reader.read(4096):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass  # the holder is shutting down

async def open_one():
    reader, writer = await asyncio.open_connection("127.0.0.1", socks_port)
    writer.write(b"\x05\x01\x00")
    if await reader.readexactly(2) != b"\x05\x00":
        raise RuntimeError("method refused")
    writer.write(b"\x05\x01\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", target_port))
    reply = await reader.readexactly(10)
    if reply[1] != 0:
        raise RuntimeError(f"CONNECT refused: {reply[1]}")
    writer.write(b"x")
    if await reader.readexactly(1) != b"x":
        raise RuntimeError("no echo")
    return writer

async def main():
    server = await asyncio.start_server(echo, "127.0.0.1", target_port, backlog=4096)
    held = []
    for start in range(0, count, 100):
        held += await asyncio.wait_for(
            asyncio.gather(*(open_one() for _ in range(min(100, count - start)))), 60)
    print("open", len(held), flush=True)
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    for w in held:
        w.close()
    server.close()

asyncio.run(main())
PY

"$exe" server -c server.json5 --log-level warn >server.log 2>&1 &
server_pid=$!; pids+=($server_pid)
"$exe" client -c client.json5 --log-level warn >client.log 2>&1 &
client_pid=$!; pids+=($client_pid)
ss_args=(-k bench -m chacha20-ietf-poly1305)
ss-server -s 127.0.0.1 -p "$ss_port" "${ss_args[@]}" >ss-server.log 2>&1 &
ss_server_pid=$!; pids+=($ss_server_pid)
ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$ssl_port" "${ss_args[@]}" >ss-local.log 2>&1 &
ss_local_pid=$!; pids+=($ss_local_pid)
for port in "$socks_port" "$ssl_port"; do
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
settle() { sleep 2; }

# measure name socks_port client_pid server_pid: one connection first, so the
# tunnel itself is up in the idle figure; then count connections held open.
declare -A idle_c idle_s full_c full_s
measure() {
  local name=$1 port=$2 cp=$3 sp=$4
  python3 hold.py "$port" "$target_port" 1 < <(sleep 3) >/dev/null
  settle
  idle_c[$name]=$(rss_kib "$cp"); idle_s[$name]=$(rss_kib "$sp")
  rm -f go hold.out
  mkfifo go
  python3 hold.py "$port" "$target_port" "$count" <go >hold.out &
  local holder=$!
  pids+=($holder)
  exec 4>go
  for _ in $(seq 1 600); do
    grep -q '^open' hold.out 2>/dev/null && break
    kill -0 $holder 2>/dev/null || { echo "opening the connections through $name failed" >&2; exit 1; }
    sleep 0.2
  done
  grep -q '^open' hold.out || { echo "connections through $name not open within 120 s" >&2; exit 1; }
  settle
  full_c[$name]=$(rss_kib "$cp"); full_s[$name]=$(rss_kib "$sp")
  echo >&4
  exec 4>&-
  wait $holder || true
}
measure velmoric "$socks_port" "$client_pid" "$server_pid"
measure ss "$ssl_port" "$ss_local_pid" "$ss_server_pid"

per_conn() { echo "($1 - $2) / $count" | bc -l; }
printf '%-18s %14s %22s %18s\n' "process" "idle RSS MiB" "with $count conns MiB" "KiB per connection"
for row in "velmoric client:velmoric:c" "velmoric server:velmoric:s" "ss-local:ss:c" "ss-server:ss:s"; do
  IFS=: read -r label name side <<<"$row"
  if [ "$side" = c ]; then i=${idle_c[$name]} f=${full_c[$name]}; else i=${idle_s[$name]} f=${full_s[$name]}; fi
  printf '%-18s %14.1f %22.1f %18.1f\n' "$label" "$(echo "$i / 1024" | bc -l)" "$(echo "$f / 1024" | bc -l)" \
    "$(per_conn "$f" "$i")"
done
printf 'ratios velmoric / shadowsocks-libev per connection: client %.2f, server %.2f (target <= 1)\n' \
  "$(echo "$(per_conn "${full_c[velmoric]}" "${idle_c[velmoric]}") / $(per_conn "${full_c[ss]}" "${idle_c[ss]}")" | bc -l)" \
  "$(echo "$(per_conn "${full_s[velmoric]}" "${idle_s[velmoric]}") / $(per_conn "${full_s[ss]}" "${idle_s[ss]}")" | bc -l)"
