#!/usr/bin/env bash
# lsvol against `tar tvf` listing the same archive: about 50,000 members and
# 1 GiB, made by GNU tar in a temporary directory (removed afterwards). Both
# skip member data by seeking, so this measures the header path. Page cache
# warm, runs alternating, output to /dev/null. Prints medians and the ratio.
# Usage: bench/lsvol.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"
runs=${2:-9}
export TZ=UTC0

. "$here/big_archive.sh"
make_big_archive "$work"

ours=()
peer=()
for ((i = 0; i < runs; i++)); do
  t0=$(now); "$BIN/lsvol" "$work/big.tar" > /dev/null; t1=$(now)
  tar tvf "$work/big.tar" > /dev/null; t2=$(now)
  ours+=($(( t1 - t0 )))
  peer+=($(( t2 - t1 )))
done
o=$(median "${ours[@]}")
p=$(median "${peer[@]}")
# Same listing length: one line per member.
[ "$("$BIN/lsvol" "$work/big.tar" | wc -l)" -eq "$members" ] || { echo "lsvol listed a different number of members" >&2; exit 1; }
awk -v o="$o" -v p="$p" -v m="$members" -v b="$bytes" 'BEGIN {
  printf "archive: %d members, %.0f MiB\n", m, b / 1048576
  printf "lsvol:   %.3f s\ntar tvf: %.3f s\nratio ours/peer: %.2f\n", o / 1e9, p / 1e9, o / p
}'
