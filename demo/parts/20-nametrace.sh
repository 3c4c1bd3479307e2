#!/usr/bin/env bash
# nametrace: assemble a tiny program with line numbers, put it behind a stub,
# and annotate a saved stack dump and a screen with its symbols.
set -euo pipefail
cd "$DEMO_WORK"
mkdir -p nametrace && cd nametrace
echo "== nametrace: names and source lines for a stack dump =="

cat > crash.s <<'ASM'
	.file	"crash.c"
	.text
	.def	_fault; .scl 3; .type 0x20; .endef
_fault:
	.def	.bf; .val .; .scl 101; .line 4; .endef
	.ln	1
	movl	$0, %eax
	.ln	2
	movl	(%eax), %eax
	.def	.ef; .val .; .scl 101; .line 3; .endef
	ret
	.def	_fault; .val .; .scl -1; .endef
	.globl	_main
	.def	_main; .scl 2; .type 0x20; .endef
_main:
	.def	.bf; .val .; .scl 101; .line 10; .endef
	.ln	1
	call	_fault
	.ln	2
	xorl	%eax, %eax
	.def	.ef; .val .; .scl 101; .line 3; .endef
	ret
	.def	_main; .val .; .scl -1; .endef
	.globl	_etext
_etext:
ASM
i686-w64-mingw32-as -o crash.o crash.s

# The kit's executable layout: a 7168-byte stub ("MZ", 0 bytes in the last
# page, 14 pages), then the COFF image with a 28-byte optional header.
python3 - <<'PY'
import struct
obj = bytearray(open("crash.o", "rb").read())
img = obj[:20] + bytes(28) + obj[20:]
img[16] = 28
def shift(at):
    v, = struct.unpack_from("<I", img, at)
    if v: struct.pack_into("<I", img, at, v + 28)
for s in range(struct.unpack_from("<H", img, 2)[0]):
    for f in (20, 24, 28): shift(48 + 40 * s + f)
shift(8)
table, count = struct.unpack_from("<II", img, 8)
i = 0
while i < count:
    e = table + 18 * i
    if struct.unpack_from("<H", img, e + 14)[0] & 0x30 == 0x20 and img[e + 17]: shift(e + 26)
    i += 1 + img[e + 17]
stub = bytearray(7168); stub[0:6] = b"MZ" + struct.pack("<HH", 0, 14)
open("CRASH.EXE", "wb").write(stub + img)
PY

printf 'Page fault at eip=00000005\nCall frame traceback EIPs:\n  0x00000005\n  0x0000000d\n  0x00000fff\n' > dump.txt
echo "-- the saved dump:"; cat dump.txt
echo "-- nametrace -i dump.txt CRASH.EXE:"
"$BIN/nametrace" -i dump.txt CRASH.EXE

# Screen mode on a screen file in the /dev/vcsa format (25 x 80).
python3 - <<'PY'
rows = ["Page fault at eip=00000005", "  0x00000005", "  0x0000000d"]
cells = bytearray([25, 80, 0, 3])
for r in range(25):
    text = rows[r] if r < len(rows) else ""
    for c in range(80):
        cells += bytes([ord(text[c]) if c < len(text) else 32, 7])
open("screen.vcsa", "wb").write(cells)
PY
echo "-- screen mode, annotated screen written to screen.txt (first rows shown):"
HOSTDOS_SCREEN=screen.vcsa "$BIN/nametrace" -o screen.txt CRASH.EXE
head -4 screen.txt
