#!/usr/bin/env bash
# PHP's own tests of request start-up, uploads, output buffering and errors as a standing
# check: php-src's tests/basic, tests/output and tests/func, each run through php-cgi once
# without the extension and once with it, every feature on, every request collected by
# Scry (a token in the scrytok header), the shipped plugins loaded and a rule matching every
# PHP error. No test may pass without the extension and fail with it (unless listed with
# its reason in expected-differences.txt), and none may crash with it.
#
#   tests/php_src/run.sh PHP_CLI PHP_CGI QUORIX_SO QUORIX_DEVD WORK_DIR
#
# The sources come from Debian (`apt-get source`), cached in QUORIX_PHP_SRC_CACHE
# (default /var/cache/quorix/php-src). Where no mirror serves this version's source (sid's
# PHP 8.5 on some mirrors), another version's tests in the cache run instead (the PHP 8.2 run
# puts them there first; scripts/php85-root.sh shares the cache with the root), and without
# any the test is skipped and says so.
set -euo pipefail
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
php=$(command -v "$1") cgi=$(command -v "$2") extension=$(realpath "$3") devd=$(realpath "$4") work=$(realpath -m "$5")
cache=${QUORIX_PHP_SRC_CACHE:-/var/cache/quorix/php-src}
version=$("$php" -n -r 'echo PHP_MAJOR_VERSION, ".", PHP_MINOR_VERSION;')

# ---- php-src's tests, from Debian's source package ------------------------------------
sources() {
    local dir
    dir=$(find "$cache" -maxdepth 1 -type d -name "php-$version.*" 2>/dev/null | sort -V | tail -n1)
    if [ -n "$dir" ] && [ -f "$dir/run-tests.php" ]; then
        printf '%s\n' "$dir"
        return
    fi
    mkdir -p "$cache"
    # A deb-src entry for each source the machine installs from, in files of our own, kept
    # only once the index of sources has been fetched.
    if [ ! -f /etc/apt/sources.list.d/quorix-php-src.list ]; then
        for file in /etc/apt/sources.list.d/*.sources; do
            [ -f "$file" ] && [ "${file##*/}" != quorix-php-src.sources ] || continue
            sed 's/^Types: deb$/Types: deb-src/' "$file"
            echo
        done >/etc/apt/sources.list.d/quorix-php-src.sources
        grep -h '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
            sed 's/^deb /deb-src /' >/etc/apt/sources.list.d/quorix-php-src.list || true
        [ -s /etc/apt/sources.list.d/quorix-php-src.sources ] || rm -f /etc/apt/sources.list.d/quorix-php-src.sources
        # sid and experimental publish Release files that expire within days; a root made
        # from them earlier must still read their sources.
        if ! apt-get update -q -o Acquire::Check-Valid-Until=false >&2; then
            rm -f /etc/apt/sources.list.d/quorix-php-src.list /etc/apt/sources.list.d/quorix-php-src.sources
            echo "apt-get update failed: the sources of PHP $version cannot be fetched" >&2
            exit 1
        fi
    fi
    (
        cd "$cache"
        # The newest version whose source downloads (a security update's may not be mirrored).
        for candidate in $(apt-cache showsrc "php$version" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV); do
            apt-get source -q --download-only "php$version=$candidate" >&2 && break
        done
        tarball=$(ls php"$version"_*.orig.tar.xz 2>/dev/null | sort -V | tail -n1 || true)
        if [ -z "$tarball" ]; then
            # What matters is the same test with and without the extension on this engine,
            # so another version's tests still check it.
            other=$(find . -maxdepth 2 -name run-tests.php -printf '%h\n' | sort -V | tail -n1)
            if [ -z "$other" ]; then
                echo "SKIPPED: no source of php$version can be downloaded from this machine's mirrors" >&2
                exit 77
            fi
            echo "No source of php$version on this machine's mirrors: the tests of ${other#./} instead" >&2
            printf '%s\n' "$cache/${other#./}"
            exit 0
        fi
        top=$(tar tJf "$tarball" | head -n1 | cut -d/ -f1)
        tar xJf "$tarball" "$top/run-tests.php" "$top/tests/basic" "$top/tests/output" "$top/tests/func"
        rm -f php"$version"_*
        printf '%s\n' "$cache/$top"
    )
}
src=$(sources)
echo "php-src tests from $src" >&2

# ---- every test through php-cgi --------------------------------------------------------
rm -rf "$work"
mkdir -p "$work/tests" "$work/cache"
for dir in basic output func; do
    cp -r "$src/tests/$dir" "$work/tests/$dir"
done
# A test runs through php-cgi when it has a CGI section.
find "$work/tests" -name '*.phpt' -print0 | xargs -0 sed -i '0,/^--FILE--/s//--CGI--\n--FILE--/'
cp "$src/run-tests.php" "$work/run-tests.php"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
key=php-src-corpus-key-0123456789
cat >"$work/daemon.json" <<JSON
{"id": 3, "namespaces": {
  "monitor": {"rules": {"json": [{"rule_id": 1, "rule_type": "php-error", "rule_name": "Every PHP error",
    "conditions": [{"condition_id": 1, "severity": "warning", "mask": 32767}]}]}},
  "scry": {"token_keys": {"json": {"current": "$key", "previous": ""}}}}}
JSON
"$devd" --endpoint "tcp://127.0.0.1:$port" --config "$work/daemon.json" --output "$work/daemon.jsonl" \
    >"$work/daemon.log" 2>&1 &
daemon=$!
trap 'kill $daemon 2>/dev/null || true; wait $daemon 2>/dev/null || true' EXIT
token=$("$devd" token --config "$work/daemon.json" --ttl 7200 --holder php-src)

settings=(-d "zend_extension=$extension" -d "quorix.daemon_uri=tcp://127.0.0.1:$port"
    -d "quorix.cache_dir=$work/cache" -d "quorix.log_file=$work/quorix.log" -d quorix.log_verbosity_level=2
    -d quorix.codetracing.enable_request=1 -d quorix.scry.collect_sql=1
    -d "quorix.scry.plugin_dir=$project/plugins")

# The first request of a process knows the rules and the key from the cache that an
# earlier process wrote once it logged in.
printf '<?php echo "warm";' >"$work/warm.php"
for _ in $(seq 1 100); do
    env -i PATH="$PATH" REDIRECT_STATUS=1 SCRIPT_FILENAME="$work/warm.php" "$cgi" -n "${settings[@]}" >/dev/null 2>&1 || true
    [ -s "$work/cache/.quorix_config_cache" ] && break
    sleep 0.1
done
[ -s "$work/cache/.quorix_config_cache" ] || { echo "the extension never cached the daemon's configuration" >&2; exit 1; }

run() {
    local name=$1
    shift
    (cd "$work" && env -i PATH="$PATH" HOME="$work" TEST_PHP_EXECUTABLE="$php" TEST_PHP_CGI_EXECUTABLE="$cgi" \
        NO_INTERACTION=1 REPORT_EXIT_STATUS=0 "$@" \
        "$php" -n run-tests.php -q -n -j2 --set-timeout 60 --no-color -x "${extra[@]}" tests/basic tests/output tests/func \
        >"$work/$name.txt" 2>&1) || true
    # Progress lines end in a carriage return.
    tr '\r' '\n' <"$work/$name.txt" |
        sed -n -E 's/^(PASS|FAIL|SKIP|BORK|XFAIL|XLEAK|LEAK|WARN|LEAK&FAIL)[[:space:]].*\[(tests\/[^]]*\.phpt)\].*$/\2 \1/p' |
        sort >"$work/$name.results"
}
extra=()
run alone
extra=("${settings[@]}")
run quorix HTTP_SCRYTOK="$token"
# run-tests leaves each failing test's output beside it: the extension's run is checked for crashes.

failed=0
declare -A expected
while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    expected["${line%%:*}"]=1
done <"$here/expected-differences.txt"

while read -r test status; do
    with=$(awk -v t="$test" '$1 == t {print $2}' "$work/quorix.results")
    if [ "$status" = PASS ] && [ "$with" != PASS ] && [ -z "${expected[$test]:-}" ]; then
        echo "FAILS WITH THE EXTENSION: $test ($with)"
        diff=${test%.phpt}.diff
        [ -f "$work/$diff" ] && sed 's/^/    /' "$work/$diff" | head -n 20
        failed=1
    fi
done <"$work/alone.results"
if grep -l -E 'Termsig=|Segmentation fault' -r "$work/tests" --include='*.out' 2>/dev/null; then
    echo "a test crashed with the extension (files above)"
    failed=1
fi
total=$(wc -l <"$work/quorix.results")
passed=$(grep -c ' PASS$' "$work/quorix.results" || true)
received=$(grep -c '"RINIT"' "$work/daemon.jsonl" || true)
collected=$(grep -c '"SCRY_FUNCTIONS"' "$work/daemon.jsonl" || true)
echo "php-src: $total tests, $passed pass with the extension; the daemon got $received requests, $collected collected"
[ "$total" -gt 100 ] || { echo "too few tests ran"; failed=1; }
[ "$collected" -gt 50 ] || { echo "too few requests were collected by Scry"; failed=1; }
exit $failed
