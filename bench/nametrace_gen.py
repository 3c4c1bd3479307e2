#!/usr/bin/env python3
"""Writes a large program for the nametrace benchmark, twice: in the
executable layout behind a 7168-byte stub (for nametrace) and as a plain COFF
object (for i686-w64-mingw32-addr2line), with the same sections, symbols, line
numbers and strings; plus a saved dump and the same addresses as a list.

Usage: nametrace_gen.py DIR [FILES FUNCTIONS_PER_FILE DUMP_LINES]
Defaults: 2000 files x 100 functions (200,000 kept symbols), 5 line entries
a function (1,000,000), 20,000 dump lines.
"""
import random
import struct
import sys

out_dir = sys.argv[1]
FILES = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
FUNCS = int(sys.argv[3]) if len(sys.argv) > 3 else 100
DUMP_LINES = int(sys.argv[4]) if len(sys.argv) > 4 else 20000
FILES_PER_SECTION = 100          # 100 x 100 x 5 = 50,000 line entries a section (at most 65,535)
LINES_PER_FUNC = 4               # plus the opening entry
FUNC_SIZE = 16
BASE = 0x10000

sections = (FILES + FILES_PER_SECTION - 1) // FILES_PER_SECTION


def func_address(f, k):
    return BASE + (f * FUNCS + k) * FUNC_SIZE


def build(optional_header, relative_symbols):
    """Returns the image bytes; optional_header is 28 (executable layout) or 0.
    binutils takes a COFF object's symbol values relative to their section's
    address (relative_symbols); the executable layout stores them absolute."""
    header_size = 20 + optional_header + 40 * sections
    # Layout: headers, raw data of each section, line numbers of each section,
    # symbol table, string table.
    section_files = [list(range(s * FILES_PER_SECTION, min(FILES, (s + 1) * FILES_PER_SECTION)))
                     for s in range(sections)]
    section_size = [len(fs) * FUNCS * FUNC_SIZE for fs in section_files]
    raw_offset = []
    pos = header_size
    for s in range(sections):
        raw_offset.append(pos)
        pos += section_size[s]
    line_offset = []
    for s in range(sections):
        line_offset.append(pos)
        pos += len(section_files[s]) * FUNCS * (1 + LINES_PER_FUNC) * 6
    symbol_offset = pos

    strings = bytearray(b"\0\0\0\0")
    symbols = bytearray()
    lines = [bytearray() for _ in range(sections)]
    count = 0

    def name_field(name):
        nonlocal strings
        b = name.encode()
        if len(b) <= 8:
            return b.ljust(8, b"\0")
        off = len(strings)
        strings += b + b"\0"
        return struct.pack("<II", 0, off)

    def entry(name, value, section, type_, cls, aux):
        nonlocal count
        if relative_symbols and section > 0:
            value -= func_address(section_files[section - 1][0], 0)
        symbols.extend(name_field(name) + struct.pack("<IhHBB", value, section, type_, cls, len(aux)))
        for a in aux:
            symbols.extend(a.ljust(18, b"\0"))
        count += 1 + len(aux)

    for s in range(sections):
        for f in section_files[s]:
            entry(".file", 0, -2, 0, 0x67, [b"mod%04d.c" % f])
            for k in range(FUNCS):
                addr = func_address(f, k)
                begin = 10 + 10 * k
                lnno_ptr = line_offset[s] + len(lines[s])
                # The opening entry holds the function symbol's index.
                lines[s] += struct.pack("<IH", count, 0)
                for n in range(LINES_PER_FUNC):
                    lines[s] += struct.pack("<IH", addr + n * 4, n + 1)
                entry("_function_%07d" % (f * FUNCS + k), addr, s + 1, 0x20, 2,
                      [struct.pack("<IIII", 0, FUNC_SIZE, lnno_ptr, 0)])
                entry(".bf", addr, s + 1, 0, 0x65, [struct.pack("<IH", 0, begin)])
                entry(".ef", addr + FUNC_SIZE - 1, s + 1, 0, 0x65,
                      [struct.pack("<IH", 0, begin + LINES_PER_FUNC)])
            entry(".text", func_address(f, 0), s + 1, 0, 3,
                  [struct.pack("<IHH", FUNCS * FUNC_SIZE, 0, FUNCS * (1 + LINES_PER_FUNC))])
    struct.pack_into("<I", strings, 0, len(strings))

    out = bytearray()
    out += struct.pack("<HHIIIHH", 0x014C, sections, 0, symbol_offset, count, optional_header, 0x0104)
    out += bytes(optional_header)
    for s in range(sections):
        vma = func_address(section_files[s][0], 0)
        out += struct.pack("<8sIIIIIIHHI", b".text", vma, vma, section_size[s], raw_offset[s], 0,
                           line_offset[s], 0, len(lines[s]) // 6, 0x60000020)
    for s in range(sections):
        out += bytes(section_size[s])
    for s in range(sections):
        out += lines[s]
    assert len(out) == symbol_offset
    out += symbols + strings
    return bytes(out)


image = build(28, False)
stub = bytearray(7168)
stub[0:6] = b"MZ" + struct.pack("<HH", 0, 14)
with open(out_dir + "/big.exe", "wb") as f:
    f.write(stub + image)
with open(out_dir + "/big.o", "wb") as f:
    f.write(build(0, True))

rng = random.Random(1)
last = func_address(FILES - 1, FUNCS - 1) + FUNC_SIZE - 1
addresses = [rng.randint(BASE, last) for _ in range(DUMP_LINES)]
with open(out_dir + "/dump.txt", "w") as f:
    f.write("Page fault at eip=%08x\n" % addresses[0])
    for a in addresses:
        f.write("  0x%08x\n" % a)
with open(out_dir + "/addresses.txt", "w") as f:
    for a in addresses:
        f.write("0x%x\n" % a)
