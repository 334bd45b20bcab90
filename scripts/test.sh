#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The tests start their own X server (Xvfb),
# private D-Bus daemons, desktop stand-ins and the stand-in web service, and stop them.
#
# Then, in a second build folder (build-asan), the same sources built with AddressSanitizer, LeakSanitizer
# and UndefinedBehaviorSanitizer: the tests that need no display, and the end-to-end tests named by
# QUILLBAY_ASAN_E2E (a regular expression over test program names; "" skips them). Last, each fuzz target runs for
# QUILLBAY_FUZZ_SECONDS (5; 0 skips them) from its committed corpus.
# Arguments go to every ctest run (e.g. -R device_store).
set -euo pipefail
cd "$(dirname "$0")/.."
stamp() { echo "== $(date -u +%H:%M:%S) $*"; }
start=$(date +%s)
phase=$start
lap() {
  local now
  now=$(date +%s)
  stamp "$1 took $((now - phase)) s"
  phase=$now
}

scripts/install-deps.sh test
lap "installing"
scripts/build.sh
lap "building"
status=0
(cd "${QUILLBAY_BUILD_DIR:-build}" && ctest --output-on-failure --timeout 600 "$@") || status=1
lap "tests"

asan_dir=${QUILLBAY_ASAN_BUILD_DIR:-build-asan}
QUILLBAY_BUILD_DIR=$asan_dir scripts/build.sh -DQUILLBAY_SANITIZE=ON
lap "sanitizer build"
(cd "$asan_dir" && ctest --output-on-failure --timeout 900 -L nodisplay "$@") || status=1
lap "sanitizer tests without a display"
e2e=${QUILLBAY_ASAN_E2E-shell_e2e_test|notices_e2e_test|commands_e2e_test}
if [ -n "$e2e" ]; then
  # Each test's label ends in the name of its test program.
  (cd "$asan_dir" && ctest --output-on-failure --timeout 900 -L ":($e2e)\$" -LE nodisplay "$@") || status=1
  lap "sanitizer end-to-end tests"
fi

fuzz_seconds=${QUILLBAY_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" != 0 ]; then
  scripts/fuzz.sh "$fuzz_seconds" || status=1
  lap "fuzz targets"
fi
stamp "all done in $(($(date +%s) - start)) s, status $status"
exit $status
