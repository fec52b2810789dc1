#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, when missing.
#   scripts/install-deps.sh [more packages...]
set -euo pipefail

PACKAGES=(
    g++ cmake make ccache pkg-config git curl procps
    libzmq3-dev libprotobuf-dev protobuf-compiler libre2-dev libicu-dev libfmt-dev nlohmann-json3-dev zlib1g-dev
    libgtest-dev libgmock-dev libbenchmark-dev libcurl4-openssl-dev libssl-dev libsqlite3-dev clang libclang-rt-14-dev clang-format
    php8.2-dev php8.2-cli php8.2-cgi php8.2-fpm php8.2-opcache php8.2-sqlite3 php-parser
    libapache2-mod-php8.2 apache2 libfcgi-bin
    php8.2-xdebug php8.2-tideways
    postgresql mariadb-server php8.2-pgsql php8.2-mysql
    adminer
    wordpress php-monolog php-psr-log php-psr-event-dispatcher php-psr-http-message php-nyholm-psr7
    debootstrap debhelper dh-php help2man lintian ccache
    libcpp-httplib-dev libjs-dygraphs chromium chromium-driver python3-selenium prometheus prometheus-cpp-dev
    "$@"
)

missing=()
for package in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}" >&2
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
