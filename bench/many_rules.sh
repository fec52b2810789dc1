#!/usr/bin/env bash
# What a large rule set costs a warm request. One php -S server per rule set serves
# page.php with Quorix watching: no rules, many function rules (one of them, for a
# function the page calls, matches it, with a threshold no call reaches), and one
# function rule whose regular expression is about a megabyte. Each request is timed by
# curl; the median of the warm requests is printed, and the first request of the
# server apart (it loads the rules and decides the functions it meets).
set -euo pipefail
cd "$(dirname "$0")/.."
PROJECT=$(pwd)
BENCH=$PROJECT/bench
PHP=php8.2

rules=10000
requests=200
build_dir=$PROJECT/build-bench
build=true

usage() {
    cat <<EOF
Usage: bench/many_rules.sh [--rules N] [--requests N] [--build-dir DIR] [--no-build]
  --rules N        function rules of the large rule set (default $rules)
  --requests N     warm requests timed per rule set; the median is printed (default $requests)
  --build-dir DIR  where quorix.so and quorix-devd are built (default build-bench, Release)
  --no-build       use the build directory as it is
EOF
    exit "${1:-0}"
}

while (($#)); do
    case $1 in
        --rules) rules=$2; shift 2 ;;
        --requests) requests=$2; shift 2 ;;
        --build-dir) build_dir=$(realpath "$2"); shift 2 ;;
        --no-build) build=false; shift ;;
        -h | --help) usage ;;
        *) usage 2 ;;
    esac
done

die() {
    echo "bench: $*" >&2
    exit 1
}

command -v "$PHP" >/dev/null || die "$PHP is missing (Debian package php8.2-cli)"
command -v curl >/dev/null || die "curl is missing (Debian package curl)"
if $build; then
    cmake -S . -B "$build_dir" -DPHP_CONFIG=php-config8.2 -DCMAKE_BUILD_TYPE=Release -DQUORIX_BUILD_TESTS=OFF \
        >/dev/null
    cmake --build "$build_dir" -j2 --target quorix quorix-devd
fi

work=$(mktemp -d)
daemons=()
servers=()
cleanup() {
    for pid in "${servers[@]}" "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${servers[@]}" "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# ---- the rule sets ----------------------------------------------------------------------

# Function rules of both kinds over names the page never calls, and one slow-function rule
# for View::render, which it calls, with a threshold no call reaches: every rule is loaded
# and matched, none reports.
many_rules() {
    local count=$1
    awk -v n="$count" 'BEGIN {
        printf "["
        for (i = 1; i < n; ++i) {
            type = i % 2 ? "function-slow-exec" : "function-error"
            printf "{\"rule_id\": %d, \"rule_type\": \"%s\", \"rule_name\": \"rule %d\", ", i, type, i
            printf "\"regex_match\": \"Vendor\\\\\\\\Module%d\\\\\\\\[A-Za-z]+::(get|set)[A-Z]\\\\\\\\w*|module%d_.*\", ", i, i
            printf "\"conditions\": [{\"condition_id\": 1, \"severity\": \"warning\", \"threshold\": 600000}]},\n"
        }
        printf "{\"rule_id\": %d, \"rule_type\": \"function-slow-exec\", \"rule_name\": \"View render\", ", n
        printf "\"regex_match\": \"View::render\", "
        printf "\"conditions\": [{\"condition_id\": 1, \"severity\": \"critical\", \"threshold\": 600000}]}]"
    }'
}

# One rule whose expression is an alternation of about a megabyte of function names.
huge_rule() {
    awk 'BEGIN {
        printf "[{\"rule_id\": 1, \"rule_type\": \"function-slow-exec\", \"rule_name\": \"Huge\", \"regex_match\": \""
        for (i = 0; length_so_far < 1000000; ++i) {
            name = sprintf("%sgenerated_function_%d", i ? "|" : "", i * 7919)
            printf "%s", name
            length_so_far += length(name)
        }
        printf "|View::render\", \"conditions\": [{\"condition_id\": 1, \"severity\": \"critical\", \"threshold\": 600000}]}]"
    }'
}

# Serves the rules in $work/$name.rules.
start_daemon() {
    local name=$1
    {
        echo '{"id": 1, "namespaces": {"monitor": {"rules": {"json": '
        cat "$work/$name.rules"
        echo '}}}}'
    } >"$work/$name.json"
    "$build_dir/quorix-devd" --endpoint 'tcp://127.0.0.1:*' --pub-endpoint 'tcp://127.0.0.1:*' \
        --config "$work/$name.json" --output /dev/null >/dev/null 2>"$work/$name.devd" &
    daemons+=($!)
    for _ in $(seq 100); do
        grep -q serving "$work/$name.devd" && break
        sleep 0.1
    done
    local endpoint
    endpoint=$(grep -o 'serving tcp://[0-9.:]*' "$work/$name.devd" | sed 's/serving //')
    [[ -n $endpoint ]] || die "quorix-devd for '$name' did not start: $(cat "$work/$name.devd")"
    mkdir -p "$work/$name-cache"
    {
        echo "memory_limit=256M"
        echo "output_buffering=4096"
        echo "opcache.enable=0"
        echo "zend_extension=$build_dir/quorix.so"
        echo "quorix.daemon_uri=$endpoint"
        echo "quorix.cache_dir=$work/$name-cache"
        echo "quorix.log_file=$work/$name.log"
    } >"$work/$name.ini"
}

SETS=(none many huge)
declare -A LABEL=([none]="no rules" [many]="$rules function rules" [huge]="one 1 MB expression")
echo '[]' >"$work/none.rules"
many_rules "$rules" >"$work/many.rules"
huge_rule >"$work/huge.rules"
for set in "${SETS[@]}"; do start_daemon "$set"; done

# One php -S server per rule set, on a free port, with page.php routing every request.
declare -A PORT
start_server() {
    local set=$1 port
    for _ in $(seq 20); do
        port=$((20000 + RANDOM % 20000))
        PHP_INI_SCAN_DIR= "$PHP" -c "$work/$set.ini" -S "127.0.0.1:$port" -t "$BENCH" "$BENCH/page.php" \
            >"$work/$set.server" 2>&1 &
        servers+=($!)
        for _ in $(seq 50); do
            curl -s -o /dev/null "http://127.0.0.1:$port/favicon.ico" && { PORT[$set]=$port; return; }
            kill -0 "${servers[-1]}" 2>/dev/null || break
            sleep 0.1
        done
    done
    die "php -S for '$set' did not start: $(cat "$work/$set.server")"
}

# Seconds that one request of page.php takes, as curl sees it; the page must be served whole.
request() {
    local status seconds
    read -r status seconds < <(curl -s -o "$work/response" -w '%{http_code} %{time_total}\n' \
        "http://127.0.0.1:${PORT[$1]}/products/garden?page=2&sort=price")
    [[ $status == 200 ]] && grep -q '</html>' "$work/response" ||
        die "page.php failed under '$1' (HTTP $status): $(tail -3 "$work/$1.server")"
    echo "$seconds"
}

median() {
    sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

declare -A warm first
for set in "${SETS[@]}"; do
    echo "$set: $requests requests" >&2
    start_server "$set"
    # The configuration reaches the server's worker a little after start; the request that
    # finds it loads the rules and decides the functions it meets.
    first[$set]=
    for _ in $(seq 100); do
        first[$set]=$(request "$set")
        [[ $set == none ]] || grep -q "Loaded monitoring rules" "$work/$set.log" 2>/dev/null && break
        sleep 0.1
    done
    grep -q "Loaded monitoring rules" "$work/$set.log" || [[ $set == none ]] ||
        die "the rules of '$set' were not loaded: $(tail -5 "$work/$set.log")"
    for _ in $(seq "$requests"); do request "$set"; done >"$work/$set.times"
    warm[$set]=$(median <"$work/$set.times")
done

echo
echo "php -S $("$PHP" -n -v | awk 'NR == 1 { print $2 }'), page.php, opcache off: median of $requests warm requests"
printf '%-24s %16s %16s %20s\n' "rules" "warm ms/request" "added by rules" "first request, ms"
for set in "${SETS[@]}"; do
    printf '%-24s %16.3f %16.3f %20.1f\n' "${LABEL[$set]}" "$(awk -v s="${warm[$set]}" 'BEGIN { print s * 1000 }')" \
        "$(awk -v s="${warm[$set]}" -v n="${warm[none]}" 'BEGIN { print (s - n) * 1000 }')" \
        "$(awk -v s="${first[$set]}" 'BEGIN { print s * 1000 }')"
done
