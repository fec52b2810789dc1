#!/usr/bin/env bash
# The whole test suite: unit and integration tests against PHP 8.2 (this machine),
# the unit tests again under AddressSanitizer/UndefinedBehaviorSanitizer, the extension
# built with them in real php-cgi, `php -S`, php-fpm and Apache, a brief run of every fuzz
# target, and everything against PHP 8.5 in the Debian sid root.
#   scripts/test.sh          all of it
#   scripts/test.sh 8.2      PHP 8.2 only (quicker, during development)
set -euo pipefail
cd "$(dirname "$0")/.."
scope=${1:-all}

step() { printf '\n==== %s (at %d min %02d s) ====\n' "$*" $((SECONDS / 60)) $((SECONDS % 60)); }
trap 'step "Done"' EXIT

scripts/install-deps.sh
# A compiler cache lets a later run (another clone, CI on the same machine) reuse what an
# earlier one compiled: paths below the project are hashed relative to it, and the build
# directory not at all.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

step "Source layout (.clang-format)"
scripts/check-format.sh

step "PHP 8.2: build and test"
scripts/ctest-build.sh build php-config8.2 -DQUORIX_TEST_PROBE=ON

step "PHP 8.2 under AddressSanitizer and UndefinedBehaviorSanitizer: unit tests, and the extension in real PHP servers"
QUORIX_TEST_FILTER=${QUORIX_SANITIZED_FILTER-} scripts/sanitized-extension.sh build-asan build php-config8.2

step "Fuzz targets: each over its seeds and briefly (longer: make fuzz)"
scripts/fuzz.sh brief

if [ "${QUORIX_TEST_PACKAGES:-0}" = 1 ]; then
    step "PHP 8.2: the Debian packages installed, used, upgraded and purged in a bookworm root"
    scripts/test-packages.sh 8.2
fi

[ "$scope" = "8.2" ] && exit 0

step "PHP 8.5 (Debian sid root): build and test"
scripts/php85-root.sh run scripts/ctest-build.sh build-sid php-config8.5 -DQUORIX_TEST_PROBE=ON

if [ "${QUORIX_TEST_PACKAGES:-0}" = 1 ]; then
    step "PHP 8.5: the Debian packages installed, used, upgraded and purged in a sid root"
    scripts/test-packages.sh 8.5
fi
