#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The tests start their own X server (Xvfb),
# private D-Bus daemons, desktop stand-ins and the stand-in web service, and stop them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
scripts/build.sh
cd "${QUILLBAY_BUILD_DIR:-build}"
ctest --output-on-failure --timeout 600 "$@"
