#!/usr/bin/env bash
# A fleet on one machine: POOLS php-fpm pools, each behind an Apache front and with a
# quorix-devd of its own that serves /metrics and exports every request over OTLP to one
# endpoint (bench/otlp_sink.py), one Prometheus scraping all daemons, and `ab` loading every
# pool at once for DURATION seconds. Reports, per daemon, its CPU against its pool's PHP
# processes' CPU, its CPU and memory per 1,000 requests, its memory over the run (sampled),
# and what anyone dropped; for the fleet, the export lag and what Prometheus saw.
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)
BENCH=$PROJECT/bench
BUILD=$PROJECT/build-bench
EXTENSION_DIR=$(php-config8.2 --extension-dir)
APACHE_MODULES=/usr/lib/apache2/modules
# shellcheck source=bench/server_common.sh
source "$BENCH/server_common.sh"

pools=8
duration=300
concurrency=2
workers=2
script=page
build=true
keep=false

usage() {
    cat <<EOF
Usage: bench/fleet.sh [--pools N] [--duration S] [--concurrency C] [--hello] [--no-build] [--keep]
  --pools N        php-fpm pools, each with its own daemon (default $pools)
  --duration S     seconds of load (default $duration)
  --concurrency C  clients of ab per pool (default $concurrency); each pool has $workers PHP workers
  --hello          load hello.php instead of page.php
  --no-build       use build-bench as it is
  --keep           keep the working directory
EOF
    exit "${1:-0}"
}

while (($#)); do
    case $1 in
        --pools) pools=$2; shift 2 ;;
        --duration) duration=$2; shift 2 ;;
        --concurrency) concurrency=$2; shift 2 ;;
        --hello) script=hello; shift ;;
        --no-build) build=false; shift ;;
        --keep) keep=true; shift ;;
        -h | --help) usage ;;
        *) usage 2 ;;
    esac
done
declare -A URL_PATH=([hello]=/hello.php [page]="/products/garden?page=2&sort=price")

"$PROJECT/scripts/install-deps.sh" apache2 apache2-utils php8.2-fpm curl prometheus
for tool in ab apache2 php-fpm8.2 curl prometheus; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || die "$tool is missing"
done

if $build; then
    cmake -S . -B build-bench -DPHP_CONFIG=php-config8.2 -DCMAKE_BUILD_TYPE=Release \
        -DQUORIX_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench -j2 --target quorix quorix-devd
fi

work=$(mktemp -d /tmp/quorix-fleet.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if $keep; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- the endpoint every daemon exports to, and Prometheus ------------------------------------

sink_port=$(free_port)
"$BENCH/otlp_sink.py" "$sink_port" 2>"$work/sink.err" &
pids+=($!)
wait_for_port "$sink_port" "$(cat "$work/sink.err")"

declare -A DAEMON_PID METRICS_PORT MASTER FRONT_PORT
for pool in $(seq "$pools"); do METRICS_PORT[$pool]=$(free_port); done

prometheus_port=$(free_port)
{
    echo "global: {scrape_interval: 5s}"
    echo "scrape_configs:"
    echo "  - job_name: quorix"
    echo "    static_configs:"
    echo "      - targets: [$(for pool in $(seq "$pools"); do printf "'127.0.0.1:%s'," "${METRICS_PORT[$pool]}"; done | sed 's/,$//')]"
} >"$work/prometheus.yml"
prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
    --web.listen-address="127.0.0.1:$prometheus_port" >"$work/prometheus.log" 2>&1 &
pids+=($!)
wait_for_port "$prometheus_port" "$(tail -3 "$work/prometheus.log")"

prometheus_query() {
    curl -fsS --get --data-urlencode "query=$1" "http://127.0.0.1:$prometheus_port/api/v1/query" |
        python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else 0)'
}

# ---- the pools -----------------------------------------------------------------------------

start_pool() {
    local pool=$1 dir=$work/pool-$1 endpoint
    mkdir -p "$dir/cache"
    chmod 777 "$dir/cache"
    echo '{"id": 1, "namespaces": {}}' >"$dir/devd.json"
    "$BUILD/quorix-devd" --endpoint 'tcp://127.0.0.1:*' --pub-endpoint 'tcp://127.0.0.1:*' \
        --config "$dir/devd.json" --output "$dir/records" --keep-mb 64 \
        --metrics "127.0.0.1:${METRICS_PORT[$pool]}" \
        --otlp-endpoint "http://127.0.0.1:$sink_port/v1/traces" 2>"$dir/devd.log" &
    DAEMON_PID[$pool]=$!
    pids+=($!)
    for _ in $(seq 50); do
        grep -q serving "$dir/devd.log" && break
        sleep 0.1
    done
    endpoint=$(grep -o 'serving [a-z]*://[^,]*' "$dir/devd.log" | sed 's/serving //')
    [[ -n $endpoint ]] || die "quorix-devd of pool $pool did not start: $(cat "$dir/devd.log")"
    {
        echo "memory_limit=256M"
        echo "log_errors=1"
        echo "error_log=$dir/php-errors.log"
        echo "zend_extension=$EXTENSION_DIR/opcache.so"
        echo "opcache.enable=1"
        echo "opcache.jit_buffer_size=0"
        echo "zend_extension=$BUILD/quorix.so"
        echo "quorix.daemon_uri=$endpoint"
        echo "quorix.cache_dir=$dir/cache"
        echo "quorix.log_file=$dir/quorix.log"
    } >"$dir/php.ini"
    touch "$dir/php-errors.log" "$dir/quorix.log"
    chmod 666 "$dir/php-errors.log" "$dir/quorix.log"

    start_fpm_pool "$dir" "$dir/php.ini"
    MASTER[$pool]=$POOL_MASTER
    FRONT_PORT[$pool]=$POOL_PORT
}

for pool in $(seq "$pools"); do start_pool "$pool"; done

# ---- the load --------------------------------------------------------------------------------

# What a daemon's /metrics says of `name` (summed over its series).
daemon_metric() {
    curl -fsS "http://127.0.0.1:${METRICS_PORT[$1]}/metrics" |
        awk -v n="$2" '$1 == n || index($1, n "{") == 1 { sum += $NF } END { printf "%.0f\n", sum }'
}

rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }

for pool in $(seq "$pools"); do
    ab -q -n 100 -c "$concurrency" "http://127.0.0.1:${FRONT_PORT[$pool]}${URL_PATH[$script]}" >/dev/null 2>&1 ||
        die "the warm-up of pool $pool failed"
done
# Every warm-up request reached its daemon before the measured load begins.
for pool in $(seq "$pools"); do
    for _ in $(seq 100); do
        (($(daemon_metric "$pool" quorix_requests_total) >= 100)) && break
        sleep 0.1
    done
done

declare -A PHP_BEFORE DAEMON_BEFORE REQUESTS_BEFORE RSS_SAMPLES ANSWERED
for pool in $(seq "$pools"); do
    mapfile -t php < <(php_processes "${MASTER[$pool]}")
    read -r PHP_BEFORE[$pool] _ <<<"$(cpu_ns "${php[@]}")"
    read -r DAEMON_BEFORE[$pool] _ <<<"$(cpu_ns "${DAEMON_PID[$pool]}")"
    REQUESTS_BEFORE[$pool]=$(daemon_metric "$pool" quorix_requests_total)
    RSS_SAMPLES[$pool]=$(rss_kib "${DAEMON_PID[$pool]}")
done
sink_spans() {
    curl -fsS "http://127.0.0.1:$sink_port/stats" | python3 -c 'import json, sys; print(json.load(sys.stdin)["server_spans"])'
}
# ... and reached the endpoint (the exporter lingers up to a second for a batch).
for _ in $(seq 100); do
    (($(sink_spans) >= 100 * pools)) && break
    sleep 0.1
done
exported_before=$(sink_spans)

echo "loading $pools pools for $duration s: ab -c $concurrency each, $workers PHP workers each, ${URL_PATH[$script]}" >&2
ab_pids=()
for pool in $(seq "$pools"); do
    ab -t "$duration" -n 100000000 -c "$concurrency" "http://127.0.0.1:${FRONT_PORT[$pool]}${URL_PATH[$script]}" \
        >"$work/ab-$pool.out" 2>&1 &
    ab_pids+=($!)
done
# The daemons' memory, every tenth of the run.
for _ in $(seq 10); do
    sleep $((duration / 10))
    for pool in $(seq "$pools"); do RSS_SAMPLES[$pool]+=" $(rss_kib "${DAEMON_PID[$pool]}")"; done
done
for pid in "${ab_pids[@]}"; do wait "$pid" || die "ab failed: $(tail -3 "$work"/ab-*.out)"; done

# What every pool answered reached its daemon and the endpoint (bounded wait).
answered_total=0
for pool in $(seq "$pools"); do
    complete=$(awk '/^Complete requests:/ { print $3 }' "$work/ab-$pool.out")
    grep -q '^Failed requests: *0$' "$work/ab-$pool.out" || die "pool $pool: failed requests"
    ANSWERED[$pool]=$complete
    answered_total=$((answered_total + complete))
done
for _ in $(seq 300); do
    done_pools=0
    for pool in $(seq "$pools"); do
        (($(daemon_metric "$pool" quorix_requests_total) - REQUESTS_BEFORE[$pool] >= ANSWERED[$pool])) &&
            done_pools=$((done_pools + 1))
    done
    ((done_pools == pools)) && break
    sleep 0.1
done
for _ in $(seq 300); do
    exported=$(sink_spans)
    ((exported - exported_before >= answered_total)) && break
    sleep 0.1
done
sleep 6 # one more scrape after the last request
prometheus_seen="$(prometheus_query 'count(up{job="quorix"} == 1)') of $pools daemons up, \
$(prometheus_query 'sum(quorix_requests_total)') requests counted, p95 request time over the load \
$(prometheus_query "histogram_quantile(0.95, sum by (le) (increase(quorix_request_duration_seconds_bucket[${duration}s])))") s"

# ---- the table -------------------------------------------------------------------------------

echo
echo "$pools pools for $duration s, ${URL_PATH[$script]}, ab -c $concurrency per pool, $workers php-fpm workers per pool"
printf '%-5s %8s %7s %10s %9s %12s %14s %9s %8s %8s\n' pool requests "req/s" "PHP ms/1k" "devd ms/1k" "devd/PHP CPU" \
    "devd RSS MiB" "RSS KiB/1k" "dropped" "exp.drop"
for pool in $(seq "$pools"); do
    mapfile -t php < <(php_processes "${MASTER[$pool]}")
    read -r php_after _ <<<"$(cpu_ns "${php[@]}")"
    read -r daemon_after _ <<<"$(cpu_ns "${DAEMON_PID[$pool]}")"
    requests=$(($(daemon_metric "$pool" quorix_requests_total) - REQUESTS_BEFORE[$pool]))
    dropped=$(($(daemon_metric "$pool" quorix_messages_dropped_total) + $(daemon_metric "$pool" quorix_intake_dropped_total)))
    export_dropped=$(daemon_metric "$pool" quorix_export_dropped_spans_total)
    read -r -a rss <<<"${RSS_SAMPLES[$pool]}"
    awk -v p="$pool" -v q="$requests" -v php=$((php_after - PHP_BEFORE[$pool])) \
        -v dm=$((daemon_after - DAEMON_BEFORE[$pool])) -v d="$duration" -v first="${rss[1]}" -v last="${rss[-1]}" \
        -v dr="$dropped" -v ed="$export_dropped" '
        BEGIN { printf "%-5s %8d %7.0f %10.1f %9.1f %11.2f%% %6.1f → %5.1f %9.2f %8d %8d\n",
            p, q, q / d, php / q * 1000 / 1e6, dm / q * 1000 / 1e6, dm / php * 100, first / 1024, last / 1024,
            (last - first) / q * 1000, dr, ed }'
done
curl -fsS "http://127.0.0.1:$sink_port/stats" | python3 -c '
import json, sys
s = json.load(sys.stdin)
lag = s["lag_ms"]
print("endpoint: %d request spans in %d exports; export lag p50 %.0f ms, p99 %.0f ms, max %.0f ms"
      % (s["server_spans"], s["exports"], lag["p50"], lag["p99"], lag["max"]))'
echo "ab answered $answered_total requests; the endpoint got $((exported - exported_before)) request spans of the load"
echo "Prometheus: $prometheus_seen"
echo "devd RSS in MiB, before the load and at each tenth of it:"
for pool in $(seq "$pools"); do
    awk -v p="$pool" '{ printf "%-5s", p; for (i = 1; i <= NF; ++i) printf " %5.1f", $i / 1024; print "" }' \
        <<<"${RSS_SAMPLES[$pool]}"
done
