#!/usr/bin/env bash
# One TCP stream through the whole tunnel on loopback, three ways: an upload
# into the client's TCP relay, carried over QUIC to the server and on to a
# local sink; and a download by curl from a local HTTP source, once through
# the client's SOCKS5 entry point and once through its HTTP proxy (a CONNECT
# tunnel). Each is printed next to the same transfer over direct loopback TCP
# measured in the same run, with the CPU seconds per GiB of the client and
# the server processes.
#
#   bash bench/tunnel_bench.sh [MiB]     (default 1024; Release build in build/rel)
set -euo pipefail
mib="${1:-1024}"
source "$(dirname "${BASH_SOURCE[0]}")/loopback_setup.sh"
quic_port="$(free_port)"; sink_port="$(free_port)"; relay_port="$(free_port)"
socks_port="$(free_port)"; source_port="$(free_port)"; http_port="$(free_port)"
# Rates far above what loopback carries, so the controller never limits.
cat >server.json5 <<JSON
{ listen: "127.0.0.1:$quic_port", cert: "cert.pem", key: "key.pem", up_mbps: 100000, down_mbps: 100000,
  auth: { mode: "password", config: { password: "bench" } } }
JSON
cat >client.json5 <<JSON
{ server: "127.0.0.1:$quic_port", server_name: "localhost", ca: "cert.pem", up_mbps: 100000, down_mbps: 100000,
  auth_str: "bench", relay_tcps: [ { listen: "127.0.0.1:$relay_port", remote: "127.0.0.1:$sink_port" } ],
  socks5: { listen: "127.0.0.1:$socks_port" }, http: { listen: "127.0.0.1:$http_port" } }
JSON

socat -u "TCP-LISTEN:$sink_port,bind=127.0.0.1,reuseaddr,fork" OPEN:/dev/null &
pids+=($!)
bytes=$((mib * 1024 * 1024))
printf 'HTTP/1.0 200 OK\r\nContent-Length: %s\r\n\r\n' "$bytes" >header.http
socat "TCP-LISTEN:$source_port,bind=127.0.0.1,reuseaddr,fork" SYSTEM:"cat header.http; head -c $bytes /dev/zero" &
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

download() {  # extra curl args... -> seconds
  local out
  out=$(curl -s -o /dev/null --max-time 600 -w '%{size_download} %{time_total}' "$@" "http://127.0.0.1:$source_port/")
  [ "${out% *}" = "$bytes" ] || { echo "download incomplete: $out" >&2; exit 1; }
  echo "${out#* }"
}

gib=$(echo "$mib / 1024" | bc -l)
row() {  # label seconds [client CPU s] [server CPU s]
  local gbit
  gbit=$(echo "$mib * 8 * 1.048576 / 1000 / $2" | bc -l)
  if [ $# -gt 2 ]; then
    printf '%-32s %10.2f %10.2f %16.2f %16.2f\n' "$1" "$2" "$gbit" "$(echo "$3 / $gib" | bc -l)" "$(echo "$4 / $gib" | bc -l)"
  else
    printf '%-32s %10.2f %10.2f %16s %16s\n' "$1" "$2" "$gbit" "-" "-"
  fi
}

direct_up=$(transfer "$sink_port")
c0=$(cpu $client_pid); s0=$(cpu $server_pid)
tunnel_up=$(transfer "$relay_port")
c1=$(cpu $client_pid); s1=$(cpu $server_pid)
direct_down=$(download)
c2=$(cpu $client_pid); s2=$(cpu $server_pid)
tunnel_down=$(download --socks5-hostname "127.0.0.1:$socks_port")
c3=$(cpu $client_pid); s3=$(cpu $server_pid)
connect_down=$(download -p --proxy "http://127.0.0.1:$http_port")
c4=$(cpu $client_pid); s4=$(cpu $server_pid)

printf '%-32s %10s %10s %16s %16s\n' "transfer of ${mib} MiB" "seconds" "Gbit/s" "client CPU s/GiB" "server CPU s/GiB"
row "upload, direct loopback TCP" "$direct_up"
row "upload, relay -> tunnel -> TCP" "$tunnel_up" "$(echo "$c1 - $c0" | bc -l)" "$(echo "$s1 - $s0" | bc -l)"
row "download, direct loopback TCP" "$direct_down"
row "download, SOCKS5 -> tunnel -> TCP" "$tunnel_down" "$(echo "$c3 - $c2" | bc -l)" "$(echo "$s3 - $s2" | bc -l)"
row "download, HTTP CONNECT -> tunnel" "$connect_down" "$(echo "$c4 - $c3" | bc -l)" "$(echo "$s4 - $s3" | bc -l)"
printf 'time ratio tunnel/direct: upload %.3f, download SOCKS5 %.3f, download HTTP CONNECT %.3f\n' \
  "$(echo "$tunnel_up / $direct_up" | bc -l)" "$(echo "$tunnel_down / $direct_down" | bc -l)" \
  "$(echo "$connect_down / $direct_down" | bc -l)"
