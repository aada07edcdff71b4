#!/usr/bin/env bash
# Starts the program from a build folder. Without a display it says how to use a virtual one.
set -euo pipefail
build=${1:-build}
if [ -x "$build/src/tessoray" ]; then
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display found: run it under a virtual one with: xvfb-run -a $build/src/tessoray"
    exit 0
  fi
  exec "$build/src/tessoray" "$@"
fi
echo "The windows are not built yet: starting the core headless (JSON lines on stdin; Ctrl-D ends)."
data="${XDG_DATA_HOME:-$HOME/.local/share}/app.tessoray.desktop"
exec "$build/tools/runner/tessoray-runner" --app-data "$data"
