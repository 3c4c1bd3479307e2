#!/usr/bin/env bash
# nametrace -i against i686-w64-mingw32-addr2line -f -e on the same 20,000
# addresses of a generated program (200,000 symbols, 2,000 source files,
# 1,000,000 line entries). Prints both times, the ratio ours/peer, and our peak
# memory against the bytes of the image's symbol, string and line tables.
# Usage: bench/nametrace.sh [BIN_DIR]   (default: build/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
bench_init "${1:-}"

echo "generating the program, its object twin and the dump in $work ..."
python3 "$here/nametrace_gen.py" "$work"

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

read -r ours_s ours_kib < <(measure /dev/null "$work/ours.out" "$BIN/nametrace" -i "$work/dump.txt" "$work/big.exe")
echo "nametrace -i:                 ${ours_s} s, peak ${ours_kib} KiB"
read -r peer_s peer_kib < <(measure "$work/addresses.txt" "$work/peer.out" i686-w64-mingw32-addr2line -f -e "$work/big.o")
echo "i686-w64-mingw32-addr2line:   ${peer_s} s, peak ${peer_kib} KiB"

# Both answer the same function and line for every address (addr2line names
# the object's first source file for all of them, so file names are left out).
paste -d' ' - - < "$work/peer.out" | awk '{split($2,a,":"); print $1, a[2]}' > "$work/peer.cmp"
tail -n +2 "$work/ours.out" | sed -E 's/^  0x[0-9a-f]+ ([^+,]+)(\+[0-9-]+)?, line ([0-9]+) of .*/\1 \3/' > "$work/ours.cmp"
if cmp -s "$work/peer.cmp" "$work/ours.cmp"; then echo "same function and line for all addresses"; else echo "ANSWERS DIFFER"; fi

table_bytes=$(python3 - "$work/big.exe" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
image = b[7168:]
sections, = struct.unpack_from("<H", image, 2)
symbols, count = struct.unpack_from("<II", image, 8)
strings, = struct.unpack_from("<I", image, symbols + 18 * count)
lines = sum(6 * struct.unpack_from("<H", image, 48 + 40 * s + 34)[0] for s in range(sections))
print(18 * count + strings + lines)
PY
)
python3 - "$ours_s" "$peer_s" "$ours_kib" "$table_bytes" <<'PY'
import sys
ours, peer, kib, table = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print("time ratio ours/peer:         %.4f (target at most 0.1)" % (ours / peer))
print("peak memory / table bytes:    %.2f (%d KiB for %d KiB of tables; target at most 2)"
      % (kib * 1024 / table, kib, table // 1024))
PY
