#!/usr/bin/env bash
# Loads real servers with `ab`: Apache prefork with mod_php, and php-fpm behind Apache's
# proxy_fcgi, each serving hello.php and page.php without the extension, with the engine's
# floor for an observer extension (bench/floor: a no-op observer), with Quorix idle
# (connected, no rule), with the sample rules, and with a rule that fires on every request.
# Every configuration has servers of its own, all up for the whole run; rounds interleave
# them in a new random order each time, so that the noise of a shared machine hits them
# alike. Per configuration: requests per second, latency percentiles, CPU per request of
# the PHP processes (all their threads; the extension's worker and ZeroMQ threads also
# apart) and of quorix-devd, the PHP processes' context switches per request (all their
# threads, voluntary and not), and their memory (PSS) after the run.
# Before each load the bench asks the server which SAPI and configuration answer, and
# after it the server's own access log must count exactly the requests `ab` completed.
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)
BENCH=$PROJECT/bench
BUILD=$PROJECT/build-bench
EXTENSION_DIR=$(php-config8.2 --extension-dir)
APACHE_MODULES=/usr/lib/apache2/modules
# shellcheck source=bench/server_common.sh
source "$BENCH/server_common.sh"

CONFIGURATIONS=(none floor idle sample fire)
declare -A LABEL=([none]="PHP without extension" [floor]="No-op observer (the floor)" [idle]="Quorix, idle" [sample]="Quorix, sample rules"
    [fire]="Quorix, rule firing always")
SERVERS=(apache fpm)
SCRIPTS=(hello page)
declare -A URL_PATH=([hello]=/hello.php [page]="/products/garden?page=2&sort=price")
declare -A SAPI=([apache]=apache2handler [fpm]=fpm-fcgi)

rounds=3
concurrency=4
workers=4
declare -A REQUESTS=([hello]=3000 [page]=600)
build=true
keep=false
transport=tcp

usage() {
    cat <<EOF
Usage: bench/servers.sh [--rounds N] [--concurrency C] [--requests HELLO,PAGE] [--no-build] [--keep]
  --rounds N          loads of each server, configuration and script (default $rounds)
  --concurrency C     clients of ab (default $concurrency); each server has $workers PHP workers
  --requests H,P      requests per load of hello.php and page.php (default ${REQUESTS[hello]},${REQUESTS[page]})
  --ipc               the daemons serve Unix sockets (ipc://) instead of TCP over the loopback
  --no-build          use build-bench as it is
  --keep              keep the working directory (configurations, logs, daemon records)
EOF
    exit "${1:-0}"
}

while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --concurrency) concurrency=$2; shift 2 ;;
        --requests) REQUESTS[hello]=${2%,*}; REQUESTS[page]=${2#*,}; shift 2 ;;
        --ipc) transport=ipc; shift ;;
        --no-build) build=false; shift ;;
        --keep) keep=true; shift ;;
        -h | --help) usage ;;
        *) usage 2 ;;
    esac
done

"$PROJECT/scripts/install-deps.sh" apache2 apache2-utils libapache2-mod-php8.2 php8.2-fpm curl
for tool in ab apache2 php-fpm8.2 curl; do
    command -v "$tool" >/dev/null || [[ -x /usr/sbin/$tool ]] || die "$tool is missing"
done
[[ -e $APACHE_MODULES/libphp8.2.so ]] || die "mod_php 8.2 is missing (libapache2-mod-php8.2)"

if $build; then
    cmake -S . -B build-bench -DPHP_CONFIG=php-config8.2 -DCMAKE_BUILD_TYPE=Release \
        -DQUORIX_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench -j2 --target quorix quorix-devd
fi

work=$(mktemp -d /tmp/quorix-servers.XXXXXX)
chmod 755 "$work"
"$BENCH/floor/build.sh" "$work/floor" php-config8.2
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    if $keep; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- the daemons: one per Quorix configuration ---------------------------------------------

sample_rules=$(python3 -c 'import json, sys; print(json.dumps(json.load(open(sys.argv[1]))["namespaces"]["monitor"]["rules"]["json"]))' \
    "$PROJECT/tools/devd/sample-config.json")
declare -A RULES=([idle]='[]' [sample]=$sample_rules
    [fire]='[{"rule_id": 1, "rule_type": "request-high-mem-usage", "rule_name": "Every request",
              "conditions": [{"condition_id": 1, "severity": "notice", "threshold": 1}]}]')
declare -A DAEMON_PID ENDPOINT

start_daemon() {
    local name=$1
    echo "{\"id\": 1, \"namespaces\": {\"monitor\": {\"rules\": {\"json\": ${RULES[$name]}}}}}" >"$work/$name.json"
    local endpoint='tcp://127.0.0.1:*' pub_endpoint='tcp://127.0.0.1:*'
    if [[ $transport == ipc ]]; then endpoint=ipc://$work/$name.sock; pub_endpoint=ipc://$work/$name-pub.sock; fi
    "$BUILD/quorix-devd" --endpoint "$endpoint" --pub-endpoint "$pub_endpoint" \
        --config "$work/$name.json" --output "$work/$name.records" 2>"$work/$name.devd" &
    DAEMON_PID[$name]=$!
    pids+=($!)
    for _ in $(seq 50); do
        grep -q serving "$work/$name.devd" && break
        sleep 0.1
    done
    ENDPOINT[$name]=$(grep -o 'serving [a-z]*://[^,]*' "$work/$name.devd" | sed 's/serving //')
    [[ -n ${ENDPOINT[$name]} ]] || die "quorix-devd for '$name' did not start: $(cat "$work/$name.devd")"
    mkdir -p "$work/$name-cache"
    chmod 777 "$work/$name-cache"
    # PHP's children run as nobody.
    [[ $transport == tcp ]] || chmod 666 "$work/$name.sock" "$work/$name-pub.sock"
}

# ---- one php.ini per configuration (no conf.d: Debian may enable other extensions there) ----

write_ini() {
    local name=$1
    mkdir -p "$work/$name-ini"
    {
        echo "memory_limit=256M"
        echo "error_reporting=E_ALL"
        echo "log_errors=1"
        echo "error_log=$work/$name-php-errors.log"
        echo "output_buffering=4096"
        echo "zend_extension=$EXTENSION_DIR/opcache.so"
        echo "opcache.enable=1"
        echo "opcache.jit_buffer_size=0"
        if [[ $name == floor ]]; then
            echo "extension=$work/floor/modules/observer_floor.so"
        elif [[ $name != none ]]; then
            echo "zend_extension=$BUILD/quorix.so"
            echo "quorix.daemon_uri=${ENDPOINT[$name]}"
            echo "quorix.cache_dir=$work/$name-cache"
            echo "quorix.log_file=$work/$name.log"
        fi
    } >"$work/$name-ini/php.ini"
    touch "$work/$name-php-errors.log" "$work/$name.log"
    chmod 666 "$work/$name-php-errors.log" "$work/$name.log"
}

# ---- servers ---------------------------------------------------------------------------------

declare -A PORT MASTER ACCESS_LOG

start_apache() {
    local name=$1 dir=$work/apache-$1 port
    port=$(free_port)
    mkdir -p "$dir"
    {
        apache_common "$dir" "$port"
        echo "LoadModule php_module $APACHE_MODULES/libphp8.2.so"
        echo "PHPIniDir $work/$name-ini"
        echo "<FilesMatch \"\\.php\$\">"
        echo "  SetHandler application/x-httpd-php"
        echo "</FilesMatch>"
    } >"$dir/httpd.conf"
    PHP_INI_SCAN_DIR= setsid apache2 -f "$dir/httpd.conf" -DFOREGROUND >"$dir/out" 2>&1 &
    pids+=($!)
    MASTER[apache.$name]=$!
    PORT[apache.$name]=$port
    ACCESS_LOG[apache.$name]=$dir/access.log
    wait_for_port "$port" "$(cat "$dir/out" 2>/dev/null)"
}

start_fpm() {
    local name=$1
    start_fpm_pool "$work/fpm-$name" "$work/$name-ini/php.ini"
    MASTER[fpm.$name]=$POOL_MASTER
    PORT[fpm.$name]=$POOL_PORT
    ACCESS_LOG[fpm.$name]=$work/fpm-$name/access.log
}

for name in "${CONFIGURATIONS[@]}"; do
    [[ $name == none || $name == floor ]] || start_daemon "$name"
    write_ini "$name"
    start_apache "$name"
    start_fpm "$name"
done

# ---- measuring -----------------------------------------------------------------------------

check_served_by() {
    local server=$1 name=$2 answer expected
    answer=$(curl -fsS "http://127.0.0.1:${PORT[$server.$name]}/served_by.php") ||
        die "$server '$name' does not answer"
    case $name in
        none) expected="${SAPI[$server]} plain " ;;
        floor) expected="${SAPI[$server]} floor " ;;
        *) expected="${SAPI[$server]} quorix $work/$name-cache" ;;
    esac
    [[ $answer == "$expected" ]] || die "$server '$name' answered '$answer', expected '$expected'"
}

# One load; appends "server script configuration rps p50 p90 p99 cpu_us worker_us daemon_us pss_kib
# switches".
load() {
    local server=$1 script=$2 name=$3 requests=${REQUESTS[$2]} url port logged_before logged
    local -a php
    port=${PORT[$server.$name]}
    url="http://127.0.0.1:$port${URL_PATH[$script]}"
    check_served_by "$server" "$name"
    ab -q -n 200 -c "$concurrency" "$url" >/dev/null 2>&1 || die "warm-up of $server '$name' failed"
    mapfile -t php < <(php_processes "${MASTER[$server.$name]}")
    logged_before=$(wc -l <"${ACCESS_LOG[$server.$name]}")
    read -r cpu_before worker_before <<<"$(cpu_ns "${php[@]}")"
    switches_before=$(context_switches "${php[@]}")
    daemon_before=0
    [[ ! -v DAEMON_PID[$name] ]] || read -r daemon_before _ <<<"$(cpu_ns "${DAEMON_PID[$name]}")"
    ab -n "$requests" -c "$concurrency" -e "$work/percentiles.csv" "$url" >"$work/ab.out" 2>&1 ||
        die "ab failed on $server '$name': $(tail -5 "$work/ab.out")"
    read -r cpu_after worker_after <<<"$(cpu_ns "${php[@]}")"
    switches_after=$(context_switches "${php[@]}")
    daemon_after=0
    [[ ! -v DAEMON_PID[$name] ]] || read -r daemon_after _ <<<"$(cpu_ns "${DAEMON_PID[$name]}")"
    # Every request answered, in full and with success, by the PHP workers measured.
    grep -q "^Complete requests: *$requests\$" "$work/ab.out" || die "$server '$name': not all requests completed"
    grep -q '^Failed requests: *0$' "$work/ab.out" || die "$server '$name': failed requests"
    ! grep -q '^Non-2xx' "$work/ab.out" || die "$server '$name': responses other than 2xx"
    sleep 0.2 # the access log is written after the response
    logged=$(($(wc -l <"${ACCESS_LOG[$server.$name]}") - logged_before))
    ((logged == requests)) || die "$server '$name' logged $logged requests of $requests"
    [[ $(pgrep -P "${MASTER[$server.$name]}" | sort) == $(printf '%s\n' "${php[@]:1}" | sort) ]] ||
        die "$server '$name' changed its PHP processes during the load"
    awk -F, -v s="$server" -v c="$script" -v n="$name" -v q="$requests" \
        -v rps="$(awk '/^Requests per second/ { print $4 }' "$work/ab.out")" \
        -v cpu=$((cpu_after - cpu_before)) -v wk=$((worker_after - worker_before)) \
        -v dm=$((daemon_after - daemon_before)) -v pss="$(pss_kib "${php[@]}")" \
        -v cs=$((switches_after - switches_before)) '
        $1 == 50 { p50 = $2 } $1 == 90 { p90 = $2 } $1 == 99 { p99 = $2 }
        END { print s, c, n, rps, p50, p90, p99, cpu / q / 1000, wk / q / 1000, dm / q / 1000, pss, cs / q }' \
        "$work/percentiles.csv" >>"$work/results"
}

for round in $(seq "$rounds"); do
    echo "round $round of $rounds" >&2
    for server in "${SERVERS[@]}"; do
        for script in "${SCRIPTS[@]}"; do
            for name in $(printf '%s\n' "${CONFIGURATIONS[@]}" | shuf); do
                load "$server" "$script" "$name"
            done
        done
    done
done

for name in "${CONFIGURATIONS[@]}"; do
    [[ -v DAEMON_PID[$name] ]] || continue
    grep -Eq '"type": ?"RINIT"' "$work/$name.records" || die "'$name' did not reach quorix-devd"
done
grep -q 'Every request' "$work/fire.records" || die "the rule meant to fire on every request did not"

# ---- the table ---------------------------------------------------------------------------------

median() {
    awk -v s="$1" -v c="$2" -v n="$3" -v f="$4" '$1 == s && $2 == c && $3 == n { print $f }' "$work/results" |
        sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

echo
echo "$rounds rounds, daemons on $transport, ab -c $concurrency, $workers PHP workers per server; medians;"
echo "ratios to PHP without extension (ratio) and to the no-op observer (floor);"
echo "CPU in µs per request: PHP processes (all threads), of which other threads than the main one, daemon;"
echo "cs: context switches of the PHP processes per request (all threads)"
declare -A base=() floor=()
for server in "${SERVERS[@]}"; do
    for script in "${SCRIPTS[@]}"; do
        echo
        printf '%-28s %7s %5s %5s %6s %6s %6s %5s %7s %5s %5s %7s %6s %5s %7s %5s %5s\n' "$server, $script.php" \
            "req/s" ratio floor "p50 ms" "p90 ms" "p99 ms" ratio "CPU" ratio floor "threads" "daemon" cs \
            "PSS MiB" ratio floor
        for field in 4 7 8 11; do
            base[$field]=$(median "$server" "$script" none "$field")
            floor[$field]=$(median "$server" "$script" floor "$field")
        done
        for name in "${CONFIGURATIONS[@]}"; do
            declare -A m=()
            for field in 4 5 6 7 8 9 10 11 12; do
                m[$field]=$(median "$server" "$script" "$name" "$field")
            done
            awk -v l="${LABEL[$name]}" -v rps="${m[4]}" -v p50="${m[5]}" -v p90="${m[6]}" -v p99="${m[7]}" \
                -v cpu="${m[8]}" -v wk="${m[9]}" -v dm="${m[10]}" -v pss="${m[11]}" -v cs="${m[12]}" \
                -v brps="${base[4]}" -v bp99="${base[7]}" -v bcpu="${base[8]}" -v bpss="${base[11]}" \
                -v frps="${floor[4]}" -v fcpu="${floor[8]}" -v fpss="${floor[11]}" \
                'function r(a, b) { return b > 0 ? a / b : 0 }
                 BEGIN { printf "  %-26s %7.0f %5.2f %5.2f %6.2f %6.2f %6.2f %5.2f %7.1f %5.2f %5.2f %7.1f %6.1f %5.1f %7.1f %5.2f %5.2f\n",
                     l, rps, r(rps, brps), r(rps, frps), p50, p90, p99, r(p99, bp99), cpu, r(cpu, bcpu), r(cpu, fcpu),
                     wk, dm, cs, pss / 1024, r(pss, bpss), r(pss, fpss) }'
        done
    done
done
