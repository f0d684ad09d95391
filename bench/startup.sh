#!/usr/bin/env bash
# Start-up cost of `pellmor version` against a trivial C++ program, measured
# side by side in one run. The goal: pellmor within 1.5x of the trivial program.
#
#   bench/startup.sh [runs]
#
# Uses hyperfine when it is installed (scripts/bootstrap installs it), else a
# plain loop timed with date +%s%N. Exits 1 when the goal is missed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PELLMOR_BUILD_DIR:-$root/build}"
runs="${1:-300}"

if [ ! -x "$build/cmd/pellmor/pellmor" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target pellmor >/dev/null
fi
bin="$build/cmd/pellmor/pellmor"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/config" PELLMOR_IO_HOME="$tmp/home/.pellmor-io"
mkdir -p "$HOME" "$XDG_CONFIG_HOME"

# The baseline: a C++ program that links the C++ runtime and prints a line.
cat >"$tmp/trivial.cpp" <<'CPP'
#include <iostream>
int main() { std::cout << "dev\n"; }
CPP
"${CXX:-c++}" -O2 -o "$tmp/trivial" "$tmp/trivial.cpp"

if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 30 --runs "$runs" --export-json "$tmp/result.json" \
    -n trivial "$tmp/trivial" -n "pellmor version" "$bin version"
  read -r trivial pellmor < <(python3 - "$tmp/result.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print(r["trivial"]["median"], r["pellmor version"]["median"])
PY
)
else
  measure() {
    local start end
    for _ in $(seq 30); do "$@" >/dev/null; done
    start=$(date +%s%N)
    for _ in $(seq "$runs"); do "$@" >/dev/null; done
    end=$(date +%s%N)
    python3 -c "print(($end - $start) / 1e9 / $runs)"
  }
  trivial=$(measure "$tmp/trivial")
  pellmor=$(measure "$bin" version)
fi

python3 - "$trivial" "$pellmor" <<'PY'
import sys
trivial, pellmor = float(sys.argv[1]), float(sys.argv[2])
ratio = pellmor / trivial
print(f"trivial C++ program: {trivial * 1e3:.3f} ms")
print(f"pellmor version:     {pellmor * 1e3:.3f} ms")
print(f"ratio:               {ratio:.2f}x (goal: at most 1.5x)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
