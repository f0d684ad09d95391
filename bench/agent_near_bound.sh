#!/bin/sh
# An agent library near the 10,000 files a generation may hold, through the
# real program: `sync once --profile` after one changed document publishes
# again, the next is unchanged, and a manifest past the bound is refused
# before any download.
#
#   bench/agent_near_bound.sh [build-dir] [files]
#
# The suite runs the same case at 3,000 live files.
set -eu
build=${1:-build}
PELLMOR_IO_NEAR_BOUND_FILES=${2:-9000} \
  exec "$build/cmd/pellmor/pellmor_cmd_test" \
  --gtest_filter='SyncCommandsProgramTest.AnAgentLibraryNearTheFileBoundPublishesAgain'
