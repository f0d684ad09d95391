#!/usr/bin/env bash
# What a message round trip (send, receive, ack: three requests) costs the
# daemon in counts the machine's load does not move: the instructions its
# request threads run (valgrind's callgrind, from the accepted connection to
# its close) and the system calls it makes (strace), each divided by the
# round trips of messages_bench's BM_RoundTripAlternating (counted by its acks).
#
#   bench/roundtrip_counts.sh [build dir]
#
# Needs valgrind and strace; builds pellmor and messages_bench when missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${1:-${PELLMOR_BUILD_DIR:-$root/build}}"
if [ ! -x "$build/cmd/pellmor/pellmor" ] || [ ! -x "$build/bench/messages_bench" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${PELLMOR_JOBS:-3}" --target pellmor messages_bench >/dev/null
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The bench starts the daemon through PELLMOR_BENCH_DAEMON_WRAPPER with the
# daemon's command line as arguments.
cat >"$tmp/callgrind.sh" <<EOF
#!/bin/sh
exec valgrind --tool=callgrind --callgrind-out-file=$tmp/callgrind.out --toggle-collect='*Daemon::handleConn*' "\$@"
EOF
# strace attaches to the running daemon, so that the bench's SIGTERM reaches
# the daemon itself (strace would leave it running).
cat >"$tmp/strace.sh" <<EOF
#!/bin/sh
"\$@" &
pid=\$!
strace -f -o $tmp/strace.out -s 100 -p "\$pid" 2>/dev/null &
trap 'kill -TERM "\$pid" 2>/dev/null' TERM INT
while kill -0 "\$pid" 2>/dev/null; do wait "\$pid"; done
wait
EOF
chmod +x "$tmp/callgrind.sh" "$tmp/strace.sh"

run() {
  PELLMOR_BENCH_DAEMON_WRAPPER="$1" "$build/bench/messages_bench" \
    --benchmark_filter=BM_RoundTripAlternating >"$tmp/bench.txt" 2>&1 ||
    { cat "$tmp/bench.txt" >&2; exit 1; }
}

run "$tmp/callgrind.sh"
# Every request is one accepted connection, and every round trip ends with
# one messages.ack: the calls of its handler count the round trips.
total=$(callgrind_annotate "$tmp/callgrind.out" 2>/dev/null | awk '/PROGRAM TOTALS/ {gsub(",", "", $1); print $1}')
trips=$(awk '
  # Names are written once, later mentions give only their number.
  /^c?fn=\([0-9]+\)/ {
    match($0, /\([0-9]+\)/); num = substr($0, RSTART + 1, RLENGTH - 2)
    if ($0 ~ /MessageHandlers::answerFinish/) ack[num] = 1
    callee = ($0 ~ /^cfn=/) && (num in ack)
    next
  }
  callee && /^calls=/ {split($0, a, "[= ]"); n += a[2]; callee = 0}
  END {print n + 0}' "$tmp/callgrind.out")
[ -n "$trips" ] && [ "$trips" -gt 0 ] || { echo "no round trips counted" >&2; exit 1; }
echo "round trips: $trips"
echo "instructions a round trip (request threads): $((total / trips))"

run "$tmp/strace.sh"
# The threads that accept connections serve them; their calls from the
# first request to the last, per round trip.
echo "system calls a round trip (request threads):"
awk -v trips="$trips" '
  NR == FNR {if (/accept4\(/) {split($0, f, " "); serving[f[1]] = 1} if (/messages\.ack/) last = FNR; next}
  !started && /messages\.send/ {started = 1}
  !started || FNR > last {next}
  /resumed>/ || /^[0-9]+ +(\+\+\+|---)/ {next}
  {split($0, f, " "); if (!(f[1] in serving)) next}
  {if (match($0, /^[0-9]+ +[a-z_0-9]+\(/)) {s = substr($0, RSTART, RLENGTH - 1); sub(/^[0-9]+ +/, "", s); n[s]++}}
  END {for (s in n) if (n[s] / trips >= 0.5) printf "  %-12s %6.1f\n", s, n[s] / trips}' \
  "$tmp/strace.out" "$tmp/strace.out" | sort -k2 -nr
