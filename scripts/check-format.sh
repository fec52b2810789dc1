#!/usr/bin/env bash
# Fails, listing the differences, when a C++ source is not formatted as .clang-format says.
#   scripts/check-format.sh          check
#   scripts/check-format.sh --fix    format in place
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files -- 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' 'tests/*.cpp' 'tests/*.h' \
    'bench/*.cpp' 'bench/*.h' | grep -v '_arginfo\.h$')
if [ "${1:-}" = "--fix" ]; then
    clang-format -i "${sources[@]}"
    exit 0
fi
unformatted=0
for source in "${sources[@]}"; do
    if ! clang-format "$source" | diff -u --label "$source" --label "$source (formatted)" "$source" -; then
        unformatted=$((unformatted + 1))
    fi
done
if [ "$unformatted" -gt 0 ]; then
    echo "$unformatted file(s) not formatted; run scripts/check-format.sh --fix" >&2
    exit 1
fi
echo "format: ${#sources[@]} files formatted"
