#!/usr/bin/env bash
# Runs a command in a network namespace of its own (an unprivileged user namespace), with
# only the loopback interface, up and multicast-capable, and the multicast range routed to
# it. Light tests bind fixed UDP ports (the Govee protocol's) and announce services over
# multicast DNS: here they can't meet another program, or another copy of themselves.
set -euo pipefail
exec unshare -rn bash -c '
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  exec "$@"' netns "$@"
