#!/usr/bin/env bash
# Starts the program from a build folder: tools/run-app.sh [BUILD] [program arguments...].
# Without a display it says how to use a virtual one.
set -euo pipefail
build=${1:-build}
[ $# -gt 0 ] && shift
app="$build/src/tessoray"
if [ -x "$app" ] && [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: run it under a virtual one with: xvfb-run -a make run"
  exit 0
fi
# Without a cloud origin of its own, the program signs in against the local cloud stand-in
# (it prints its origin first and ends with this process). The stand-in keeps its account and
# tokens under the user's data folder, so the sign-in of one start holds at the next.
standin="$build/tools/cloud-standin/tessoray-cloud-standin"
if [ -z "${TESSORAY_CLOUD_ORIGIN:-}" ] && [ -x "$standin" ]; then
  exec {standin_fd}< <(exec "$standin")
  read -r -t 10 -u "$standin_fd" TESSORAY_CLOUD_ORIGIN && export TESSORAY_CLOUD_ORIGIN
fi
if [ -x "$app" ]; then
  "$(dirname "$0")/desktop/install-desktop.sh" "$app"
  # A desktop session unlocks the keyring at login; without one, the keyring asks by itself.
  if [ -z "${XDG_CURRENT_DESKTOP:-}" ] && [ -z "${DESKTOP_SESSION:-}" ]; then
    echo "No desktop session: the system keyring will ask for a password to keep your sign-in (to create it the first time, to unlock it later)."
  fi
  exec "$app" "$@"
fi
echo "The windows are not built yet: starting the core headless (JSON lines on stdin; Ctrl-D ends)."
data="${XDG_DATA_HOME:-$HOME/.local/share}/app.tessoray.desktop"
exec "$build/tools/runner/tessoray-runner" --app-data "$data"
