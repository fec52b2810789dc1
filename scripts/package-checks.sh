#!/bin/sh
# The checks of scripts/test-packages.sh, run inside the test root (as root, the packages'
# files in /tmp/debs/installed and /tmp/debs/upgrade).
#   package-checks.sh PHASE PHP_VERSION     PHASE: install, serve, upgrade, remove, purge
set -eu
phase=$1
php=$2
ini=/etc/php/$php/mods-available/quorix.ini
unit=/lib/systemd/system/quorix-devd.service
cache=/var/cache/php-quorix

fail() { echo "FAILED ($phase, PHP $php): $*" >&2; exit 1; }
pass() { echo "ok ($phase, PHP $php): $*"; }
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q -y -o APT::Install-Recommends=false "$@" </dev/null; }

# owner:group mode of a path, or "missing"
stat_of() { stat -c '%U:%G %a' "$1" 2>/dev/null || echo missing; }
expect_stat() { [ "$(stat_of "$1")" = "$2" ] || fail "$1 is '$(stat_of "$1")', expected '$2'"; }
present() { for f; do [ -e "$f" ] || fail "$f is missing"; done; }
absent() { for f; do [ ! -e "$f" ] && [ ! -L "$f" ] || fail "$f is still there"; done; }
enabled_links() { find /etc/php/"$php" -path '*/conf.d/*quorix.ini' 2>/dev/null | sort | tr '\n' ' '; }
loaded() { php"$php" -m | grep -qx Quorix; }
extension_dir() { php"$php" -n -r 'echo ini_get("extension_dir");'; }
version_of() { dpkg-query -W -f='${Version}' "$1"; }

# Every SAPI installed (cli, fpm) has the priority link and the CLI loads the extension.
check_enabled() {
    for sapi in cli fpm; do
        [ -L "/etc/php/$php/$sapi/conf.d/20-quorix.ini" ] || fail "no 20-quorix.ini link for $sapi"
    done
    loaded || fail "php$php -m does not list Quorix"
}

phase_install() {
    apt_get install /tmp/debs/installed/*.deb
    present "$(extension_dir)/quorix.so" "$ini" /usr/bin/quorix-devd /etc/quorix/quorix-devd.conf \
        /etc/quorix/config.json "$unit" /usr/share/man/man1/quorix-devd.1.gz
    check_enabled
    php"$php" -m | sed -n '/\[Zend Modules\]/,$p' | grep -qx Quorix || fail "Quorix is not among the Zend modules"
    pass "installed, listed by php -m as a PHP and a Zend module, linked for cli and fpm"

    phpdismod -v "$php" quorix
    [ -z "$(enabled_links)" ] || fail "phpdismod left $(enabled_links)"
    ! loaded || fail "php -m lists Quorix after phpdismod"
    phpenmod -v "$php" quorix
    check_enabled
    pass "phpdismod and phpenmod"

    grep -q '^; priority=20$' "$ini" || fail "quorix.ini names no priority"
    grep -q '^zend_extension = quorix.so$' "$ini" || fail "quorix.ini does not load a zend_extension"
    ! grep -q '^quorix\.log_verbosity_level' "$ini" || fail "a default is set instead of shown commented"
    for setting in $(php"$php" -r 'echo implode(" ", array_keys(ini_get_all("quorix")));'); do
        grep -q "^;\?$setting =" "$ini" || fail "quorix.ini does not list $setting"
    done
    for conffile in "$ini" /etc/quorix/quorix-devd.conf /etc/quorix/config.json; do
        dpkg-query -W -f='${Conffiles}\n' "php$php-quorix" quorix-devd | grep -q " $conffile " ||
            fail "$conffile is no conffile"
    done
    expect_stat "$cache" "www-data:www-data 750"
    getent passwd quorix | grep -q ':/var/lib/quorix:/usr/sbin/nologin$' || fail "no system user quorix"
    expect_stat /var/lib/quorix "quorix:quorix 750"
    expect_stat /etc/quorix/config.json "root:quorix 640"
    pass "conffiles, cache directory, system user, store"

    # Without a running systemd the unit is checked offline (the manual page is checked above).
    SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$unit" >/tmp/verify.log 2>&1 ||
        { cat /tmp/verify.log; fail "systemd-analyze verify"; }
    ! grep -v 'Failed to \(connect to bus\|create\|open\)' /tmp/verify.log | grep -qi quorix ||
        { cat /tmp/verify.log; fail "systemd-analyze verify reports problems"; }
    pass "systemd-analyze verify"
}

# Starts quorix-devd as its unit does: its environment file, its command line, its user,
# its state and runtime directories. Records go to /tmp/devd.records (the journal's place).
start_daemon_as_unit() {
    command=$(sed -n 's/^ExecStart=//p' "$unit")
    user=$(sed -n 's/^User=//p' "$unit")
    groups=$(sed -n 's/^SupplementaryGroups=//p' "$unit" | tr ' ' ',')
    install -d -o "$user" -g "$user" -m "$(sed -n 's/^RuntimeDirectoryMode=//p' "$unit")" /run/quorix
    (
        set -a
        . /etc/quorix/quorix-devd.conf
        set +a
        cd "$(sed -n 's/^WorkingDirectory=//p' "$unit")"
        eval "exec setpriv --reuid=$user --regid=$user --groups=$groups $command" >/tmp/devd.records 2>/tmp/devd.log
    ) &
}

# Waits up to 20 s for a command to succeed.
wait_for() {
    tries=0
    until "$@"; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || return 1
        sleep 0.1
    done
}

# A page served by Apache through php-fpm (Debian's php-fpm configuration for Apache).
phase_serve() {
    start_daemon_as_unit
    wait_for test -S /run/quorix/daemon.sock || { cat /tmp/devd.log >&2; fail "quorix-devd made no socket"; }
    mkdir -p /run/php
    "php-fpm$php" --daemonize
    a2enmod -q proxy_fcgi setenvif >/dev/null
    a2enconf -q "php$php-fpm" >/dev/null
    printf '<?php echo extension_loaded("Quorix") ? "Quorix loaded" : "Quorix missing";\n' \
        >/var/www/html/quorix-check.php
    apache2ctl start
    wait_for curl -sf -o /dev/null http://127.0.0.1/ || fail "Apache does not answer"
    page=$(curl -sf 'http://127.0.0.1/quorix-check.php?from=package-test') || fail "the page failed"
    [ "$page" = "Quorix loaded" ] || fail "the page says '$page'"
    # The page is the only PHP request: its start and end reach the daemon.
    if ! wait_for grep -q '"type":"RSHUTDOWN"' /tmp/devd.records; then
        cat /tmp/devd.log /tmp/devd.records >&2
        fail "the request did not reach quorix-devd"
    fi
    pass "a page served through php-fpm reached the installed daemon"
    expect_stat /run/quorix/daemon.sock "quorix:www-data 660"
    expect_stat /run/quorix/daemon-pub.sock "quorix:www-data 660"
    pass "the daemon's sockets are for www-data's group only"
    wait_for test -s "$cache/.quorix_config_cache" || fail "php-fpm's workers wrote no configuration cache"
    expect_stat "$cache/.quorix_config_cache" "www-data:www-data 600"
    pass "php-fpm's workers share the configuration cache in $cache"
}

# The administrator's changes of configuration, kept by upgrade and by remove.
change_configuration() {
    sed -i 's/^QUORIX_DEVD_OPTIONS=$/QUORIX_DEVD_OPTIONS=--verbose/' /etc/quorix/quorix-devd.conf
    sed -i 's/^;quorix.log_verbosity_level = 2$/quorix.log_verbosity_level = 3/' "$ini"
    chmod 0770 "$cache"
}
check_changed_configuration() {
    grep -qx 'QUORIX_DEVD_OPTIONS=--verbose' /etc/quorix/quorix-devd.conf || fail "quorix-devd.conf lost its change"
    grep -qx 'quorix.log_verbosity_level = 3' "$ini" || fail "quorix.ini lost its change"
}

phase_upgrade() {
    change_configuration
    before=$(version_of quorix-devd)
    apt_get install /tmp/debs/upgrade/*.deb
    after=$(version_of quorix-devd)
    dpkg --compare-versions "$after" gt "$before" || fail "version $after after upgrading from $before"
    [ "$(version_of "php$php-quorix")" = "$after" ] || fail "php$php-quorix was not upgraded"
    check_changed_configuration
    expect_stat "$cache" "www-data:www-data 770"
    check_enabled
    # Debhelper's scripts restart the unit after an upgrade instead of stopping it before.
    grep -q '_dh_action=restart' /var/lib/dpkg/info/quorix-devd.postinst || fail "no restart on upgrade"
    pass "upgrade from $before to $after keeps the changed configuration; the daemon restarts"
}

phase_remove() {
    apt_get remove "php$php-quorix" quorix-devd
    absent "$(extension_dir)/quorix.so" /usr/bin/quorix-devd "$unit"
    [ -z "$(enabled_links)" ] || fail "remove left $(enabled_links)"
    present "$ini" /etc/quorix/config.json /var/lib/quorix "$cache"
    check_changed_configuration
    pass "remove leaves the configuration"
}

phase_purge() {
    apt_get purge "php$php-quorix" quorix-devd
    absent "$ini" /etc/quorix /var/lib/quorix "$cache"
    [ -z "$(enabled_links)" ] || fail "purge left $(enabled_links)"
    ! dpkg-statoverride --list | grep -q quorix || fail "purge left a statoverride"
    pass "purge removes the configuration, the store and the cache"
}

"phase_$phase"
