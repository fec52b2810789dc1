#!/usr/bin/env bash
# Builds the Debian packages with debhelper and dh-php: php8.2-quorix and quorix-devd on
# this machine, php8.5-quorix and quorix-devd in the PHP 8.5 sid root (scripts/php85-root.sh).
# Each PHP version is built from a copy of the working tree under build-deb/<version>/,
# where its packages land too.
#
#   scripts/build-deb.sh [8.2|8.5|all]       build (default: all)
#   scripts/build-deb.sh rebuild PHP VERSION  the last build again under a higher VERSION,
#                                             into build-deb/upgrade/PHP/ (the upgrade test)
#   scripts/build-deb.sh build DIR [OPTION]   build a staged copy (used inside the sid root)
#
# QUORIX_DEB_NO_DBGSYM=1 leaves out the debug symbol packages (quicker, for the tests).
set -euo pipefail
PROJECT=$(cd "$(dirname "$0")/.." && pwd)
OUTPUT=${QUORIX_DEB_OUTPUT:-$PROJECT/build-deb}

log() { printf '[build-deb] %s\n' "$*" >&2; }

# Copies the working tree (tracked and new files, not the ignored ones) to OUTPUT/VERSION/quorix.
stage() {
    local php=$1 dir=$OUTPUT/$1
    rm -rf "$dir"
    mkdir -p "$dir/quorix"
    (cd "$PROJECT" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf -) | tar -xf - -C "$dir/quorix"
    # The build names its commit in the version string: a bare HEAD gives it without the history.
    mkdir -p "$dir/quorix/.git/objects" "$dir/quorix/.git/refs"
    git -C "$PROJECT" rev-parse HEAD >"$dir/quorix/.git/HEAD"
    sed "s/@PHP_VERSION@/$php/g" "$PROJECT/debian/control.in" >"$dir/quorix/debian/control"
    printf '%s\n' "$dir/quorix"
}

# Prepares the staged copy of a PHP version for a build under a higher package version in
# the same place (ccache's entries fit): a changelog entry, debhelper's record of done steps gone.
restage() {
    local source=$OUTPUT/$1/quorix version=$2 changelog
    changelog=$(cat "$source/debian/changelog")
    printf 'quorix (%s) unstable; urgency=medium\n\n  * Rebuilt as %s.\n\n -- %s  %s\n\n%s\n' \
        "$version" "$version" "$(sed -n 's/^Maintainer: //p' "$source/debian/control")" "$(date -R)" \
        "$changelog" >"$source/debian/changelog"
    rm -f "$source"/debian/*.debhelper.log "$source"/debian/debhelper-build-stamp
    printf '%s\n' "$source"
}

# Builds the binary packages of a staged copy. Options: nodeps (in the sid root PHP 8.5 is
# unpacked, not installed, so its build dependencies are not checked there), noclean (a
# rebuild that keeps the compiled objects), nodbgsym (no debug symbol packages).
build() {
    local source option options=()
    source=$(cd "$1" && pwd)
    shift
    for option; do
        case $option in
        nodeps) options+=(-d) ;;
        noclean) options+=(-nc) ;;
        nodbgsym) export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noautodbgsym" ;;
        esac
    done
    # debhelper gives the build a HOME of its own inside the copy: the cache is named before,
    # or each fresh copy would start an empty one.
    if command -v ccache >/dev/null; then
        export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache \
            CCACHE_DIR=${CCACHE_DIR:-$(ccache -k cache_dir)} CCACHE_BASEDIR=$source
    fi
    (cd "$source" && dpkg-buildpackage -b --no-sign "${options[@]}" -j"$(nproc)" >"$source/../build.log" 2>&1) || {
        tail -n 60 "$source/../build.log" >&2
        log "dpkg-buildpackage failed: $source/../build.log"
        exit 1
    }
}

# lintian runs here for both versions (the sid root has none); errors fail the build.
check() {
    local dir=$OUTPUT/$1
    find "$dir" -maxdepth 1 -name '*.deb' ! -name '*-dbgsym_*' -exec lintian --fail-on error --info {} + >&2
    log "packages in $dir:"
    ls "$dir"/*.deb >&2
}

# Builds a staged copy where its PHP version is: here, or in the sid root.
build_for() {
    local php=$1 source=$2
    shift 2
    [ "${QUORIX_DEB_NO_DBGSYM:-0}" = 1 ] && set -- "$@" nodbgsym
    if [ "$php" = 8.2 ]; then
        "$PROJECT/scripts/install-deps.sh"
        build "$source" "$@"
    else
        "$PROJECT/scripts/php85-root.sh" run scripts/build-deb.sh build "/quorix/${source#"$PROJECT"/}" nodeps "$@"
    fi
}

# The upgrade test's packages: the last build again under VERSION, into OUTPUT/upgrade/PHP/.
rebuild() {
    local php=$1 version=$2 upgrade=$OUTPUT/upgrade/$1
    build_for "$php" "$(restage "$php" "$version")" noclean
    rm -rf "$upgrade"
    mkdir -p "$upgrade"
    mv "$OUTPUT/$php"/*_"$version"_*.deb "$upgrade/"
}

case "${1:-all}" in
8.2 | 8.5) build_for "$1" "$(stage "$1")" && check "$1" ;;
all) for php in 8.2 8.5; do build_for "$php" "$(stage "$php")" && check "$php"; done ;;
rebuild) rebuild "$2" "$3" ;;
build) build "${@:2}" ;;
*) sed -n '2,12p' "$0"; exit 2 ;;
esac
