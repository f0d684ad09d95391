#!/bin/sh
# A managed bot whose runtime cannot start (not installed, or exits at once),
# watched for as long as a person would notice: one message to it, then the
# daemon's notification poller passes over the ready message every five
# seconds. Each run must end with at most as many launches as the pause
# allows (the first, then one after 30 s, 90 s, 210 s, ...: at most 3 in
# 75 s), at most 3 session records and the daemon answering. Prints one
# "launch-pause" line of counts per reason.
#
#   bench/launch_pause.sh [build-dir] [poller passes]
#
# 17 passes last about 80 s per reason; the suite watches 2.
set -eu
build=${1:-build}
PELLMOR_IO_LAUNCH_WATCH_PASSES=${2:-17} \
  exec "$build/cmd/pellmor/pellmor_cmd_test" \
  --gtest_filter='Reasons/LaunchPauseProgramTest.*'
