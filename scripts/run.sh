#!/usr/bin/env bash
# Installs what Quillbay needs, builds it (the program and the stand-in, without the tests), starts the
# stand-in web service and runs the program against it until Ctrl+C (or the tray's "Salir"). Without a
# display it runs on a virtual X server of its own (Xvfb, which the install step brings).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh run
scripts/build.sh -DBUILD_TESTING=OFF
BUILD=${QUILLBAY_BUILD_DIR:-build}
PORT=${QUILLBAY_STANDIN_PORT:-29443}

tmp=$(mktemp -d)
helpers=()
stop_helpers() {
  for p in "${helpers[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${helpers[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap stop_helpers EXIT

# Waits until the file has a first line, or its writer has ended.
first_line() { # file, writer's pid
  for _ in $(seq 200); do
    [ -s "$1" ] && break
    kill -0 "$2" 2>/dev/null || break
    sleep 0.05
  done
  head -n 1 "$1"
}

# The helpers below run in sessions of their own: Ctrl+C at the terminal then reaches the program alone,
# which ends in order while the service, the bus and the display it talks to are still there.
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  setsid Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 3>"$tmp/display" 2>"$tmp/xvfb.log" &
  helpers+=($!)
  number=$(first_line "$tmp/display" "${helpers[-1]}")
  [ -n "$number" ] || { cat "$tmp/xvfb.log" >&2; echo "no se pudo iniciar Xvfb" >&2; exit 1; }
  export DISPLAY=":$number"
  echo "Esta sesión no tiene pantalla: Quillbay corre en una pantalla virtual (Xvfb, DISPLAY=$DISPLAY), sin nada que ver."
fi
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  setsid dbus-daemon --session --nofork --nopidfile --address="unix:dir=$tmp" --print-address=3 \
    3>"$tmp/bus" 2>"$tmp/bus.log" &
  helpers+=($!)
  address=$(first_line "$tmp/bus" "${helpers[-1]}")
  [ -n "$address" ] || { cat "$tmp/bus.log" >&2; echo "no se pudo iniciar el bus de la sesión" >&2; exit 1; }
  export DBUS_SESSION_BUS_ADDRESS=$address
fi

setsid "$BUILD/quillbay-standin" --cert "$BUILD/devcert/cert.pem" --key "$BUILD/devcert/key.pem" \
  --port "$PORT" --control-port $((PORT + 1)) --second-port $((PORT + 2)) >"$tmp/standin.log" 2>&1 &
helpers+=($!)
for _ in $(seq 200); do
  grep -q ready "$tmp/standin.log" && break
  kill -0 "${helpers[-1]}" 2>/dev/null || { cat "$tmp/standin.log" >&2; exit 1; }
  sleep 0.1
done
echo "Servicio de prueba en https://localhost:$PORT. Para cerrar Quillbay: Ctrl+C en esta terminal" \
  "(o \"Salir\" en el ícono de la bandeja, si el escritorio tiene bandeja)."
# The program too has a session of its own: Ctrl+C reaches this script alone, which asks the program to
# end as "Salir" does. Sent to the whole group, it would also hit the engine's processes below the
# program, whose death the program would then report as a crash on its way out.
setsid "$BUILD/quillbay" "$@" &
program=$!
trap 'kill -INT "$program" 2>/dev/null || true' INT TERM
status=0
while :; do
  if wait "$program"; then status=0; else status=$?; fi
  kill -0 "$program" 2>/dev/null || break
done
exit $status
