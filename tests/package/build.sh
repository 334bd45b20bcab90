#!/usr/bin/env bash
# Builds the Debian package in a release build folder of its own and writes the package's path to a file
# that the package tests read. Usage: build.sh BUILD_DIR PATH_FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
rm -f "$2"
deb=$(QUILLBAY_PACKAGE_BUILD_DIR="$1" "$here/../../scripts/package.sh" | tail -n 1)
echo "$deb" > "$2"
echo "$deb"
