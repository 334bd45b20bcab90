#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang and libFuzzer (installing both if missing) in their own
# build folder, and runs each for the given seconds (60 by default) from its committed seed corpus and its
# kept regression cases. Exits non-zero when any target finds a crash, a sanitizer report or a broken
# property; the input is kept in <build folder>/findings/.
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
BUILD=${QUILLBAY_FUZZ_BUILD_DIR:-build-fuzz}

missing=()
for p in clang libfuzzer-14-dev libclang-rt-14-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DQUILLBAY_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" --target fuzz_targets

status=0
mkdir -p "$BUILD/findings"
for corpus in tests/fuzz/corpus/*/; do
  target=$(basename "$corpus")
  work="$BUILD/corpus/$target"
  mkdir -p "$work"
  inputs=("$work" "$corpus")
  if [ -d "tests/fuzz/regressions/$target" ]; then inputs+=("tests/fuzz/regressions/$target"); fi
  echo "== $target: ${seconds} s"
  # New inputs go to the build folder's copy of the corpus, never to the committed one.
  if ! "$BUILD/tests/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$BUILD/findings/$target-" "${inputs[@]}" \
      >"$BUILD/findings/$target.log" 2>&1; then
    status=1
    echo "!! $target found something:"
    grep -E "property broken|ERROR: |SUMMARY: |runtime error|Test unit written" -A1 "$BUILD/findings/$target.log" | head -20
  else
    grep -a "^Done" "$BUILD/findings/$target.log" || true
  fi
done
exit $status
