#!/usr/bin/env bash
# ./run package-test: checks the built packages as a user's machine would see them.
#   dist/package-test.sh tarnwick_VERSION_ARCH.deb tarnwick-demo_VERSION_ARCH.deb
# The packages' own files are validated first (lintian, the desktop entry, the AppStream
# data, the polkit action); then both are installed with dpkg on this machine, the installed
# program is tried (version, help, listing, manual pages, completion, the window from the
# menu entry's command under Xvfb, a headless session through quillgate against the
# installed simulator, and tarnwick-demo, each in a network namespace of its own), and both
# are purged again, leaving none of their files. Needs root; every way out purges what it
# installed.
set -uo pipefail
# shellcheck source=tools/script-lib.sh
. "$(dirname "$0")/../tools/script-lib.sh"

USAGE="usage: dist/package-test.sh tarnwick_*.deb tarnwick-demo_*.deb"
DEB=$(realpath "${1:?$USAGE}")
DEMO_DEB=$(realpath "${2:?$USAGE}")
APP_ID=com.velmora.tarnwick

say() { printf 'package-test: %s\n' "$*"; }
FAILED=0
fail() {
  say "FAIL: $*" >&2
  FAILED=$((FAILED + 1))
}
ok() { say "ok: $*"; }
die() {
  say "FAIL: $*" >&2
  exit 1
}

[ "$(id -u)" = 0 ] || die "dpkg -i needs root"
for d in "$DEB" "$DEMO_DEB"; do
  [ -f "$d" ] || die "$d: no such package"
done

TMP=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-package-test.XXXXXX") || die "no temporary directory"
chmod 755 "$TMP"
PIDS=()
INSTALLED=0

cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$INSTALLED" = 1 ]; then
    dpkg --purge tarnwick-demo tarnwick >/dev/null 2>&1 || say "cleanup: dpkg --purge failed" >&2
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for d in "$DEB" "$DEMO_DEB"; do
  say "package: $d"
  dpkg-deb --info "$d" | sed -n 's/^ \(Package\|Version\|Depends\|Recommends\|Suggests\|Installed-Size\):/  \1:/p'
done
VERSION=$(dpkg-deb --field "$DEB" Version)

# --- The package's own files -------------------------------------------------------------
# Errors fail the check; warnings and notes are shown (as root, lintian says so first).
if lintian --fail-on error --display-info --tag-display-limit 0 "$DEB" "$DEMO_DEB" >"$TMP/lintian.out" 2>&1; then
  ok "lintian: no error, $(grep -c '^W: ' "$TMP/lintian.out") warnings, $(grep -c '^[IP]: ' "$TMP/lintian.out") notes"
else
  fail "lintian reports errors"
fi
sed 's/^/  lintian: /' "$TMP/lintian.out"

ROOT_FS=$TMP/unpacked
dpkg-deb -x "$DEB" "$ROOT_FS"
if desktop-file-validate "$ROOT_FS/usr/share/applications/$APP_ID.desktop"; then
  ok "desktop-file-validate"
else
  fail "desktop-file-validate"
fi
if appstreamcli validate --no-net --pedantic "$ROOT_FS/usr/share/metainfo/$APP_ID.metainfo.xml" >"$TMP/appstream.out" 2>&1; then
  ok "appstreamcli validate"
else
  fail "appstreamcli validate"
fi
sed 's/^/  appstream: /' "$TMP/appstream.out"
if xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$ROOT_FS/usr/share/polkit-1/actions/$APP_ID.policy"; then
  ok "polkit action valid against policyconfig-1.dtd"
else
  fail "polkit action not valid"
fi
# The action must name the program pkexec will be asked to start.
if grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/bin/tarnwick</annotate>' \
  "$ROOT_FS/usr/share/polkit-1/actions/$APP_ID.policy"; then
  ok "polkit action names /usr/bin/tarnwick"
else
  fail "polkit action does not name /usr/bin/tarnwick"
fi

# --- Installed ---------------------------------------------------------------------------
if dpkg-query -W -f='${Status}' tarnwick 2>/dev/null | grep -q 'install ok installed'; then
  say "tarnwick was installed before this check; it is replaced and purged at the end"
fi
INSTALLED=1
dpkg -i "$DEB" "$DEMO_DEB" >"$TMP/dpkg.out" 2>&1 || {
  cat "$TMP/dpkg.out" >&2
  die "dpkg -i failed"
}
ok "dpkg -i (both packages)"
dpkg -L tarnwick >"$TMP/files"
dpkg -L tarnwick-demo >"$TMP/demo-files"
PRIVATE=$(sed -n 's|^\(/usr/lib/[^/]*/tarnwick\)$|\1|p' "$TMP/files")
SIM=$PRIVATE/tarnwick-gatesim
before=$FAILED
for f in /usr/bin/tarnwick "$PRIVATE/tarnwick-window.so" "$PRIVATE/tarnwick-keyring.so" "$PRIVATE/tarnwick-web.so" \
  "$PRIVATE/quillgate" /usr/share/applications/$APP_ID.desktop /usr/share/metainfo/$APP_ID.metainfo.xml \
  /usr/share/icons/hicolor/scalable/apps/$APP_ID.svg /usr/share/icons/hicolor/48x48/apps/$APP_ID.png \
  /usr/share/icons/hicolor/256x256/apps/$APP_ID.png /usr/share/polkit-1/actions/$APP_ID.policy \
  /usr/share/man/man1/tarnwick.1.gz /usr/share/man/zh_CN/man1/tarnwick.1.gz \
  /usr/share/bash-completion/completions/tarnwick /usr/share/zsh/vendor-completions/_tarnwick \
  /usr/lib/systemd/user/tarnwick@.service; do
  [ -n "$f" ] && grep -qxF "$f" "$TMP/files" && [ -e "$f" ] || fail "not installed: $f"
done
[ "$FAILED" = "$before" ] && ok "installed files in place (private directory $PRIVATE)"
if grep -q -E 'gatesim|demo|bench|tw_test|/tests?/' "$TMP/files"; then
  fail "the program's package holds test, benchmark or simulator files: $(grep -E 'gatesim|demo|bench|tw_test|/tests?/' "$TMP/files" | head -3)"
fi
for f in /usr/bin/tarnwick-demo "$SIM" "$PRIVATE/demo" "$PRIVATE/script-lib.sh" /usr/share/man/man1/tarnwick-demo.1.gz; do
  grep -qxF "$f" "$TMP/demo-files" && [ -e "$f" ] || fail "not installed by tarnwick-demo: $f"
done

# The user service, now that the program it starts exists.
cp /usr/lib/systemd/user/tarnwick@.service "$TMP/tarnwick@check.service"
if systemd-analyze verify --man=no "$TMP/tarnwick@check.service" >"$TMP/unit.out" 2>&1; then
  ok "systemd-analyze verify tarnwick@.service"
else
  fail "systemd-analyze verify tarnwick@.service"
fi
sed 's/^/  systemd-analyze: /' "$TMP/unit.out"

# A config directory with two saved profiles (one with a space and Chinese in its
# name) for the listing and the completion.
CONF=$TMP/config
mkdir -m 700 "$CONF"
cat >"$CONF/profiles.json" <<'EOF'
{"version": 3, "profiles": [
  {"id": "p-1", "provider": "h3c", "name": "office", "gateway": "vpn.example.com", "account": "alice"},
  {"id": "p-2", "provider": "vone", "name": "北京 lab", "gateway": "198.18.0.1:443", "account": ""}
], "last": "p-1"}
EOF
run_installed() { env -i PATH=/usr/bin:/bin HOME="$TMP" LANG=C.UTF-8 "$@"; }

out=$(run_installed tarnwick --version 2>&1)
[ "$out" = "tarnwick $VERSION" ] && ok "tarnwick --version: $out" || fail "tarnwick --version said \"$out\", want \"tarnwick $VERSION\""
out=$(run_installed tarnwick --help 2>&1)
st=$?
[ $st = 0 ] && grep -q -- '--headless' <<<"$out" && grep -q -- '--version' <<<"$out" &&
  ok "tarnwick --help" || fail "tarnwick --help (status $st): $out"
out=$(run_installed tarnwick --config-dir "$CONF" --list 2>&1)
st=$?
printf '%s\n' "$out" | sed 's/^/  --list: /'
[ $st = 0 ] && grep -q '^\* h3c      office' <<<"$out" && grep -q '北京 lab' <<<"$out" &&
  ok "tarnwick --list" || fail "tarnwick --list (status $st)"

# Manual pages, through man's own search.
out=$(run_installed MANWIDTH=80 man tarnwick 2>&1)
grep -q 'tarnwick - client for DPTech, H3C and TopSec VONE SSL VPN gateways' <<<"$out" &&
  grep -q 'EXIT STATUS' <<<"$out" && ok "man tarnwick" || fail "man tarnwick: $(head -3 <<<"$out")"
out=$(run_installed MANWIDTH=80 man -L zh_CN tarnwick 2>&1)
grep -q '退出状态' <<<"$out" && ok "man -L zh_CN tarnwick" || fail "man -L zh_CN tarnwick: $(head -3 <<<"$out")"

# Completion: bash loads the installed script on demand, as an interactive shell does.
out=$(run_installed bash -c '
  source /usr/share/bash-completion/bash_completion
  _completion_loader tarnwick
  complete -p tarnwick
  for typed in "" "of" "北"; do
    COMP_WORDS=(tarnwick --config-dir "$1" --connect "$typed"); COMP_CWORD=4; COMPREPLY=()
    _tarnwick tarnwick "$typed" --connect
    printf "[%s]\n" "${COMPREPLY[@]}"
  done
  COMP_WORDS=(tarnwick --hea); COMP_CWORD=1; _tarnwick tarnwick --hea tarnwick; printf "[%s]\n" "${COMPREPLY[@]}"
' _ "$CONF" 2>&1)
printf '%s\n' "$out" | sed 's/^/  bash: /'
want=$'complete -F _tarnwick tarnwick\n[office]\n[北京\\ lab]\n[office]\n[北京\\ lab]\n[--headless]'
[ "$out" = "$want" ] && ok "bash completion offers the saved profiles' names" || fail "bash completion"
# zsh: an interactive shell on a pseudo-terminal, with its own completion system started;
# Tab after --connect lists the names.
cat >"$TMP/complete.zsh" <<'EOF'
zmodload zsh/zpty
zpty z zsh -f -i
zpty -w z "PS1='> '; autoload -U compinit; compinit -u -d $1/zcompdump"
zpty -n -w z $'tarnwick --config-dir '$2$' --connect \t'
out=
for i in {1..25}; do
  sleep 0.2
  while zpty -r -t z chunk 2>/dev/null; do out+=$chunk; done
  [[ $out == *office*lab* ]] && break
done
zpty -d z
print -r -- "$out"
EOF
out=$(run_installed TERM=xterm timeout 30 zsh -f "$TMP/complete.zsh" "$TMP" "$CONF" 2>&1 | tr -d '\033' | tail -3)
if grep -q 'office' <<<"$out" && grep -qF '北京\ lab' <<<"$out"; then
  ok "zsh completion offers the saved profiles' names"
else
  fail "zsh completion: $out"
fi

# The keyring's library: a headless connect of a profile that remembers its password, with
# none given, asks the keyring (no bus answers here) through the installed library; the
# dynamic loader names each library it maps.
KCONF=$TMP/keyring-config
mkdir -m 700 "$KCONF"
cat >"$KCONF/profiles.json" <<'EOF'
{"version": 3, "profiles": [{"id": "p-1", "provider": "h3c", "name": "kr", "gateway": "127.0.0.1:9",
  "account": "u", "remember": true}], "last": "p-1"}
EOF
run_installed LD_DEBUG=files DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent \
  tarnwick --config-dir "$KCONF" --headless --connect kr </dev/null >"$TMP/keyring.out" 2>"$TMP/keyring.err" &
KR=$!
PIDS+=($KR)
if wait_for "$TMP/keyring.err" "file=$PRIVATE/tarnwick-keyring.so" 15; then
  ok "the keyring's library loaded from $PRIVATE"
else
  fail "the keyring's library was not loaded from $PRIVATE: $(grep -m3 'tarnwick-keyring\|error' "$TMP/keyring.err")"
fi
stop_pid "$KR" 20

# --- The window, started from the menu entry's command -----------------------------------
EXEC=$(sed -n 's/^Exec=//p' /usr/share/applications/$APP_ID.desktop | head -1)
EXEC=${EXEC//%[fFuUick]/}
say "menu entry runs: $EXEC"
DISPLAY_NUM=
for n in $(seq 90 120); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then
    DISPLAY_NUM=$n
    break
  fi
done
[ -n "$DISPLAY_NUM" ] || die "no free X display number"
Xvfb ":$DISPLAY_NUM" -screen 0 1280x800x24 -nolisten tcp >"$TMP/xvfb.log" 2>&1 &
PIDS+=($!)
for ((i = 0; i < 100; i++)); do
  [ -e "/tmp/.X11-unix/X$DISPLAY_NUM" ] && break
  sleep 0.1
done
WCONF=$TMP/window-config
mkdir -m 700 "$WCONF"
cp "$CONF/profiles.json" "$WCONF/"
# shellcheck disable=SC2086 # the Exec line is split into words as the desktop splits it
env -i PATH=/usr/bin:/bin HOME="$TMP" LANG=C.UTF-8 DISPLAY=":$DISPLAY_NUM" TARNWICK_CONFIG_DIR="$WCONF" \
  $EXEC >"$TMP/window.out" 2>&1 &
WIN=$!
PIDS+=($WIN)
if wait_for "$WCONF/tarnwick.log" '\[gui\]' 20; then
  sleep 3
  if kill -0 "$WIN" 2>/dev/null; then
    maps=$(cat "/proc/$WIN/maps" 2>/dev/null)
    grep -q "$PRIVATE/tarnwick-window.so" <<<"$maps" &&
      ok "the window runs from the menu entry's command, its library loaded from $PRIVATE" ||
      fail "the window's library was not loaded from $PRIVATE"
    stop_pid "$WIN" 10
    [ "$STOPPED" = 0 ] && ok "the window closed with status 0 on SIGTERM" || fail "the window ended with status $STOPPED"
  else
    fail "the window ended within seconds: $(cat "$TMP/window.out")"
  fi
else
  fail "the window did not start: $(cat "$TMP/window.out")"
fi
sed 's/^/  window log: /' "$WCONF/tarnwick.log" 2>/dev/null | head -5

# --- A headless session through the installed program ------------------------------------
# In a network namespace of its own: the session's local proxies take fixed ports
# (1080, 8080) that nothing else on this machine must see or hold.
cat >"$TMP/session.sh" <<'EOF'
#!/usr/bin/env bash
# Runs inside the namespace: simulator, installed program, a page through its proxy.
set -uo pipefail
TMP=$1 SIM=$2
ip link set lo up
PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
GATESIM_PASSWORD=$PASSWORD "$SIM" --family vone --captcha off --tls 1.0 --listen 127.0.0.1:0 --backend internal \
  --account demo --events "$TMP/gateway-events.log" >"$TMP/gateway.out" 2>"$TMP/gateway.err" &
SIM_PID=$!
trap 'kill -KILL $SIM_PID ${CLIENT_PID:-} 2>/dev/null; wait 2>/dev/null' EXIT
for ((i = 0; i < 200; i++)); do grep -q '^listening ' "$TMP/gateway.out" && break; sleep 0.1; done
GATEWAY=$(sed -n 's/^listening //p' "$TMP/gateway.out")
[ -n "$GATEWAY" ] || { echo "the simulator did not start: $(cat "$TMP/gateway.err")"; exit 1; }
SCONF=$TMP/session-config
mkdir -m 700 "$SCONF" "$TMP/cache" "$TMP/run"
cat >"$SCONF/profiles.json" <<JSON
{"version": 3, "profiles": [{"id": "p-1", "provider": "vone", "name": "demo", "gateway": "$GATEWAY",
  "account": "demo", "fields": {"insecure": "true", "tls_backend": "helper", "tun_mode": "userspace"}}],
 "last": "p-1"}
JSON
env -i PATH=/usr/bin:/bin HOME="$TMP" XDG_CACHE_HOME="$TMP/cache" XDG_RUNTIME_DIR="$TMP/run" \
  TARNWICK_PASSWORD="$PASSWORD" TARNWICK_ROUTE_PROXY_ENABLED=false \
  tarnwick --config-dir "$SCONF" --headless --connect demo </dev/null >"$TMP/client.log" 2>&1 &
CLIENT_PID=$!
for ((i = 0; i < 300; i++)); do
  grep -q '^\[state\] \(connected\|error\|disconnected\)' "$TMP/client.log" && break
  sleep 0.1
done
grep -q '^\[state\] connected' "$TMP/client.log" || { echo "the session did not connect"; exit 1; }
# quillgate runs as the program's child: it must be the installed copy, not one written out.
HELPER=
for ((i = 0; i < 50; i++)); do
  for c in $(cat /proc/$CLIENT_PID/task/*/children 2>/dev/null); do
    HELPER=$(readlink "/proc/$c/exe")
  done
  [ -n "$HELPER" ] && break
  sleep 0.1
done
echo "helper: $HELPER"
[ -z "$(ls -A "$TMP/cache")" ] || { echo "a helper was written out to the cache: $(find "$TMP/cache")"; exit 1; }
PAGE=
for ((i = 0; i < 50; i++)); do
  PAGE=$(curl -sS --max-time 20 --socks5-hostname 127.0.0.1:1080 http://intranet.demo/ 2>/dev/null) && break
  sleep 0.2
done
grep -q 'Welcome to the demo intranet' <<<"$PAGE" || { echo "no page through the SOCKS5 proxy"; exit 1; }
echo "page: through the SOCKS5 proxy"
kill -TERM $CLIENT_PID
for ((i = 0; i < 250; i++)); do kill -0 $CLIENT_PID 2>/dev/null || break; sleep 0.1; done
wait $CLIENT_PID
echo "client status: $?"
EOF
chmod 755 "$TMP/session.sh"
unshare --net "$TMP/session.sh" "$TMP" "$SIM" >"$TMP/session.out" 2>&1
st=$?
sed 's/^/  session: /' "$TMP/session.out"
sed 's/^/  client: /' "$TMP/client.log" 2>/dev/null | head -40
if [ $st = 0 ] && grep -qx "helper: $PRIVATE/quillgate" "$TMP/session.out" &&
  grep -qx 'client status: 0' "$TMP/session.out"; then
  ok "headless session through the installed program and its quillgate ($PRIVATE/quillgate), page fetched, status 0"
else
  fail "headless session through the installed program"
fi

# The demo command of the demo package, as a user would try it.
if unshare --net bash -c 'ip link set lo up && exec tarnwick-demo --family h3c' >"$TMP/demo.out" 2>&1 &&
  grep -q '^demo: SUMMARY: OK' "$TMP/demo.out"; then
  ok "tarnwick-demo: $(sed -n 's/^demo: SUMMARY: //p' "$TMP/demo.out")"
else
  sed 's/^/  demo: /' "$TMP/demo.out"
  fail "tarnwick-demo"
fi

# --- Purge -------------------------------------------------------------------------------
dpkg --purge tarnwick-demo tarnwick >"$TMP/purge.out" 2>&1 || fail "dpkg --purge: $(cat "$TMP/purge.out")"
INSTALLED=0
left=0
while IFS= read -r f; do
  # Shared directories (/usr/bin, /usr/share/man, ...) stay; every file, and the folders of
  # the packages' own (named after them), go.
  [ -e "$f" ] || [ -L "$f" ] || continue
  if [ ! -d "$f" ] || [ "${f##*/}" = tarnwick ] || [ "${f##*/}" = tarnwick-demo ]; then
    say "left behind: $f" >&2
    left=$((left + 1))
  fi
done < <(cat "$TMP/files" "$TMP/demo-files")
[ $left = 0 ] && ok "dpkg --purge left none of the packages' files" || fail "dpkg --purge left $left files"

if [ $FAILED = 0 ]; then
  say "SUMMARY: OK - $(basename "$DEB") and $(basename "$DEMO_DEB") passed every check"
  exit 0
fi
say "SUMMARY: $FAILED check(s) failed" >&2
exit 1
