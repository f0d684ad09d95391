#!/usr/bin/env bash
# Start-up cost of `pellmor version` against a trivial C++ program, measured
# side by side in one run. The goal: pellmor within 1.5x of the trivial program.
#
# Then the runtime slot's dispatch: a bound command (`bus health`) of the
# release copy of the program (version 1.2.0, which dispatches; the dev build
# never does) on an account whose slot is ready, so the launcher re-executes
# into the slot binary (two execs), against the same command on an account
# without a slot (one exec). Reported only; it has no goal.
#
#   bench/startup.sh [runs]
#
# Uses hyperfine when it is installed (scripts/bootstrap installs it), else a
# plain loop timed with date +%s%N; then counts both start-ups' page faults
# and (with valgrind) instructions, which the machine's load does not move.
# Exits 1 when the goal is missed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="${PELLMOR_BUILD_DIR:-$root/build}"
runs="${1:-300}"

if [ ! -x "$build/cmd/pellmor/pellmor" ] || [ ! -x "$build/cmd/pellmor/pellmor-release-fixture" ] ||
   [ ! -x "$build/bench/slot_startup_home" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"${PELLMOR_JOBS:-3}" --target pellmor pellmor-release-fixture slot_startup_home >/dev/null
fi
bin="$build/cmd/pellmor/pellmor"
release="$build/cmd/pellmor/pellmor-release-fixture"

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

measure() {
  local start end
  for _ in $(seq 30); do "$@" >/dev/null; done
  start=$(date +%s%N)
  for _ in $(seq "$runs"); do "$@" >/dev/null; done
  end=$(date +%s%N)
  python3 -c "print(($end - $start) / 1e9 / $runs)"
}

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
  trivial=$(measure "$tmp/trivial")
  pellmor=$(measure "$bin" version)
fi

# Two accounts of the release copy: one without a slot, one with a ready slot
# on a copy of the release program. The version gate is skipped (no service).
export PELLMOR_IO_SKIP_VERSION_CHECK=1
plain="$tmp/plain/.pellmor-io"
slotted="$tmp/slotted/.pellmor-io"
mkdir -p "$(dirname "$plain")" "$(dirname "$slotted")"
PELLMOR_IO_HOME="$plain" "$release" bus init >/dev/null 2>&1
PELLMOR_IO_HOME="$slotted" "$release" bus init >/dev/null 2>&1
"$build/bench/slot_startup_home" "$slotted" "$release" 1.2.0 >/dev/null
# The slotted command must really run on the slot: its stderr stays clean.
if ! err=$(PELLMOR_IO_HOME="$slotted" "$release" bus health 2>&1 >/dev/null) || [ -n "$err" ]; then
  echo "bench/startup.sh: the bound command on the ready slot failed: $err" >&2
  exit 1
fi
slot_cmd=(env PELLMOR_IO_HOME="$slotted" "$release" bus health)
plain_cmd=(env PELLMOR_IO_HOME="$plain" "$release" bus health)
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 10 --runs "$runs" --export-json "$tmp/slot.json" \
    -n "without slot" "${plain_cmd[*]}" -n "ready slot" "${slot_cmd[*]}"
  read -r noslot slot < <(python3 - "$tmp/slot.json" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
print(r["without slot"]["median"], r["ready slot"]["median"])
PY
)
else
  noslot=$(measure "${plain_cmd[@]}")
  slot=$(measure "${slot_cmd[@]}")
fi

# The same two start-ups counted in units the machine's load does not move:
# page faults and instructions in user space (callgrind, when valgrind is
# installed). Most of a start-up's time is the kernel mapping pages and the
# dynamic loader relocating, so these say where a slower figure comes from.
export PELLMOR_BENCH_CALLGRIND="$(command -v valgrind || true)"
python3 - "$tmp/trivial" "$bin" <<'PY'
import os, re, resource, subprocess, sys

def faults(argv, runs=50):
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
    for _ in range(runs):
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
    return (resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before) / runs

def instructions(argv):
    grind = os.environ.get("PELLMOR_BENCH_CALLGRIND")
    if not grind:
        return None
    r = subprocess.run([grind, "--tool=callgrind", "--callgrind-out-file=/dev/null", *argv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    m = re.search(r"Collected : (\d+)", r.stderr)
    return int(m.group(1)) if m else None

trivial, pellmor = [sys.argv[1]], [sys.argv[2], "version"]
print(f"page faults:         trivial {faults(trivial):.0f}, pellmor version {faults(pellmor):.0f}")
ti, pi = instructions(trivial), instructions(pellmor)
if ti and pi:
    print(f"instructions:        trivial {ti:,}, pellmor version {pi:,} ({pi / ti:.2f}x)")
PY

python3 - "$trivial" "$pellmor" "$noslot" "$slot" <<'PY'
import sys
trivial, pellmor, noslot, slot = (float(a) for a in sys.argv[1:5])
ratio = pellmor / trivial
print(f"trivial C++ program: {trivial * 1e3:.3f} ms")
print(f"pellmor version:     {pellmor * 1e3:.3f} ms")
print(f"ratio:               {ratio:.2f}x (goal: at most 1.5x)")
print(f"bus health, no slot:    {noslot * 1e3:.3f} ms")
print(f"bus health, ready slot: {slot * 1e3:.3f} ms ({(slot - noslot) * 1e3:+.3f} ms, {slot / noslot:.2f}x)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
