#!/usr/bin/env bash
# The daemon kill table at its full size: 20 runs (different seeds, 60
# SIGKILLs of the real daemon each, 100 notifications for two managed bots,
# agents that run each command once and agents that retry a failed command
# for up to 45 s, kills after a few requests and at the arrival of a lease,
# a handling report, an ack or a release). Each run must end with every
# notification acked exactly once at the fake service, the last within a
# minute of the last kill. Prints one "kill-table" line of counts per run,
# then the totals; exits 1 when a run failed.
#
#   bench/kill_table.sh [gtest filter within the table, default every run]
#
# A run takes one to three minutes; the runs go one after another.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PELLMOR_BUILD_DIR:-$root/build}"
filter="${1:-*}"

if [ ! -x "$build/cmd/pellmor/pellmor_cmd_test" ] || [ ! -x "$build/cmd/pellmor/pellmor" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${PELLMOR_JOBS:-3}" --target pellmor pellmor_cmd_test >/dev/null
fi

out=$(mktemp)
trap 'rm -f "$out"' EXIT
status=0
PELLMOR_KILL_TABLE=full "$build/cmd/pellmor/pellmor_cmd_test" \
  --gtest_filter="Patterns/CloudKillTableTest.*/$filter" >"$out" 2>&1 || status=$?
grep '^kill-table ' "$out" || true
grep -E '^\[  (FAILED|PASSED) ' "$out" || true
awk '/^kill-table /{
  runs++
  for (i = 2; i <= NF; i++) { split($i, kv, "="); v[kv[1]] = kv[2] }
  acked += v["acked"]; total += v["notifications"]; doubles += v["double_acks"]
  if (v["acked"] == v["notifications"] && v["double_acks"] == 0 && v["settle_ms"] < 60000) ok++
  if (v["settle_ms"] > worst) worst = v["settle_ms"]
} END {
  printf "kill-table total: %d runs, %d complete, %d/%d acked, %d double acks, slowest settle %d ms\n",
         runs, ok, acked, total, doubles, worst
}' "$out"
if [ "$status" -ne 0 ]; then
  grep -E '^\[  FAILED  \]|Failure' "$out" | head -40 || true
fi
exit "$status"
