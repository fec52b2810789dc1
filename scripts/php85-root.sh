#!/usr/bin/env bash
# Creates (once) and reuses a Debian sid root with PHP 8.5 from experimental,
# then runs a command inside it with the project mounted at /quorix.
#
#   scripts/php85-root.sh ensure          create or repair the root
#   scripts/php85-root.sh run CMD...      run CMD in the root (cwd /quorix)
#
# QUORIX_SID_ROOT overrides the location of the root.
set -euo pipefail

ROOT=${QUORIX_SID_ROOT:-/var/cache/quorix/sid-php85}
PROJECT=$(cd "$(dirname "$0")/.." && pwd)
STAMP="$ROOT/.quorix-ready"
PHP_SRC_CACHE=/var/cache/quorix/php-src
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -q -y)

SID_LIBS="libsodium26 libxml2-16 libargon2-1 libedit2 libffi8 libpcre2-8-0 libssl3t64 libsqlite3-0 media-types \
libapparmor1 libpq5"
BUILD_DEPS="g++ cmake make ccache libzmq3-dev libprotobuf-dev protobuf-compiler libre2-dev libfmt-dev libicu-dev zlib1g-dev \
nlohmann-json3-dev libgtest-dev libgmock-dev libcurl4-openssl-dev libsqlite3-dev pkg-config procps ca-certificates curl libfcgi-bin git apache2 \
postgresql mariadb-server libcpp-httplib-dev libjs-dygraphs chromium chromium-driver python3-selenium \
debhelper dh-php help2man prometheus prometheus-cpp-dev"
PHP_DEBS="php8.5-common php8.5-cli php8.5-readline php8.5-cgi php8.5-fpm php8.5-dev php8.5-sqlite3 \
php8.5-pgsql php8.5-mysql libapache2-mod-php8.5"
# PHP applications and libraries the tests serve (Adminer; the PSR fixture shop's Monolog and PSR
# packages); unpacked like PHP itself, their dependencies being the above and each other.
APP_DEBS="adminer php-monolog php-psr-log php-psr-event-dispatcher php-psr-http-message php-psr-http-factory \
php-http-message-factory php-nyholm-psr7"
# What the stamp records: a change to any list tops the root up.
WANTED="$SID_LIBS $BUILD_DEPS $PHP_DEBS $APP_DEBS"

log() { printf '[php85-root] %s\n' "$*" >&2; }

host_mirror() { "$PROJECT/scripts/host-mirror.sh"; }

mount_if_needed() {
    local what=$1 where=$2
    shift 2
    mountpoint -q "$where" || mount "$@" "$what" "$where"
}

mount_all() {
    mkdir -p "$ROOT/proc" "$ROOT/dev" "$ROOT/quorix"
    mount_if_needed proc "$ROOT/proc" -t proc
    mount_if_needed /dev "$ROOT/dev" --bind
    # The root may still show another checkout (an earlier run from elsewhere).
    if mountpoint -q "$ROOT/quorix" && [ "$(stat -c %d:%i "$ROOT/quorix")" != "$(stat -c %d:%i "$PROJECT")" ]; then
        umount -l "$ROOT/quorix"
    fi
    mount_if_needed "$PROJECT" "$ROOT/quorix" --bind
    # php-src's tests as the host fetched them (tests/php_src/run.sh).
    mkdir -p "$PHP_SRC_CACHE" "$ROOT$PHP_SRC_CACHE"
    mount_if_needed "$PHP_SRC_CACHE" "$ROOT$PHP_SRC_CACHE" --bind
    cp /etc/resolv.conf "$ROOT/etc/resolv.conf" 2>/dev/null || true
    # debootstrap leaves no hosts file: without it "localhost" does not resolve inside.
    [ -s "$ROOT/etc/hosts" ] || cp /etc/hosts "$ROOT/etc/hosts"
}

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

healthy() {
    [ -f "$STAMP" ] && [ -x "$ROOT/usr/bin/php8.5" ] && [ -x "$ROOT/usr/bin/php-config8.5" ] &&
        [ -x "$ROOT/usr/bin/cmake" ] && in_root /usr/bin/php8.5 -n -r 'exit(PHP_VERSION_ID >= 80500 ? 0 : 1);' 2>/dev/null &&
        in_root /usr/sbin/php-fpm8.5 -n -v >/dev/null 2>&1
}

create() {
    local mirror
    mirror=$(host_mirror)
    command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }
    log "creating sid root in $ROOT from $mirror"
    umount_all
    rm -rf "$ROOT"
    mkdir -p "$ROOT"
    debootstrap --variant=minbase sid "$ROOT" "$mirror" >&2
    cat >"$ROOT/etc/apt/sources.list" <<EOF
deb $mirror sid main
deb $mirror experimental main
EOF
    mount_all
    # Packages installed in the root must not start services.
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod +x "$ROOT/usr/sbin/policy-rc.d"
    in_root apt-get "${APT_OPTS[@]}" update >&2
    install_packages
    healthy_without_stamp || { log "PHP 8.5 did not come up in the root"; exit 1; }
    printf '%s' "$WANTED" >"$STAMP"
    log "sid root ready"
}

install_packages() {
    # shellcheck disable=SC2086
    in_root apt-get "${APT_OPTS[@]}" install $SID_LIBS $BUILD_DEPS >&2
    # experimental's php-common conflicts with php8.5-common; unpack the PHP packages by hand.
    in_root sh -c "mkdir -p /tmp/php-debs && cd /tmp/php-debs && rm -f ./*.deb && \
        apt-get ${APT_OPTS[*]} download $(for p in $PHP_DEBS; do printf '%s/experimental ' "$p"; done) && \
        apt-get ${APT_OPTS[*]} download $APP_DEBS && \
        for d in ./*.deb; do dpkg -x \"\$d\" /; done" >&2
    in_root sh -c 'for t in php php-cgi php-fpm php-config phpize; do
            [ -e /usr/bin/${t}8.5 ] || [ ! -e /usr/sbin/${t}8.5 ] || ln -sf /usr/sbin/${t}8.5 /usr/bin/${t}8.5; done'
}

healthy_without_stamp() { touch "$STAMP" && healthy; local rc=$?; rm -f "$STAMP"; return $rc; }

umount_all() {
    for m in "${PHP_SRC_CACHE#/}" quorix dev proc; do
        mountpoint -q "$ROOT/$m" 2>/dev/null && umount -l "$ROOT/$m" || true
    done
}

# Packages added to the lists after the root was made are installed on the next use.
top_up() {
    [ "$(cat "$STAMP")" = "$WANTED" ] && return
    printf '#!/bin/sh\nexit 101\n' >"$ROOT/usr/sbin/policy-rc.d"
    chmod +x "$ROOT/usr/sbin/policy-rc.d"
    in_root apt-get "${APT_OPTS[@]}" update >&2
    install_packages
    printf '%s' "$WANTED" >"$STAMP"
}

ensure() {
    if [ -d "$ROOT" ]; then mount_all; fi
    healthy || create
    mount_all
    top_up
}

case "${1:-}" in
ensure) ensure ;;
run)
    shift
    ensure
    chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        ${QUORIX_TEST_FILTER:+QUORIX_TEST_FILTER="$QUORIX_TEST_FILTER"} \
        ${CMAKE_CXX_COMPILER_LAUNCHER:+CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=/quorix CCACHE_NOHASHDIR=true} \
        /bin/sh -c 'cd /quorix && exec "$@"' sh "$@"
    ;;
*)
    sed -n '2,8p' "$0"
    exit 2
    ;;
esac
