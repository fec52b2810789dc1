#!/usr/bin/env bash
# Configures, builds and tests one build tree.
#   scripts/ctest-build.sh BUILD_DIR PHP_CONFIG [extra cmake arguments...]
# QUORIX_TEST_FILTER (a ctest -R regular expression) narrows the tests run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 php_config=$2
shift 2
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DPHP_CONFIG="$php_config" "$@" >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" ${QUORIX_TEST_FILTER:+-R "$QUORIX_TEST_FILTER"}
