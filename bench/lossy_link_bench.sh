#!/usr/bin/env bash
# Goodput and CPU per byte of downloads over an emulated 50 Mbit/s link with
# 40 ms one-way delay, through velmoric's SOCKS5 entry point and, in the same
# run over the same link, plain TCP with BBR, shadowsocks-libev
# (ss-local/ss-server, chacha20-ietf-poly1305; its TCP legs use BBR too) and
# kcptun (a TCP forwarder over KCP, default mode, windows widened to the
# link's bandwidth-delay product, compression off since the payload is
# zeros). Server side and client side run in two network namespaces joined by
# ../shared/tools/linkem (root only).
#
# Three runs with no loss give the steadiness (minimum / median); three more
# run while a busy loop per core (same niceness as the proxies) loads the
# machine; then one run per loss rate. Goodput counts from the first byte of
# the answer (connection set-up through each proxy takes a different number
# of round trips and is not throughput) and is printed against the link's
# payload ceiling: rate x (1 - loss) x 1448/1500, what TCP with timestamps
# carries in a 1500-byte packet. CPU is the user+system time of each proxy
# process per GiB downloaded, set-up included; wake-ups are the voluntary
# context switches of all its threads per second of the download (each one is
# a thread that slept in the kernel and was woken: a timer, a packet, a
# hand-over between threads). Queue drops are the packets of the download
# direction that the link's bottleneck queue refused (tail drop), in percent
# of those that reached it: what a sender's trains cost a router with a
# shallow queue.
#
#   bash bench/lossy_link_bench.sh [--queue SIZE] [--paths "PATH..."] [MB per download] [loss rates...]
#
# Defaults: a 512kb queue (SIZE as linkem takes it: 64kb, 100p, ...), every
# path (tcp-bbr velmoric ss kcptun), 30 MB and losses 2 10 20 ("none": no
# loss rows).
#
# Every download ends after max_secs, so a run is bounded; a cut download
# still counts the bytes it got.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# NETLINK names the link tool where the checkout has no ../shared beside it.
netlink="${NETLINK:-$root/../shared/tools/linkem/netlink}"
queue=512kb
paths=(tcp-bbr velmoric ss kcptun)
while [ $# -gt 0 ]; do
  case "$1" in
    --queue) queue="$2"; shift 2 ;;
    --paths) read -ra paths <<<"$2"; shift 2 ;;
    *) break ;;
  esac
done
for p in "${paths[@]}"; do
  case "$p" in tcp-bbr | velmoric | ss | kcptun) ;; *) echo "unknown path $p" >&2; exit 2 ;; esac
done
mb="${1:-30}"
shift || true
losses=("$@")
[ ${#losses[@]} -gt 0 ] || losses=(2 10 20)
[ "${losses[*]}" != none ] || losses=()
rate_mbit=50
max_secs=30
for tool in curl socat ss-server ss-local kcptun-server kcptun-client python3 bc; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/packages.d/test/bench.txt)" >&2; exit 1; }
done
# VELMORIC_BENCH_EXE measures a given executable instead of building one.
exe="${VELMORIC_BENCH_EXE:-}"
if [ -z "$exe" ]; then
  build="$root/build/rel"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIC_SANITIZE=OFF -DVELMORIC_TESTS=OFF >/dev/null
  ninja -C "$build" velmoric >/dev/null
  exe="$build/src/cmd/velmoric"
fi
exe="$(realpath "$exe")"
suffix="$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')"
ns_c="vmc-bench-$suffix" ns_s="vms-bench-$suffix"
work="$(mktemp -d)"
load_pids=()
cleanup() {
  for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

link() {  # netlink verb, then the link's settings with the given loss
  "$netlink" "$1" --client "$ns_c" --server "$ns_s" --rate "${rate_mbit}mbit" --delay 40ms --loss "$2" \
    --queue "$queue" >/dev/null
}
# "packets that reached the queue, packets it dropped" of the download
# direction (server to client) so far; the emulator writes its counters when
# asked with SIGUSR1.
link_state="${LINKEM_STATE:-/run/linkem}/$ns_c+$ns_s"
queue_counts() {
  kill -USR1 "$(cat "$link_state/linkem.pid")" 2>/dev/null || true
  sleep 0.3
  awk -F= '$1 == "down_in_pkts" { n = $2 } $1 == "down_drop_queue" { d = $2 } END { print n + 0, d + 0 }' \
    "$link_state/stats" 2>/dev/null || echo "0 0"
}
link up 0
for ns in "$ns_c" "$ns_s"; do
  ip netns exec "$ns" ip link set lo up
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=bbr
done

# The namespaces are this run's own, so fixed ports cannot collide.
ip netns exec "$ns_s" socat "TCP-LISTEN:9000,bind=10.77.0.2,reuseaddr,fork" \
  SYSTEM:"cat header.http; head -c $bytes /dev/zero" >/dev/null 2>&1 &
ip netns exec "$ns_s" "$exe" server -c server.json5 >server.log 2>&1 &
vel_s=$!
ip netns exec "$ns_c" "$exe" client -c client.json5 >client.log 2>&1 &
vel_c=$!
ss_args=(-k bench -m chacha20-ietf-poly1305)
ip netns exec "$ns_s" ss-server -s 10.77.0.2 -p 8388 "${ss_args[@]}" >ss-server.log 2>&1 &
ss_s=$!
ip netns exec "$ns_c" ss-local -s 10.77.0.2 -p 8388 -b 127.0.0.1 -l 1081 "${ss_args[@]}" >ss-local.log 2>&1 &
ss_c=$!
kcp_args=(--key bench --sndwnd 1024 --rcvwnd 1024 --nocomp --quiet)
ip netns exec "$ns_s" kcptun-server -l 10.77.0.2:29900 -t 10.77.0.2:9000 "${kcp_args[@]}" >kcp-server.log 2>&1 &
kcp_s=$!
ip netns exec "$ns_c" kcptun-client -l 127.0.0.1:1082 -r 10.77.0.2:29900 "${kcp_args[@]}" >kcp-client.log 2>&1 &
kcp_c=$!
for _ in $(seq 1 150); do
  grep -q 'SOCKS5 server up' client.log 2>/dev/null && break
  sleep 0.2
done
grep -q 'SOCKS5 server up' client.log || { echo "velmoric client did not come up" >&2; cat client.log >&2; exit 1; }

declare -A curl_args=(
  [tcp-bbr]="http://10.77.0.2:9000/"
  [velmoric]="--socks5-hostname 127.0.0.1:1080 http://10.77.0.2:9000/"
  [ss]="--socks5-hostname 127.0.0.1:1081 http://10.77.0.2:9000/"
  [kcptun]="http://127.0.0.1:1082/"
)
declare -A pid_c=([velmoric]=$vel_c [ss]=$ss_c [kcptun]=$kcp_c) pid_s=([velmoric]=$vel_s [ss]=$ss_s [kcptun]=$kcp_s)
ticks="$(getconf CLK_TCK)"
cpu() { awk -v t="$ticks" '{ print ($14 + $15) / t }' "/proc/$1/stat"; }
wakes() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { n += $2 } END { print n + 0 }'; }

# download path -> "Mbit/s bytes client-cpu-s server-cpu-s client-wake/s server-wake/s queue-drop-%" (CPU and
# wake-ups 0 for plain TCP)
download() {
  local p=$1 c0=0 s0=0 c1=0 s1=0 wc0=0 ws0=0 wc1=0 ws1=0 out q0 q1
  q0=$(queue_counts)
  [ -z "${pid_c[$p]:-}" ] || {
    c0=$(cpu "${pid_c[$p]}"); s0=$(cpu "${pid_s[$p]}"); wc0=$(wakes "${pid_c[$p]}"); ws0=$(wakes "${pid_s[$p]}")
  }
  # shellcheck disable=SC2086
  out=$(ip netns exec "$ns_c" curl -s -o /dev/null --max-time "$max_secs" -w '%{size_download} %{time_total} %{time_starttransfer}' \
    ${curl_args[$p]} || true)
  [ -z "${pid_c[$p]:-}" ] || {
    c1=$(cpu "${pid_c[$p]}"); s1=$(cpu "${pid_s[$p]}"); wc1=$(wakes "${pid_c[$p]}"); ws1=$(wakes "${pid_s[$p]}")
  }
  q1=$(queue_counts)
  awk -v c="$(echo "$c1 - $c0" | bc -l)" -v s="$(echo "$s1 - $s0" | bc -l)" -v wc=$((wc1 - wc0)) -v ws=$((ws1 - ws0)) \
    -v q="$q0 $q1" \
    '{ t = $2 - $3; split(q, n, " "); in_ = n[3] - n[1]; drop = n[4] - n[2]
       printf "%.2f %d %.3f %.3f %.0f %.0f %.2f\n", ($3 > 0 && t > 0 ? $1 * 8 / t / 1e6 : 0), $1, c, s,
       ($2 > 0 ? wc / $2 : 0), ($2 > 0 ? ws / $2 : 0), (in_ > 0 ? 100 * drop / in_ : 0) }' \
    <<<"${out:-0 0 0}"
}
ceiling() { echo "$rate_mbit * (1 - $1 / 100) * 1448 / 1500" | bc -l; }
div() { awk -v a="$1" -v b="$2" -v f="${3:-%.2f}" 'BEGIN { if (b == 0) print "-"; else printf f "\n", a / b }'; }

# Per path: the no-loss goodputs, bytes and CPU seconds summed over them,
# and the queue drops of each run.
declare -A runs0 bytes0 cpu_c0 cpu_s0 loaded drops0 drops_loaded
printf 'link queue %s\n' "$queue"
printf '%-22s %-9s %8s %11s %13s %13s %14s %14s %12s\n' condition path Mbit/s "% ceiling" "client s/GiB" "server s/GiB" \
  "client wake/s" "server wake/s" "queue drop %"
row() {  # condition path "Mbit/s bytes c s wc ws drop%" loss
  local cond=$1 p=$2 loss=$4 mbit b c s wc ws qd
  read -r mbit b c s wc ws qd <<<"$3"
  local gib pc=- ps=-
  gib=$(echo "$b / 1024^3" | bc -l)
  if [ -n "${pid_c[$p]:-}" ]; then pc=$(div "$c" "$gib" %.1f); ps=$(div "$s" "$gib" %.1f); else wc=-; ws=-; fi
  printf '%-22s %-9s %8.1f %10s%% %13s %13s %14s %14s %12s\n' "$cond" "$p" "$mbit" \
    "$(div "$(echo "100 * $mbit" | bc -l)" "$(ceiling "$loss")" %.0f)" "$pc" "$ps" "$wc" "$ws" "$qd"
}

for run in 1 2 3; do
  for p in "${paths[@]}"; do
    r=$(download "$p")
    row "0% loss, run $run" "$p" "$r" 0
    read -r mbit b c s _ _ qd <<<"$r"
    runs0[$p]="${runs0[$p]:-} $mbit"
    drops0[$p]="${drops0[$p]:-} $qd"
    bytes0[$p]=$((${bytes0[$p]:-0} + b))
    cpu_c0[$p]=$(echo "${cpu_c0[$p]:-0} + $c" | bc -l); cpu_s0[$p]=$(echo "${cpu_s0[$p]:-0} + $s" | bc -l)
  done
done

# The load runs at the proxies' own niceness and ends with the script.
for _ in $(seq 1 "$(nproc)"); do
  timeout $((3 * max_secs * ${#paths[@]} + 30)) sh -c 'while :; do :; done' &
  load_pids+=($!)
done
for run in 1 2 3; do
  for p in "${paths[@]}"; do
    r=$(download "$p")
    row "0% loss, busy, run $run" "$p" "$r" 0
    loaded[$p]="${loaded[$p]:-} ${r%% *}"
    drops_loaded[$p]="${drops_loaded[$p]:-} ${r##* }"
  done
done
for p in "${load_pids[@]}"; do kill "$p" 2>/dev/null || true; done
load_pids=()

for loss in "${losses[@]}"; do
  link set "$loss"
  for p in "${paths[@]}"; do row "$loss% loss" "$p" "$(download "$p")" "$loss"; done
done

echo
printf 'no loss (ceiling %.1f Mbit/s, queue %s): min / median of three runs, idle and with one busy loop per core, CPU per GiB of each end, median queue drops\n' \
  "$(ceiling 0)" "$queue"
printf '%-9s %8s %8s %11s %9s %12s %14s %13s %13s %8s %10s\n' path min median min/median med/ceil "busy min" "busy med/ceil" \
  "client s/GiB" "server s/GiB" "drop %" "busy drop %"
minmed() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print v[1], v[2] }'; }
for p in "${paths[@]}"; do
  read -r lo med < <(minmed "${runs0[$p]}")
  read -r blo bmed < <(minmed "${loaded[$p]}")
  read -r _ dmed < <(minmed "${drops0[$p]}")
  read -r _ bdmed < <(minmed "${drops_loaded[$p]}")
  gib=$(echo "${bytes0[$p]} / 1024^3" | bc -l)
  pc=-; ps=-
  if [ -n "${pid_c[$p]:-}" ]; then pc=$(div "${cpu_c0[$p]}" "$gib" %.1f); ps=$(div "${cpu_s0[$p]}" "$gib" %.1f); fi
  printf '%-9s %8.1f %8.1f %11s %9s %12.1f %14s %13s %13s %8.2f %10.2f\n' "$p" "$lo" "$med" "$(div "$lo" "$med")" \
    "$(div "$med" "$(ceiling 0)")" "$blo" "$(div "$bmed" "$(ceiling 0)")" "$pc" "$ps" "$dmed" "$bdmed"
done
echo "targets for velmoric: min/median >= 0.90, busy med/ceil >= 0.90, each end <= 20 s/GiB"
