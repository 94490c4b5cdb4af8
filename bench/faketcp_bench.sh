#!/usr/bin/env bash
# Goodput of one download through the client's SOCKS5 entry point with the
# carrier "faketcp" next to "udp", in the same run over the same emulated
# link (../shared/tools/linkem), at 0 % and 10 % random loss each way; and
# the CPU seconds each end spent per GiB carried. Root only: the ends run in
# two network namespaces that this script creates and removes.
#
#   bash bench/faketcp_bench.sh [MB per download] [link Mbit/s]   (defaults 40, 100)
#
# VELMORIC_EXE names the program to measure (default: the Release build in
# build/release, built here when missing). Every download is bounded by
# curl's --max-time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
netlink="$root/../shared/tools/linkem/netlink"
mb="${1:-40}"
rate_mbit="${2:-100}"
exe="${VELMORIC_EXE:-$root/build/release/src/cmd/velmoric}"
if [[ ! -x "$exe" ]]; then
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" -j3 --target velmoric >/dev/null
fi
suffix="$(head -c3 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ns_c="faketcp-bc-$suffix" ns_s="faketcp-bs-$suffix"
work="$(mktemp -d)"
pids=()
stop_ends() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  pids=()
}
cleanup() {
  stop_ends
  "$netlink" down --client "$ns_c" --server "$ns_s" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench \
  -addext subjectAltName=DNS:bench.test -keyout key.pem -out cert.pem 2>/dev/null
bytes=$((mb * 1000 * 1000))
printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$bytes" >header.http
export VELMORIC_NO_CHECK=1
tck="$(getconf CLK_TCK)"

cpu_ticks() {  # pid -> user + system ticks
  awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0
}

printf '%-6s %-8s %12s %18s %18s\n' "loss" "carrier" "goodput" "server CPU s/GiB" "client CPU s/GiB"
for loss in 0 10; do
  "$netlink" up --client "$ns_c" --server "$ns_s" --rate "${rate_mbit}mbit" --delay 10ms --loss "$loss" \
    --queue 512kb >/dev/null
  ip netns exec "$ns_c" ip link set lo up
  ip netns exec "$ns_s" ip link set lo up
  # The download's source, on the server's loopback.
  ip netns exec "$ns_s" socat "TCP-LISTEN:9000,bind=127.0.0.1,reuseaddr,fork" \
    SYSTEM:"cat header.http; head -c $bytes /dev/zero" >/dev/null 2>&1 &
  socat_pid=$!
  for carrier in udp faketcp; do
    cat >server.json5 <<JSON
{ listen: "10.77.0.2:36712", protocol: "$carrier", cert: "cert.pem", key: "key.pem",
  auth: { mode: "passwords", config: ["bench"] } }
JSON
    cat >client.json5 <<JSON
{ server: "10.77.0.2:36712", protocol: "$carrier", server_name: "bench.test", ca: "cert.pem",
  up_mbps: $rate_mbit, down_mbps: $rate_mbit, auth_str: "bench", retry: 10, retry_interval: 1,
  socks5: { listen: "127.0.0.1:1080" } }
JSON
    ip netns exec "$ns_s" "$exe" server -c server.json5 >"server-$carrier-$loss.log" 2>&1 &
    spid=$!
    ip netns exec "$ns_c" "$exe" client -c client.json5 >"client-$carrier-$loss.log" 2>&1 &
    cpid=$!
    pids=("$spid" "$cpid")
    for _ in $(seq 1 150); do
      grep -q 'SOCKS5 server up' "client-$carrier-$loss.log" 2>/dev/null && break
      sleep 0.2
    done
    s0=$(cpu_ticks "$spid") c0=$(cpu_ticks "$cpid")
    out=$(ip netns exec "$ns_c" curl -s -o /dev/null --max-time 120 -w '%{size_download} %{time_total}' \
      --socks5-hostname 127.0.0.1:1080 "http://127.0.0.1:9000/" || true)
    s1=$(cpu_ticks "$spid") c1=$(cpu_ticks "$cpid")
    awk -v o="$out" -v s=$((s1 - s0)) -v c=$((c1 - c0)) -v t="$tck" -v l="$loss" -v k="$carrier" 'BEGIN {
      split(o, f, " "); got = f[1]; secs = f[2]
      if (got == 0 || secs == 0) { printf "%-6s %-8s %12s\n", l "%", k, "failed"; exit }
      gib = got / 1073741824
      printf "%-6s %-8s %7.1f Mb/s %18.2f %18.2f\n", l "%", k, got * 8 / secs / 1e6, s / t / gib, c / t / gib
    }'
    stop_ends
  done
  kill "$socat_pid" 2>/dev/null || true
  wait "$socat_pid" 2>/dev/null || true
  "$netlink" down --client "$ns_c" --server "$ns_s" >/dev/null 2>&1 || true
done
