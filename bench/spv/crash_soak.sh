#!/usr/bin/env bash
# crash_soak.sh BUILD_DIR [REPEATS]
# The longer run of the crash-safety test: the program killed (SIGKILL) at
# random moments of an intake of a few hundred messages and started again,
# REPEATS times over (20 by default), each with a fresh seed. Stops at the
# first failure and prints its seed.
set -euo pipefail
build=${1:?usage: crash_soak.sh BUILD_DIR [REPEATS]}
repeats=${2:-20}
test=$build/tests/spv/poller/spv_poller_serve_test
[[ -x $test ]] || { echo "build the spv_poller_serve_test target first ($test)" >&2; exit 1; }
exec "$test" --gtest_filter='PollerServe.KilledDuringAnIntake*' --gtest_repeat="$repeats" --gtest_break_on_failure
