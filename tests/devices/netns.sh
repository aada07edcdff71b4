#!/usr/bin/env bash
# Runs a command in a network namespace of its own (an unprivileged user namespace), with
# only the loopback interface, up and multicast-capable, and the multicast range routed to
# it. Light tests bind fixed UDP ports (the Govee protocol's) and announce services over
# multicast DNS: here they can't meet another program, or another copy of themselves.
# Each leading "--address A/N" puts that address on the loopback interface too, so a test can
# play a computer with public addresses of its own. Each "--elsewhere A/N" routes that network
# to loopback without making it an address of the computer's: a server listening on every
# address answers there, as a machine elsewhere would. "--own-hosts" gives the namespace an
# /etc/hosts of its own (a mount namespace too), a copy the command may rewrite in place at
# the path TESSORAY_NETNS_HOSTS names, so a name can move while a test runs.
# TESSORAY_NETNS tells the command it runs in such a namespace (a test may change its
# addresses only there).
set -euo pipefail
addresses=()
elsewhere=()
own_hosts=0
while [[ ${1-} == --address || ${1-} == --elsewhere || ${1-} == --own-hosts ]]; do
  case $1 in
    --address) addresses+=("$2"); shift 2 ;;
    --elsewhere) elsewhere+=("$2"); shift 2 ;;
    --own-hosts) own_hosts=1; shift ;;
  esac
done
namespaces=-rn
((own_hosts)) && namespaces=-rnm
exec unshare "$namespaces" bash -c '
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo
  n=$1
  shift
  for ((i = 0; i < n; i++)); do
    ip addr add "$1" dev lo nodad 2>/dev/null || ip addr add "$1" dev lo
    shift
  done
  n=$1
  shift
  for ((i = 0; i < n; i++)); do
    ip route add local "$1" dev lo
    shift
  done
  export TESSORAY_NETNS=1
  if (($1)); then
    shift
    hosts=$(mktemp)
    trap "rm -f \"$hosts\"" EXIT
    cat /etc/hosts >"$hosts"
    mount --bind "$hosts" /etc/hosts
    export TESSORAY_NETNS_HOSTS=$hosts
    "$@"
  else
    shift
    exec "$@"
  fi' netns "${#addresses[@]}" "${addresses[@]}" "${#elsewhere[@]}" "${elsewhere[@]}" "$own_hosts" "$@"
