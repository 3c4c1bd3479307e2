#!/usr/bin/env python3
"""Rewrites a PE executable linked by i686-w64-mingw32-gcc into the executable
layout of the kit, keeping its addresses.

    pe_image.py PE_FILE OUT_FILE

The result: the kit's 7168-byte stub ("MZ", 0 bytes in the last page, 14
pages), then the COFF image: the file header (magic 0x014C, the section count,
the symbol table's offset and count, a 28-byte optional header), the optional
header (magic 0x010B, text, data and bss sizes, entry point, text and data
bases), the section headers with each section's linked address (image base
plus its relative address) as its physical and virtual address, its size
without the file alignment's padding and the kit's flags, the sections' data, then the symbol
table with every symbol of a section made absolute (its value plus the
section's address) and the string table unchanged, so that "/N" section
names still find their names. Offsets count from the image's start.
"""
import struct
import sys

STUB_SIZE = 7168
FILE_HEADER_SIZE = 20
OPTIONAL_HEADER_SIZE = 28
SECTION_HEADER_SIZE = 40
SYMBOL_SIZE = 18
SECTION_TEXT, SECTION_DATA, SECTION_BSS, SECTION_INFO = 0x20, 0x40, 0x80, 0x200
PE_DISCARDABLE = 0x02000000


def kit_flags(flags):
    """The kit's section flags for a PE section's: code, bss, debugging
    information (discardable), or data. A PE code section also carries the
    initialized-data bit, which the kit's layout does not."""
    if flags & SECTION_TEXT:
        return SECTION_TEXT
    if flags & SECTION_BSS:
        return SECTION_BSS
    if flags & PE_DISCARDABLE:
        return SECTION_INFO
    return SECTION_DATA


def main():
    pe_path, out_path = sys.argv[1], sys.argv[2]
    pe = open(pe_path, "rb").read()
    if pe[:2] != b"MZ":
        sys.exit(f"{pe_path}: no MZ header")
    pe_header, = struct.unpack_from("<I", pe, 0x3C)
    if pe[pe_header:pe_header + 4] != b"PE\0\0":
        sys.exit(f"{pe_path}: not a PE image")
    coff = pe_header + 4
    machine, section_count, stamp, symbol_table, symbol_count, optional_size, flags = \
        struct.unpack_from("<HHIIIHH", pe, coff)
    optional = coff + FILE_HEADER_SIZE
    entry_rva, = struct.unpack_from("<I", pe, optional + 16)
    image_base, = struct.unpack_from("<I", pe, optional + 28)

    sections = []
    for s in range(section_count):
        h = optional + optional_size + s * SECTION_HEADER_SIZE
        name = pe[h:h + 8]
        virtual_size, rva, raw_size, raw_offset = struct.unpack_from("<IIII", pe, h + 8)
        section_flags, = struct.unpack_from("<I", pe, h + 36)
        section_flags = kit_flags(section_flags)
        size = virtual_size if virtual_size else raw_size
        data = b"" if section_flags & SECTION_BSS or raw_offset == 0 else pe[raw_offset:raw_offset + min(size, raw_size)]
        sections.append({"name": name, "address": image_base + rva, "size": size,
                         "flags": section_flags, "data": data})

    # The symbol table and the string table behind it.
    symbols = bytearray(pe[symbol_table:symbol_table + SYMBOL_SIZE * symbol_count]) if symbol_count else bytearray()
    strings = b""
    if symbol_count:
        at = symbol_table + SYMBOL_SIZE * symbol_count
        length, = struct.unpack_from("<I", pe, at)
        strings = pe[at:at + length]
    i = 0
    while i < symbol_count:
        e = i * SYMBOL_SIZE
        value, section = struct.unpack_from("<Ih", symbols, e + 8)
        aux = symbols[e + 17]
        if 0 < section <= len(sections):
            struct.pack_into("<I", symbols, e + 8, (value + sections[section - 1]["address"]) & 0xFFFFFFFF)
        i += 1 + aux

    # Layout: headers, section data, symbols, strings.
    position = FILE_HEADER_SIZE + OPTIONAL_HEADER_SIZE + SECTION_HEADER_SIZE * len(sections)
    headers = bytearray()
    body = bytearray()
    sizes = {SECTION_TEXT: 0, SECTION_DATA: 0, SECTION_BSS: 0}
    bases = {SECTION_TEXT: 0, SECTION_DATA: 0}
    for section in sections:
        raw = 0
        if section["data"]:
            raw = position + len(body)
            body += section["data"]
            body += bytes(-len(body) % 4)
        for kind in sizes:
            if section["flags"] & kind:
                sizes[kind] += section["size"]
                if kind in bases and not bases[kind]:
                    bases[kind] = section["address"]
        headers += section["name"] + struct.pack("<IIIIIIHHI", section["address"], section["address"],
                                                 section["size"], raw, 0, 0, 0, 0, section["flags"])
    symbol_offset = position + len(body) if symbol_count else 0
    file_header = struct.pack("<HHIIIHH", 0x014C, len(sections), stamp, symbol_offset, symbol_count,
                              OPTIONAL_HEADER_SIZE, flags)
    optional_header = struct.pack("<HHIIIIII", 0x010B, 0, sizes[SECTION_TEXT], sizes[SECTION_DATA],
                                  sizes[SECTION_BSS], image_base + entry_rva, bases[SECTION_TEXT],
                                  bases[SECTION_DATA])
    stub = bytearray(STUB_SIZE)
    stub[0:6] = b"MZ" + struct.pack("<HH", 0, STUB_SIZE // 512)
    with open(out_path, "wb") as out:
        out.write(stub + file_header + optional_header + headers + body + symbols + strings)


main()
