#!/usr/bin/env python3
"""Writes a large program for the nametrace benchmark, twice: in the
executable layout behind a 7168-byte stub (for nametrace) and as a plain COFF
object (for i686-w64-mingw32-addr2line), with the same sections, symbols, line
numbers and strings; plus a saved dump and the same addresses as a list.

Usage: nametrace_gen.py [--dwarf] DIR [FILES FUNCTIONS_PER_FILE DUMP_LINES]
Defaults: 2000 files x 100 functions (200,000 kept symbols), 5 line entries
a function (1,000,000), 20,000 dump lines.

With --dwarf the lines are not COFF line-number records but DWARF: a
version 5 line program per source file in .debug_line (5 rows a function),
and for the peer a version 4 .debug_info with one compilation unit per file
and one subprogram per function, as a compiler writes them; the symbol
table keeps its file, function and section records, without line numbers.
The sections' long names are "/N" offsets into the string table.
"""
import random
import struct
import sys

args = sys.argv[1:]
DWARF = args[:1] == ["--dwarf"]
if DWARF:
    args = args[1:]
out_dir = args[0]
FILES = int(args[1]) if len(args) > 1 else 2000
FUNCS = int(args[2]) if len(args) > 2 else 100
DUMP_LINES = int(args[3]) if len(args) > 3 else 20000
FILES_PER_SECTION = 100          # 100 x 100 x 5 = 50,000 line entries a section (at most 65,535)
LINES_PER_FUNC = 4               # plus the opening entry
FUNC_SIZE = 16
BASE = 0x10000

sections = (FILES + FILES_PER_SECTION - 1) // FILES_PER_SECTION


def func_address(f, k):
    return BASE + (f * FUNCS + k) * FUNC_SIZE


def uleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def sleb(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        done = (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40)
        out.append(byte | (0 if done else 0x80))
        if done:
            return bytes(out)


LINE_BASE, LINE_RANGE, OPCODE_BASE = -5, 14, 13
ROW_STEP = 3   # bytes between the rows of a function


def dwarf_sections():
    """.debug_line (one version 5 unit per file), .debug_abbrev and
    .debug_info (version 4: a compilation unit per file with its range and
    line table, a subprogram per function)."""
    line = bytearray()
    info = bytearray()
    unit_offsets = []
    for f in range(FILES):
        unit_offsets.append(len(line))
        header = bytearray()
        header += bytes([1, 1, 1, LINE_BASE & 0xFF, LINE_RANGE, OPCODE_BASE])
        header += bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])  # operands of opcodes 1..12
        header += bytes([1]) + uleb(1) + uleb(0x08)             # directories: a path as text
        header += uleb(1) + b"/bench\0"
        header += bytes([2]) + uleb(1) + uleb(0x08) + uleb(2) + uleb(0x0B)  # files: path, directory
        # File 0 is the unit's primary file; the program names file 1, the
        # same file again, as gcc writes it.
        header += uleb(2) + (b"mod%04d.c\0" % f + bytes([0])) * 2
        program = bytearray()
        program += b"\0" + uleb(5) + bytes([2]) + struct.pack("<I", func_address(f, 0))
        line_now = 1
        address = func_address(f, 0)
        for k in range(FUNCS):
            begin = 10 + 10 * k
            for n in range(1 + LINES_PER_FUNC):
                target_address = func_address(f, k) + n * ROW_STEP
                target_line = begin + n
                advance = target_address - address
                delta = target_line - line_now
                opcode = (delta - LINE_BASE) + LINE_RANGE * advance + OPCODE_BASE
                if 0 <= delta - LINE_BASE < LINE_RANGE and opcode <= 255:
                    program.append(opcode)
                else:
                    if delta:
                        program += bytes([3]) + sleb(delta)
                    if advance:
                        program += bytes([2]) + uleb(advance)
                    program.append(1)
                address, line_now = target_address, target_line
        end = func_address(f, FUNCS - 1) + FUNC_SIZE
        program += bytes([2]) + uleb(end - address) + b"\0" + uleb(1) + bytes([1])
        body = struct.pack("<HBB", 5, 4, 0) + struct.pack("<I", len(header)) + header + program
        line += struct.pack("<I", len(body)) + body

        cu = bytearray()
        cu += uleb(1) + b"mod%04d.c\0" % f + struct.pack("<III", unit_offsets[f], func_address(f, 0),
                                                           FUNCS * FUNC_SIZE)
        for k in range(FUNCS):
            cu += uleb(2) + b"function_%07d\0" % (f * FUNCS + k) + struct.pack("<II", func_address(f, k), FUNC_SIZE)
        cu += b"\0"
        body = struct.pack("<HIB", 4, 0, 4) + cu
        info += struct.pack("<I", len(body)) + body
    abbrev = bytearray()
    abbrev += uleb(1) + uleb(0x11) + bytes([1])
    abbrev += uleb(0x03) + uleb(0x08) + uleb(0x10) + uleb(0x17) + uleb(0x11) + uleb(0x01) + uleb(0x12) + uleb(0x06)
    abbrev += b"\0\0"
    abbrev += uleb(2) + uleb(0x2E) + bytes([0])
    abbrev += uleb(0x03) + uleb(0x08) + uleb(0x11) + uleb(0x01) + uleb(0x12) + uleb(0x06)
    abbrev += b"\0\0\0"
    return [(".debug_line", bytes(line)), (".debug_abbrev", bytes(abbrev)), (".debug_info", bytes(info))]


DEBUG_SECTIONS = dwarf_sections() if DWARF else []


def build(optional_header, relative_symbols):
    """Returns the image bytes; optional_header is 28 (executable layout) or 0.
    binutils takes a COFF object's symbol values relative to their section's
    address (relative_symbols); the executable layout stores them absolute."""
    header_size = 20 + optional_header + 40 * (sections + len(DEBUG_SECTIONS))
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
    debug_offset = []
    for name, data in DEBUG_SECTIONS:
        debug_offset.append(pos)
        pos += len(data)
    line_offset = []
    for s in range(sections):
        line_offset.append(pos)
        if not DWARF:
            pos += len(section_files[s]) * FUNCS * (1 + LINES_PER_FUNC) * 6
    symbol_offset = pos

    strings = bytearray(b"\0\0\0\0")
    symbols = bytearray()
    debug_names = []
    for name, data in DEBUG_SECTIONS:
        debug_names.append(b"/%d" % len(strings))
        strings += name.encode() + b"\0"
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
                if DWARF:
                    # A function without line numbers: its pointer is 0.
                    entry("_function_%07d" % (f * FUNCS + k), addr, s + 1, 0x20, 2,
                          [struct.pack("<IIII", 0, FUNC_SIZE, 0, 0)])
                    continue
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
                  [struct.pack("<IHH", FUNCS * FUNC_SIZE, 0, 0 if DWARF else FUNCS * (1 + LINES_PER_FUNC))])
    struct.pack_into("<I", strings, 0, len(strings))

    out = bytearray()
    out += struct.pack("<HHIIIHH", 0x014C, sections + len(DEBUG_SECTIONS), 0, symbol_offset, count,
                       optional_header, 0x0104)
    out += bytes(optional_header)
    for s in range(sections):
        vma = func_address(section_files[s][0], 0)
        out += struct.pack("<8sIIIIIIHHI", b".text", vma, vma, section_size[s], raw_offset[s], 0,
                           0 if DWARF else line_offset[s], 0, len(lines[s]) // 6, 0x60000020)
    for d, (name, data) in enumerate(DEBUG_SECTIONS):
        out += struct.pack("<8sIIIIIIHHI", debug_names[d], 0, 0, len(data), debug_offset[d], 0, 0, 0, 0,
                           0x42000040 if optional_header == 0 else 0x200)
    for s in range(sections):
        out += bytes(section_size[s])
    for name, data in DEBUG_SECTIONS:
        out += data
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
if DWARF:
    # Rows of the decoded line table: 5 a function and an end row a file.
    with open(out_dir + "/rows.txt", "w") as f:
        f.write("%d\n" % (FILES * FUNCS * (1 + LINES_PER_FUNC) + FILES))
with open(out_dir + "/addresses.txt", "w") as f:
    for a in addresses:
        f.write("0x%x\n" % a)
