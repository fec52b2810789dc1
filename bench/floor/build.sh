#!/usr/bin/env bash
# Builds the no-op observer extension with phpize into DIR, for the PHP of PHP_CONFIG:
#   bench/floor/build.sh DIR [PHP_CONFIG]   → DIR/modules/observer_floor.so
set -euo pipefail
dir=$1 php_config=${2:-php-config8.2}
phpize=${php_config/php-config/phpize}
mkdir -p "$dir"
cp "$(dirname "$0")"/config.m4 "$(dirname "$0")"/observer_floor.c "$dir"
cd "$dir"
"$phpize" >phpize.log 2>&1 || { cat phpize.log >&2; exit 1; }
./configure --with-php-config="$(command -v "$php_config")" >configure.log 2>&1 || { cat configure.log >&2; exit 1; }
make >make.log 2>&1 || { cat make.log >&2; exit 1; }
[[ -e modules/observer_floor.so ]]
