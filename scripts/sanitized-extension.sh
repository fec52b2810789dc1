#!/usr/bin/env bash
# One tree built with AddressSanitizer and UndefinedBehaviorSanitizer: its unit tests, then
# its extension run in real php-cgi, `php -S`, php-fpm and Apache by the integration tests
# of an ordinary build.
#   scripts/sanitized-extension.sh BUILD_DIR TEST_BUILD_DIR PHP_CONFIG
# BUILD_DIR gets the sanitized unit tests and extension; TEST_BUILD_DIR is a configured build
# whose integration tests run against it. QUORIX_TEST_FILTER (a ctest -R regular expression)
# narrows the integration tests run. Any sanitizer report of any process fails the run, even
# one whose test passed.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 tests=$2 php_config=$3
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$build" -DPHP_CONFIG="$php_config" -DQUORIX_SANITIZE=ON -DQUORIX_TEST_PROBE=ON >/dev/null
cmake --build "$build" -j"$jobs" --target quorix_unit_tests quorix quorix_strip_deepbind
cmake --build "$tests" -j"$jobs" --target quorix_integration_tests
status=0
ctest --test-dir "$build" -L unit --output-on-failure -j"$jobs" || status=$?

reports=$(realpath "$build")/sanitizer-reports
rm -rf "$reports"
mkdir -p "$reports"
chmod 1777 "$reports"  # Apache's and php-fpm's workers write here as an unprivileged user
runtime=$(${CXX:-g++} -print-file-name=libasan.so)
# PHP opens extensions with RTLD_DEEPBIND, which the sanitizer runtime refuses; the library
# preloaded ahead of it drops the flag (the runtime then no longer comes first: allowed here).
# Leaks are not looked for: PHP and its libraries leave their process-lifetime memory to exit.
export QUORIX_TEST_EXTENSION="$(realpath "$build")/quorix.so"
# Preloaded into the PHP binaries and servers only (curl and cgi-fcgi stay as they are).
export QUORIX_TEST_PHP_PRELOAD="$(realpath "$build")/quorix_strip_deepbind.so:$runtime"
export ASAN_OPTIONS="verify_asan_link_order=0:detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
# The .phpt run loads its build's extension itself: it is not part of this run. Fibers are
# left out: PHP switches their stacks without telling a runtime it was not built with, which
# then takes reads of a fiber's stack for overflows. The resident-memory tests measure the
# sanitizer's allocator, not ours. PHP's own tests load their build's extension themselves.
# The uncapped flood forwards 80,000 events: slow under the sanitizers, and its code paths
# are the capped case's.
ctest --test-dir "$tests" -L integration -E '^phpt$|^php_src_corpus$|fiber|TheEnginesUnwindingIsNoException|LongRunning|DeliveryUnderFlood.*uncapped' --output-on-failure -j"$jobs" \
    ${QUORIX_TEST_FILTER:+-R "$QUORIX_TEST_FILTER"} || status=$?

if compgen -G "$reports/*" >/dev/null; then
    echo "Sanitizer reports:" >&2
    for report in "$reports"/*; do
        echo "---- $report" >&2
        cat "$report" >&2
    done
    status=1
fi
exit $status
