#!/usr/bin/env bash
# Runs the .phpt tests with PHP's own run-tests.php against the built extension.
#   tests/run-phpt.sh PHP PHP_CGI RUN_TESTS_PHP EXTENSION PHPT_DIR WORK_DIR
# The tests run on copies in WORK_DIR, where run-tests.php leaves its .out/.diff files.
set -euo pipefail
php=$1 php_cgi=$2 run_tests=$3 extension=$4 phpt_dir=$5 work=$6

rm -rf "$work"
mkdir -p "$work/cache"
cp "$phpt_dir"/*.phpt "$work/"

export NO_INTERACTION=1 TEST_PHP_EXECUTABLE="$php"
[ -n "$php_cgi" ] && export TEST_PHP_CGI_EXECUTABLE="$php_cgi"

# Nothing listens on port 1 of the loopback: requests are still traced, and the worker
# gives up on the daemon at once.
status=0
"$php" -n "$run_tests" -q -n -p "$php" -w "$work/failed.txt" \
    -d "zend_extension=$extension" \
    -d "quorix.cache_dir=$work/cache" \
    -d "quorix.daemon_uri=tcp://127.0.0.1:1" \
    -d "quorix.log_file=$work/quorix.log" \
    "$work" || status=$?
if [ -s "$work/failed.txt" ]; then
    for test in $(cat "$work/failed.txt"); do
        echo "==== ${test%.phpt}.diff"
        cat "${test%.phpt}.diff" 2>/dev/null || true
    done
    exit 1
fi
exit "$status"
