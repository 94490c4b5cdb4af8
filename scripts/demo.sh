#!/usr/bin/env bash
# Brings up a velmoric server and client on loopback with a fresh self-signed
# certificate, proves a page fetch through the client's SOCKS5 entry point,
# prints the addresses to use and runs until interrupted (Ctrl-C).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/rel"
work="$root/build/demo"
page_port=8000
socks_addr=127.0.0.1:1080
relay_addr=127.0.0.1:8081

# Packages first: they bring the compiler and tools the rest needs.
if [ "$(id -u)" -eq 0 ]; then
  "$root/scripts/setup.sh"
else
  sudo "$root/scripts/setup.sh"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORIC_SANITIZE=OFF -DVELMORIC_TESTS=OFF >/dev/null
ninja -C "$build" -j"${VELMORIC_JOBS:-$(nproc)}" velmoric
exe="$build/src/cmd/velmoric"

mkdir -p "$work"
cd "$work"
cp "$root/examples/demo/server.json5" "$root/examples/demo/client.json5" .
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout key.pem -out cert.pem 2>/dev/null

printf 'Hello from the far side of the velmoric tunnel.\n' >page.txt
{
  printf 'HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %s\r\nConnection: close\r\n\r\n' \
    "$(wc -c <page.txt)"
  cat page.txt
} >response.http

children=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The demo's web server: every connection gets the same page.
socat -T 10 "TCP-LISTEN:$page_port,bind=127.0.0.1,reuseaddr,fork" SYSTEM:"cat '$work/response.http'" &
children+=($!)

export VELMORIC_NO_CHECK=1  # no update check: the demo stays on this machine
"$exe" server -c server.json5 >server.log 2>&1 &
children+=($!)
"$exe" client -c client.json5 >client.log 2>&1 &
children+=($!)

# Wait (bounded) for the client to connect and its SOCKS5 entry point to open.
ok=""
for _ in $(seq 1 100); do
  if body="$(curl -sS --max-time 5 --socks5-hostname "$socks_addr" "http://127.0.0.1:$page_port/" 2>/dev/null)"; then
    ok=1
    break
  fi
  sleep 0.2
done
if [ -z "$ok" ] || [ "$body" != "$(cat page.txt)" ]; then
  echo "demo: the self-check through the tunnel failed; logs follow" >&2
  echo "--- server.log" >&2
  cat server.log >&2
  echo "--- client.log" >&2
  cat client.log >&2
  exit 1
fi

cat <<TEXT

velmoric is running on loopback (self-check passed: fetched a page through the tunnel).

  SOCKS5 entry point:  $socks_addr
      curl --socks5-hostname $socks_addr http://127.0.0.1:$page_port/
  TCP relay:           $relay_addr  (to the demo page at 127.0.0.1:$page_port)
      curl http://$relay_addr/
  Tunnel server:       127.0.0.1:36712 (UDP)

Logs and configuration: $work
Press Ctrl-C to stop.
TEXT

wait
