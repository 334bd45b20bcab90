#!/usr/bin/env bash
# Installs what Quillbay needs, builds it, starts the stand-in web service and runs the program against it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh
BUILD=${QUILLBAY_BUILD_DIR:-build}
PORT=${QUILLBAY_STANDIN_PORT:-29443}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "Quillbay está compilado en $BUILD/quillbay, pero esta sesión no tiene pantalla (DISPLAY/WAYLAND_DISPLAY)." >&2
  echo "Abrilo desde un escritorio, o probalo con: xvfb-run -a scripts/run.sh" >&2
  exit 1
fi

log=$(mktemp)
"$BUILD/quillbay-standin" --cert "$BUILD/devcert/cert.pem" --key "$BUILD/devcert/key.pem" \
  --port "$PORT" --control-port $((PORT + 1)) --second-port $((PORT + 2)) >"$log" 2>&1 &
standin=$!
trap 'kill $standin 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 200); do
  grep -q ready "$log" && break
  kill -0 $standin 2>/dev/null || { cat "$log" >&2; exit 1; }
  sleep 0.1
done
echo "Servicio de prueba en https://localhost:$PORT — cerrá Quillbay desde el ícono de la bandeja (Salir)."
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && command -v dbus-run-session >/dev/null; then
  dbus-run-session -- "$BUILD/quillbay" "$@"
else
  "$BUILD/quillbay" "$@"
fi
