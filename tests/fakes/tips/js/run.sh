#!/bin/sh
# run.sh SOURCE_DIR WORK_DIR PROGRAM [ARGS...]: installs the Socket.IO packages from the
# committed lockfile into WORK_DIR, then runs PROGRAM with TESSORAY_SOCKETIO_DIR=WORK_DIR.
# Exit 77 (skipped) without Node.js.
set -e
src="$1"; work="$2"; shift 2
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node or npm is missing: skipping the Socket.IO server check"
  exit 77
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/streamlabs_server.js" "$src/reference_client.js" "$work/"
if [ ! -f "$work/node_modules/.tessoray-lock" ] || ! cmp -s "$src/package-lock.json" "$work/node_modules/.tessoray-lock"; then
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
  cp "$src/package-lock.json" "$work/node_modules/.tessoray-lock"
fi
TESSORAY_SOCKETIO_DIR="$work" exec "$@"
