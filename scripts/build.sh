#!/usr/bin/env bash
# Configures and builds Quillbay in build/ against the local stand-in service (a development build that
# trusts the stand-in's self-signed certificate). Usage: scripts/build.sh [extra cmake arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QUILLBAY_BUILD_DIR:-build}
# The certificate's path goes into the build as it stands, so it must not depend on where the build runs.
case "$BUILD" in /*) ;; *) BUILD="$PWD/$BUILD" ;; esac
# Below the kernel's range of ports for outgoing connections (32768–60999), which a fixed listening port
# inside it can find taken by some client's connection.
PORT=${QUILLBAY_STANDIN_PORT:-29443}
mkdir -p "$BUILD/devcert"
if [ ! -s "$BUILD/devcert/cert.pem" ] || [ ! -s "$BUILD/devcert/key.pem" ]; then
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 \
    -subj "/CN=localhost" -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
    -keyout "$BUILD/devcert/key.pem" -out "$BUILD/devcert/cert.pem" 2>/dev/null
  chmod 600 "$BUILD/devcert/key.pem"
fi
cmake -S . -B "$BUILD" -G Ninja \
  -DQUILLBAY_SERVICE_ORIGIN="https://localhost:$PORT" \
  -DQUILLBAY_DEV_CERT="$BUILD/devcert/cert.pem" "$@" >/dev/null
cmake --build "$BUILD"
