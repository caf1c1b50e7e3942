#!/usr/bin/env bash
# Drives the built bash completion for gdfs over a table of command lines, as
# readline would call it (tools/completion-driver.bash), in a folder of
# backups, and compares what it offers.
# Usage: check_completion.sh COMPLETION GDFS GEN_BACKUP EXAMPLE
set -euo pipefail
completion=$(realpath "$1") gdfs=$(realpath "$2") gen_backup=$(realpath "$3") example=$(realpath "$4")
driver=$(realpath "$(dirname "$0")/../../tools/completion-driver.bash")
bash_completion=/usr/share/bash-completion/bash_completion
if [ ! -f "$bash_completion" ]; then
  echo "SKIPPED: bash-completion is not installed (tools/install-deps.sh installs it)"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
cp "$example" site-a.gdfs
cp "$example" "my backup.gdfs"
head -c 4 /dev/zero > empty.gdfs
touch notes.txt value.bin
mkdir -p backups/old sub
cat > sub/names.json <<'NAMES'
{"names": [
  {"name": "pump", "var": "1A:9E3F"},
  {"name": "pump.speed", "var": "1A:9E3F", "at": 2, "type": "u16le", "unit": "rpm"},
  {"name": "pump.label", "var": "1A:9E3F", "at": "0x10", "type": "text", "length": 8}
]}
NAMES
"$gen_backup" --count 300 --size 1 --variant 5 many.gdfs 2>/dev/null
# The example holds (block:unit) 01:8FED 1A:9E3F 41:E64D 59:B688 61:7772
# 62:EB21 68:82F7 80:4ACC 8C:1397 92:51CF 93:972B 99:CAD9 9D:2193 A9:60DF
# BD:2B62 (empty) C7:0E5D.
"$gdfs" list site-a.gdfs | grep -q '^0x1A   0x9E3F' || { echo "the example is not the one this table expects"; exit 1; }

# Every command gdfs offers, from its own help.
all_commands=$("$gdfs" --help | awk '/^Subcommands:/ { on = 1; next } on && /^  [a-z]/ { print $1; next } on { exit }' |
  LC_ALL=C sort | tr '\n' ' ')
many_blocks=$("$gdfs" list many.gdfs | awk 'NR > 1 { print substr($1, 3) ":" }' | LC_ALL=C sort -u | tr '\n' ' ')

# LINE | what is offered, sorted, and [nospace] when no space follows.
cases=(
  "gdfs |$all_commands"
  "gdfs li|list "
  "gdfs --|--help --version "
  "gdfs nosuchcommand |"
  "gdfs list --|--all --block --blocks --help --json --keys --names "
  "gdfs set --|--allow-loss --at --exact --expect --expect-f32be --expect-f32le --expect-f64be --expect-f64le --expect-i16be --expect-i16le --expect-i32be --expect-i32le --expect-i64be --expect-i64le --expect-i8 --expect-u16be --expect-u16le --expect-u32be --expect-u32le --expect-u64be --expect-u64le --expect-u8 --f32be --f32le --f64be --f64le --from --grow --help --hex --i16be --i16le --i32be --i32le --i64be --i64le --i8 --in-place --names --output --record --u16be --u16le --u32be --u32le --u64be --u64le --u8 "
  "gdfs import -|--help --names --output -h -o "
  # Backups first; every file when no backup matches.
  "gdfs list |backups empty.gdfs many.gdfs my backup.gdfs site-a.gdfs sub "
  "gdfs list s|site-a.gdfs sub "
  "gdfs list n|notes.txt "
  "gdfs list backups/|backups/old "
  "gdfs diff site-a.gdfs e|empty.gdfs "
  # diff compares GOLDEN with each FILE.
  "gdfs diff site-a.gdfs empty.gdfs s|site-a.gdfs sub "
  "gdfs diff --ignore |"
  # A VAR option's value from the first backup given, in any place.
  "gdfs diff site-a.gdfs empty.gdfs --ignore 9|92:51CF 93:972B 99:CAD9 9D:2193 "
  "gdfs diff --ignore 1A:9E3F site-a.gdfs --ignore 9|92:51CF 93:972B 99:CAD9 9D:2193 "
  "gdfs grep 00 site-a.gdfs --var 9|92:51CF 93:972B 99:CAD9 9D:2193 "
  "gdfs grep --text PUMP site-a.gdfs --var 9|92:51CF 93:972B 99:CAD9 9D:2193 "
  "gdfs grep 00 --var 9|"
  "gdfs export site-a.gdfs |backups sub "
  "gdfs import |backups sub "
  # Option values: any file for a file, nothing to offer for a number or bytes.
  "gdfs set site-a.gdfs 1A:9E3F -o |backups empty.gdfs many.gdfs my backup.gdfs notes.txt site-a.gdfs sub value.bin "
  "gdfs set site-a.gdfs 1A:9E3F --output=v|value.bin "
  "gdfs set site-a.gdfs 1A:9E3F --from v|value.bin "
  "gdfs set site-a.gdfs 1A:9E3F --hex |"
  "gdfs set site-a.gdfs 1A:9E3F --at |"
  "gdfs set site-a.gdfs 1A:9E3F --at 4 --u32le |"
  "gdfs set site-a.gdfs 1A:9E3F --at 4 --expect-u32|--expect-u32be --expect-u32le "
  "gdfs dump site-a.gdfs --record |"
  # VAR from the backup named before it: whole names while there are few.
  "gdfs dump site-a.gdfs |01:8FED 1A:9E3F 41:E64D 59:B688 61:7772 62:EB21 68:82F7 80:4ACC 8C:1397 92:51CF 93:972B 99:CAD9 9D:2193 A9:60DF BD:2B62 C7:0E5D "
  "gdfs dump site-a.gdfs 9|92:51CF 93:972B 99:CAD9 9D:2193 "
  "gdfs set site-a.gdfs 1A:|9E3F "
  "gdfs set site-a.gdfs 1a:9e|9e3f "
  "gdfs set site-a.gdfs 0x9d:0x|0x2193 "
  "gdfs set site-a.gdfs 1:8|8FED "
  "gdfs set site-a.gdfs 1A:0|"
  "gdfs set site-a.gdfs 2B|"
  "gdfs set site-a.gdfs zz|"
  "gdfs set --in-place site-a.gdfs 6|61:7772 62:EB21 68:82F7 "
  "gdfs set -o out.gdfs site-a.gdfs 6|61:7772 62:EB21 68:82F7 "
  "gdfs dump 'my backup.gdfs' C|C7:0E5D "
  "gdfs dump my\\ backup.gdfs C|C7:0E5D "
  "gdfs remove site-a.gdfs --record 3 |"
  "gdfs list site-a.gdfs |"
  "gdfs dump empty.gdfs |"
  "gdfs dump missing.gdfs |"
  "gdfs dump notes.txt |"
  # Many variables: the blocks first, then the block's own.
  "gdfs dump many.gdfs |$many_blocks[nospace]"
  # Commands that take many files: a backup for each; get's VAR after them
  # where no backup matches, grep's PATTERN first (none with --text).
  "gdfs check site-a.gdfs s|site-a.gdfs sub "
  "gdfs get site-a.gdfs s|site-a.gdfs sub "
  "gdfs get site-a.gdfs many.gdfs 1A:|9E3F "
  "gdfs grep |"
  "gdfs grep '00 11' s|site-a.gdfs sub "
  "gdfs grep --text PUMP s|site-a.gdfs sub "
  # add wants a new variable: only the blocks, then nothing.
  "gdfs add site-a.gdfs 9|92: 93: 99: 9D: [nospace]"
  "gdfs add site-a.gdfs 9D:|"
  # A catalogue's names beside the variables, from --names or GDFS_NAMES.
  "gdfs dump site-a.gdfs --names sub/names.json p|pump pump.label pump.speed "
  "gdfs get site-a.gdfs --names sub/names.json pump.s|pump.speed "
  "gdfs list --names sub/n|sub/names.json "
)

# The one block of many.gdfs that holds the most variables, and them.
busy=$("$gdfs" list many.gdfs | awk 'NR > 1 { n[substr($1, 3)]++ } END { for (b in n) print n[b], b }' |
  sort -k1,1nr -k2 | awk 'NR == 1 { print $2 }')
busy_units=$("$gdfs" list many.gdfs | awk -v b="0x$busy" 'NR > 1 && $1 == b { print substr($2, 3) }' |
  LC_ALL=C sort | tr '\n' ' ')
cases+=("gdfs dump many.gdfs $busy:|$busy_units")
# Units are picked out of a sorted run: both ends of the run matter.
cp empty.gdfs sub/dense.gdfs
for unit in 1A00 0A22 0B00 0A00 0A11 09FF; do
  "$gdfs" add sub/dense.gdfs "2C:$unit" --hex 01 --in-place 2>/dev/null
done
cases+=("gdfs dump sub/dense.gdfs 2C:0A|0A00 0A11 0A22 "
        "gdfs dump sub/dense.gdfs 2c:0|09ff 0a00 0a11 0a22 0b00 "
        "gdfs dump sub/dense.gdfs 2C:1A00|1A00 "
        "gdfs dump sub/dense.gdfs 2C:0C|")

results=$(
  # shellcheck source=/dev/null
  source "$bash_completion"
  # shellcheck source=/dev/null
  source "$completion"
  # shellcheck source=../../tools/completion-driver.bash
  source "$driver"
  PATH=$(dirname "$gdfs"):$PATH
  for case in "${cases[@]}"; do
    gdfs_complete_line "${case%%|*}"
    gdfs_offered
    printf '%s|%s\n' "${case%%|*}" "$OFFERED"
  done
)
expected=$(printf '%s\n' "${cases[@]}")
if ! diff -u <(echo "$expected") <(echo "$results"); then
  echo "the completion offered something else (- expected, + offered)"
  exit 1
fi
echo "${#cases[@]} command lines complete as expected"
