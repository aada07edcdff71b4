#!/bin/sh
# run.sh SOURCE_DIR WORK_DIR FAKE_SERVER: installs the JavaScript client from the committed
# lockfile into WORK_DIR and runs the check there. Exit 77 (skipped) without Node.js.
set -e
src="$1"; work="$2"; server="$3"
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "node or npm is missing: skipping the JavaScript client check"
  exit 77
fi
mkdir -p "$work"
cp "$src/package.json" "$src/package-lock.json" "$src/faithful.test.mjs" "$work/"
cd "$work"
npm ci --no-audit --no-fund --loglevel=error
FAKE_OBS_SERVER="$server" exec node --test faithful.test.mjs
