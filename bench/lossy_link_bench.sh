#!/usr/bin/env bash
# Goodput of a download through the client's SOCKS5 entry point over an
# emulated 50 Mbit/s link with 40 ms one-way delay and random loss both ways,
# next to a direct TCP download over the same link in the same run and the
# physical limit rate × (1 − loss). Server and client run in two network
# namespaces joined by ../shared/tools/linkem (root only).
#
#   bash bench/lossy_link_bench.sh [MB per download]   (default 30)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
netlink="$root/../shared/tools/linkem/netlink"
mb="${1:-30}"
rate_mbit=50
build="$root/build/rel"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIC_SANITIZE=OFF -DVELMORIC_TESTS=OFF >/dev/null
ninja -C "$build" velmoric >/dev/null
exe="$build/src/cmd/velmoric"
ns_c=vmcbench ns_s=vmsbench
work="$(mktemp -d)"
cleanup() {
  "$netlink" down --client "$ns_c" --server "$ns_s" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=bench \
  -addext subjectAltName=IP:10.77.0.2 -keyout key.pem -out cert.pem 2>/dev/null
cat >server.json5 <<JSON
{ listen: "10.77.0.2:36712", cert: "cert.pem", key: "key.pem", up_mbps: $rate_mbit, down_mbps: $rate_mbit,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
cat >client.json5 <<JSON
{ server: "10.77.0.2:36712", ca: "cert.pem", up_mbps: $rate_mbit, down_mbps: $rate_mbit, auth_str: "bench",
  retry: 10, retry_interval: 1, socks5: { listen: "127.0.0.1:1080" } }
JSON
bytes=$((mb * 1000 * 1000))
printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$bytes" >header.http
export VELMORIC_NO_CHECK=1

download() {  # extra curl args... -> "Mbit/s"
  local out
  out=$(ip netns exec "$ns_c" curl -s -o /dev/null --max-time 90 -w '%{size_download} %{time_total}' "$@" \
    "http://10.77.0.2:9000/" || true)
  awk '{ if ($2 > 0) printf "%.1f", $1 * 8 / $2 / 1e6; else print "0" }' <<<"$out"
}

printf '%-6s %14s %14s %16s\n' "loss" "direct TCP" "velmoric" "physical limit"
for loss in 0 2 10 20; do
  "$netlink" up --client "$ns_c" --server "$ns_s" --rate "${rate_mbit}mbit" --delay 40ms --loss "$loss" \
    --queue 512kb >/dev/null
  ip netns exec "$ns_c" ip link set lo up
  ip netns exec "$ns_s" ip link set lo up
  ip netns exec "$ns_s" socat "TCP-LISTEN:9000,bind=10.77.0.2,reuseaddr,fork" \
    SYSTEM:"cat header.http; head -c $bytes /dev/zero" >/dev/null 2>&1 &
  ip netns exec "$ns_s" "$exe" server -c server.json5 >"server-$loss.log" 2>&1 &
  ip netns exec "$ns_c" "$exe" client -c client.json5 >"client-$loss.log" 2>&1 &
  for _ in $(seq 1 150); do
    grep -q 'SOCKS5 server up' "client-$loss.log" 2>/dev/null && break
    sleep 0.2
  done
  direct=$(download)
  tunnel=$(download --socks5-hostname 127.0.0.1:1080)
  limit=$(awk -v r="$rate_mbit" -v l="$loss" 'BEGIN { printf "%.1f", r * (1 - l / 100) }')
  printf '%-6s %10s Mb/s %10s Mb/s %12s Mb/s\n' "$loss%" "$direct" "$tunnel" "$limit"
  "$netlink" down --client "$ns_c" --server "$ns_s" >/dev/null 2>&1 || true
done
