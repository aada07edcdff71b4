#!/usr/bin/env bash
# Runs a command in a process namespace of its own (an unprivileged user namespace), with a /proc
# that lists only the processes started inside it. A test that reads the machine's process list
# (the game being played, say) then sees the programs it started and nothing else: another copy
# of itself, or any other program on the machine, can't start or end a game under it. The
# command's last process going ends every process left in the namespace; ctest ending this
# script ends the command too.
set -euo pipefail
exec unshare -rpf --mount-proc --kill-child "$@"
