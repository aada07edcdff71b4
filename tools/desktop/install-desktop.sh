#!/usr/bin/env bash
# Registers the program for the user as the handler of "tessoray:" links, so the browser's
# sign-in callback starts it (a second start then hands the link to the running process).
set -euo pipefail
exe=$(readlink -f "$1")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"
cat >"$apps/app.tessoray.desktop.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tessoray
Exec="$exe" %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/tessoray;
DESKTOP
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default app.tessoray.desktop.desktop x-scheme-handler/tessoray || true; fi
