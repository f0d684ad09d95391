#!/usr/bin/env bash
# Resident memory of an idle daemon: `pellmor bus run` in a fresh home,
# measured once it listens and has answered one `bus health`, and again a
# few seconds later. Prints the resident set and its parts (the program's
# code and data mapped from its file, anonymous memory) from /proc. The goal:
# at most 8 MiB.
#
#   bench/idle_rss.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PELLMOR_BUILD_DIR:-$root/build}"
bin="$build/cmd/pellmor/pellmor"
[ -x "$bin" ] || { echo "bench/idle_rss.sh: build $bin first" >&2; exit 1; }

tmp=$(mktemp -d)
daemon=""
cleanup() {
  if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then kill -TERM "$daemon"; wait "$daemon" || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" PELLMOR_IO_HOME="$tmp/home/.pellmor-io"
mkdir -p "$HOME"
"$bin" bus init >/dev/null
"$bin" bus run >"$tmp/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 1 300); do
  [ -S "$PELLMOR_IO_HOME/daemon.sock" ] && break
  kill -0 "$daemon" 2>/dev/null || { cat "$tmp/daemon.log" >&2; exit 1; }
  sleep 0.1
done
"$bin" bus health >/dev/null

field() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$daemon/status"; }
report() {
  printf '%s: resident %s kB (file %s kB, anonymous %s kB), %s threads\n' "$1" \
    "$(field VmRSS)" "$(field RssFile)" "$(field RssAnon)" "$(field Threads)"
}
report "after start"
sleep 5
report "idle"
rss=$(field VmRSS)
awk -v kb="$rss" 'BEGIN { printf "idle resident: %.2f MiB (goal 8 MiB)\n", kb / 1024; exit !(kb <= 8192) }'
