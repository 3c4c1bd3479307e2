#!/usr/bin/env bash
# readfix: a 32-bit program with the faulty read routine inside, patched in
# place; the changed bytes and the routine's code before and after.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$DEMO_WORK"
mkdir -p readfix && cd readfix

# A program-shaped file: 7,168 bytes of stub, some code, the routine (its
# transfer-buffer variable at 0x41A2C0), more code.
nasm -f bin -DADDR_FIRST=0x41A2C0 -DADDR_SECOND=0x41A2C0 -o routine.bin \
  "$here/../../tests/patcher/read_routine.asm"
offset=$((7168 + 5000))
{ head -c 7168 /dev/zero; head -c 5000 /dev/zero | tr '\0' '\220'; cat routine.bin; head -c 3000 /dev/zero; } > prog.exe
cp prog.exe prog.orig

disassemble() {  # the routine's positions 23 to 49
  dd if="$1" of=slice.bin bs=1 skip=$((offset + 23)) count=27 status=none
  ndisasm -b 32 -o $((offset + 23)) slice.bin | sed 's/^/    /'
}

echo "== readfix: the read routine at offset $offset (0x$(printf %X $offset)) of prog.exe ($(stat -c %s prog.exe) bytes) =="
echo "  before:"
disassemble prog.exe
"$BIN/readfix" prog.exe && echo "  readfix prog.exe: nothing printed, exit status 0"
echo "  after:"
disassemble prog.exe
echo "  bytes changed (offset: old -> new, from cmp -l):"
{ cmp -l prog.orig prog.exe || true; } | while read -r pos old new; do
  printf '    %d: %02X -> %02X\n' $((pos - 1)) $((8#$old)) $((8#$new))
done | paste - - - -
echo "  size $(stat -c %s prog.exe) bytes, as before"

echo "== a second run finds nothing to patch; missing and read-only files =="
cp prog.orig ro.exe && chmod a-w ro.exe
status=0
"$BIN/readfix" prog.exe missing.exe ro.exe > second.txt 2>&1 || status=$?
sed 's/^/  /' second.txt
echo "  exit status $status (a named file that could not be searched)"
