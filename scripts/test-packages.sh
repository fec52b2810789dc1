#!/usr/bin/env bash
# Installs the Debian packages of build-deb/ (scripts/build-deb.sh) into a clean Debian root
# and checks them the way an administrator uses them: apt install beside Debian's php-fpm
# and Apache, php -m, phpenmod/phpdismod, the daemon's unit, a page served through php-fpm
# reaching the installed daemon, an upgrade to a rebuilt higher version, remove and purge.
#
#   scripts/test-packages.sh [8.2|8.5|all]    (default: all)
#
# The roots are made once with debootstrap and reused (bookworm with PHP 8.2 in
# /var/cache/quorix/bookworm-debtest, sid with PHP 8.5 from experimental in
# /var/cache/quorix/sid-debtest; QUORIX_BOOKWORM_DEBTEST_ROOT and QUORIX_SID_DEBTEST_ROOT
# override them). Each run works on an overlay of its root that is thrown away afterwards,
# and serves its page in a network namespace of its own.
set -euo pipefail
PROJECT=$(cd "$(dirname "$0")/.." && pwd)
OUTPUT=${QUORIX_DEB_OUTPUT:-$PROJECT/build-deb}
UPGRADE_OUTPUT=$OUTPUT/upgrade
APT_OPTS=(-o Acquire::Check-Valid-Until=false -o APT::Install-Recommends=false -q -y)

log() { printf '[test-packages] %s\n' "$*" >&2; }

root_of() {
    case $1 in
    8.2) printf '%s\n' "${QUORIX_BOOKWORM_DEBTEST_ROOT:-/var/cache/quorix/bookworm-debtest}" ;;
    8.5) printf '%s\n' "${QUORIX_SID_DEBTEST_ROOT:-/var/cache/quorix/sid-debtest}" ;;
    esac
}

# Debian's PHP and servers in each root; PHP 8.5 is in experimental only.
wanted_packages() {
    case $1 in
    8.2) echo "php8.2-fpm php8.2-cli apache2 systemd curl" ;;
    # experimental's php-common breaks php8.5-common: sid's one serves.
    8.5) echo "php8.5-fpm/experimental php8.5-cli/experimental php8.5-common/experimental \
php8.5-readline/experimental php-common/sid apache2 systemd curl" ;;
    esac
}

in_root() { chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "${@:2}"; }

# Makes the root once; a change of its package list, or package lists older than a day, tops it up.
prepare_root() {
    local php=$1 root suite mirror stamp wanted
    root=$(root_of "$php")
    stamp=$root/.quorix-debtest
    wanted=$(wanted_packages "$php")
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ] && [ -z "$(find "$stamp" -mmin +1440)" ]; then
        return
    fi
    suite=bookworm
    [ "$php" = 8.2 ] || suite=sid
    mirror=$("$PROJECT/scripts/host-mirror.sh")
    if [ ! -x "$root/usr/bin/apt-get" ]; then
        log "creating the $suite root in $root from $mirror"
        rm -rf "$root"
        mkdir -p "$root"
        debootstrap --variant=minbase "$suite" "$root" "$mirror" >&2
        printf '#!/bin/sh\nexit 101\n' >"$root/usr/sbin/policy-rc.d"
        chmod +x "$root/usr/sbin/policy-rc.d"
    fi
    # Debian's security updates, which the packages may be built against; PHP 8.5 from experimental.
    if [ "$suite" = bookworm ]; then
        grep -q bookworm-security "$root/etc/apt/sources.list" ||
            echo "deb $mirror-security bookworm-security main" >>"$root/etc/apt/sources.list"
    else
        grep -q experimental "$root/etc/apt/sources.list" ||
            echo "deb $mirror experimental main" >>"$root/etc/apt/sources.list"
    fi
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    mount --bind /proc "$root/proc" # apt's maintainer scripts want /proc; unmounted below
    # shellcheck disable=SC2086
    { in_root "$root" apt-get "${APT_OPTS[@]}" update && in_root "$root" apt-get "${APT_OPTS[@]}" dist-upgrade &&
        in_root "$root" apt-get "${APT_OPTS[@]}" install $wanted &&
        in_root "$root" apt-get clean; } >&2 || { umount -l "$root/proc"; exit 1; }
    umount -l "$root/proc"
    printf '%s' "$wanted" >"$stamp"
}

# The packages of one PHP version and their rebuild under a higher version.
build_packages() {
    local php=$1 version
    QUORIX_DEB_NO_DBGSYM=1 "$PROJECT/scripts/build-deb.sh" "$php"
    version=$(dpkg-deb -f "$(ls "$OUTPUT/$php"/quorix-devd_*.deb)" Version)
    QUORIX_DEB_NO_DBGSYM=1 "$PROJECT/scripts/build-deb.sh" rebuild "$php" "$version+1"
}

# Runs the checks on a throw-away overlay of the root, in a mount namespace of its own
# (this script again, as "inside"); the page is served in a network and PID namespace whose
# end ends every server started there.
run_checks() {
    local php=$1
    log "PHP $php: checking the packages in $(root_of "$php")"
    unshare --mount --propagation private --fork "$0" inside "$php"
}

inside() {
    local php=$1 root merged phase
    root=$(root_of "$php")
    work=$(mktemp -d /tmp/quorix-debtest.XXXXXX) # global: the EXIT trap needs it
    trap 'umount -R "$work" 2>/dev/null; rmdir "$work"' EXIT
    mount -t tmpfs tmpfs "$work"
    mkdir "$work/upper" "$work/work" "$work/merged"
    merged=$work/merged
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/work" "$merged"
    mount -t proc proc "$merged/proc"
    mount --rbind /dev "$merged/dev"
    mount -t sysfs sysfs "$merged/sys"
    cp /etc/resolv.conf "$merged/etc/resolv.conf"
    mkdir -p "$merged/tmp/debs/installed" "$merged/tmp/debs/upgrade"
    cp "$OUTPUT/$php"/*.deb "$merged/tmp/debs/installed/"
    cp "$UPGRADE_OUTPUT/$php"/*.deb "$merged/tmp/debs/upgrade/"
    cp "$PROJECT/scripts/package-checks.sh" "$merged/tmp/package-checks.sh"
    in_root "$merged" /tmp/package-checks.sh install "$php"
    unshare --net --pid --fork sh -c 'ip link set lo up && mount -t proc proc "$1/proc" &&
        chroot "$1" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
            /tmp/package-checks.sh serve "$2"' sh "$merged" "$php"
    for phase in upgrade remove purge; do
        in_root "$merged" /tmp/package-checks.sh "$phase" "$php"
    done
}

case "${1:-all}" in
8.2 | 8.5)
    prepare_root "$1"
    build_packages "$1"
    run_checks "$1"
    ;;
all)
    for php in 8.2 8.5; do
        prepare_root "$php"
        build_packages "$php"
        run_checks "$php"
    done
    ;;
prepare) prepare_root "$2" ;;
inside) inside "$2" ;;
*)
    sed -n '2,14p' "$0"
    exit 2
    ;;
esac
