#!/usr/bin/env bash
# How many messages a second the extension forwards and quorix-devd acknowledges and
# records, when a rule matching every function floods: a page raising 3,500 function-error
# events (a MediaWiki page's count with such a rule) under `ab -c 4` through `php -S` with
# four workers, and one burst of 20,000 events from php-cgi. Events are not capped
# (quorix.monitor.max_events_per_rule=0), so every one of them is forwarded.
#   bench/delivery.sh [BUILD_DIR] [REQUESTS]     (default build, 40)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=$(realpath "${1:-build}")
REQUESTS=${2:-40}
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
DAEMON=$(port) PUB=$(port) WEB=$(port)

cat > "$WORK/config.json" <<JSON
{"id": 1, "namespaces": {"monitor": {"rules": {"json": [
 {"rule_id": 1, "rule_type": "function-error", "rule_name": "Any", "regex_match": ".*",
  "conditions": [{"condition_id": 1, "severity": "notice"}]}]}}}}
JSON
flood_page() {
    cat <<PHP
<?php
function deep(\$depth) {
    if (\$depth > 0) return deep(\$depth - 1);
    \$found = 0;
    for (\$i = 0; \$i < $1; \$i++) \$found += (int) in_array(\$i, [-1]);
    return \$found;
}
echo deep(30);
PHP
}
flood_page 3500 > "$WORK/page.php"
flood_page 20000 > "$WORK/burst.php"
mkdir -p "$WORK/cache"
cat > "$WORK/php.ini" <<INI
zend_extension=$BUILD/quorix.so
quorix.daemon_uri=tcp://127.0.0.1:$DAEMON
quorix.cache_dir=$WORK/cache
quorix.monitor.max_events_per_rule=0
INI

"$BUILD/quorix-devd" --endpoint "tcp://127.0.0.1:$DAEMON" --pub-endpoint "tcp://127.0.0.1:$PUB" \
    --config "$WORK/config.json" --output "$WORK/records.jsonl" --keep-mb 0 > "$WORK/devd.log" 2>&1 &
# The first request of a process fetches the rules into the cache; later ones start with them.
REDIRECT_STATUS=1 SCRIPT_FILENAME="$WORK/page.php" REQUEST_METHOD=GET php-cgi -n -c "$WORK/php.ini" > /dev/null

now() { date +%s.%N; }
ended() { grep -c '"type":"RSHUTDOWN"' "$WORK/records.jsonl" || true; }
# Waits (at most a minute) until the daemon recorded `$1` request ends, then prints when.
wait_ended() {
    for _ in $(seq 6000); do
        [ "$(ended)" -ge "$1" ] && { now; return; }
        sleep 0.01
    done
    echo "the daemon recorded $(ended) of $1 request ends" >&2
    exit 1
}
events() { grep -c '"type":"MON_FUNCTION_ERROR"' "$WORK/records.jsonl" || true; }
report() {  # what, events raised, events before, start, end
    local sent=$(($(events) - $3))
    python3 -c "s=$sent; t=$5-$4; print(f'$1: {s:,} of $2 events recorded in {t:.2f} s: {s/t:,.0f} messages/s')"
}

PHP_CLI_SERVER_WORKERS=4 php -n -c "$WORK/php.ini" -S "127.0.0.1:$WEB" -t "$WORK" > "$WORK/server.log" 2>&1 &
for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$WEB/page.php" && break; sleep 0.01; done
base=$(ended) before=$(events) start=$(now)
ab -q -n "$REQUESTS" -c 4 "http://127.0.0.1:$WEB/page.php" > "$WORK/ab.txt"
end=$(wait_ended $((base + REQUESTS)))
report "php -S, 4 workers, ab -c 4, $REQUESTS pages of 3,500 events" $((REQUESTS * 3500)) "$before" "$start" "$end"

base=$(ended) before=$(events) start=$(now)
REDIRECT_STATUS=1 SCRIPT_FILENAME="$WORK/burst.php" REQUEST_METHOD=GET php-cgi -n -c "$WORK/php.ini" > /dev/null
end=$(wait_ended $((base + 1)))
report "php-cgi, one burst of 20,000 events" 20000 "$before" "$start" "$end"
