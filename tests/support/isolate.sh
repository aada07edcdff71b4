#!/usr/bin/env bash
# Runs one test in its own world: a private HOME and XDG folders, its own D-Bus session
# with an unlocked gnome-keyring (the real Secret Service), and with --display its own
# Xvfb screen. Nothing a test does can reach the developer's keyring or files.
set -euo pipefail
display=0
if [ "${1:-}" = "--display" ]; then display=1; shift; fi

root=$(mktemp -d "${TMPDIR:-/tmp}/tessoray-test.XXXXXX")
cleanup() {
  if [ -n "${xvfb_pid:-}" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  # A desktop document portal started on this session's bus may still hold its mount.
  fusermount -uz "$root/runtime/doc" 2>/dev/null || umount -l "$root/runtime/doc" 2>/dev/null || true
  rm -rf "$root" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
       XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" TESSORAY_TEST_ROOT="$root"
export GTK_USE_PORTAL=0 MESA_SHADER_CACHE_DISABLE=true
unset TESSORAY_APP_DATA TESSORAY_WEBVIEW_DATA DBUS_SESSION_BUS_ADDRESS
# No test reaches the real cloud service: without a stand-in of its own, a test's cloud
# origin is a loopback port nothing listens on (the start-up's update check fails at once).
export TESSORAY_CLOUD_ORIGIN="${TESSORAY_CLOUD_ORIGIN:-http://127.0.0.1:9}"

if [ "$display" = 1 ]; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 -u "$fd" dnum || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$dnum"
  unset WAYLAND_DISPLAY
fi

# The inner shell unlocks a fresh login collection, then runs the test.
dbus-run-session -- bash -c '
  echo -n tessoray-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"' isolate "$@"
