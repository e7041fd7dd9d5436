#!/usr/bin/env python3
"""Writes hand-made Mach-O edge objects into OUTDIR.

usage: make_edge_objects.py OUTDIR
       make_edge_objects.py --list      (names of the files it writes, one a line)

Well-formed objects (listed in OUTDIR/valid.txt, `<file> <what is special>`):
  zerofill_only.o      only zerofill sections, symbols in them
  no_symbols.o         no LC_SYMTAB / LC_DYSYMTAB at all, one section-relative relocation
  empty_section.o      a section of size 0 between two others
  unusual_commands.o   LC_LINKER_OPTION, LC_DATA_IN_CODE with a blob, an unknown
                       load command, and the segment command last
  arm64.o              arm64 code with BRANCH26, PAGE21/PAGEOFF12, an ADDEND pair
                       and a SUBTRACTOR pair
  gap_bytes.o          non-zero bytes in the alignment gaps between sections and
                       before the relocations

Malformed files (OUTDIR/malformed.txt, `<file> <what is wrong>`), each one
problem in an otherwise sound object. Everything is deterministic.
"""

import os
import struct
import sys

import machowriter as mw

X86_TEXT = bytes.fromhex(
    "554889e5"          # push %rbp; mov %rsp,%rbp
    "488d3d00000000"    # lea msg(%rip),%rdi           (SIGNED, section-relative)
    "e800000000"        # call puts                    (BRANCH, extern)
    "8b0500000000"      # mov counter(%rip),%eax       (SIGNED, extern)
    "5dc3"              # pop %rbp; ret
    "90909090"
    "b82a000000c3")     # helper: mov $42,%eax; ret
X86_HELPER = len(X86_TEXT) - 6


def build_version(arm64=False):
    return (mw.pack_version(11) if arm64 else mw.pack_version(10, 15), mw.pack_version(14))


def x86(sections, symtab, **kw):
    return mw.build_object(mw.CPU_TYPE_X86_64, mw.CPU_SUBTYPE_X86_64_ALL, sections, symtab,
                           build_version=kw.pop("build_version", build_version()), **kw)


def base_sections():
    """__text, __cstring, __data, __bss: the x86_64 shape most edge objects start from."""
    text = mw.Section("__TEXT", "__text", mw.S_ATTR_PURE_INSTRUCTIONS | mw.S_ATTR_SOME_INSTRUCTIONS,
                      4, X86_TEXT)
    cstr = mw.Section("__TEXT", "__cstring", mw.S_CSTRING_LITERALS, 0, b"edge object\0")
    data = mw.Section("__DATA", "__data", mw.S_REGULAR, 3, bytes(4) + b"\x07\0\0\0" + bytes(8))
    bss = mw.Section("__DATA", "__bss", mw.S_ZEROFILL, 4, size=0x30)
    return [text, cstr, data, bss]


def base_symbols(sections):
    text, cstr, data, bss = sections
    mw.assign_addresses(sections)
    helper = mw.Symbol("_helper", mw.N_SECT, 1, 0, text.addr + X86_HELPER)
    counter = mw.Symbol("_counter", mw.N_SECT | mw.N_EXT, 3, 0, data.addr + 4)
    main = mw.Symbol("_main", mw.N_SECT | mw.N_EXT, 1, 0, text.addr)
    table = mw.Symbol("_table", mw.N_SECT | mw.N_EXT, 3, 0, data.addr + 8)
    scratch = mw.Symbol("_scratch", mw.N_SECT, 4, 0, bss.addr)
    puts = mw.Symbol("_puts", mw.N_UNDF | mw.N_EXT, mw.NO_SECT, 0, 0)
    return mw.SymbolTable([helper, scratch], [counter, main, table], [puts])


def base_relocs(sections):
    """Entries as an assembler writes them (last address first); symbol numbers
    follow base_symbols: 0 _helper, 1 _scratch, 2 _counter, 3 _main, 4 _table, 5 _puts."""
    text, cstr, data, _ = sections
    lea_field = 7
    struct.pack_into("<i", text.data, lea_field, cstr.addr - (text.addr + lea_field + 4))
    text.relocs = [
        mw.encode_reloc(18, 2, 1, 2, 1, mw.X86_64_RELOC_SIGNED),
        mw.encode_reloc(12, 5, 1, 2, 1, mw.X86_64_RELOC_BRANCH),
        mw.encode_reloc(lea_field, 2, 1, 2, 0, mw.X86_64_RELOC_SIGNED),
    ]
    data.relocs = [mw.encode_reloc(8, 0, 0, 3, 1, mw.X86_64_RELOC_UNSIGNED)]


def base_object():
    sections = base_sections()
    symtab = base_symbols(sections)
    base_relocs(sections)
    return x86(sections, symtab), sections


# ---------------------------------------------------------------------------
# Well-formed edge objects


def zerofill_only():
    bss = mw.Section("__DATA", "__bss", mw.S_ZEROFILL, 4, size=0x100)
    common = mw.Section("__DATA", "__common", mw.S_ZEROFILL, 3, size=0x18)
    sections = [bss, common]
    mw.assign_addresses(sections)
    symtab = mw.SymbolTable(
        [mw.Symbol("_buffer", mw.N_SECT, 1, 0, bss.addr)],
        [mw.Symbol("_pool", mw.N_SECT | mw.N_EXT, 1, 0, bss.addr + 0x80),
         mw.Symbol("_slots", mw.N_SECT | mw.N_EXT, 2, 0, common.addr)],
        [])
    return x86(sections, symtab)


def no_symbols():
    text = mw.Section("__TEXT", "__text", mw.S_ATTR_PURE_INSTRUCTIONS | mw.S_ATTR_SOME_INSTRUCTIONS,
                      4, bytes.fromhex("b82a000000c3"))
    data = mw.Section("__DATA", "__data", mw.S_REGULAR, 3, bytes(8))
    sections = [text, data]
    mw.assign_addresses(sections)
    struct.pack_into("<Q", data.data, 0, text.addr)
    data.relocs = [mw.encode_reloc(0, 1, 0, 3, 0, mw.X86_64_RELOC_UNSIGNED)]
    return x86(sections, None)


def empty_section():
    text = mw.Section("__TEXT", "__text", mw.S_ATTR_PURE_INSTRUCTIONS | mw.S_ATTR_SOME_INSTRUCTIONS,
                      4, bytes.fromhex("31c0c3"))
    empty = mw.Section("__DATA", "__data", mw.S_REGULAR, 3, b"")
    cstr = mw.Section("__TEXT", "__cstring", mw.S_CSTRING_LITERALS, 0, b"after the gap\0")
    sections = [text, empty, cstr]
    mw.assign_addresses(sections)
    symtab = mw.SymbolTable([mw.Symbol("_nothing", mw.N_SECT, 2, 0, empty.addr)],
                            [mw.Symbol("_zero", mw.N_SECT | mw.N_EXT, 1, 0, text.addr)], [])
    return x86(sections, symtab)


def unusual_commands():
    sections = base_sections()
    symtab = base_symbols(sections)
    base_relocs(sections)
    # -framework Foundation, as two strings, padded to 8 by the writer.
    linker_option = mw.RawCommand(mw.LC_LINKER_OPTION,
                                  struct.pack("<I", 2) + b"-framework\0Foundation\0")
    # data_in_code_entry: offset u32, length u16, kind u16 (1 = DICE_KIND_DATA).
    dice = struct.pack("<IHH", 24, 4, 1)
    unknown = mw.RawCommand(0x7A, b"unknown load command payload\0")
    return x86(sections, symtab, segment_first=False,
               extra_commands=[linker_option, mw.LinkeditBlob(mw.LC_DATA_IN_CODE, dice), unknown])


ARM64_CODE = [
    0xA9BF7BFD,  # stp x29, x30, [sp, #-16]!
    0x90000000,  # adrp x0, l_.str@PAGE            (PAGE21)
    0x91000000,  # add x0, x0, l_.str@PAGEOFF      (PAGEOFF12)
    0x94000000,  # bl _puts                        (BRANCH26)
    0x94000000,  # bl _helper+8                    (ADDEND + BRANCH26)
    0x52800000,  # mov w0, #0
    0xA8C17BFD,  # ldp x29, x30, [sp], #16
    0xD65F03C0,  # ret
    0xD503201F,  # helper: nop
    0xD503201F,  # nop
    0x52800540,  # mov w0, #42
    0xD65F03C0,  # ret
]


def arm64():
    text = mw.Section("__TEXT", "__text", mw.S_ATTR_PURE_INSTRUCTIONS | mw.S_ATTR_SOME_INSTRUCTIONS,
                      2, b"".join(struct.pack("<I", w) for w in ARM64_CODE))
    cstr = mw.Section("__TEXT", "__cstring", mw.S_CSTRING_LITERALS, 0, b"hello from arm64\0")
    data = mw.Section("__DATA", "__data", mw.S_REGULAR, 3, bytes(16))
    sections = [text, cstr, data]
    mw.assign_addresses(sections)
    # 0 l_.str, 1 ltmp2, 2 _helper, 3 _main, 4 _ptr, 5 _puts
    symtab = mw.SymbolTable(
        [mw.Symbol("l_.str", mw.N_SECT, 2, 0, cstr.addr),
         mw.Symbol("ltmp2", mw.N_SECT, 3, 0, data.addr),
         mw.Symbol("_helper", mw.N_SECT, 1, 0, text.addr + 32)],
        [mw.Symbol("_main", mw.N_SECT | mw.N_EXT, 1, 0, text.addr),
         mw.Symbol("_ptr", mw.N_SECT | mw.N_EXT, 3, 0, data.addr)],
        [mw.Symbol("_puts", mw.N_UNDF | mw.N_EXT, mw.NO_SECT, 0, 0)],
        prefix=b" \0")
    text.relocs = [
        mw.encode_reloc(16, 8, 0, 2, 0, mw.ARM64_RELOC_ADDEND),
        mw.encode_reloc(16, 2, 1, 2, 1, mw.ARM64_RELOC_BRANCH26),
        mw.encode_reloc(12, 5, 1, 2, 1, mw.ARM64_RELOC_BRANCH26),
        mw.encode_reloc(8, 0, 0, 2, 1, mw.ARM64_RELOC_PAGEOFF12),
        mw.encode_reloc(4, 0, 1, 2, 1, mw.ARM64_RELOC_PAGE21),
    ]
    # _ptr: &_main; then a 32-bit difference _helper - ltmp2 - 8.
    struct.pack_into("<q", data.data, 0, 0)
    struct.pack_into("<i", data.data, 8, -8)
    data.relocs = [
        mw.encode_reloc(8, 1, 0, 2, 1, mw.ARM64_RELOC_SUBTRACTOR),
        mw.encode_reloc(8, 2, 0, 2, 1, mw.ARM64_RELOC_UNSIGNED),
        mw.encode_reloc(0, 3, 0, 3, 1, mw.ARM64_RELOC_UNSIGNED),
    ]
    return mw.build_object(mw.CPU_TYPE_ARM64, mw.CPU_SUBTYPE_ARM64_ALL, sections, symtab,
                           build_version=build_version(arm64=True))


def gap_bytes():
    sections = base_sections()
    # An odd-sized string section ahead of an 8-aligned one leaves a gap.
    sections[1].data += b"odd\0"
    sections[1].size = len(sections[1].data)
    # So does a data section that ends off an 8-byte boundary, before the relocations.
    sections[2].data += b"tail"
    sections[2].size = len(sections[2].data)
    symtab = base_symbols(sections)
    base_relocs(sections)
    return x86(sections, symtab, gap_fill=0xCC)


VALID = [
    ("zerofill_only.o", zerofill_only, "only zerofill sections, with symbols in them"),
    ("no_symbols.o", no_symbols, "no LC_SYMTAB or LC_DYSYMTAB, one section-relative relocation"),
    ("empty_section.o", empty_section, "a size-0 section between two others, a symbol on it"),
    ("unusual_commands.o", unusual_commands,
     "LC_LINKER_OPTION, LC_DATA_IN_CODE with a blob, unknown command 0x7a, segment last"),
    ("arm64.o", arm64, "arm64 with BRANCH26, PAGE21/PAGEOFF12, ADDEND and SUBTRACTOR pairs"),
    ("gap_bytes.o", gap_bytes, "0xcc bytes in the alignment gaps and before the relocations"),
]


# ---------------------------------------------------------------------------
# Malformed files


SEGMENT_AT = mw.HEADER_SIZE  # the base object's segment command comes first


def section_header(index):
    return SEGMENT_AT + mw.SEGMENT_COMMAND_SIZE + mw.SECTION_SIZE * index


def patched(data, fmt, offset, *values):
    out = bytearray(data)
    struct.pack_into(fmt, out, offset, *values)
    return bytes(out)


def load_commands(data):
    ncmds, sizeofcmds = struct.unpack_from("<II", data, 16)
    pos, found = mw.HEADER_SIZE, []
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, pos)
        found.append((pos, cmd, size))
        pos += size
    return found


def malformed():
    base, sections = base_object()
    text, cstr, data, bss = sections
    commands = load_commands(base)
    last_pos = commands[-1][0]
    symtab_pos = [p for p, c, _ in commands if c == mw.LC_SYMTAB][0]
    symoff, nsyms, stroff, strsize = struct.unpack_from("<IIII", base, symtab_pos + 8)
    size = len(base)

    overlapping = patched(base, "<Q", section_header(1) + 32, text.addr + 8)
    overlapping = patched(overlapping, "<I", section_header(1) + 48, text.offset + 8)

    section_past_end = patched(base, "<Q", section_header(2) + 40, size)
    section_past_end = patched(section_past_end, "<Q", SEGMENT_AT + 32, 1 << 32)

    # A 32-bit header: magic, cputype i386, subtype, MH_OBJECT, no commands.
    macho32 = struct.pack("<7I", 0xFEEDFACE, 7, 3, 1, 0, 0, 0)
    big_endian = struct.pack(">8I", 0xFEEDFACF, mw.CPU_TYPE_X86_64, 3, 1, 0, 0, 0x2000, 0)
    fat_offset = 64
    universal = (struct.pack(">II", 0xCAFEBABE, 1)
                 + struct.pack(">iiIII", mw.CPU_TYPE_X86_64, 3, fat_offset, size, 3))
    universal += bytes(fat_offset - len(universal)) + base

    return [
        ("truncated_header.o", base[:20], "truncated header: 20 of the 32 header bytes"),
        ("load_command_past_end.o", patched(base, "<I", last_pos + 4, size),
         "the last load command's cmdsize runs past sizeofcmds and the end of the file"),
        ("ncmds_too_large.o", patched(base, "<I", 16, len(commands) + 40),
         "ncmds counts 40 load commands more than sizeofcmds holds"),
        ("sizeofcmds_too_large.o", patched(base, "<I", 20, size + 8),
         "sizeofcmds is larger than the file"),
        ("section_past_end.o", section_past_end,
         "section __DATA,__data size runs past the end of the file"),
        ("overlapping_sections.o", overlapping,
         "section __TEXT,__cstring overlaps __TEXT,__text in the file and in memory"),
        ("macho32.o", macho32, "32-bit Mach-O (magic 0xfeedface)"),
        ("big_endian.o", big_endian, "big-endian 64-bit Mach-O (magic 0xcffaedfe read as LE)"),
        ("universal.o", universal, "universal file (magic 0xcafebabe) holding an x86_64 object"),
        ("executable.o", patched(base, "<I", 12, 2), "filetype MH_EXECUTE (2), not MH_OBJECT"),
        ("nreloc_too_large.o", patched(base, "<I", section_header(0) + 60, 0x10000000),
         "section __TEXT,__text nreloc 0x10000000 does not fit in the file"),
        ("cmdsize_zero.o", patched(base, "<I", SEGMENT_AT + 4, 0),
         "load command 0 has cmdsize 0 (a reader that trusts it never advances)"),
        ("symtab_past_end.o", patched(base, "<I", symtab_pos + 12, nsyms + 1000),
         "LC_SYMTAB nsyms runs the symbol table past the end of the file"),
        ("strx_out_of_range.o", patched(base, "<I", symoff, strsize + 64),
         "symbol 0 name offset lies past the string table"),
        ("reloc_bad_symbol.o",
         patched(base, "<iI", text.reloff, 18, struct.unpack_from("<I", mw.encode_reloc(
             18, nsyms + 5, 1, 2, 1, mw.X86_64_RELOC_SIGNED), 4)[0]),
         "__TEXT,__text relocation 0 names a symbol past the symbol table"),
    ]


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main(argv):
    if len(argv) != 1:
        sys.stderr.write("usage: make_edge_objects.py OUTDIR | --list\n")
        return 2
    if argv[0] == "--list":
        names = [n for n, _, _ in VALID] + [n for n, _, _ in malformed()]
        sys.stdout.write("".join(n + "\n" for n in names + ["valid.txt", "malformed.txt"]))
        return 0
    outdir = argv[0]
    os.makedirs(outdir, exist_ok=True)
    valid_lines, bad_lines = [], []
    for name, make, what in VALID:
        write(os.path.join(outdir, name), make())
        valid_lines.append("%s %s\n" % (name, what))
    for name, data, what in malformed():
        write(os.path.join(outdir, name), data)
        bad_lines.append("%s %s\n" % (name, what))
    write(os.path.join(outdir, "valid.txt"), "".join(valid_lines).encode())
    write(os.path.join(outdir, "malformed.txt"), "".join(bad_lines).encode())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
