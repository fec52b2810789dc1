#!/usr/bin/env bash
# The console's list over a full store: 100,000 requests (COUNT, default 100000) written
# straight into a console database, then the time of the first page, a filtered page and a
# deep page, as curl measures them against quorix-devd --console.
#   bench/console_list.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
count=${COUNT:-100000}
work=$(mktemp -d)
daemon=
trap '[ -n "$daemon" ] && kill "$daemon" 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT

start() {
    "$build/quorix-devd" --endpoint "tcp://127.0.0.1:*" --no-pub --output /dev/null --console-db "$work/console.db" \
        --console-keep "$count" --console 127.0.0.1:0 2>"$work/devd.log" &
    daemon=$!
    for _ in $(seq 100); do grep -q "console on" "$work/devd.log" && break; sleep 0.1; done
    console=$(grep -o 'http://[^/]*/' "$work/devd.log" | tail -1)
}

start  # makes the schema
kill "$daemon"; wait "$daemon" 2>/dev/null || true
sqlite3 "$work/console.db" <<SQL
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $count)
INSERT INTO requests (request_ref, received_ms, method, url, host, status, duration_ms, peak_memory, events, rules, bytes)
SELECT i, 1700000000000 + i * 10, 'GET', 'http://shop.local/product.php?id=' || i, 'web1',
       CASE WHEN i % 50 = 0 THEN 500 ELSE 200 END, (i % 997) * 0.5, 2097152, i % 7 = 0,
       CASE WHEN i % 7 = 0 THEN 'Slow request' ELSE '' END, 300 FROM n;
SQL
start
measure() {
    curl -s -o /dev/null -w "%{time_total}" "$console$1"
}
printf '%-40s %s\n' "page" "seconds (best of 5)"
for path in "api/requests" "api/requests?url=product.php%3Fid%3D4242" "api/requests?url=product.php" "api/requests?status=500&min_ms=400" \
    "api/requests?rule=Slow&page=100"; do
    best=
    for _ in 1 2 3 4 5; do
        t=$(measure "$path")
        best=$(printf '%s\n%s\n' "$t" "${best:-$t}" | sort -g | head -1)
    done
    printf '%-40s %s\n' "/$path" "$best"
done
