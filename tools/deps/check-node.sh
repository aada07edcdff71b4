#!/usr/bin/env bash
# The pages need Node.js 20.19 or newer with its own npm.
set -euo pipefail
if ! command -v node >/dev/null 2>&1; then
  echo "Node.js 20.19 or newer is needed to build the pages; none was found." >&2; exit 1
fi
v=$(node -p 'process.versions.node')
IFS=. read -r major minor _ <<<"$v"
if [ "$major" -lt 20 ] || { [ "$major" -eq 20 ] && [ "$minor" -lt 19 ]; }; then
  echo "Node.js $v is too old: the pages need 20.19 or newer." >&2; exit 1
fi
