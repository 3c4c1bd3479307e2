#!/usr/bin/env bash
# unvol against `tar xf` extracting the same archive into a fresh directory:
# about 50,000 members and 1 GiB, made by GNU tar in a temporary directory
# (removed afterwards). Page cache warm, runs alternating, output to
# /dev/null; each run starts from an empty directory. Prints medians and the
# ratio.
# Usage: bench/unvol.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
runs=${2:-5}
export TZ=UTC0
# Drive C: is the work directory, so "/tarchange.lst" lands there.
export HOSTDOS_ROOT=$work

. "$here/big_archive.sh"
make_big_archive "$work"

fresh() { rm -rf "$work/ours" "$work/peer"; mkdir "$work/ours" "$work/peer"; sync; }
ours=()
peer=()
for ((i = 0; i < runs; i++)); do
  fresh
  t0=$(now); (cd "$work/ours" && "$BIN/unvol" /big.tar > /dev/null); t1=$(now)
  (cd "$work/peer" && tar xf "$work/big.tar"); t2=$(now)
  ours+=($(( t1 - t0 )))
  peer+=($(( t2 - t1 )))
done
o=$(median "${ours[@]}")
p=$(median "${peer[@]}")
# Same result: the same files with the same bytes, and nothing renamed.
diff -r "$work/ours" "$work/peer" > /dev/null || { echo "unvol extracted something else than tar" >&2; exit 1; }
[ ! -s "$work/tarchange.lst" ] || { echo "unvol renamed entries" >&2; exit 1; }
awk -v o="$o" -v p="$p" -v m="$members" -v b="$bytes" 'BEGIN {
  printf "archive: %d members, %.0f MiB\n", m, b / 1048576
  printf "unvol:  %.3f s\ntar xf: %.3f s\nratio ours/peer: %.2f\n", o / 1e9, p / 1e9, o / p
}'
