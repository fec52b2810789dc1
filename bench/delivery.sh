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
DAEMON=$(port) PUB=$(port) WEB=$(port) METRICS=$(port)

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
    --config "$WORK/config.json" --output "$WORK/records.jsonl" --keep-mb 0 \
    --metrics "127.0.0.1:$METRICS" > "$WORK/devd.log" 2>&1 &
# The first request of a process fetches the rules into the cache; later ones start with them.
REDIRECT_STATUS=1 SCRIPT_FILENAME="$WORK/page.php" REQUEST_METHOD=GET php-cgi -n -c "$WORK/php.ini" > /dev/null

now() { date +%s.%N; }
# The daemon's counters, from its /metrics: cheap to ask every few milliseconds, where
# reading the growing records file would take the CPU the daemon needs.
metric() {
    curl -s "http://127.0.0.1:$METRICS/metrics" |
        awk -v m="$1" '$1 == m { n = $2 } END { printf "%d\n", n }'
}
recorded() { metric "quorix_messages_received_total{type=\"$1\"}"; }
accepted() { metric quorix_messages_accepted_total; }
ended() { recorded RSHUTDOWN; }
# Waits (at most a minute) until the daemon recorded `$1` request ends, noting as it goes
# when it had taken in how many messages ("time accepted" lines in $WORK/samples).
wait_ended() {
    for _ in $(seq 3000); do
        echo "$(now) $(accepted)" >> "$WORK/samples"
        [ "$(ended)" -ge "$1" ] && return
        sleep 0.02
    done
    echo "the daemon recorded $(ended) of $1 request ends" >&2
    exit 1
}
# Messages the daemon took in (answered) and recorded since the phase began at `$1` with
# `$2` taken in, and the times: answered, when the last of them was taken in; recorded,
# when the last request's end was recorded.
report() {  # what, start, taken in before
    local end taken
    end=$(now) taken=$(accepted)
    python3 - "$1" "$2" "$3" "$end" "$taken" "$WORK/samples" <<'PY'
import sys
what, start, before, end, taken, samples = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
messages = taken - before
answered = next(float(t) for t, n in (line.split() for line in open(samples)) if int(n) >= taken)
print(f'{what}: {messages:,} messages; answered in {answered - start:.2f} s ({messages / (answered - start):,.0f} messages/s), '
      f'recorded in {end - start:.2f} s ({messages / (end - start):,.0f} messages/s)')
PY
}

PHP_CLI_SERVER_WORKERS=4 php -n -c "$WORK/php.ini" -S "127.0.0.1:$WEB" -t "$WORK" > "$WORK/server.log" 2>&1 &
for _ in $(seq 500); do curl -s -o /dev/null "http://127.0.0.1:$WEB/page.php" && break; sleep 0.01; done
wait_ended 2
: > "$WORK/samples"
base=$(ended) before=$(accepted) start=$(now)
ab -q -n "$REQUESTS" -c 4 "http://127.0.0.1:$WEB/page.php" > "$WORK/ab.txt" &
client=$!
wait_ended $((base + REQUESTS))
wait $client
report "php -S, 4 workers, ab -c 4, $REQUESTS pages of 3,500 events" "$start" "$before"

: > "$WORK/samples"
base=$(ended) before=$(accepted) start=$(now)
REDIRECT_STATUS=1 SCRIPT_FILENAME="$WORK/burst.php" REQUEST_METHOD=GET php-cgi -n -c "$WORK/php.ini" > /dev/null &
client=$!
wait_ended $((base + 1))
wait $client
report "php-cgi, one burst of 20,000 events" "$start" "$before"
echo "dropped by PHP processes: $(metric 'quorix_messages_dropped_total{host="'"$(hostname)"'"}'), by the daemon's intake: $(metric quorix_intake_dropped_total)"
