#!/usr/bin/env bash
# readfix on a 512 MiB file of pseudo-random bytes with the read routine 1 MiB
# before its end, against `cat FILE > /dev/null` reading the same file (the
# read limit). Page cache warm, runs alternating; the routine is put back
# unpatched before each readfix run. Prints medians, fastest runs and ratios.
# Usage: bench/readfix.sh [BIN_DIR] [RUNS]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=$(cd "${1:-$here/../build/bin}" && pwd)
runs=${2:-7}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

size_mib=512
offset=$(( (size_mib - 1) * 1024 * 1024 + 12345 ))
nasm -f bin -o "$work/routine.bin" "$here/../tests/patcher/read_routine.asm"
head -c "${size_mib}M" /dev/urandom > "$work/big.exe"
put_routine() {
  dd if="$work/routine.bin" of="$work/big.exe" bs=1 seek="$offset" conv=notrunc status=none
}
put_routine
cat "$work/big.exe" > /dev/null   # warm the page cache

now() { date +%s%N; }
ours=()
peer=()
for ((i = 0; i < runs; i++)); do
  put_routine
  t0=$(now); "$BIN/readfix" "$work/big.exe"; t1=$(now)
  ours+=($(( t1 - t0 )))
  t0=$(now); cat "$work/big.exe" > /dev/null; t1=$(now)
  peer+=($(( t1 - t0 )))
done
# The last run must have patched the routine.
if cmp -s -i "$offset:0" -n 76 "$work/big.exe" "$work/routine.bin"; then
  echo "readfix did not patch the routine" >&2
  exit 1
fi

median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
least() { printf '%s\n' "$@" | sort -n | head -1; }
awk -v o="$(median "${ours[@]}")" -v p="$(median "${peer[@]}")" \
    -v lo="$(least "${ours[@]}")" -v lp="$(least "${peer[@]}")" -v n="$runs" -v mib="$size_mib" 'BEGIN {
  printf "readfix on %d MiB of random bytes, routine 1 MiB before the end (%d runs each)\n", mib, n
  printf "             median    fastest\n"
  printf "  readfix:  %7.3f s  %7.3f s\n", o / 1e9, lo / 1e9
  printf "  cat:      %7.3f s  %7.3f s\n", p / 1e9, lp / 1e9
  printf "  ratio readfix/cat: %.2f (median), %.2f (fastest)\n", o / p, lo / lp
}'
