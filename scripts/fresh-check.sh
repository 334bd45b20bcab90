#!/usr/bin/env bash
# Tries the README's two commands the way a newcomer would: on fresh minimal Debian 12 roots (mmdebstrap's
# apt variant, this machine's apt sources and configuration, git added to hold the clone), once as root in
# /root and once as an ordinary user with a 0700 home and sudo, with the tests once with a default route
# and once with loopback only; then scripts/package.sh, installing the package with apt and purging it.
# Prints one line per run with each step's result and time, and what the tests left in /tmp and the home.
#
# Each run has its own root, mount namespace and PID namespace: everything it mounts goes away with it and
# everything it starts is killed with it. The README's commands run in a private network namespace (other
# programs on this machine may hold the stand-in's fixed ports); the install steps that they begin with
# are run just before them, on this machine's network, since a private namespace reaches no registry.
# Not part of CI: a run takes the better part of an hour.
#
# Usage: scripts/fresh-check.sh [--all|--user] [--keep] [log folder]
#        scripts/fresh-check.sh --table <log folder>   (the table of a run again)
#   --all   four runs (root and user, each with and without a default route) instead of two
#   --user  the user's two runs only
#   --keep  keep the roots (several GiB each) after the run
# Logs: the log folder (default /var/tmp/quillbay-fresh/<time>), one sub-folder per run.
set -euo pipefail

if [ "${1:-}" = --inside ]; then
  inside=1
  shift
else
  inside=0
fi

user_name=ana
path_env=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
limit=${QUILLBAY_FRESH_LIMIT:-7200} # seconds for one step

now() { date +%s; }

# A holds the command that runs a command line in the clone, as the run's user, with the clean
# environment of a login.
argv_for() { # who, command line
  local who=$1 home=/root
  # A chrooted process may make no namespace that needs a user namespace, which a real machine allows and
  # which the test command and the web engine's sandbox use (even root gets none in a chroot): the
  # commands get the root as their mount namespace's root instead (bubblewrap's pivot_root). Only the
  # steps that install stay in a chroot: sudo is stopped by bubblewrap's no-new-privileges flag.
  local jail=(chroot "$ROOT")
  case $2 in
    *install-deps* | *sudo* | *apt-get*) ;;
    # bwrap itself ignores the interrupt that a terminal's Ctrl+C sends the whole process group: it would
    # end at once and take the command with it (--die-with-parent) before that command could end in
    # order; the command gets the interrupt's default back.
    *) jail=(env --ignore-signal=INT bwrap --dev-bind "$ROOT" / --die-with-parent -- env --default-signal=INT) ;;
  esac
  if [ "$who" = root ]; then
    A=("${jail[@]}" env -i HOME="$home" USER=root LOGNAME=root SHELL=/bin/bash PATH="$path_env" TERM=dumb)
  else
    home=/home/$who
    # setpriv rather than su/runuser: those start a new session, and an interrupt sent to the run's
    # process group (as a terminal's Ctrl+C) would then not reach the program.
    A=("${jail[@]}" env -i HOME="$home" USER="$who" LOGNAME="$who" SHELL=/bin/bash PATH="$path_env" TERM=dumb
      setpriv --reuid="$who" --regid="$who" --init-groups)
  fi
  A+=(bash -lc "cd ~/quillbay && $2")
}

# N holds the prefix for a network: host (this machine's), route (private: loopback and a default route
# through it) or loopback (private: loopback only).
net_for() {
  case $1 in
    host) N=() ;;
    route) N=(unshare -n -- bash -c 'ip link set lo up && ip route add default dev lo && exec "$@"' _) ;;
    loopback) N=(unshare -n -- bash -c 'ip link set lo up && exec "$@"' _) ;;
  esac
}

record() { # step, status, seconds
  printf '%s %s %s\n' "$1" "$2" "$3" >>"$LOGS/steps"
}

step() { # name, net, who, command line
  local name=$1 t0 rc=0
  t0=$(now)
  echo "== $(date -u +%H:%M:%S) $name ($2): $4" >>"$LOGS/$name.log"
  net_for "$2"
  argv_for "$3" "$4"
  "${N[@]}" timeout -k 30 "$limit" "${A[@]}" >>"$LOGS/$name.log" 2>&1 </dev/null || rc=$?
  record "$name" "$rc" $(($(now) - t0))
  return $rc
}

# scripts/run.sh as a user at a terminal would: it installs, builds and starts; once the stand-in
# answers, the program is left running for a while and then interrupted as Ctrl+C does (SIGINT to the
# whole foreground process group). It passes when it was still running then and ended by itself, with
# status 0, soon after.
run_step() { # net, who
  local t0 rc=0 pid waited=0 up=0 log=$LOGS/run.sh.log
  t0=$(now)
  echo "== $(date -u +%H:%M:%S) run.sh ($1)" >>"$log"
  net_for "$1"
  argv_for "$2" scripts/run.sh
  # A job started in the background has SIGINT ignored, which a terminal's foreground job has not.
  setsid env --default-signal=INT "${N[@]}" "${A[@]}" >>"$log" 2>&1 </dev/null &
  pid=$!
  while kill -0 "$pid" 2>/dev/null && [ $waited -lt "$limit" ]; do
    if grep -q 'https://localhost:' "$log"; then
      up=1
      break
    fi
    sleep 2
    waited=$((waited + 2))
  done
  if [ $up = 1 ]; then
    sleep 20
    if kill -0 "$pid" 2>/dev/null; then
      echo "== $(date -u +%H:%M:%S) interrupting (SIGINT to the process group)" >>"$log"
      kill -INT -- -"$pid" 2>/dev/null || true
      for _ in $(seq 30); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 1
      done
      if kill -0 "$pid" 2>/dev/null; then
        echo "== still running 30 s after the interrupt" >>"$log"
        kill -KILL -- -"$pid" 2>/dev/null || true
      fi
      wait "$pid" || rc=$?
    else
      wait "$pid" || rc=$?
      echo "== ended before the interrupt (status $rc)" >>"$log"
      [ $rc != 0 ] || rc=1
    fi
  else
    if kill -0 "$pid" 2>/dev/null; then kill -KILL -- -"$pid" 2>/dev/null || true; fi
    wait "$pid" || rc=$?
    [ $rc != 0 ] || rc=1
  fi
  echo "== $(date -u +%H:%M:%S) status $rc" >>"$log"
  record run.sh "$rc" $(($(now) - t0))
}

# What the tests left: entries of /tmp, and files under the home outside the clone, that were not there
# before the tests.
snapshot() { # who, file
  local home=/root
  [ "$1" = root ] || home=/home/$1
  {
    find "$ROOT/tmp" -mindepth 1 -maxdepth 1 -printf '/tmp/%P\n'
    find "$ROOT$home" -mindepth 1 -path "$ROOT$home/quillbay" -prune -o -printf "$home/%P\n"
  } 2>/dev/null | sort >"$2"
}

inside_run() { # name, who, net
  local name=$1 who=$2 net=$3 deb
  mount --make-rprivate /
  mount --bind "$ROOT" "$ROOT" # tests that make their mounts private need the root to be a mount point
  # This PID namespace's own /proc here too: bubblewrap finds itself there by the PID it sees.
  mount -t proc proc /proc
  mount -t proc proc "$ROOT/proc"
  mount --rbind /sys "$ROOT/sys"
  mount -t tmpfs -o mode=755 dev "$ROOT/dev"
  for n in null zero full random urandom tty; do
    touch "$ROOT/dev/$n"
    mount --bind "/dev/$n" "$ROOT/dev/$n"
  done
  mkdir -p "$ROOT/dev/pts" "$ROOT/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=620 devpts "$ROOT/dev/pts"
  ln -s pts/ptmx "$ROOT/dev/ptmx"
  ln -s /proc/self/fd "$ROOT/dev/fd"
  mount -t tmpfs -o mode=1777 shm "$ROOT/dev/shm"
  mkdir -p "$ROOT/run/lock"

  local sudo=""
  [ "$who" = root ] || sudo="sudo "
  step deps-run host "$who" "scripts/install-deps.sh run" || true
  run_step "$net" "$who"
  step deps-test host "$who" "scripts/install-deps.sh test" || true
  snapshot "$who" "$LOGS/before-tests"
  step test.sh "$net" "$who" "CI=true scripts/test.sh" || true
  snapshot "$who" "$LOGS/after-tests"
  comm -13 "$LOGS/before-tests" "$LOGS/after-tests" >"$LOGS/leftovers"
  if step package.sh "$net" "$who" "scripts/package.sh"; then
    deb=$(tail -n 1 "$LOGS/package.sh.log")
    step install host "$who" "${sudo}apt-get install -y '$deb'" || true
    # Purged: the package unknown to dpkg, and none of its files left.
    step purge host "$who" "files=\$(dpkg -L quillbay) && ${sudo}apt-get purge -y quillbay && \
      ! dpkg -s quillbay >/dev/null 2>&1 && for f in \$files; do \
      [ -d \"\$f\" ] || [ ! -e \"\$f\" ] || { echo \"still there: \$f\"; exit 1; }; done" || true
  fi
}

make_root() { # who
  local who=$1 opts=() f
  for f in /etc/apt/apt.conf.d/*; do opts+=("--aptopt=$f"); done
  local include=git
  [ "$who" = root ] || include=git,sudo,passwd
  mmdebstrap --variant=apt --include="$include" "${opts[@]}" bookworm "$ROOT" \
    /etc/apt/sources.list.d/debian.sources
  # A fresh installation has these; the minimal root does not.
  printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\t\tlocalhost ip6-localhost ip6-loopback\n' \
    "$(hostname)" >"$ROOT/etc/hosts"
  local home=/root
  if [ "$who" != root ]; then
    home=/home/$who
    chroot "$ROOT" useradd -m -s /bin/bash "$who"
    chmod 0700 "$ROOT$home"
    echo "$who ALL=(ALL) NOPASSWD:ALL" >"$ROOT/etc/sudoers.d/$who"
    chmod 0440 "$ROOT/etc/sudoers.d/$who"
  fi
  git clone -q "$REPO" "$ROOT$home/quillbay"
  git -C "$ROOT$home/quillbay" checkout -q --detach "$COMMIT"
  if [ "$who" != root ]; then chroot "$ROOT" chown -R "$who:$who" "$home/quillbay"; fi
}

# The table: one line per run, then the tests that failed and what the tests left, folder by folder (a
# random suffix stands as "*").
table() { # log folder
  local r line s rc secs res
  for r in "$1"/*/; do
    [ -f "$r/steps" ] || continue
    line=$(printf '%-14s' "$(basename "$r")")
    while read -r s rc secs; do
      if [ "$rc" = 0 ]; then res=ok; else res="FAIL($rc)"; fi
      line+=" $s $res ${secs}s |"
    done <"$r/steps"
    echo "${line% |}"
    if [ -f "$r/test.sh.log" ]; then
      grep -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*\*\*\*(Failed|Timeout|Exception)' "$r/test.sh.log" |
        sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .*\*\*\*([A-Za-z]+) +([0-9.]+ sec).*/    failed: \1 (\2, \3)/' ||
        true
    fi
    if [ -s "$r/leftovers" ]; then
      sed -E 's#^(/(tmp|root|home/[^/]+)/[^/]+(/[^/]+)?).*#\1#; s#(quillbay-test-|dbus-|mldbm-elf-)[^/]*#\1*#' \
        "$r/leftovers" | sort | uniq -c | sed 's/^ */    left: /'
    else
      [ -f "$r/leftovers" ] && echo "    left: nothing"
    fi
  done
}

if [ "${1:-}" = --table ]; then
  table "$2"
  exit 0
fi

if [ $inside = 1 ]; then
  ROOT=$1 LOGS=$2
  inside_run "$3" "$4" "$5"
  exit 0
fi

[ "$(id -u)" = 0 ] || {
  echo "fresh-check: needs root (mmdebstrap, chroot, namespaces)" >&2
  exit 2
}
for tool in mmdebstrap bwrap; do
  command -v "$tool" >/dev/null || {
    echo "fresh-check: needs $tool (apt-get install mmdebstrap bubblewrap)" >&2
    exit 2
  }
done
runs=(root:route "$user_name:loopback")
keep=0
out=""
for a in "$@"; do
  case $a in
    --all) runs=(root:route root:loopback "$user_name:route" "$user_name:loopback") ;;
    --user) runs=("$user_name:route" "$user_name:loopback") ;;
    --keep) keep=1 ;;
    *) out=$a ;;
  esac
done
REPO=$(cd "$(dirname "$0")/.." && pwd)
COMMIT=$(git -C "$REPO" rev-parse HEAD)
out=${out:-/var/tmp/quillbay-fresh/$(date -u +%Y%m%dT%H%M%SZ)}
mkdir -p "$out"
self=$(readlink -f "$0")
echo "fresh-check of $(git -C "$REPO" log -1 --format='%h %s') in $out"

pids=()
for r in "${runs[@]}"; do
  who=${r%%:*} net=${r##*:}
  name=$( [ "$who" = root ] && echo root || echo user)-$net
  (
    LOGS=$out/$name ROOT=$out/$name/root
    mkdir -p "$LOGS"
    : >"$LOGS/steps"
    t0=$(now)
    if ROOT=$ROOT REPO=$REPO COMMIT=$COMMIT make_root "$who" >"$LOGS/root.log" 2>&1; then
      record root 0 $(($(now) - t0))
      unshare --mount --pid --fork --kill-child -- "$self" --inside "$ROOT" "$LOGS" "$name" "$who" "$net" \
        >>"$LOGS/inside.log" 2>&1 || echo "inside: status $?" >>"$LOGS/inside.log"
    else
      record root 1 $(($(now) - t0))
    fi
    if [ $keep = 0 ]; then rm -rf --one-file-system "$ROOT"; fi
  ) &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done
table "$out" | tee "$out/table"
