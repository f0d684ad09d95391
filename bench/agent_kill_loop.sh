#!/bin/sh
# The agent generation kill loop at full size: a generation of 200 documents
# (a tenth placed three times) killed at random file steps, each kill resumed
# by the next pass, until it publishes the tree of an uninterrupted run.
#
#   bench/agent_kill_loop.sh [build-dir] [documents] [kills]
#
# The suite runs the loop on 12 documents with 6 kills;
# `bench/agent_kill_loop.sh build 12 20` is the former suite run.
set -eu
build=${1:-build}
PELLMOR_IO_KILL_LOOP_DOCS=${2:-200} PELLMOR_IO_KILL_LOOP_KILLS=${3:-100} \
  exec "$build/internal/pellmorsync/pellmor_sync_test" \
  --gtest_filter='AgentGenerationTest.AGenerationKilledAtRandomStepsEndsInTheUninterruptedTree'
