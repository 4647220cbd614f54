#!/usr/bin/env bash
# ./run demo: connect to a LOCAL SIMULATED gateway and fetch a page through the proxies.
#   tools/demo.sh BUILD_DIR [--family h3c|dptech|vone]
# Installed (the tarnwick-demo package), it runs the installed programs that
# TARNWICK_DEMO_CLIENT and TARNWICK_DEMO_GATESIM name, and takes no BUILD_DIR.
# Everything it starts runs on 127.0.0.1 and ends with it; everything it writes lives in
# one temporary directory that is removed at the end.
set -uo pipefail
# shellcheck source=tools/script-lib.sh
. "$(dirname "$0")/script-lib.sh"

if [ -n "${TARNWICK_DEMO_CLIENT:-}" ]; then
  CLIENT=$TARNWICK_DEMO_CLIENT
  SIM=${TARNWICK_DEMO_GATESIM:?TARNWICK_DEMO_GATESIM names the simulator}
else
  BUILD=${1:?usage: tools/demo.sh BUILD_DIR [--family h3c|dptech|vone]}
  BUILD=$(cd "$BUILD" && pwd)
  shift
  SIM=$BUILD/tools/gatesim/tarnwick-gatesim
  CLIENT=$BUILD/cmd/tarnwick/tarnwick
fi
FAMILY=h3c
while [ $# -gt 0 ]; do
  case $1 in
    --family) FAMILY=${2:-}; shift 2 || shift ;;
    --family=*) FAMILY=${1#--family=}; shift ;;
    *) echo "demo: unknown argument $1 (want --family h3c|dptech|vone)" >&2; exit 2 ;;
  esac
done
INTRANET=
case $FAMILY in
  h3c) FAMILY_NAME=H3C; SIM_EXTRA=() ;;
  # The client synchronises its UDP tunnel with port 1701 of the gateway host; the simulator
  # says so plainly when that port is taken.
  # Its gateways hand out no name servers, so the demo asks for the intranet by address.
  dptech) FAMILY_NAME=DPTech; SIM_EXTRA=(); INTRANET=198.18.0.1 ;;
  # The portal asks for a captcha at every login; the demo answers it from the simulator's events.
  vone) FAMILY_NAME="TopSec VONE"; SIM_EXTRA=(--captcha on) ;;
  *) echo "demo: unknown family $FAMILY (want h3c, dptech or vone)" >&2; exit 2 ;;
esac
SOCKS=127.0.0.1:1080
HTTP=127.0.0.1:8080
URL=http://${INTRANET:-intranet.demo}/

say() { printf 'demo: %s\n' "$*"; }
fail() {
  say "FAILED: $*" >&2
  exit 1
}

say "This is a local demonstration against a SIMULATED $FAMILY_NAME gateway (tarnwick-gatesim)"
say "on 127.0.0.1. No real VPN gateway or outside network is contacted."

for exe in "$SIM" "$CLIENT"; do
  [ -x "$exe" ] || fail "$exe is not built"
done
command -v curl >/dev/null || fail "curl is needed"

# The client's proxies use fixed ports; say so plainly when something else holds them.
for hp in $SOCKS $HTTP; do
  if (exec 3<>"/dev/tcp/${hp%:*}/${hp#*:}") 2>/dev/null; then
    fail "port ${hp#*:} on 127.0.0.1 is already in use; the client's local proxies need it"
  fi
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX") || fail "cannot make a temporary directory"
chmod 700 "$TMP"
SIM_PID=""
CLIENT_PID=""

cleanup() {
  stop_pid "$CLIENT_PID" 10
  stop_pid "$SIM_PID" 10
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A fresh password for this run only; it reaches the simulator and the client through
# their environment, never through a file or the command line.
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
USER_NAME=demo

say "starting the gateway simulator ($FAMILY_NAME family, in-process intranet: web site and DNS)"
GATESIM_PASSWORD=$PASSWORD "$SIM" --family "$FAMILY" --listen 127.0.0.1:0 --backend internal "${SIM_EXTRA[@]}" \
  --account "$USER_NAME" --events "$TMP/gateway-events.log" --control "$TMP/gateway.sock" \
  >"$TMP/gateway.out" 2>"$TMP/gateway.err" &
SIM_PID=$!
wait_for "$TMP/gateway.out" '^listening ' 20 || fail "the simulator did not start: $(cat "$TMP/gateway.err")"
GATEWAY=$(sed -n 's/^listening //p' "$TMP/gateway.out")
say "simulated gateway listening on $GATEWAY"

# A demo profile in a private configuration directory.
CONF=$TMP/config
mkdir -m 700 "$CONF"
(
  umask 077
  cat >"$CONF/profiles.json" <<EOF
{
  "version": 3,
  "profiles": [
    {
      "id": "p-1",
      "provider": "$FAMILY",
      "name": "demo",
      "gateway": "$GATEWAY",
      "account": "$USER_NAME",
      "fields": {
        "insecure": "true",
        "mtu": "1400",
        "tun_mode": "userspace"
      }
    }
  ],
  "last": "p-1"
}
EOF
)
say "demo profile written to a temporary config dir (userspace mode, self-signed certificate accepted)"

say "connecting: tarnwick --headless --connect demo"
# Captcha answers reach the client on its standard input, through a pipe the demo holds open.
mkfifo -m 600 "$TMP/answers" || fail "cannot make a pipe for captcha answers"
exec 4<>"$TMP/answers"
mkdir -m 700 "$TMP/run"
XDG_RUNTIME_DIR=$TMP/run TARNWICK_PASSWORD=$PASSWORD TARNWICK_ROUTE_PROXY_ENABLED=false \
  "$CLIENT" --config-dir "$CONF" --headless --connect demo <"$TMP/answers" >"$TMP/client.log" 2>&1 &
CLIENT_PID=$!
ANSWERED=0
for ((i = 0; i < 300; i++)); do
  grep -q '^\[state\] connected' "$TMP/client.log" 2>/dev/null && break
  grep -q '^\[state\] \(error\|disconnected\)' "$TMP/client.log" 2>/dev/null && break
  ASKED=$(grep -o 'enter answer: ' "$TMP/client.log" 2>/dev/null | wc -l)
  if [ "$ASKED" -gt "$ANSWERED" ]; then
    TEXT=$(sed -n 's/^captcha text=\([A-Za-z0-9]*\).*/\1/p' "$TMP/gateway-events.log" | tail -1)
    say "captcha asked; the simulator drew \"$TEXT\" (see its events), answering it on the client's standard input"
    echo "$TEXT" >&4
    ANSWERED=$ASKED
  fi
  sleep 0.1
done
if ! grep -q '^\[state\] connected' "$TMP/client.log"; then
  sed 's/^/  client: /' "$TMP/client.log" >&2
  fail "the client did not connect"
fi
ADDRESS=$(sed -n 's/.*tunnel \(open\|up\) .*ip=\([0-9.]*\).*/\2/p' "$TMP/gateway-events.log" | tail -1)
say "connected; tunnel address ${ADDRESS:-unknown}"

fetch() { # label, curl proxy options...
  local label=$1 out=$TMP/page-$1.html i
  shift
  # The local proxies come up right after the state changes; give them a moment.
  for ((i = 0; i < 50; i++)); do
    if curl -sS --max-time 20 "$@" -o "$out" "$URL" 2>"$TMP/curl-$label.err"; then
      echo "$out"
      return 0
    fi
    sleep 0.2
  done
  sed 's/^/  curl: /' "$TMP/curl-$label.err" >&2
  return 1
}

say "fetching $URL through the SOCKS5 proxy ($SOCKS, names resolved through the tunnel)"
PAGE1=$(fetch socks --socks5-hostname "$SOCKS") || fail "no page through the SOCKS5 proxy"
echo "----------------------------------------------------------------"
cat "$PAGE1"
echo "----------------------------------------------------------------"

say "fetching $URL through the HTTP proxy ($HTTP)"
PAGE2=$(fetch http --proxy "http://$HTTP") || fail "no page through the HTTP proxy"
echo "----------------------------------------------------------------"
cat "$PAGE2"
echo "----------------------------------------------------------------"

grep -q "Welcome to the demo intranet" "$PAGE1" || fail "unexpected page through SOCKS5"
grep -q "Welcome to the demo intranet" "$PAGE2" || fail "unexpected page through the HTTP proxy"

# A larger download shows what the tunnel carries; the simulator's content is checkable.
SPEED_BYTES=$((64 * 1024 * 1024))
if SPEED=$(curl -sS --max-time 60 --socks5-hostname "$SOCKS" -o /dev/null -w '%{speed_download} %{size_download}' \
  "${URL}download/$SPEED_BYTES" 2>/dev/null); then
  read -r BPS GOT <<<"$SPEED"
  SPEED_TEXT=$(awk -v b="$BPS" -v n="$GOT" 'BEGIN { printf "%.0f MiB downloaded via SOCKS5 at %.1f MB/s", n / 1048576, b / 1e6 }')
  say "speed: $SPEED_TEXT"
fi

say "disconnecting"
stop_pid "$CLIENT_PID" 10
CLIENT_PID=""
wait_for "$TMP/gateway-events.log" '^logout ' 5 || true

say "gateway events:"
grep -E '^(login|captcha|tunnel|logout|dns|http)' "$TMP/gateway-events.log" | sed 's/^/  /'

say "SUMMARY: OK - address ${ADDRESS:-unknown} from gateway $GATEWAY; proxies SOCKS5 $SOCKS and HTTP $HTTP;" \
  "page $(wc -c <"$PAGE1") bytes via SOCKS5 and $(wc -c <"$PAGE2") bytes via HTTP;" \
  "${SPEED_TEXT:-speed not measured}"
exit 0
