#!/usr/bin/env bash
# Renders the launch screen's cards (loading, no network, maintenance) in the light and dark schemes at the
# window's default and minimum sizes, as PNG files for a person to look at. The images are not kept in git.
# Usage: scripts/screenshots.sh [output folder, default screenshots/]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QUILLBAY_BUILD_DIR:-build}
OUT=${1:-screenshots}
scripts/build.sh -DBUILD_TESTING=ON
"$BUILD/tests/launch_screenshots" "$OUT"
