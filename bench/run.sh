#!/usr/bin/env bash
# Times the extension against PHP without it, against the engine's floor for an observer
# extension (bench/floor: one that registers an observer and observes nothing), and against
# Xdebug and tideways_xhprof, side by side in one run under php-cgi, on a call-dense script and a page-like one (and,
# when asked, a page that runs 200 SQLite statements).
# Each configuration runs the script `php-cgi -T N` times in one process. Two figures
# come from each run: the wall time that php-cgi reports for its N requests (what a
# request waits), and the CPU time of the process as perf counts it, less that of a run
# of one request, which carries the module start-up and shutdown (what the host pays,
# the extension's worker and ZeroMQ threads included). Rounds interleave the
# configurations in a new random order each time, so that noise hits them alike; the
# table shows medians.
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)
BENCH=$PROJECT/bench
BUILD=$PROJECT/build-bench
PHP_CGI=php-cgi8.2
EXTENSION_DIR=$(php-config8.2 --extension-dir)

CONFIGURATIONS=(none floor idle rule scry scry_plugin trace xdebug xdebug_trace xhprof)
declare -A LABEL=(
    [none]="PHP without extension" [floor]="No-op observer (the floor)" [idle]="Quorix, idle" [rule]="Quorix, slow-function rule"
    [scry]="Quorix, Scry collecting" [scry_plugin]="Quorix, Scry, plugin on add()"
    [trace]="Quorix, trace recorded, sent"
    [xdebug]="Xdebug, develop mode" [xdebug_trace]="Xdebug, function-trace mode"
    [xhprof]="tideways_xhprof, wall time"
)
# Query parameters a configuration adds (the scripts read REQUEST_URI, not these): every
# request of the trace configuration asks for its trace.
declare -A QUERY_EXTRA=([trace]="dump_data=1")
SCRIPTS=(call_dense page)
ALL_SCRIPTS=(call_dense page sql_page)
# Requests per php-cgi run: a few hundred milliseconds without extension.
declare -A REPEATS=([call_dense]=10 [page]=100 [sql_page]=300)
declare -A CALLGRIND_REPEATS=([call_dense]=2 [page]=10 [sql_page]=20)
declare -A REQUEST_URI=([call_dense]=/call_dense.php [page]="/products/garden?page=2&sort=price"
    [sql_page]=/sql_page.php)
# Extensions a script needs besides PHP's built-in ones, in every configuration.
declare -A SCRIPT_EXTENSIONS=([sql_page]="pdo pdo_sqlite sqlite3")
# Functions of both scripts that the rule watches. No call reaches its threshold, so
# the rule is evaluated at every return of these functions and never reports.
WATCHED='add|clamp|Vector::plus|Router::match|View::render|htmlspecialchars'

rounds=9
opcache_modes=(on)
callgrind=false
build=true
keep=false

usage() {
    cat <<EOF
Usage: bench/run.sh [--rounds N] [--opcache on|off|both] [--scripts LIST] [--configurations LIST]
                    [--callgrind] [--no-build] [--keep]
  --rounds N      timed rounds; the table shows medians (default $rounds)
  --scripts LIST  comma-separated, of: ${ALL_SCRIPTS[*]} (default: ${SCRIPTS[*]})
  --configurations LIST
                  comma-separated, of: ${CONFIGURATIONS[*]} (default: all; "none" and "floor"
                  are always run)
                  e.g. --scripts sql_page --configurations idle,scry: SQL through Scry
  --opcache MODE  opcache on (default, as in production), off, or both in turn
  --callgrind     count the instructions of the PHP thread per request with valgrind's
                  callgrind instead of timing: slow, but immune to machine noise
  --no-build      use build-bench as it is
  --keep          keep the working directory (php.ini files, logs, daemon records)
EOF
    exit "${1:-0}"
}

while (($#)); do
    case $1 in
        --rounds) rounds=$2; shift 2 ;;
        --opcache)
            case ${2:-} in
                on | off) opcache_modes=("$2") ;;
                both) opcache_modes=(on off) ;;
                *) usage 2 ;;
            esac
            shift 2 ;;
        --scripts) IFS=, read -r -a SCRIPTS <<<"$2"; shift 2 ;;
        --configurations) IFS=, read -r -a chosen <<<"none,floor,$2"; shift 2 ;;
        --callgrind) callgrind=true; rounds=1; shift ;;
        --no-build) build=false; shift ;;
        --keep) keep=true; shift ;;
        -h | --help) usage ;;
        *) usage 2 ;;
    esac
done

die() {
    echo "bench: $*" >&2
    exit 1
}

# Whether `word` is one of the further arguments.
among() {
    local word=$1 each
    shift
    for each in "$@"; do [[ $each == "$word" ]] && return 0; done
    return 1
}

for script in "${SCRIPTS[@]}"; do among "$script" "${ALL_SCRIPTS[@]}" || die "no script '$script'"; done
if [[ -v chosen ]]; then
    for configuration in "${chosen[@]}"; do
        among "$configuration" "${CONFIGURATIONS[@]}" || die "no configuration '$configuration'"
    done
    # In the table's order, each once.
    all=("${CONFIGURATIONS[@]}")
    CONFIGURATIONS=()
    for configuration in "${all[@]}"; do
        if among "$configuration" "${chosen[@]}"; then CONFIGURATIONS+=("$configuration"); fi
    done
fi
measured() {
    among "$1" "${CONFIGURATIONS[@]}"
}

"$PROJECT/scripts/install-deps.sh" valgrind linux-perf

needs() {
    [[ -e $1 ]] || command -v "$1" >/dev/null || die "$1 is missing (Debian package $2)"
}
needs "$PHP_CGI" php8.2-cgi
needs "$EXTENSION_DIR/xdebug.so" php8.2-xdebug
needs "$EXTENSION_DIR/tideways_xhprof.so" php8.2-tideways
if $callgrind; then needs valgrind valgrind; else needs perf linux-perf; fi

if $build; then
    cmake -S . -B build-bench -DPHP_CONFIG=php-config8.2 -DCMAKE_BUILD_TYPE=Release \
        -DQUORIX_BUILD_TESTS=OFF >/dev/null
    cmake --build build-bench -j2 --target quorix quorix-devd
fi

work=$(mktemp -d)
"$BENCH/floor/build.sh" "$work/floor" php-config8.2
daemons=()
wrapper=()
cleanup() {
    for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
    if $keep; then echo "bench: kept $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT

# ---- one development daemon per Quorix configuration, on free ports --------------------

start_daemon() {
    local name=$1 rules=$2 more=${3:-} top=${4:-}
    echo "{\"id\": 1, $top\"namespaces\": {\"monitor\": {\"rules\": {\"json\": $rules}}$more}}" >"$work/$name.json"
    "$BUILD/quorix-devd" --endpoint 'tcp://127.0.0.1:*' --pub-endpoint 'tcp://127.0.0.1:*' \
        --config "$work/$name.json" --output "$work/$name.records" 2>"$work/$name.devd" &
    daemons+=($!)
    for _ in $(seq 50); do
        grep -q serving "$work/$name.devd" && break
        sleep 0.1
    done
    grep -o 'serving tcp://[0-9.:]*' "$work/$name.devd" | sed 's/serving //' >"$work/$name.endpoint"
    [[ -s $work/$name.endpoint ]] || die "quorix-devd for '$name' did not start: $(cat "$work/$name.devd")"
    mkdir -p "$work/$name-cache"
}

start_daemon idle '[]'
# Scry collects every request of this configuration: they carry a token of its key.
scry_keys='"token_signing_keys": {"current": "'$(openssl rand -hex 32)'"}, '
start_daemon scry '[]' '' "$scry_keys"
SCRY_TOKEN=$("$BUILD/quorix-devd" token --config "$work/scry.json" --ttl 86400 --holder bench)
# The same with a plugin that traces the hottest function of the call-dense script.
start_daemon scry_plugin '[]' '' "$scry_keys"
start_daemon trace '[]'
start_daemon rule '[{"rule_id": 1, "rule_type": "function-slow-exec", "rule_name": "Bench slow function",
  "regex_match": "'"$WATCHED"'",
  "conditions": [{"condition_id": 1, "severity": "critical", "threshold": 600000}]}]'

# ---- one private php.ini per configuration (no conf.d: Debian enables Xdebug there) ------

write_ini() {
    local configuration=$1 opcache=$2
    {
        echo "memory_limit=256M"
        echo "error_reporting=E_ALL"
        echo "display_errors=stderr"
        echo "output_buffering=4096"
        if [[ $opcache == on ]]; then
            echo "zend_extension=$EXTENSION_DIR/opcache.so"
            echo "opcache.enable=1"
            echo "opcache.jit_buffer_size=0"
        fi
        case $configuration in
            floor)
                echo "extension=$work/floor/modules/observer_floor.so"
                ;;
            idle | rule | scry | scry_plugin | trace)
                echo "zend_extension=$BUILD/quorix.so"
                echo "quorix.daemon_uri=$(cat "$work/$configuration.endpoint")"
                echo "quorix.cache_dir=$work/$configuration-cache"
                echo "quorix.log_file=$work/$configuration.log"
                if [[ $configuration == scry_plugin ]]; then
                    echo "quorix.scry.plugin_dir=$BENCH/scry_plugin"
                fi
                if [[ $configuration == trace ]]; then
                    # Traces asked by dump_data, every request reported.
                    echo "quorix.codetracing.enable_request=1"
                    echo "quorix.codetracing.max_freq=0"
                fi
                ;;
            xdebug)
                echo "zend_extension=$EXTENSION_DIR/xdebug.so"
                echo "xdebug.mode=develop"
                ;;
            xdebug_trace)
                mkdir -p "$work/xdebug-traces"
                echo "zend_extension=$EXTENSION_DIR/xdebug.so"
                echo "xdebug.mode=trace"
                echo "xdebug.start_with_request=yes"
                echo "xdebug.trace_output_dir=$work/xdebug-traces"
                ;;
            xhprof)
                echo "extension=$EXTENSION_DIR/tideways_xhprof.so"
                echo "auto_prepend_file=$BENCH/xhprof_start.php"
                echo "auto_append_file=$BENCH/xhprof_stop.php"
                ;;
        esac
    } >"$work/$configuration-$opcache.ini"
}

for opcache in on off; do
    for configuration in "${CONFIGURATIONS[@]}"; do write_ini "$configuration" "$opcache"; done
done

query_of() {
    if [[ $1 == *\?* ]]; then echo "${1#*\?}"; fi
}

# Runs `script` `repeats` times in one php-cgi process, as a GET request through a web
# server would; responses go to standard output, php-cgi's report to standard error.
# Further arguments are php-cgi options; php-cgi runs under the command in ${wrapper[@]}, if any.
cgi() {
    local script=$1 configuration=$2 opcache=$3 repeats=$4
    shift 4
    local -a token=() extensions=()
    local extension
    [[ $configuration == scry* ]] && token=(HTTP_SCRYTOK="$SCRY_TOKEN")
    for extension in ${SCRIPT_EXTENSIONS[$script]:-}; do
        extensions+=(-d "extension=$EXTENSION_DIR/$extension.so")
    done
    local query extra=${QUERY_EXTRA[$configuration]:-}
    query=$(query_of "${REQUEST_URI[$script]}")
    env -i PATH="$PATH" PHP_INI_SCAN_DIR= REDIRECT_STATUS=200 GATEWAY_INTERFACE=CGI/1.1 "${token[@]}" \
        SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET HTTP_HOST=bench.local SERVER_PORT=80 \
        SCRIPT_FILENAME="$BENCH/$script.php" SCRIPT_NAME="/$script.php" \
        REQUEST_URI="${REQUEST_URI[$script]}" QUERY_STRING="$query${query:+${extra:+&}}$extra" \
        "${wrapper[@]}" "$PHP_CGI" -q -c "$work/$configuration-$opcache.ini" "${extensions[@]}" "$@" -T "$repeats"
}

# ---- checks: every configuration gives the same response; Quorix is connected and watching --

# The first request of the first Quorix process fetches the daemon's configuration into the
# cache file (Scry's token key with it); the processes that follow start with it.
for configuration in "${CONFIGURATIONS[@]}"; do
    [[ $configuration == none ]] || cgi "${SCRIPTS[0]}" "$configuration" "${opcache_modes[0]}" 1 >/dev/null 2>&1 || true
done
for opcache in "${opcache_modes[@]}"; do
    for script in "${SCRIPTS[@]}"; do
        cgi "$script" none "$opcache" 1 >"$work/expected" 2>"$work/errors" ||
            die "$script.php fails without extension: $(cat "$work/errors")"
        for configuration in "${CONFIGURATIONS[@]}"; do
            cgi "$script" "$configuration" "$opcache" 2 >"$work/output" 2>"$work/errors" ||
                die "$script.php fails under '$configuration': $(cat "$work/errors")"
            cmp -s <(head -c "$(stat -c %s "$work/expected")" "$work/output") "$work/expected" ||
                die "$script.php gives another response under '$configuration'"
        done
    done
done
if measured idle; then
    grep -Eq '"type": ?"RINIT"' "$work/idle.records" || die "the idle configuration did not reach quorix-devd"
fi
if measured scry; then
    grep -Eq '"type": ?"SCRY_FUNCTIONS"' "$work/scry.records" || die "Scry collected no request; see $work/scry.log"
    if among sql_page "${SCRIPTS[@]}"; then
        grep -Eq '"type": ?"SCRY_SQL_QUERIES"' "$work/scry.records" ||
            die "Scry reported no SQL; see $work/scry.log (run with --keep)"
    fi
fi
if measured scry_plugin; then
    grep -Fq 'calls\":30000' "$work/scry_plugin.records" ||
        die "the bench plugin reported no calls of add(); see $work/scry_plugin.log (run with --keep)"
fi
if measured trace; then
    grep -Eq '"type": ?"CT_ADD_DATA"' "$work/trace.records" || die "the trace configuration sent no trace"
    grep -Eq '"trace": ?\{"add_data_size"' "$work/trace.records" ||
        die "quorix-devd could not decode the traces; see $work/trace.records (run with --keep)"
fi
if measured rule; then
    cgi call_dense rule "${opcache_modes[0]}" 1 -d quorix.log_verbosity_level=3 >/dev/null 2>&1
    grep -q 'function add is watched for 1' "$work/rule.log" ||
        die "the slow-function rule does not watch add(); see $work/rule.log (run with --keep)"
fi

# ---- measuring --------------------------------------------------------------------------

# php-cgi's report and perf's, for a run of `repeats` requests.
perf_run() {
    local script=$1 configuration=$2 opcache=$3 repeats=$4
    local -a wrapper=(perf stat -x ';' -e task-clock)
    # Both reports are on standard error; the responses are dropped.
    # shellcheck disable=SC2069
    cgi "$script" "$configuration" "$opcache" "$repeats" 2>&1 >/dev/null ||
        die "$script.php fails under '$configuration'"
}

task_clock() {
    awk -F';' '/task-clock/ { print $1 }'
}

# Wall and CPU seconds per request.
time_run() {
    local script=$1 configuration=$2 opcache=$3 repeats=${REPEATS[$1]} report wall cpu once
    report=$(perf_run "$script" "$configuration" "$opcache" $((repeats + 1)))
    wall=$(sed -n 's/^Elapsed time: \([0-9.]*\) sec$/\1/p' <<<"$report")
    cpu=$(task_clock <<<"$report")
    once=$(perf_run "$script" "$configuration" "$opcache" 1 | task_clock)
    awk -v w="$wall" -v c="$cpu" -v o="$once" -v n="$repeats" \
        'BEGIN { print w / (n + 1), (c - o) / 1000 / n }'
}

# Instructions of the PHP thread from request start to request end, over `repeats` requests.
instructions() {
    local script=$1 configuration=$2 opcache=$3 repeats=$4 out=$work/callgrind.out
    local -a wrapper=(valgrind --tool=callgrind --callgrind-out-file="$out" --collect-atstart=no
        --toggle-collect=php_request_startup --toggle-collect=php_execute_script
        --toggle-collect=php_request_shutdown)
    cgi "$script" "$configuration" "$opcache" "$repeats" >/dev/null 2>"$work/errors" ||
        die "$script.php fails under callgrind with '$configuration': $(cat "$work/errors")"
    awk '/^totals:/ { print $2 }' "$out"
}

# Instructions per request once warm: the first request, which compiles the script and
# builds what lives for the process, is counted alone and taken off.
count_run() {
    local script=$1 configuration=$2 opcache=$3 repeats=${CALLGRIND_REPEATS[$1]} all first
    all=$(instructions "$script" "$configuration" "$opcache" $((repeats + 1)))
    first=$(instructions "$script" "$configuration" "$opcache" 1)
    awk -v a="$all" -v f="$first" -v n="$repeats" 'BEGIN { print (a - f) / n }'
}

results=$work/results
for round in $(seq "$rounds"); do
    echo "round $round of $rounds" >&2
    for opcache in "${opcache_modes[@]}"; do
        for script in "${SCRIPTS[@]}"; do
            for configuration in $(printf '%s\n' "${CONFIGURATIONS[@]}" | shuf); do
                if $callgrind; then
                    figures=$(count_run "$script" "$configuration" "$opcache")
                else
                    figures=$(time_run "$script" "$configuration" "$opcache")
                fi
                echo "$opcache $script $configuration $figures" >>"$results"
            done
        done
    done
done

# ---- the table ----------------------------------------------------------------------------

# Median, and spread (highest less lowest, relative to the median), of figure `column`
# (1: wall time or instructions, 2: CPU time) of one configuration.
statistics() {
    awk -v o="$1" -v s="$2" -v c="$3" -v f="$4" '$1 == o && $2 == s && $3 == c { print $(3 + f) }' \
        "$results" | sort -g | awk '{ v[NR] = $1 } END {
            m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            print m, (v[NR] - v[1]) / m * 100 }'
}

php_version=$("$PHP_CGI" -n -v | awk 'NR == 1 { print $2 }')
echo
if $callgrind; then
    columns=(1)
    echo "php-cgi $php_version: instructions of the PHP thread per request; ratios to PHP without extension"
    echo "and to the floor (the no-op observer)"
else
    columns=(1 2)
    echo "php-cgi $php_version, $rounds rounds: ms per request (median, and spread of the rounds);"
    echo "ratios to PHP without extension and to the floor (the no-op observer)"
fi
for opcache in "${opcache_modes[@]}"; do
    for script in "${SCRIPTS[@]}"; do
        echo
        if $callgrind; then
            printf '%-31s %14s  %6s %6s\n' "$script.php, opcache $opcache" instructions ratio floor
        else
            printf '%-31s %21s  %6s %6s %21s  %6s %6s\n' "$script.php, opcache $opcache" "wall time" ratio \
                floor "CPU time" ratio floor
        fi
        declare -A median=()
        for configuration in "${CONFIGURATIONS[@]}"; do
            printf '  %-29s' "${LABEL[$configuration]}"
            for column in "${columns[@]}"; do
                read -r none _ <<<"$(statistics "$opcache" "$script" none "$column")"
                read -r floor _ <<<"$(statistics "$opcache" "$script" floor "$column")"
                read -r value spread <<<"$(statistics "$opcache" "$script" "$configuration" "$column")"
                median[$configuration.$column]=$value
                if $callgrind; then
                    printf ' %14.0f' "$value"
                else
                    printf ' %10.3f %8.1f%%' "$(awk -v v="$value" 'BEGIN { print v * 1000 }')" "$spread"
                fi
                printf '  %6.3f %6.3f' "$(awk -v v="$value" -v n="$none" 'BEGIN { print v / n }')" \
                    "$(awk -v v="$value" -v f="$floor" 'BEGIN { print v / f }')"
            done
            echo
        done
        # What watching costs over the idle extension.
        for configuration in rule scry; do
            if ! measured idle || ! measured $configuration; then continue; fi
            printf '  %-29s' "$configuration / idle"
            for column in "${columns[@]}"; do
                printf '%*s%6.3f%7s' "$($callgrind && echo 17 || echo 24)" "" "$(awk -v r="${median[$configuration.$column]}" \
                    -v i="${median[idle.$column]}" 'BEGIN { print r / i }')"
            done
            echo
        done
    done
done
