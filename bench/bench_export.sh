#!/bin/bash
# gdfs export, two builds side by side in one run (A B A B ...): a backup of
# 1,000,000 variables once, and 300 small backups one after the other, each
# on a quiet disk and on a disk busy with another program's unwritten writes
# (dd of 2000 MB without sync, just before the timed command); the first 30
# of them also while another program writes all along (dd of 2000 MB over
# and over). Prints the median wall time of each.
#
#   bench/bench_export.sh BEFORE AFTER [--runs N] [--million-runs N] [--dir DIR] [--gen GEN_BACKUP]
#                         [--only WORD]
#
# BEFORE and AFTER are gdfs binaries; GEN_BACKUP defaults to the one beside
# AFTER's build (build/tools/gen_backup). DIR (default: a new folder in
# /var/tmp, on the disk under test) is removed at the end unless given.
set -euo pipefail

usage() {
    echo "usage: $0 BEFORE AFTER [--runs N] [--million-runs N] [--dir DIR] [--gen GEN_BACKUP] [--only WORD]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
before=$(realpath "$1"); after=$(realpath "$2"); shift 2
runs=3; millionRuns=1; dir=; gen=; only=
while [ $# -gt 0 ]; do
    case "$1" in
        --runs) runs=$2; shift 2 ;;
        --million-runs) millionRuns=$2; shift 2 ;;
        --dir) dir=$2; shift 2 ;;
        --gen) gen=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        *) usage ;;
    esac
done
[ -n "$gen" ] || gen=$(dirname "$(dirname "$(dirname "$after")")")/tools/gen_backup
[ -x "$gen" ] || { echo "no gen_backup at $gen (build the gen_backup target, or give --gen)" >&2; exit 2; }
keep=1
if [ -z "$dir" ]; then dir=$(mktemp -d /var/tmp/bench-export.XXXXXX); keep=0; fi
mkdir -p "$dir"
dir=$(realpath "$dir")
busyPid=
cleanup() {
    [ -z "$busyPid" ] || kill -- -"$busyPid" 2>/dev/null || true
    rm -f "$dir/busy"
    [ "$keep" = 1 ] || rm -rf "$dir"
}
trap cleanup EXIT

# The inputs: one backup of a million 16-byte variables, and 300 backups of
# 20 to 60 variables of 1 to 400 bytes.
[ -f "$dir/million.gdfs" ] || "$gen" --count 1000000 --size 16 "$dir/million.gdfs" > /dev/null
mkdir -p "$dir/small"
for i in $(seq 1 300); do
    f="$dir/small/site-$i.gdfs"
    [ -f "$f" ] || "$gen" --count $((20 + i % 41)) --size-range 1 400 --data mixed --variant "$i" "$f" > /dev/null
done

# Another program's writes, left in the page cache: what syncfs would wait for.
dirty() {
    dd if=/dev/zero of="$dir/busy" bs=1M count=2000 status=none
}

now() { date +%s.%N; }

# One timed run of `what` ("million" or "small") with binary $1; the
# exported folders are removed, untimed, afterwards.
timed() {
    local gdfs=$1 what=$2 start end
    start=$(now)
    if [ "$what" = million ]; then
        "$gdfs" export "$dir/million.gdfs" "$dir/out-million"
    else
        # "small": all 300; "small30": the first 30 (syncfs beside a
        # program writing all along takes seconds each).
        local count=300
        [ "$what" = small30 ] && count=30
        for i in $(seq 1 "$count"); do
            "$gdfs" export "$dir/small/site-$i.gdfs" "$dir/out-small/site-$i"
        done
    fi
    end=$(now)
    rm -rf "$dir/out-million" "$dir/out-small"
    mkdir -p "$dir/out-small"
    echo "$end - $start" | bc
}

median() { tr ' ' '\n' | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Runs both binaries `runs` times in turn, on a quiet disk (all flushed,
# untimed, first) or a busy one (dd's 2000 MB pending, untimed, first).
compare() {
    local title=$1 what=$2 disk=$3 runs=$4 tb= ta= t
    case "$title" in *"$only"*) ;; *) return 0 ;; esac
    mkdir -p "$dir/out-small"
    for r in $(seq 1 "$runs"); do
        for which in before after; do
            local gdfs=$before
            [ "$which" = after ] && gdfs=$after
            rm -f "$dir/busy"
            sync
            [ "$disk" = busy ] && dirty
            if [ "$disk" = writing ]; then
                # Another program writing all along: 2000 MB over and over.
                setsid bash -c "while :; do dd if=/dev/zero of='$dir/busy' bs=1M count=2000 conv=notrunc status=none; done" &
                busyPid=$!
                sleep 2
            fi
            t=$(timed "$gdfs" "$what")
            if [ -n "$busyPid" ]; then
                kill -- -"$busyPid"; wait "$busyPid" 2>/dev/null || true; busyPid=
            fi
            if [ "$which" = before ]; then tb="$tb $t"; else ta="$ta $t"; fi
        done
    done
    sync
    printf '%s\n  before %8.2f s   after %8.2f s   (median of %d; each: %s / %s)\n' "$title" \
        "$(echo $tb | median)" "$(echo $ta | median)" "$runs" "$tb" "$ta"
}

echo "gdfs export, before: $before"
echo "             after:  $after"
echo "files in $dir ($(df -hT "$dir" | awk 'NR==2 {print $1", "$2}'))"
echo
compare "300 exports of small backups (20-60 variables), quiet disk" small quiet "$runs"
compare "300 exports of small backups (20-60 variables), busy disk (2000 MB pending)" small busy "$runs"
compare "30 exports of small backups (20-60 variables), another program writing all along" small30 writing 1
compare "export of 1,000,000 variables, quiet disk" million quiet "$millionRuns"
compare "export of 1,000,000 variables, busy disk (2000 MB pending)" million busy "$millionRuns"
