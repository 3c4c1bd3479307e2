#!/usr/bin/env bash
# unvol making a DOS-ready tree, on the archive of about 50,000 members and
# 1 GiB that GNU tar makes in a temporary directory (removed afterwards):
#  1. `unvol -a` in the DOS-name mode (every file name there has 9
#     characters before its dot, so every file gets a name chosen and
#     recorded) against `tar xf`, each into a fresh directory;
#  2. a second extraction into the place of a first one, every prompt
#     answered empty (nothing is written but the change list), against that
#     first extraction.
# Page cache warm, runs alternating, output to /dev/null. Prints medians and
# the ratios.
# Usage: bench/unvol_dos.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
runs=${2:-3}
export TZ=UTC0
# Drive C: is the work directory; each run's change list lands there.
export HOSTDOS_ROOT=$work

. "$here/big_archive.sh"
make_big_archive "$work"

fresh() { rm -rf "$work/dos" "$work/peer" "$work/host"; mkdir "$work/dos" "$work/peer" "$work/host"; sync; }
dos=()
peer=()
first=()
second=()
for ((i = 0; i < runs; i++)); do
  fresh
  # Each run starts with nothing left to write back from the one before,
  # and the two that are compared take turns at going first.
  run_dos() { t0=$(now); (cd "$work/dos" && HOSTDOS_NAMES=dos "$BIN/unvol" -a /big.tar > /dev/null); t1=$(now); sync; }
  run_peer() { t2=$(now); (cd "$work/peer" && tar xf "$work/big.tar"); t3=$(now); sync; }
  if ((i % 2 == 0)); then run_dos; run_peer; else run_peer; run_dos; fi
  dos_changes=$(wc -l < "$work/TARCHANG.LST")
  t4=$(now); (cd "$work/host" && "$BIN/unvol" /big.tar > /dev/null); t5=$(now)
  sync
  t6=$(now); (cd "$work/host" && "$BIN/unvol" /big.tar < /dev/null > /dev/null); t7=$(now)
  dos+=($(( t1 - t0 )))
  peer+=($(( t3 - t2 )))
  first+=($(( t5 - t4 )))
  second+=($(( t7 - t6 )))
done
# The same work: every file under a name of its own, each change recorded;
# the second extraction skips every file and changes nothing.
files=$(find "$work/dos" -type f | wc -l)
[ "$files" -eq $(( members - 501 )) ] || { echo "unvol -a made $files files" >&2; exit 1; }
[ "$dos_changes" -eq "$files" ] || { echo "unvol -a recorded $dos_changes changes" >&2; exit 1; }
skips=$(grep -c -- '/ *$' "$work/tarchange.lst")
[ "$skips" -eq "$files" ] || { echo "the second extraction recorded $skips skips" >&2; exit 1; }
diff -r "$work/host" "$work/peer" > /dev/null || { echo "the second extraction changed the tree" >&2; exit 1; }
awk -v d="$(median "${dos[@]}")" -v p="$(median "${peer[@]}")" -v f="$(median "${first[@]}")" \
    -v s="$(median "${second[@]}")" -v m="$members" -v b="$bytes" 'BEGIN {
  printf "archive: %d members, %.0f MiB\n", m, b / 1048576
  printf "unvol -a, DOS names: %.3f s\ntar xf:              %.3f s\nratio ours/peer:     %.2f\n", d / 1e9, p / 1e9, d / p
  printf "first extraction:    %.3f s\nsecond, all empty:   %.3f s\nratio second/first:  %.2f\n", f / 1e9, s / 1e9, s / f
}'
