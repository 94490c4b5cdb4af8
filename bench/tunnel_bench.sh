#!/usr/bin/env bash
# Throughput and CPU per byte through the whole tunnel on loopback, side by
# side in one run with direct TCP and with shadowsocks-libev
# (chacha20-ietf-poly1305) as the baseline. iperf3 is source and sink; each
# path is measured as an upload and a download (iperf3 -R), with one stream
# and with 64 parallel streams:
#
#   direct          iperf3 straight to its server
#   relay_tcps      velmoric client's TCP relay -> QUIC -> server -> iperf3
#   socks5          velmoric client's SOCKS5 entry point (iperf3 under proxychains4)
#   http-connect    velmoric client's HTTP proxy, a CONNECT tunnel (iperf3 under proxychains4)
#   ss-tunnel       ss-tunnel -> ss-server -> iperf3
#   ss-local        ss-local's SOCKS5 entry point (iperf3 under proxychains4) -> ss-server
#
# For every row it prints Gbit/s and the CPU seconds per GiB of each proxy
# process (client side, server side), then the ratios of velmoric to
# shadowsocks-libev for the same shape of transfer.
#
# On a shared machine the load changes from one transfer to the next: with
# several rounds every row is measured that many times, each round running
# the velmoric and shadowsocks-libev rows of a shape back to back, and the
# summary and the ratios use the median of each row.
#
#   bash bench/tunnel_bench.sh [seconds per transfer] [rounds]   (default 5 and 1; Release build in build/rel)
set -euo pipefail
secs="${1:-5}"
rounds="${2:-1}"
source "$(dirname "${BASH_SOURCE[0]}")/loopback_setup.sh"
for tool in iperf3 ss-server ss-tunnel ss-local proxychains4 python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/packages.d/bench.txt)" >&2; exit 1; }
done

quic_port="$(free_port)"; iperf_port="$(free_port)"; relay_port="$(free_port)"; socks_port="$(free_port)"
ss_port="$(free_port)"; sst_port="$(free_port)"; ssl_port="$(free_port)"; http_port="$(free_port)"
# Rates far above what loopback carries, so the controller never limits.
cat >server.json5 <<JSON
{ listen: "127.0.0.1:$quic_port", cert: "cert.pem", key: "key.pem", up_mbps: 100000, down_mbps: 100000,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
cat >client.json5 <<JSON
{ server: "127.0.0.1:$quic_port", server_name: "localhost", ca: "cert.pem", up_mbps: 100000, down_mbps: 100000,
  auth_str: "bench", relay_tcps: [ { listen: "127.0.0.1:$relay_port", remote: "127.0.0.1:$iperf_port" } ],
  socks5: { listen: "127.0.0.1:$socks_port" }, http: { listen: "127.0.0.1:$http_port" } }
JSON
for name in vel:socks5:$socks_port ss:socks5:$ssl_port http:http:$http_port; do
  IFS=: read -r tag kind port <<<"$name"
  printf 'strict_chain\nquiet_mode\ntcp_read_time_out 15000\ntcp_connect_time_out 8000\n[ProxyList]\n%s 127.0.0.1 %s\n' \
    "$kind" "$port" >"proxychains-$tag.conf"
done

iperf3 -s -p "$iperf_port" -B 127.0.0.1 >iperf3.log 2>&1 &
pids+=($!)
"$exe" server -c server.json5 >server.log 2>&1 &
vs=$!; pids+=($vs)
"$exe" client -c client.json5 >client.log 2>&1 &
vc=$!; pids+=($vc)
ss_args=(-k bench -m chacha20-ietf-poly1305)
ss-server -s 127.0.0.1 -p "$ss_port" "${ss_args[@]}" >ss-server.log 2>&1 &
ss=$!; pids+=($ss)
ss-tunnel -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$sst_port" -L "127.0.0.1:$iperf_port" "${ss_args[@]}" \
  >ss-tunnel.log 2>&1 &
sst=$!; pids+=($sst)
ss-local -s 127.0.0.1 -p "$ss_port" -b 127.0.0.1 -l "$ssl_port" "${ss_args[@]}" >ss-local.log 2>&1 &
ssl=$!; pids+=($ssl)
for port in "$iperf_port" "$relay_port" "$socks_port" "$http_port" "$sst_port" "$ssl_port"; do
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    sleep 0.1
  done
done

cpu() { awk '{print ($14 + $15) / '"$(getconf CLK_TCK)"'}' "/proc/$1/stat"; }

# measure label client_pid server_pid [wrapper...] -- iperf3 args: one row.
# Every round's figures are kept (space-separated); gbit, cpuc and cpus get
# their medians at the end.
declare -A gbit cpuc cpus gbitl cpucl cpusl
measure() {
  local label=$1 cp=$2 sp=$3
  shift 3
  local wrap=()
  while [ "$1" != "--" ]; do wrap+=("$1"); shift; done
  shift
  local c0=0 s0=0 c1=0 s1=0 out bytes secs_run
  [ "$cp" = - ] || c0=$(cpu "$cp"); [ "$sp" = - ] || s0=$(cpu "$sp")
  if ! out=$(timeout $((secs * 4 + 60)) "${wrap[@]}" iperf3 -J -c 127.0.0.1 -t "$secs" "$@" 2>/dev/null); then
    printf '%-26s failed\n' "$label"
    return
  fi
  [ "$cp" = - ] || c1=$(cpu "$cp"); [ "$sp" = - ] || s1=$(cpu "$sp")
  read -r bytes secs_run < <(python3 -c '
import json, sys
e = json.load(sys.stdin)["end"]["sum_received"]
print(e["bytes"], e["seconds"])' <<<"$out")
  local g gib c s
  g=$(echo "$bytes * 8 / $secs_run / 10^9" | bc -l)
  gbitl[$label]+=" $g"
  gib=$(echo "$bytes / 1024^3" | bc -l)
  if [ "$cp" = - ]; then
    printf '%-26s %8.2f %14s %14s\n' "$label" "$g" - -
  else
    c=$(echo "($c1 - $c0) / $gib" | bc -l); s=$(echo "($s1 - $s0) / $gib" | bc -l)
    cpucl[$label]+=" $c"; cpusl[$label]+=" $s"
    printf '%-26s %8.2f %14.2f %14.2f\n' "$label" "$g" "$c" "$s"
  fi
}

# The median of the numbers given; nothing for none.
median() {
  [ $# -gt 0 ] || return 0
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

paths=(direct relay_tcps socks5 http-connect ss-tunnel ss-local)
printf '%s-second transfers on loopback, iperf3 as source and sink, %s round(s)\n' "$secs" "$rounds"
printf '%-26s %8s %14s %14s\n' path Gbit/s "client s/GiB" "server s/GiB"
for round in $(seq 1 "$rounds"); do
  [ "$rounds" -gt 1 ] && echo "round $round"
  for streams in 1 64; do
    for dir in up down; do
      args=(-p "$iperf_port" -P "$streams")
      [ "$dir" = down ] && args+=(-R)
      tag="$dir x$streams"
      measure "direct $tag" - - -- "${args[@]}"
      measure "relay_tcps $tag" "$vc" "$vs" -- -p "$relay_port" "${args[@]:2}"
      measure "socks5 $tag" "$vc" "$vs" proxychains4 -q -f proxychains-vel.conf -- "${args[@]}"
      measure "http-connect $tag" "$vc" "$vs" proxychains4 -q -f proxychains-http.conf -- "${args[@]}"
      measure "ss-tunnel $tag" "$sst" "$ss" -- -p "$sst_port" "${args[@]:2}"
      measure "ss-local $tag" "$ssl" "$ss" proxychains4 -q -f proxychains-ss.conf -- "${args[@]}"
    done
  done
done

for label in "${!gbitl[@]}"; do
  # shellcheck disable=SC2086 # the lists are space-separated numbers
  gbit[$label]=$(median ${gbitl[$label]})
  # shellcheck disable=SC2086
  cpuc[$label]=$(median ${cpucl[$label]:-}); cpus[$label]=$(median ${cpusl[$label]:-})
done
if [ "$rounds" -gt 1 ]; then
  echo
  echo "medians of $rounds rounds"
  printf '%-26s %8s %14s %14s\n' path Gbit/s "client s/GiB" "server s/GiB"
  for streams in 1 64; do
    for dir in up down; do
      for path in "${paths[@]}"; do
        label="$path $dir x$streams"
        [ -n "${gbit[$label]:-}" ] || continue
        if [ -z "${cpuc[$label]}" ]; then
          printf '%-26s %8.2f %14s %14s\n' "$label" "${gbit[$label]}" - -
        else
          printf '%-26s %8.2f %14.2f %14.2f\n' "$label" "${gbit[$label]}" "${cpuc[$label]}" "${cpus[$label]}"
        fi
      done
    done
  done
fi

echo
echo "ratios velmoric / shadowsocks-libev (throughput: higher is better; CPU: lower is better)"
printf '%-34s %10s %12s %12s\n' pair throughput "client CPU" "server CPU"
ratio() { [ -n "${1:-}" ] && [ -n "${2:-}" ] && echo "$1 / $2" | bc -l 2>/dev/null || echo nan; }
for streams in 1 64; do
  for dir in up down; do
    tag="$dir x$streams"
    for pair in "relay_tcps:ss-tunnel" "socks5:ss-local" "http-connect:ss-local"; do
      v="${pair%%:*} $tag" s="${pair#*:} $tag"
      printf '%-34s %10.2f %12.2f %12.2f\n' "${pair%%:*}/${pair#*:} $tag" "$(ratio "${gbit[$v]:-}" "${gbit[$s]:-}")" \
        "$(ratio "${cpuc[$v]:-}" "${cpuc[$s]:-}")" "$(ratio "${cpus[$v]:-}" "${cpus[$s]:-}")"
    done
  done
done
for path in relay_tcps socks5; do
  for dir in up down; do
    printf '%-34s %10.2f\n' "$path $dir: x64/x1" "$(ratio "${gbit[$path $dir x64]:-}" "${gbit[$path $dir x1]:-}")"
  done
done
