#!/bin/sh
# Runs a test program inside a network namespace of its own: only a loopback interface, up,
# with multicast on and the multicast range routed to it, with 127.0.0.1 as the source of
# datagrams sent from an unspecified address (as a host's interface address would be). No
# traffic of the program reaches the machine's real interfaces. Creating the namespace needs root: without it the program
# is not run and the exit code 77 tells CTest the test was skipped.
set -eu
if ! unshare -n true 2>/dev/null; then
  echo "skipped: cannot create a network namespace (unshare -n needs root)"
  exit 77
fi
exec unshare -n sh -c '
  set -e
  ip link set lo up
  ip link set lo multicast on
  ip route add 224.0.0.0/4 dev lo src 127.0.0.1
  exec "$@"
' run_in_netns "$@"
