#!/usr/bin/env bash
# Runs every gdfs example of the README, the man page's own text and each
# command's --help, and checks that it does what its text says: a transcript
# ("$ command" and the lines after it) must print exactly those lines; an
# example without output must succeed.
#
# docs_examples.sh GDFS SOURCE_DIR
set -uo pipefail
gdfs=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
src=$2
export PATH="$(dirname "$gdfs"):$PATH"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The files the examples name, made from the shipped example: site-a is the
# example, site-b a clean copy, site-c the example cut inside its sixth record.
fresh_dir() {
  local d
  d=$(mktemp -d "$work/run.XXXXXX")
  mkdir -p "$d/backups" "$d/examples"
  cp "$src/examples/example.gdfs" "$d/examples/example.gdfs"
  cp "$src/examples/example.gdfs" "$d/backups/site-a.gdfs"
  "$gdfs" normalize "$d/backups/site-a.gdfs" -o "$d/backups/site-b.gdfs" 2>/dev/null
  head -c 300 "$src/examples/example.gdfs" > "$d/backups/site-c.gdfs"
  cp "$src/examples/example.gdfs" "$d/backup.gdfs"
  cp "$src/examples/example.gdfs" "$d/site-a.gdfs"
  cp "$src/examples/example.gdfs" "$d/before.gdfs"
  cp "$d/backups/site-b.gdfs" "$d/after.gdfs"
  printf '\001\002\003' > "$d/value.bin"
  # The fleet of "Carry a change to many backups": north and south as site-a
  # was, east with 0x1A:0x9E3F set differently, west changed already; and
  # that change as a patch.
  mkdir "$d/fleet"
  cp "$src/examples/example.gdfs" "$d/fleet/north.gdfs"
  cp "$src/examples/example.gdfs" "$d/fleet/south.gdfs"
  "$gdfs" set "$d/site-a.gdfs" 1a:9e3f --hex "2F 0F AD 5D 00 5E 14 E2 8D" -o "$d/fleet/east.gdfs" 2>/dev/null
  "$gdfs" set "$d/site-a.gdfs" 1a:9e3f --hex "01 02 03 04" -o "$d/fleet/west.gdfs" 2>/dev/null
  "$gdfs" add "$d/fleet/west.gdfs" 12:0a3c --hex "AA BB CC" --in-place
  "$gdfs" diff --patch "$d/site-a.gdfs" "$d/fleet/west.gdfs" -o "$d/change.json" 2>/dev/null
  echo "$d"
}

# Whitespace runs as one space: the man page breaks long lines to fit.
squash() {
  tr -s ' \n\t' '   ' | sed 's/^ //; s/ $//'
}

# Runs the transcripts in a file of lines "$ command" followed by expected
# output; "cat FILE" with output makes FILE hold it first.
run_transcript() {
  local name=$1 file=$2 dir cmd expected got last=0
  dir=$(fresh_dir)
  cmd=""
  expected=""
  flush() {
    [ -z "$cmd" ] && return
    if [[ $cmd =~ ^cat\ ([^ ]+)$ ]]; then
      printf '%s' "$expected" > "$dir/${BASH_REMATCH[1]}"
    fi
    # "echo $?" reads the status of the command before it.
    got=$(cd "$dir" && bash -c "(exit $last); $cmd" 2>&1)
    last=$?
    if [ "$(printf '%s' "$got" | squash)" != "$(printf '%s' "$expected" | squash)" ]; then
      fail "$name: \$ $cmd"
      printf 'expected:\n%s\ngot:\n%s\n' "$expected" "$got" >&2
    fi
    cmd=""
    expected=""
  }
  while IFS= read -r line; do
    if [[ $line == '$ '* ]]; then
      flush
      cmd=${line#\$ }
    elif [ -n "$cmd" ]; then
      expected+="$line"$'\n'
    fi
  done < "$file"
  flush
}

# README: the indented blocks of its "Command line" and "Read a fleet of
# backups" sections.
awk '/^## (Command line|Read a fleet of backups)$/{on=1; next} /^## /{on=0} on && /^    /{print substr($0, 5); next} on && !/^    /{print "$ #"}' \
  "$src/README.md" > "$work/readme.txt"
run_transcript README "$work/readme.txt"

# The man page's own text: its no-fill blocks, roff escapes undone.
awk '/^\.nf/{on=1; next} /^\.fi/{on=0; print "$ #"; next} on{print}' "$src/packaging/gdfs.h2m" |
  sed 's/\\-/-/g; s/\\e/\\/g' > "$work/man.txt"
run_transcript "man page" "$work/man.txt"

# README's Windows lines that name no drive run the same here (check's 1
# is an answer: a save would change a file). Read without a pipe, so that
# fail counts in this shell.
while IFS= read -r cmd; do
  dir=$(fresh_dir)
  (cd "$dir" && bash -c "$cmd" > /dev/null 2>&1)
  status=$?
  [ "$status" -eq 0 ] || { [ "$status" -eq 1 ] && [[ $cmd == "gdfs check "* ]]; } || fail "README Windows: $cmd (exit $status)"
done < <(grep -E '^    C:\\> gdfs\.exe ' "$src/README.md" | grep -v '"[A-Z]:\\' | sed 's/^    C:\\> gdfs\.exe /gdfs /')

# Each command's --help examples (the man page's COMMANDS come from them).
commands=$("$gdfs" --help | awk '/^Subcommands:/{on=1; next} on && /^  [a-z]/{print $1} on && !/^ /{on=0}')
[ -n "$commands" ] || fail "no commands in gdfs --help"
for c in $commands; do
  examples=$("$gdfs" "$c" --help | awk '/^Examples?:$/{on=1; next} on && /^  /{print substr($0, 3); next} {on=0}')
  [ -n "$examples" ] || fail "gdfs $c --help has no example"
  while IFS= read -r cmd; do
    [ -z "$cmd" ] && continue
    dir=$(fresh_dir)
    # import's example reads what export's wrote.
    [[ $cmd == "gdfs import backup-vars"* ]] && "$gdfs" export "$dir/backup.gdfs" "$dir/backup-vars"
    # recover's example puts back what a killed in-place save left.
    if [[ $cmd == "gdfs recover backup.gdfs"* ]]; then
      ln "$dir/backup.gdfs" "$dir/twin.gdfs"
      strace -qq -o /dev/null -e trace=pwrite64 -e inject=pwrite64:signal=KILL:when=1 \
        "$gdfs" set "$dir/backup.gdfs" --record 0 --hex 00 --in-place 2>/dev/null
      ls -a "$dir" | grep -q 'tavilon-info' || fail "gdfs recover --help: no interrupted save to recover"
    fi
    out=$(cd "$dir" && bash -c "$cmd" 2>&1)
    status=$?
    # diff of two different backups answers 1, as its text says.
    # So does apply to the whole fleet: east does not match.
    want=0
    [[ $cmd == "gdfs diff "* || $cmd == "gdfs apply "*" fleet/*.gdfs"* ]] && want=1
    [ "$status" -eq "$want" ] || fail "gdfs $c --help: $cmd (exit $status)"
    if printf '%s\n' "$out" | grep -v '^gdfs: note: ' | grep -q '^gdfs: '; then
      fail "gdfs $c --help: $cmd said: $out"
    fi
  done <<< "$examples"
done

# check's example says "a save changes it" for such a file only: not for a
# clean, damaged or missing one.
check_example=$("$gdfs" check --help | awk '/^Example:$/{getline; print substr($0, 3)}')
for f in site-b site-c missing; do
  dir=$(fresh_dir)
  cp "$dir/backups/$f.gdfs" "$dir/backup.gdfs" 2>/dev/null || rm -f "$dir/backup.gdfs"
  out=$(cd "$dir" && bash -c "$check_example" 2>/dev/null)
  [ -z "$out" ] || fail "check example on $f: $out"
done
dir=$(fresh_dir)
[ "$(cd "$dir" && bash -c "$check_example")" = "a save changes it" ] || fail "check example on the example"

if [ "$failures" -ne 0 ]; then
  echo "$failures documented example(s) do not do what their text says" >&2
  exit 1
fi
echo "every documented example does what its text says"
