#!/usr/bin/env bash
# Builds the Debian packages with debhelper and dh-php: php8.2-quorix and quorix-devd on
# this machine, php8.5-quorix and quorix-devd in the PHP 8.5 sid root (scripts/php85-root.sh).
# Each PHP version is built from a copy of the working tree under build-deb/<version>/,
# where its packages land too.
#
#   scripts/build-deb.sh [8.2|8.5|all]     build (default: all)
#   scripts/build-deb.sh build DIR          build a staged copy (used inside the sid root)
#
# QUORIX_DEB_VERSION builds under another package version (a changelog entry is added
# to the copy), as the upgrade test does.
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
    if [ -n "${QUORIX_DEB_VERSION:-}" ]; then
        { printf 'quorix (%s) unstable; urgency=medium\n\n  * Rebuilt as %s.\n\n -- %s  %s\n\n' \
            "$QUORIX_DEB_VERSION" "$QUORIX_DEB_VERSION" \
            "$(sed -n 's/^Maintainer: //p' "$PROJECT/debian/control.in")" "$(date -R)"
          cat "$PROJECT/debian/changelog"; } >"$dir/quorix/debian/changelog"
    fi
    printf '%s\n' "$dir/quorix"
}

# Builds the binary packages of a staged copy. In the sid root PHP 8.5 is unpacked, not
# installed, so its build dependencies are not checked there (nodeps).
build() {
    local source=$1 check_deps=()
    [ "${2:-}" = nodeps ] && check_deps=(-d)
    if command -v ccache >/dev/null; then
        export CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache
    fi
    (cd "$source" && dpkg-buildpackage -b --no-sign "${check_deps[@]}" -j"$(nproc)" >"$source/../build.log" 2>&1) || {
        tail -n 60 "$source/../build.log" >&2
        log "dpkg-buildpackage failed: $source/../build.log"
        exit 1
    }
}

# lintian runs here for both versions (the sid root has none); errors fail the build.
check() {
    local dir=$OUTPUT/$1
    lintian --fail-on error --info "$dir"/*.changes >&2
    log "packages in $dir:"
    ls "$dir"/*.deb >&2
}

build_82() {
    "$PROJECT/scripts/install-deps.sh"
    build "$(stage 8.2)"
    check 8.2
}

build_85() {
    local source
    source=$(stage 8.5)
    "$PROJECT/scripts/php85-root.sh" run scripts/build-deb.sh build "/quorix/${source#"$PROJECT"/}" nodeps
    check 8.5
}

case "${1:-all}" in
8.2) build_82 ;;
8.5) build_85 ;;
all) build_82 && build_85 ;;
build) build "$2" "${3:-}" ;;
*) sed -n '2,12p' "$0"; exit 2 ;;
esac
