#!/usr/bin/env bash
# Prints the Debian mirror this machine's apt uses (for debootstrap of the test roots).
set -uo pipefail
uri=$(cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list /etc/apt/sources.list 2>/dev/null |
    grep -m1 -E '^(URIs:|deb )' | grep -v security | head -n1 |
    sed -E 's/^URIs:[[:space:]]*//; s/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?//; s/[[:space:]].*$//')
[ -n "$uri" ] || { echo "no Debian mirror found in /etc/apt" >&2; exit 1; }
printf '%s\n' "$uri"
