#!/usr/bin/env bash
# The session against ZeroMQ, NATS and raw TCP, measured in the same run: checks the anchors'
# packages (it installs nothing: scripts/install-deps --bench does), configures and builds the
# Release tree with the benchmarks, runs bench-session-vs-anchors with its repetitions, then
# prints the driver's figure and goal table again at the end.
#   bench/session_vs_anchors/run.sh [driver flags, e.g. --benchmark_filter=tp/8B]
# BUILD_DIR (default build-bench at the repository root), REPETITIONS (default 3) and JOBS
# (default 4) change what they name.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build-bench}

missing=()
for package in libzmq3-dev nats-server libnats-dev; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$package")
done
if ((${#missing[@]} > 0)); then
  echo "run.sh: not installed: ${missing[*]}; the rows that need them are left out" \
       "(install with scripts/install-deps --bench)"
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUREL_BUILD_BENCH=ON -DQUREL_BUILD_TESTS=ON -DQUREL_WERROR=ON \
  >/dev/null
ninja -C "$build" -j"${JOBS:-4}" bench-session-vs-anchors

output=$(mktemp)
# The driver kills its nats-server when it ends, also on SIGINT and SIGTERM; a driver killed
# with SIGKILL cannot: the server's pid is its first line, and the server is ended here.
leftovers() {
  local line pid config
  line=$(grep -m1 '^nats-server pid ' "$output" || true)
  if [[ -n "$line" ]]; then
    pid=$(awk '{print $3}' <<<"$line")
    config=$(sed -n 's/.*(configuration \(.*\))$/\1/p' <<<"$line")
    if [[ -n "$config" && -r /proc/$pid/cmdline ]] && tr '\0' ' ' </proc/"$pid"/cmdline | grep -qF -- "$config"; then
      echo "run.sh: ending the nats-server (pid $pid) the driver left"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    [[ -n "$config" ]] && rm -rf "$(dirname "$config")"
  fi
  rm -f "$output"
}
trap leftovers EXIT

status=0
"$build/bench/session_vs_anchors/bench-session-vs-anchors" --benchmark_repetitions="${REPETITIONS:-3}" "$@" \
  | tee "$output" || status=$?
echo
sed -n '/^Session against the anchors/,$p' "$output"
exit "$status"
