#!/usr/bin/env bash
# gdfs(5): renders without a warning, its example session gives what the page
# shows when run with the built gdfs, and its field-by-field dump is the
# example file's bytes with every number it names read right.
# Usage: check_format_page.sh PAGE GDFS
set -euo pipefail
page=$(realpath "$1") gdfs=$(realpath "$2")
for tool in groff man; do
  command -v $tool >/dev/null || { echo "SKIPPED: $tool is not installed"; exit 77; }
done

# The warnings groff and man (as lintian runs it) give.
warnings=$(groff -man -t -ww -z "$page" 2>&1;
           LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then echo "gdfs(5) renders with warnings:"; echo "$warnings"; exit 1; fi

text=$(MANWIDTH=200 man -l "$page" 2>&1)
example=$(awk '/^EXAMPLE$/ { on = 1; next } /^[A-Z]/ { on = 0 } on' <<<"$text" | sed 's/^ *//')
[ -n "$example" ] || { echo "gdfs(5) has no EXAMPLE section"; exit 1; }

# Each "$ command" is run in a new folder; the lines under it, up to a blank
# line or the next command, are its output.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
commands=0 failed=0 expected= command=
run_command() {
  [ -n "$command" ] || return 0
  commands=$((commands + 1))
  got=$(cd "$work" && PATH=$(dirname "$gdfs"):$PATH bash -c "$command" 2>&1) ||
    { echo "\$ $command failed: $got"; failed=1; }
  if [ "$got" != "$expected" ]; then
    echo "\$ $command"; diff -u <(echo "$expected") <(echo "$got") || true; failed=1
  fi
  command= expected=
}
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    run_command
    command=${line#'$ '}
  elif [ -z "$line" ]; then
    run_command
  elif [ -n "$command" ]; then
    expected+=${expected:+$'\n'}$line
  fi
done <<<"$example"
run_command
[ "$commands" -gt 0 ] || { echo "gdfs(5)'s example runs no command"; exit 1; }
[ "$failed" = 0 ] || { echo "gdfs(5)'s example is not what gdfs does (above)"; exit 1; }

# The od dump of the session, as bytes, and the field-by-field table.
od_bytes=$(awk '/^\$ od / { on = 1; next } on && /^[0-9a-f]+ / { $1 = ""; print; next } on { exit }' <<<"$example" |
  tr -s ' \n' ' ' | sed 's/^ //; s/ $//' | tr a-f A-F)
[ -n "$od_bytes" ] || { echo "gdfs(5)'s example has no od dump"; exit 1; }
table_check=$(awk '
  function value(bytes, first, n,    i, v) { v = 0; for (i = first + n - 1; i >= first; i--) v = v * 256 + strtonum_hex(bytes[i]); return v }
  function strtonum_hex(h,    i, v) { v = 0; for (i = 1; i <= length(h); i++) v = v * 16 + index("0123456789ABCDEF", substr(h, i, 1)) - 1; return v }
  /^0x[0-9A-F]+ +[0-9A-F][0-9A-F]( [0-9A-F][0-9A-F])*  / {
    offset = strtonum_hex(substr($1, 3))
    if (offset != at) { print "row at " $1 " but the bytes before it end at " at; bad = 1 }
    n = 0
    for (i = 2; i <= NF && $i ~ /^[0-9A-F][0-9A-F]$/; i++) b[++n] = $i
    field = ""
    for (; i <= NF; i++) field = field " " $i
    for (i = 1; i <= n; i++) all = all (all == "" ? "" : " ") b[i]
    at += n
    if (match(field, /(count|length): [0-9]+/)) {
      split(substr(field, RSTART, RLENGTH), kv, ": ")
      if (n != 4 || value(b, 1, 4) != kv[2]) { print $1 ": the bytes are not " kv[2]; bad = 1 }
    } else if (match(field, /block 0x[0-9A-F]+/)) {
      if (n != 1 || value(b, 1, 1) != strtonum_hex(substr(field, RSTART + 8, RLENGTH - 8))) { print $1 ": not that block"; bad = 1 }
    } else if (match(field, /unit 0x[0-9A-F]+/)) {
      if (n != 2 || value(b, 1, 2) != strtonum_hex(substr(field, RSTART + 7, RLENGTH - 7))) { print $1 ": not that unit"; bad = 1 }
    }
    rows++
  }
  END { if (!rows) print "no field-by-field table"; else if (!bad) print "bytes: " all }' <<<"$example")
if [ "$table_check" != "bytes: $od_bytes" ]; then
  echo "gdfs(5)'s field-by-field dump disagrees with its od dump ($od_bytes):"
  echo "$table_check"
  exit 1
fi
echo "gdfs(5) renders cleanly; its $commands example commands and its $(wc -w <<<"$od_bytes")-byte field table hold"
