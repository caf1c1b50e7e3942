#!/usr/bin/env bash
# Installs the Tavilon package into a fresh Debian 12 minbase system (a
# debootstrap chroot) and checks that both programs work there with nothing
# but the package's own dependencies.
#
# Usage: tools/check-fresh-install.sh [--mirror URL] [--keep] [PACKAGE.deb]
#   PACKAGE.deb  default: build/tavilon_<version>_<arch>.deb (make package)
#   --mirror     Debian mirror to bootstrap from; default: the one this
#                machine's apt sources use for bookworm
#   --keep       leave the chroot in place and print where it is
# Needs root (debootstrap, chroot); installs debootstrap if it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

SUITE=bookworm
mirror= keep=0 deb=
while [ $# -gt 0 ]; do
  case "$1" in
    --mirror) mirror=${2:?--mirror needs a URL}; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "check-fresh-install: unknown option $1" >&2; exit 2 ;;
    *) deb=$1; shift ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "check-fresh-install: needs root for debootstrap and chroot" >&2
  exit 2
fi
if [ -z "$deb" ]; then
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/CMakeCache.txt 2>/dev/null || true)
  deb=build/tavilon_${version}_$(dpkg --print-architecture).deb
fi
[ -f "$deb" ] || { echo "check-fresh-install: no package at $deb (run make package)" >&2; exit 2; }

# The mirror apt already uses here for the suite, from either format of
# sources file; nothing is assumed about which host that is.
find_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      $1 == "deb" {
        i = 2
        if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
        if ($(i + 1) == suite) { print $i; exit }
      }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v suite="$SUITE" '
      BEGIN { RS = ""; FS = "\n" }
      {
        types = ""; uris = ""; suites = ""; enabled = "yes"
        for (j = 1; j <= NF; j++) {
          line = $j
          if (line ~ /^Types:/) { sub(/^Types:[ \t]*/, "", line); types = " " line " " }
          else if (line ~ /^URIs:/) { sub(/^URIs:[ \t]*/, "", line); uris = line }
          else if (line ~ /^Suites:/) { sub(/^Suites:[ \t]*/, "", line); suites = " " line " " }
          else if (line ~ /^Enabled:/) { sub(/^Enabled:[ \t]*/, "", line); enabled = line }
        }
        if (types ~ / deb / && suites ~ (" " suite " ") && enabled != "no") {
          split(uris, u, " "); print u[1]; exit
        }
      }' "$f"
  done
}
if [ -z "$mirror" ]; then
  mirror=$(find_mirror | head -n 1)
  [ -n "$mirror" ] || { echo "check-fresh-install: no $SUITE source in /etc/apt; pass --mirror URL" >&2; exit 2; }
fi

./tools/install-deps.sh --fresh-system

root=$(mktemp -d /var/tmp/tavilon-fresh.XXXXXX)
chmod 755 "$root" # apt's download user must reach the system's folders
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  if [ "$keep" = 1 ]; then
    echo "The system is kept in $root"
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT

echo "== debootstrap --variant=minbase $SUITE from $mirror"
debootstrap --variant=minbase "$SUITE" "$root" "$mirror" >"$root.log" 2>&1 ||
  { tail -n 20 "$root.log"; echo "check-fresh-install: debootstrap failed (log: $root.log)" >&2; exit 1; }
rm -f "$root.log"
mount -t proc proc "$root/proc"
in_root() { LC_ALL=C.UTF-8 chroot "$root" "$@"; }

passed=0 failed=0
pass() { echo "PASS: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $1"; failed=$((failed + 1)); }

echo "== apt-get install --no-install-recommends ./$(basename "$deb")"
cp "$deb" "$root/tmp/"
in_root dpkg-query -W -f='${Package}\n' | sort >"$root/tmp/before"
in_root apt-get update -q >/dev/null
if DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends "/tmp/$(basename "$deb")" \
    >"$root/tmp/apt.log" 2>&1; then
  in_root dpkg-query -W -f='${Package}\n' | sort >"$root/tmp/after"
  added=$(comm -13 "$root/tmp/before" "$root/tmp/after")
  echo "$(wc -l <<<"$added") packages added (the package and its dependencies):" $added
  pass "the package installs with its dependencies alone"
else
  cat "$root/tmp/apt.log"
  fail "the package installs with its dependencies alone"
  exit 1
fi

echo "== gdfs --version"
if in_root gdfs --version; then pass "gdfs --version"; else fail "gdfs --version"; fi

example=/usr/share/doc/tavilon/examples/example.gdfs
echo "== gdfs check $example"
# 0: the file round-trips, 1: it loads but a save would change it (the
# example holds an empty variable on purpose), 2: damaged or unreadable.
status=0
in_root gdfs check "$example" || status=$?
case $status in
  0 | 1) pass "gdfs check reads the installed example (exit status $status)" ;;
  *) fail "gdfs check reads the installed example (exit status $status)" ;;
esac

echo "== QT_QPA_PLATFORM=offscreen tavilon, still running after 3 s?"
if in_root sh -c '
  QT_QPA_PLATFORM=offscreen tavilon >/tmp/tavilon.log 2>&1 &
  pid=$!
  sleep 3
  if kill -0 "$pid" 2>/dev/null; then
    kill "$pid"; wait "$pid" 2>/dev/null
    echo "tavilon was running after 3 s (pid $pid)"
  else
    wait "$pid"; echo "tavilon exited with status $? within 3 s"; cat /tmp/tavilon.log; exit 1
  fi
  [ ! -s /tmp/tavilon.log ] || { echo "it said:"; cat /tmp/tavilon.log; }'; then
  pass "tavilon starts and keeps running"
else
  fail "tavilon starts and keeps running"
fi

echo "== man gdfs (after installing man-db, which minbase leaves out)"
DEBIAN_FRONTEND=noninteractive in_root apt-get install -y -q --no-install-recommends man-db >/dev/null 2>&1
# "5 gdfs": the file format's page, split into section and name on purpose.
for page in gdfs tavilon "5 gdfs"; do
  # shellcheck disable=SC2086
  if where=$(in_root man -w $page) && text=$(in_root env MANWIDTH=80 man $page 2>&1) &&
      grep -q '^NAME' <<<"$text"; then
    echo "$where"
    sed -n '1,/^DESCRIPTION/p' <<<"$text" | sed '$d'
    pass "man $page finds the page"
  else
    fail "man $page finds the page"
  fi
done

echo "== $passed passed, $failed failed"
[ "$failed" -eq 0 ]
