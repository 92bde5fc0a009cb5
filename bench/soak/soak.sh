#!/usr/bin/env bash
# soak.sh BUILD_DIR [ROUNDS] [SEED]
# A long soak: ROUNDS rounds (60 by default) of new messages, seeded faults
# of the SPV stand-in and SIGKILLs, then the whole archive checked. The seed
# is printed; give it again to replay the same schedule.
set -euo pipefail
build=${1:?usage: soak.sh BUILD_DIR [ROUNDS] [SEED]}
test=$build/bench/soak/soak_replay
[[ -x $test ]] || { echo "build the soak_replay target first ($test)" >&2; exit 1; }
export NORVANE_SOAK_ROUNDS=${2:-60}
[[ -n ${3:-} ]] && export NORVANE_SOAK_SEED=$3
exec "$test"
