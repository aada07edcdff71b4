#!/usr/bin/env bash
# Starts the program from a build folder. Without a display it says how to use a virtual one.
set -euo pipefail
build=${1:-build}
# Without a cloud origin of its own, the program signs in against the local cloud stand-in
# (it prints its origin first and ends with this process).
standin="$build/tools/cloud-standin/tessoray-cloud-standin"
if [ -z "${TESSORAY_CLOUD_ORIGIN:-}" ] && [ -x "$standin" ]; then
  exec {standin_fd}< <(exec "$standin")
  read -r -t 10 -u "$standin_fd" TESSORAY_CLOUD_ORIGIN && export TESSORAY_CLOUD_ORIGIN
fi
if [ -x "$build/src/tessoray" ]; then
  "$(dirname "$0")/desktop/install-desktop.sh" "$build/src/tessoray"
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: run it under a virtual one with: xvfb-run -a make run"
    exit 0
  fi
  exec "$build/src/tessoray" "$@"
fi
echo "The windows are not built yet: starting the core headless (JSON lines on stdin; Ctrl-D ends)."
data="${XDG_DATA_HOME:-$HOME/.local/share}/app.tessoray.desktop"
exec "$build/tools/runner/tessoray-runner" --app-data "$data"
