#!/usr/bin/env bash
# nametrace -i against i686-w64-mingw32-addr2line -f -e on the same 20,000
# addresses of a generated program (200,000 symbols, 2,000 source files,
# 1,000,000 line entries). Prints both times, the ratio ours/peer, and our peak
# memory against the bytes of the image's symbol, string and line tables.
# With --dwarf the lines are DWARF line programs instead of COFF line-number
# records, and the line table counts at its decoded size (12 bytes a row).
# Usage: bench/nametrace.sh [--dwarf] [BIN_DIR]   (default: build/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
dwarf=()
if [ "${1:-}" = "--dwarf" ]; then dwarf=(--dwarf); shift; fi
bench_init "${1:-}"

echo "generating the program${dwarf:+ with DWARF lines}, its object twin and the dump in $work ..."
python3 "$here/nametrace_gen.py" "${dwarf[@]}" "$work"

# Runs a command with its input and output files; prints "seconds peak_kib".
measure() {
  python3 - "$@" <<'PY'
import resource, subprocess, sys, time
stdin, stdout, argv = sys.argv[1], sys.argv[2], sys.argv[3:]
start = time.monotonic()
with open(stdin, "rb") as i, open(stdout, "wb") as o:
    subprocess.run(argv, stdin=i, stdout=o, check=True)
elapsed = time.monotonic() - start
print("%.3f %d" % (elapsed, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss))
PY
}

# Peak memory from one run each; times are the best of three alternating runs
# (wall and processor time), as the machine may be shared.
read -r ours_s ours_kib < <(measure /dev/null "$work/ours.out" "$BIN/nametrace" -i "$work/dump.txt" "$work/big.exe")
read -r peer_s peer_kib < <(measure "$work/addresses.txt" "$work/peer.out" i686-w64-mingw32-addr2line -f -e "$work/big.o")
for run in 1 2 3; do
  read -r wall processor < <(timed "$BIN/nametrace" -i "$work/dump.txt" "$work/big.exe")
  keep_best ours "$wall" "$processor"
  read -r wall processor < <(timed sh -c 'exec i686-w64-mingw32-addr2line -f -e "$1" < "$2"' sh "$work/big.o" "$work/addresses.txt")
  keep_best peer "$wall" "$processor"
done
echo "nametrace -i:                 $(seconds "${best[ours]}") s wall, $(seconds "${cpu[ours]}") s processor, peak ${ours_kib} KiB"
echo "i686-w64-mingw32-addr2line:   $(seconds "${best[peer]}") s wall, $(seconds "${cpu[peer]}") s processor, peak ${peer_kib} KiB"

# Both answer the same function and line for every address (addr2line names
# the object's first source file for all of them, so file names are left out;
# from DWARF it names functions as the source does, without the underscore).
paste -d' ' - - < "$work/peer.out" | awk '{split($2,a,":"); print $1, a[2]}' > "$work/peer.cmp"
tail -n +2 "$work/ours.out" | sed -E 's/^  0x[0-9a-f]+ ([^+,]+)(\+[0-9-]+)?, line ([0-9]+) of .*/\1 \3/' > "$work/ours.cmp"
if [ ${#dwarf[@]} -gt 0 ]; then sed -i 's/^_//' "$work/ours.cmp"; fi
if cmp -s "$work/peer.cmp" "$work/ours.cmp"; then echo "same function and line for all addresses"; else echo "ANSWERS DIFFER"; fi

table_bytes=$(python3 - "$work/big.exe" "$work/rows.txt" <<'PY'
import os, struct, sys
b = open(sys.argv[1], "rb").read()
image = b[7168:]
sections, = struct.unpack_from("<H", image, 2)
symbols, count = struct.unpack_from("<II", image, 8)
strings, = struct.unpack_from("<I", image, symbols + 18 * count)
lines = sum(6 * struct.unpack_from("<H", image, 48 + 40 * s + 34)[0] for s in range(sections))
if os.path.exists(sys.argv[2]):
    lines = 12 * int(open(sys.argv[2]).read())
print(18 * count + strings + lines)
PY
)
echo "time ratio ours/peer:         $(ratio "${best[ours]}" "${best[peer]}") wall, $(ratio "${cpu[ours]}" "${cpu[peer]}") processor (target at most 0.1)"
python3 - "$ours_kib" "$table_bytes" <<'PY'
import sys
kib, table = int(sys.argv[1]), int(sys.argv[2])
print("peak memory / table bytes:    %.2f (%d KiB for %d KiB of tables; target at most 2)"
      % (kib * 1024 / table, kib, table // 1024))
PY
