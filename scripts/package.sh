#!/usr/bin/env bash
# Builds the Debian package quillbay_<version>_<arch>.deb from a release configuration: the production
# service origin, no development certificate, Debian's hardening flags. Prints the package's path as its
# last line. Usage: scripts/package.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh package >&2
BUILD=${QUILLBAY_PACKAGE_BUILD_DIR:-build-release}

# Debian's flags with every hardening feature (bindnow too), given to CMake each time so that a reused
# build folder follows them; CPPFLAGS carries _FORTIFY_SOURCE. The release build type adds only NDEBUG
# instead of its own -O3.
eval "$(DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --export=sh)"
# The service origin, identifier and certificate are dropped from a reused cache so that their release
# defaults apply; arguments given here still win.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-DNDEBUG \
  -DCMAKE_CXX_FLAGS="$CPPFLAGS $CXXFLAGS" -DCMAKE_EXE_LINKER_FLAGS="$LDFLAGS" \
  -DQUILLBAY_RELEASE=ON -DBUILD_TESTING=OFF \
  -DCMAKE_INSTALL_PREFIX=/usr -UQUILLBAY_SERVICE_ORIGIN -UQUILLBAY_APP_ID -UQUILLBAY_IN_APP_HOSTS \
  -DQUILLBAY_DEV_CERT= "$@" >&2
cmake --build "$BUILD" >&2
out=$(cd "$BUILD" && cpack -G DEB 2>&1) || { echo "$out" >&2; exit 1; }
echo "$out" >&2
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$out" | tail -n 1)
[ -n "$deb" ] && [ -f "$deb" ] || { echo "cpack made no .deb" >&2; exit 1; }
echo "$deb"
