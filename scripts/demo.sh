#!/usr/bin/env bash
# Builds the extension and shows it working: the development daemon with the sample
# configuration, the module's phpinfo() section and quorixinfo() under php-cgi, then
# one monitored page and what the daemon received from it, the page again with its code
# trace, a command-line job scheduled through the Job Queue from a PHP CLI script, and the
# same page collected by Scry with a token from the development daemon.
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)

scripts/install-deps.sh
rm -f build-demo/console.db build-demo/console.db-wal build-demo/console.db-shm
cmake -S . -B build-demo -DPHP_CONFIG=php-config8.2 -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF >/dev/null
cmake --build build-demo -j"$(nproc)"

work=$(mktemp -d)
trap 'kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; rm -rf "$work"' EXIT
port=${QUORIX_DEMO_PORT:-10090}
build-demo/quorix-devd --endpoint "tcp://127.0.0.1:$port" --pub-endpoint "tcp://127.0.0.1:$((port + 1))" \
    --jobs-commands --jobs-allow-command /bin/sh \
    --config tools/devd/sample-config.json --output "$work/daemon.jsonl" --jobs-tick 100 \
    --console "127.0.0.1:$((port + 2))" --console-db "$PROJECT/build-demo/console.db" &
daemon=$!
sleep 0.3

cat >"$work/php.ini" <<INI
zend_extension=$PROJECT/build-demo/quorix.so
quorix.daemon_uri=tcp://127.0.0.1:$port
quorix.cache_dir=$work
quorix.log_file=$work/quorix.log
quorix.codetracing.enable_request=1
INI

cgi() {
    env -i PATH="$PATH" PHP_INI_SCAN_DIR= ${SCRYTOK:+HTTP_SCRYTOK=$SCRYTOK} REDIRECT_STATUS=200 GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET QUERY_STRING="${QUERY:-}" \
        SCRIPT_FILENAME="$PROJECT/demo/$1" SCRIPT_NAME="/$1" REQUEST_URI="/$1" HTTP_HOST=demo.local SERVER_PORT=80 \
        php-cgi8.2 -c "$work/php.ini" | sed '1,/^\r\{0,1\}$/d'
}

echo "==== php-cgi: the Quorix section of phpinfo() and quorixinfo() ===="
cgi info.php
echo
echo "==== php-cgi: demo/index.php, a page that passes every sample rule ===="
cgi index.php
echo
echo "==== php-cgi: demo/index.php again, asking for its code trace with dump_data=1 ===="
QUERY=dump_data=1 cgi index.php >/dev/null
sleep 0.5
echo
echo "==== php (CLI): demo/job.php schedules a command-line job and prints its output ===="
env -i PATH="$PATH" PHP_INI_SCAN_DIR= php8.2 -c "$work/php.ini" demo/job.php
echo
echo "==== what quorix-devd received (one JSON line per message) ===="
cat "$work/daemon.jsonl"
echo
echo "==== the trace of the second page, as 'quorix-devd trace' prints it ===="
build-demo/quorix-devd trace "$work/daemon.jsonl"
echo
echo "==== php-cgi: demo/index.php again, with a Scry token in its scrytok header ===="
SCRYTOK=$(build-demo/quorix-devd token --config tools/devd/sample-config.json --ttl 600 --holder demo) cgi index.php
sleep 0.5
echo
echo "==== quorix-devd scry: what Scry collected for it ===="
build-demo/quorix-devd scry "$work/daemon.jsonl"
kill "$daemon"
wait "$daemon" 2>/dev/null || true
echo
echo "==== the console keeps what these requests sent; open it with ===="
echo "build-demo/quorix-devd --config tools/devd/sample-config.json --console 127.0.0.1:8090 --console-db build-demo/console.db  # then browse http://127.0.0.1:8090/"
