#!/usr/bin/env bash
# Configures tests/config_check with the given cache arguments in a scratch folder; the exit status is
# cmake's. With --expect-fail, success and failure swap and the message must mention $EXPECT_TEXT. On
# success, the output must hold $EXPECT_LINE as a whole line when it is given.
set -u
here=$(cd "$(dirname "$0")" && pwd)
expect_fail=0
if [ "${1:-}" = --expect-fail ]; then expect_fail=1; shift; fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
out=$(cmake -S "$here" -B "$tmp" "$@" 2>&1)
status=$?
if [ $expect_fail = 1 ]; then
  if [ $status = 0 ]; then echo "configure succeeded but should have failed: $*"; exit 1; fi
  if [ -n "${EXPECT_TEXT:-}" ] && ! grep -qF -- "$EXPECT_TEXT" <<<"$out"; then echo "$out"; echo "missing: $EXPECT_TEXT"; exit 1; fi
  exit 0
fi
[ $status = 0 ] || { echo "$out"; exit $status; }
if [ -n "${EXPECT_LINE:-}" ] && ! grep -qxF -- "$EXPECT_LINE" <<<"$out"; then echo "$out"; echo "missing line: $EXPECT_LINE"; exit 1; fi
exit 0
