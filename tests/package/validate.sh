#!/usr/bin/env bash
# Checks the built Debian package with the ecosystem's own validators.
# Usage: validate.sh desktop|appstream|lintian PATH_FILE [README]
#   desktop    desktop-file-validate on the launcher entry: no error, no warning, no hint
#   appstream  appstreamcli validate --no-net on the metainfo: valid, no warning
#   lintian    lintian on the package: no error, and each warning left is named in README
set -euo pipefail
check=$1
deb=$(cat "$2")
[ -f "$deb" ] || { echo "no package at '$deb'"; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -x "$deb" "$tmp"

case $check in
desktop)
  entries=("$tmp"/usr/share/applications/*.desktop)
  [ -f "${entries[0]}" ] || { echo "the package has no launcher entry"; exit 1; }
  out=$(desktop-file-validate "${entries[@]}" 2>&1) || { echo "$out"; exit 1; }
  [ -z "$out" ] || { echo "$out"; exit 1; }
  echo "desktop-file-validate: ${entries[*]##*/}: clean"
  ;;
appstream)
  files=("$tmp"/usr/share/metainfo/*.metainfo.xml)
  [ -f "${files[0]}" ] || { echo "the package has no metainfo"; exit 1; }
  appstreamcli validate --no-net --explain "${files[@]}"
  ;;
lintian)
  readme=$3
  # Root is fine for the checks; lintian only advises against it.
  set +e
  out=$(lintian --info --display-info --tag-display-limit 0 "$deb" 2>&1)
  status=$?
  set -e
  echo "$out"
  if grep -q '^E: ' <<<"$out"; then echo "lintian reports errors"; exit 1; fi
  # A warning is accepted only when the README lists its tag with the reason.
  unlisted=0
  while read -r tag; do
    if ! grep -q -- "\`$tag\`" "$readme"; then echo "warning not explained in the README: $tag"; unlisted=1; fi
  done < <(sed -n 's/^W: [^ ]*: \([^ ]*\).*/\1/p' <<<"$out" | sort -u)
  [ $unlisted = 0 ] || exit 1
  [ $status = 0 ] || { echo "lintian failed (status $status)"; exit 1; }
  ;;
*)
  echo "unknown check: $check"; exit 2
  ;;
esac
