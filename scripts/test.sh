#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every test. The tests start their own X server (Xvfb),
# private D-Bus daemons, desktop stand-ins and the stand-in web service, and stop them. They write nothing
# outside the build folders and one temporary folder that is removed at the end.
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

# Everything the tests write outside the build folders goes into one folder removed at the end, also when
# a test fails or the run is interrupted: their temporary folders and buses (TMPDIR), and the home, XDG
# and runtime folders that the libraries they load write to (dictionaries, shader caches, enchant's and
# the accessibility bus's files). Open to all for traversal: sway's user ("nobody" when we are root)
# reaches its sockets there.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/quillbay-tests.XXXXXX")
chmod 0755 "$scratch"
bus=""
remove_scratch() {
  if [ -n "$bus" ]; then
    kill "$bus" 2>/dev/null || true
    wait "$bus" 2>/dev/null || true
  fi
  chmod -R u+rwX "$scratch" 2>/dev/null || true
  rm -rf "$scratch" 2>/dev/null || rm -rf "$scratch" || true
}
trap remove_scratch EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$scratch"/{tmp,home,runtime}
chmod 0755 "$scratch/tmp"
chmod 0700 "$scratch/runtime"
export TMPDIR=$scratch/tmp HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime
export XDG_CONFIG_HOME=$HOME/.config XDG_CACHE_HOME=$HOME/.cache XDG_DATA_HOME=$HOME/.local/share \
  XDG_STATE_HOME=$HOME/.local/state
# A session bus of the run's own for the tests that use none of their own: without one GTK's
# accessibility bridge would have D-Bus start one per X display (dbus-launch), each leaving its socket in
# /tmp, and a desktop's real bus is no place for tests.
dbus-daemon --session --nofork --nopidfile --address="unix:dir=$TMPDIR" --print-address=3 3>"$scratch/bus" &
bus=$!
for _ in $(seq 100); do
  [ -s "$scratch/bus" ] && break
  sleep 0.05
done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$scratch/bus")
export DBUS_SESSION_BUS_ADDRESS
# No accessibility bridge: one accessibility bus shared by every test would outlive the tests that started
# it, and GTK's bridge leaks when it cannot reach it (the sanitizer build reports that). The programs
# that the tests start get the same (tests/support/harness.cc).
export NO_AT_BRIDGE=1

# The stand-in listens on loopback, which GLib's network monitor does not count: without a default route
# it reports no network, and the launch screen waits on its "Sin conexión" card for good. There, root runs
# the tests in a network namespace of their own whose default route goes through loopback (nothing leaves
# the machine, and no other program's ports are in the way), and so does a user where the system allows
# user namespaces. Otherwise the tests' programs get GLib's plain monitor, which always reports a network
# (the engine then sometimes still starts offline).
net=()
if [ -z "$(ip route show default 2>/dev/null)" ] && [ -z "$(ip -6 route show default 2>/dev/null)" ]; then
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    net=(unshare -n -- sh -c 'ip link set lo up && ip route add default dev lo && exec "$@"' _)
    stamp "no default route: the tests run in a network namespace with a default route through loopback"
  elif [ "$(id -u)" != 0 ] && unshare -rn true 2>/dev/null; then
    # A user gets the same through a user namespace: root in it long enough to set the route, then a
    # nested one in which the tests run as the user again (as root they would take other paths).
    net=(unshare -rn -- sh -c 'ip link set lo up && ip route add default dev lo && u=$1 g=$2 && shift 2 &&
      exec unshare --user --map-user="$u" --map-group="$g" -- "$@"' _ "$(id -u)" "$(id -g)")
    stamp "no default route: the tests run in a user and network namespace with a default route through loopback"
  else
    export GIO_USE_NETWORK_MONITOR=base
    stamp "no default route: the tests' programs use GLib's plain network monitor"
  fi
fi

scripts/build.sh -DBUILD_TESTING=ON
lap "building"
status=0
# An end-to-end test that fails runs once more, with both runs' output in the log: about one start in a
# few hundred of the real program, under a loaded machine, has ended at once with nothing on its error
# output, which no rerun of the test alone has shown again. A test that fails twice fails the command.
retry=(--repeat until-pass:2)
(cd "${QUILLBAY_BUILD_DIR:-build}" && "${net[@]}" ctest --output-on-failure --timeout 600 "${retry[@]}" "$@") || status=1
lap "tests"

asan_dir=${QUILLBAY_ASAN_BUILD_DIR:-build-asan}
QUILLBAY_BUILD_DIR=$asan_dir scripts/build.sh -DQUILLBAY_SANITIZE=ON -DBUILD_TESTING=ON
lap "sanitizer build"
(cd "$asan_dir" && "${net[@]}" ctest --output-on-failure --timeout 900 -L nodisplay "$@") || status=1
lap "sanitizer tests without a display"
e2e=${QUILLBAY_ASAN_E2E-shell_e2e_test|notices_e2e_test|commands_e2e_test}
if [ -n "$e2e" ]; then
  # Each test's label ends in the name of its test program.
  (cd "$asan_dir" && "${net[@]}" ctest --output-on-failure --timeout 900 "${retry[@]}" -L ":($e2e)\$" -LE nodisplay "$@") || status=1
  lap "sanitizer end-to-end tests"
fi

fuzz_seconds=${QUILLBAY_FUZZ_SECONDS:-5}
if [ "$fuzz_seconds" != 0 ]; then
  scripts/fuzz.sh "$fuzz_seconds" || status=1
  lap "fuzz targets"
fi
stamp "all done in $(($(date +%s) - start)) s, status $status"
exit $status
