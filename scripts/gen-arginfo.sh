#!/usr/bin/env bash
# Regenerates the committed *_arginfo.h headers from the *.stub.php files with
# PHP's gen_stub.php (from php8.2-dev) and Debian's PHP-Parser (php-parser).
set -euo pipefail
PROJECT=$(cd "$(dirname "$0")/.." && pwd)
GEN_STUB=${GEN_STUB:-$(php-config --extension-dir)/build/gen_stub.php}
[ -f "$GEN_STUB" ] || { echo "gen_stub.php not found (install php8.2-dev)" >&2; exit 1; }
[ -d /usr/share/php/PhpParser ] || { echo "PHP-Parser not found (install php-parser)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$GEN_STUB" "$work/gen_stub.php"
# gen_stub.php looks for the parser in a versioned folder beside itself.
mkdir -p "$work/PHP-Parser-4.15.1"
ln -s /usr/share/php "$work/PHP-Parser-4.15.1/lib"

find "$PROJECT/src" -name '*.stub.php' -print0 | while IFS= read -r -d '' stub; do
    php -n -d extension=tokenizer "$work/gen_stub.php" -f "$stub" 2>/dev/null ||
        php "$work/gen_stub.php" -f "$stub"
done
