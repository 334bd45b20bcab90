#!/usr/bin/env bash
# clang-tidy (bugprone, performance) over the program's sources, and a clang-format check.
# clang-tidy 14 does not know -std=c++23; it reads the same sources as C++2b.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QUILLBAY_BUILD_DIR:-build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
sed 's/-std=c++23/-std=c++2b/g' "$BUILD/compile_commands.json" > "$tmp/compile_commands.json"
files=$(git ls-files 'src/*.cc' 'tests/*.cc' 'tools/*.cc')
status=0
if clang-tidy -p "$tmp" --quiet $files 2>/dev/null | grep -E '^/.*(warning|error):'; then status=1; fi
clang-format --dry-run --Werror $(git ls-files '*.cc' '*.h') || status=1
exit $status
