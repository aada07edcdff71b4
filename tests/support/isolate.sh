#!/usr/bin/env bash
# Runs one test in its own world: a private HOME and XDG folders, its own D-Bus session
# with an unlocked gnome-keyring (the real Secret Service), with --display its own Xvfb
# screen, and with --sound its own PulseAudio server whose default sink is a null sink
# ("tessoray_test", its monitor readable with parec). Nothing a test does can reach the
# developer's keyring, files or speakers.
set -euo pipefail
display=0
sound=0
while [ $# -gt 0 ]; do
  case "$1" in
    --display) display=1; shift;;
    --sound) sound=1; shift;;
    *) break;;
  esac
done

root=$(mktemp -d "${TMPDIR:-/tmp}/tessoray-test.XXXXXX")
cleanup() {
  if [ -n "${pulse_pid:-}" ]; then kill "$pulse_pid" 2>/dev/null || true; wait "$pulse_pid" 2>/dev/null || true; fi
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
  # -noreset: by default the server resets when its last client leaves, and a test that opens
  # the display again meanwhile is refused (a loaded machine makes the reset take a while).
  Xvfb -displayfd "$fd" -screen 0 1920x1080x24 -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
  xvfb_pid=$!
  read -r -t 20 -u "$fd" dnum || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$dnum"
  unset WAYLAND_DISPLAY
fi

if [ "$sound" = 1 ]; then
  # -n: none of the system's default.pa, so no real card is probed; the server lives in
  # this test's runtime folder and the client finds it there.
  mkdir -p "$root/runtime/pulse"
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
    --log-target=file:"$root/pulse.log" \
    --load="module-native-protocol-unix auth-anonymous=1 socket=$root/runtime/pulse/native" \
    --load="module-null-sink sink_name=tessoray_test sink_properties=device.description=TessorayTest" \
    --load="module-always-sink" &
  pulse_pid=$!
  export PULSE_SERVER="unix:$root/runtime/pulse/native"
  for _ in $(seq 1 200); do
    pactl info >/dev/null 2>&1 && break
    kill -0 "$pulse_pid" 2>/dev/null || { echo "PulseAudio did not start" >&2; cat "$root/pulse.log" >&2 || true; exit 1; }
    read -r -t 0.05 <> <(:) || true
  done
  pactl info >/dev/null 2>&1 || { echo "PulseAudio did not answer" >&2; exit 1; }
  pactl set-default-sink tessoray_test
fi

# The inner shell unlocks a fresh login collection, then runs the test.
dbus-run-session -- bash -c '
  echo -n tessoray-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true
  exec "$@"' isolate "$@"
