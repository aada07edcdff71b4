#!/usr/bin/env bash
# Registers the program for the user as the handler of "tessoray:" links, so the browser's
# sign-in callback starts it (a second start then hands the link to the running process).
set -euo pipefail
exe=$(readlink -f "$1")
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
mkdir -p "$apps"

# The program's path as the first word of an Exec value. It is quoted only when it holds a
# character the Desktop Entry rules reserve: simple launchers (xdg-open without a desktop
# session among them) split the value on spaces and take quotes literally. Inside the quotes
# ", `, $ and \ get a backslash; the value's own escapes (\\, \n, \t, \r) come on top, and a
# literal % is written %% so that it is not read as a field code.
exec_word() {
  local p=$1
  local reserved=$' \t\n"\'\\><~|&;$*?#()`' quote=0 i
  for ((i = 0; i < ${#reserved}; i++)); do
    [[ $p == *"${reserved:i:1}"* ]] && quote=1
  done
  if [ $quote = 1 ]; then
    p=${p//\\/\\\\}
    p=${p//\"/\\\"}
    p=${p//\`/\\\`}
    p=${p//\$/\\\$}
    p="\"$p\""
  fi
  p=${p//\\/\\\\}
  p=${p//$'\n'/\\n}
  p=${p//$'\t'/\\t}
  p=${p//$'\r'/\\r}
  p=${p//%/%%}
  printf '%s' "$p"
}

cat >"$apps/app.tessoray.desktop.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Tessoray
Exec=$(exec_word "$exe") %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/tessoray;
DESKTOP
if command -v update-desktop-database >/dev/null; then update-desktop-database "$apps" >/dev/null 2>&1 || true; fi
if command -v xdg-mime >/dev/null; then xdg-mime default app.tessoray.desktop.desktop x-scheme-handler/tessoray || true; fi
