#!/usr/bin/env python3
"""Links i386 ELF objects that carry stabs debugging entries (gcc -m32 -gstabs -c)
into an a.out image, the layout that nametrace reads for older programs.

    aout_image.py -o OUT [options] OBJECT...

The image: a 32-byte header (magic, text, data, bss, symbol-table size, entry,
text and data relocation sizes), the text of every object one after the other
from the text base on, then the data, placeholder relocation records (8 bytes
for each relocation of the objects), the symbol table (12-byte entries) and the
string table (32-bit length, then the terminated names).

For each object the symbol table holds, in this order: the object's file name
("hello.o") and the compiler marks "gcc2_compiled." and "___gnu_compiled_c" as
local text symbols at the object's text start (as an a.out linker and an old
compiler wrote them); the object's stabs with relocations applied, line
addresses made absolute (in ELF they count from the function's start); then the
object's local symbols. The global symbols of all objects follow at the end,
with a leading underscore as a.out C names have.

Prints one line per object: "<object> text <hex> data <hex> bss <hex>", the
start addresses given to it.
"""
import argparse
import os
import struct
import sys

SHT_SYMTAB, SHT_STRTAB, SHT_NOBITS, SHT_REL = 2, 3, 8, 9
SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 1, 2, 4
SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xFFF1, 0xFFF2
STB_LOCAL, STB_GLOBAL, STB_WEAK = 0, 1, 2
STT_SECTION, STT_FILE = 3, 4
R_386_32 = 1
N_UNDF, N_ABS, N_TEXT, N_DATA, N_BSS, N_EXT = 0, 2, 4, 6, 8, 1
N_FUN, N_SLINE, N_SO = 0x24, 0x44, 0x64


def cstr(blob, offset):
    end = blob.index(b"\0", offset)
    return blob[offset:end]


class Elf:
    def __init__(self, path):
        self.path = path
        data = open(path, "rb").read()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            sys.exit(f"{path}: not a 32-bit little-endian ELF object")
        shoff, = struct.unpack_from("<I", data, 32)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 46)
        self.sections = []
        for i in range(shnum):
            f = struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
            self.sections.append({"name_off": f[0], "type": f[1], "flags": f[2], "offset": f[4],
                                  "size": f[5], "link": f[6], "info": f[7], "index": i})
        shstr = self.raw(self.sections[shstrndx], data)
        for s in self.sections:
            s["name"] = cstr(shstr, s["name_off"]).decode()
            s["data"] = b"" if s["type"] == SHT_NOBITS else self.raw(s, data)
        self.symbols = []
        for s in self.sections:
            if s["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[s["link"]]["data"]
            for k in range(s["size"] // 16):
                name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", s["data"], k * 16)
                self.symbols.append({"name": cstr(strtab, name).decode(), "value": value, "size": size,
                                     "bind": info >> 4, "type": info & 15, "shndx": shndx})

    @staticmethod
    def raw(section, data):
        return data[section["offset"]:section["offset"] + section["size"]]

    def section(self, name):
        for s in self.sections:
            if s["name"] == name:
                return s
        return None


def segment_of(section):
    """'text', 'data', 'bss' or None for a section of an object."""
    if not section["flags"] & SHF_ALLOC or section["name"].startswith(".eh_frame"):
        return None
    if section["type"] == SHT_NOBITS:
        return "bss"
    if section["flags"] & SHF_EXECINSTR or not section["flags"] & SHF_WRITE:
        return "text"
    return "data"


def align(value, alignment=4):
    return (value + alignment - 1) // alignment * alignment


class StringTable:
    def __init__(self):
        self.blob = bytearray()
        self.offsets = {}

    def add(self, name):
        if name == b"":
            return 0
        if name not in self.offsets:
            self.offsets[name] = 4 + len(self.blob)
            self.blob += name + b"\0"
        return self.offsets[name]

    def bytes(self):
        return struct.pack("<I", 4 + len(self.blob)) + bytes(self.blob)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("-o", dest="output", required=True)
    p.add_argument("--magic", type=lambda s: int(s, 0), default=0x010B)
    p.add_argument("--text-base", type=lambda s: int(s, 0), default=0x1000)
    p.add_argument("--dir-so", metavar="DIR/", help="a directory source-file entry before each object's own")
    p.add_argument("--drop-end-so", action="store_true",
                   help="leave out the empty source-file entry that ends each object (older compilers wrote none)")
    p.add_argument("--no-marks", action="store_true",
                   help="leave out the object file names and compiler marks")
    p.add_argument("--sym", action="append", default=[], metavar="NAME,TYPE,VALUE",
                   help="an extra symbol entry at the end (type and value in C notation)")
    p.add_argument("--stub", action="store_true", help="put a 7168-byte real-mode stub header before the image")
    p.add_argument("objects", nargs="+")
    args = p.parse_args()

    objects = [Elf(path) for path in args.objects]

    # Lay the objects out: all text, then all data, then all bss.
    bases = {}  # (object index, section index) -> address
    starts = []
    text = bytearray()
    data = bytearray()
    for seg in ("text", "data"):
        for oi, obj in enumerate(objects):
            blob = text if seg == "text" else data
            while len(blob) % 4:
                blob.append(0)
            if seg == "text":
                starts.append({"text": args.text_base + len(text)})
            else:
                starts[oi]["data"] = len(data)
            for s in obj.sections:
                if segment_of(s) == seg:
                    while len(blob) % 4:
                        blob.append(0)
                    bases[(oi, s["index"])] = len(blob)
                    blob += s["data"]
    data_base = args.text_base + align(len(text))
    text += bytes(align(len(text)) - len(text))
    for (oi, si), offset in list(bases.items()):
        seg = segment_of(objects[oi].sections[si])
        bases[(oi, si)] = offset + (args.text_base if seg == "text" else data_base)
    for oi in range(len(objects)):
        starts[oi]["data"] += data_base
    data += bytes(align(len(data)) - len(data))
    bss_base = data_base + len(data)
    bss_size = 0
    for oi, obj in enumerate(objects):
        starts[oi]["bss"] = bss_base + bss_size
        for s in obj.sections:
            if segment_of(s) == "bss":
                bss_size = align(bss_size)
                bases[(oi, s["index"])] = bss_base + bss_size
                bss_size += s["size"]

    def address(oi, sym):
        if sym["shndx"] == SHN_ABS:
            return sym["value"]
        base = bases.get((oi, sym["shndx"]))
        return None if base is None else base + sym["value"]

    strings = StringTable()
    entries = []  # (strx, type, other, desc, value)
    globals_ = []
    relocation_count = 0

    def add(name, type_, desc, value):
        entries.append((strings.add(name), type_, 0, desc & 0xFFFF, value & 0xFFFFFFFF))

    for oi, obj in enumerate(objects):
        for s in obj.sections:
            if s["type"] == SHT_REL and not s["name"].startswith((".rel.stab", ".rel.eh_frame", ".rel.debug")):
                relocation_count += s["size"] // 8
        start = starts[oi]["text"]
        if not args.no_marks:
            add(os.path.basename(obj.path).encode(), N_TEXT, 0, start)
            add(b"gcc2_compiled.", N_TEXT, 0, start)
            add(b"___gnu_compiled_c", N_TEXT, 0, start)

        stab = obj.section(".stab")
        stabstr = obj.section(".stabstr")
        if stab is not None:
            raw = bytearray(stab["data"])
            rel = obj.section(".rel.stab")
            if rel is not None:
                for k in range(rel["size"] // 8):
                    offset, info = struct.unpack_from("<II", rel["data"], k * 8)
                    if info & 0xFF != R_386_32:
                        sys.exit(f"{obj.path}: unexpected relocation type in .stab")
                    target = address(oi, obj.symbols[info >> 8])
                    if target is None:
                        continue
                    addend, = struct.unpack_from("<I", raw, offset)
                    struct.pack_into("<I", raw, offset, (addend + target) & 0xFFFFFFFF)
            function = 0
            # Entry 0 is the header entry of the compilation unit.
            for k in range(1, len(raw) // 12):
                strx, type_, other, desc, value = struct.unpack_from("<IBBHI", raw, k * 12)
                name = cstr(stabstr["data"], strx) if strx else b""
                if type_ == N_FUN and name:
                    function = value
                if type_ == N_SLINE:
                    value += function
                if type_ == N_SO and name and args.dir_so:
                    add(args.dir_so.encode(), N_SO, 0, value)
                if type_ == N_SO and not name and args.drop_end_so:
                    continue
                add(name, type_, desc, value)

        for sym in obj.symbols:
            if sym["type"] in (STT_SECTION, STT_FILE) or not sym["name"]:
                continue
            if sym["shndx"] == SHN_UNDEF:
                type_ = N_UNDF
            elif sym["shndx"] == SHN_ABS:
                type_ = N_ABS
            elif sym["shndx"] == SHN_COMMON:
                sys.exit(f"{obj.path}: common symbols are not supported (compile with -fno-common)")
            else:
                seg = segment_of(obj.sections[sym["shndx"]])
                if seg is None:
                    continue
                type_ = {"text": N_TEXT, "data": N_DATA, "bss": N_BSS}[seg]
            value = address(oi, sym) or 0
            if sym["bind"] == STB_LOCAL:
                add(sym["name"].encode(), type_, 0, value)
            else:
                globals_.append((("_" + sym["name"]).encode(), type_ | N_EXT, value))

    defined = {name for name, type_, value in globals_ if type_ != N_UNDF | N_EXT}
    for name, type_, value in globals_:
        if type_ == N_UNDF | N_EXT and name in defined:
            continue
        add(name, type_, 0, value)
    for sym_arg in args.sym:
        name, type_, value = sym_arg.rsplit(",", 2)
        add(name.encode(), int(type_, 0), 0, int(value, 0))

    symbols = b"".join(struct.pack("<IBBHI", *e) for e in entries)
    text_relocations = bytes(8 * relocation_count)
    header = struct.pack("<8I", args.magic, len(text), len(data), bss_size, len(symbols),
                         args.text_base, len(text_relocations), 0)
    image = header + bytes(text) + bytes(data) + text_relocations + symbols + strings.bytes()
    if args.stub:
        # "MZ", 0 bytes in the last page, 14 pages of 512 bytes.
        stub = bytearray(7168)
        struct.pack_into("<HHH", stub, 0, 0x5A4D, 0, 14)
        image = bytes(stub) + image
    with open(args.output, "wb") as out:
        out.write(image)
    for oi, obj in enumerate(objects):
        s = starts[oi]
        print(f"{os.path.basename(obj.path)} text {s['text']:x} data {s['data']:x} bss {s['bss']:x}")


if __name__ == "__main__":
    main()
