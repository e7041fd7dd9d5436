"""Writer for 64-bit little-endian Mach-O relocatable objects.

Shared by elf2macho.py and make_edge_objects.py. It lays out an object the way
an assembler does: header, load commands, section data at (start of data +
section address), relocations 8-aligned after the last section with file
bytes, optional link-edit blobs, the symbol table and an 8-byte-padded string
table. It knows nothing about ELF; callers hand it finished sections,
encoded relocations and symbols.
"""

import struct

MH_MAGIC_64 = 0xFEEDFACF
MH_OBJECT = 1
MH_SUBSECTIONS_VIA_SYMBOLS = 0x2000

CPU_TYPE_X86_64 = 0x01000007
CPU_TYPE_ARM64 = 0x0100000C
CPU_SUBTYPE_X86_64_ALL = 3
CPU_SUBTYPE_ARM64_ALL = 0

LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_SEGMENT_64 = 0x19
LC_DATA_IN_CODE = 0x29
LC_LINKER_OPTION = 0x2D
LC_BUILD_VERSION = 0x32

PLATFORM_MACOS = 1

S_REGULAR = 0x0
S_ZEROFILL = 0x1
S_CSTRING_LITERALS = 0x2
S_4BYTE_LITERALS = 0x3
S_8BYTE_LITERALS = 0x4
S_MOD_INIT_FUNC_POINTERS = 0x9
S_MOD_TERM_FUNC_POINTERS = 0xA
S_COALESCED = 0xB
S_16BYTE_LITERALS = 0xE
S_ATTR_PURE_INSTRUCTIONS = 0x80000000
S_ATTR_NO_TOC = 0x40000000
S_ATTR_STRIP_STATIC_SYMS = 0x20000000
S_ATTR_LIVE_SUPPORT = 0x08000000
S_ATTR_DEBUG = 0x02000000
S_ATTR_SOME_INSTRUCTIONS = 0x00000400
SECTION_TYPE_MASK = 0xFF

N_UNDF = 0x0
N_EXT = 0x1
N_ABS = 0x2
N_SECT = 0xE
N_PEXT = 0x10
NO_SECT = 0
N_NO_DEAD_STRIP = 0x0020
N_WEAK_REF = 0x0040
N_WEAK_DEF = 0x0080

X86_64_RELOC_UNSIGNED = 0
X86_64_RELOC_SIGNED = 1
X86_64_RELOC_BRANCH = 2
X86_64_RELOC_GOT_LOAD = 3
X86_64_RELOC_SUBTRACTOR = 5

ARM64_RELOC_UNSIGNED = 0
ARM64_RELOC_SUBTRACTOR = 1
ARM64_RELOC_BRANCH26 = 2
ARM64_RELOC_PAGE21 = 3
ARM64_RELOC_PAGEOFF12 = 4
ARM64_RELOC_GOT_LOAD_PAGE21 = 5
ARM64_RELOC_GOT_LOAD_PAGEOFF12 = 6
ARM64_RELOC_ADDEND = 10

HEADER_SIZE = 32
SEGMENT_COMMAND_SIZE = 72
SECTION_SIZE = 80
RELOC_SIZE = 8
NLIST_SIZE = 16


class WriterError(Exception):
    """A request the writer cannot lay out (caller bug or impossible input)."""


def align_to(value, alignment):
    return (value + alignment - 1) // alignment * alignment


def encode_reloc(address, symbolnum, pcrel, length, extern, rtype):
    """One relocation_info: r_address, then symbolnum:24 pcrel:1 length:2 extern:1 type:4."""
    if not 0 <= symbolnum < (1 << 24):
        raise WriterError("relocation symbol number %d does not fit in 24 bits" % symbolnum)
    word = (symbolnum | (pcrel & 1) << 24 | (length & 3) << 25 | (extern & 1) << 27
            | (rtype & 0xF) << 28)
    return struct.pack("<iI", address, word)


def pack_version(major, minor=0, patch=0):
    return major << 16 | minor << 8 | patch


class Section:
    """One section_64. `data` is None for zerofill sections, which own no file bytes."""

    def __init__(self, segname, sectname, flags, align_log2, data=None, size=None):
        if len(segname) > 16 or len(sectname) > 16:
            raise WriterError("section name %s,%s is longer than 16 bytes" % (segname, sectname))
        self.segname = segname
        self.sectname = sectname
        self.flags = flags
        self.align_log2 = align_log2
        self.data = bytearray(data) if data is not None else None
        self.size = len(self.data) if data is not None else (size or 0)
        self.addr = None
        self.offset = 0
        self.relocs = []  # encoded relocation_info records, in file order
        self.reloff = 0

    @property
    def zerofill(self):
        return (self.flags & SECTION_TYPE_MASK) == S_ZEROFILL

    @property
    def alignment(self):
        return 1 << self.align_log2


class Symbol:
    def __init__(self, name, n_type, n_sect, n_desc, n_value):
        self.name = name
        self.n_type = n_type
        self.n_sect = n_sect
        self.n_desc = n_desc
        self.n_value = n_value


class SymbolTable:
    """Symbols already split into the three groups LC_DYSYMTAB names, in final order."""

    def __init__(self, locals_, extdefs, undefs, prefix=b"\0"):
        self.locals = list(locals_)
        self.extdefs = list(extdefs)
        self.undefs = list(undefs)
        self.prefix = prefix

    def all(self):
        return self.locals + self.extdefs + self.undefs

    def string_table(self):
        """Returns (bytes padded to 8, {name: n_strx}); equal names share one string."""
        table = bytearray(self.prefix)
        offsets = {}
        for sym in self.all():
            if sym.name == "" or sym.name in offsets:
                continue
            offsets[sym.name] = len(table)
            table += sym.name.encode("utf-8") + b"\0"
        table += b"\0" * (align_to(len(table), 8) - len(table))
        return bytes(table), offsets


class LinkeditBlob:
    """A linkedit_data_command (cmd, cmdsize 16, dataoff, datasize) whose blob the
    writer places between the relocations and the symbol table."""

    def __init__(self, cmd, blob):
        self.cmd = cmd
        self.blob = bytes(blob)


class RawCommand:
    """A load command written as given: cmd, cmdsize, payload. The payload is padded
    with zeros to a multiple of 8 unless `cmdsize` is forced."""

    def __init__(self, cmd, payload, cmdsize=None):
        self.cmd = cmd
        self.payload = bytes(payload)
        self.cmdsize = cmdsize

    def encoded(self):
        size = self.cmdsize if self.cmdsize is not None else align_to(8 + len(self.payload), 8)
        body = self.payload + b"\0" * max(0, size - 8 - len(self.payload))
        return struct.pack("<II", self.cmd, size) + body


def assign_addresses(sections):
    """Lays sections out from address 0 in the given order, each at its alignment.
    Callers put zerofill sections last, as assemblers do."""
    addr = 0
    for sect in sections:
        addr = align_to(addr, sect.alignment)
        sect.addr = addr
        addr += sect.size
    return addr


def build_object(cputype, cpusubtype, sections, symtab, filetype=MH_OBJECT,
                 flags=MH_SUBSECTIONS_VIA_SYMBOLS, build_version=None, extra_commands=(),
                 gap_fill=0, segment_first=True):
    """Returns the bytes of one object.

    sections: Section list (addresses assigned here if not yet); symtab: a
    SymbolTable, or None for an object without LC_SYMTAB and LC_DYSYMTAB;
    build_version: (minos, sdk) or None; extra_commands: RawCommand and
    LinkeditBlob records, written after the standard commands; gap_fill: the
    byte written into alignment gaps between sections and before the
    relocations.
    """
    if any(s.addr is None for s in sections):
        assign_addresses(sections)
    if any(s.zerofill and s.data is not None for s in sections):
        raise WriterError("zerofill section with data")

    commands = []  # (kind, object) in load-command order

    def segment_size():
        return SEGMENT_COMMAND_SIZE + SECTION_SIZE * len(sections)

    commands.append(("segment", None))
    if build_version is not None:
        commands.append(("build", build_version))
    if symtab is not None:
        commands.append(("symtab", None))
        commands.append(("dysymtab", None))
    for extra in extra_commands:
        commands.append(("extra", extra))
    if not segment_first:
        commands.append(commands.pop(0))

    def command_size(kind, obj):
        if kind == "segment":
            return segment_size()
        if kind == "build":
            return 24
        if kind == "symtab":
            return 24
        if kind == "dysymtab":
            return 80
        if isinstance(obj, LinkeditBlob):
            return 16
        return len(obj.encoded())

    sizeofcmds = sum(command_size(k, o) for k, o in commands)
    data_start = HEADER_SIZE + sizeofcmds

    # Section data mirrors the address layout, so alignment gaps repeat in the file.
    file_end = data_start
    vm_end = 0
    data_end_addr = 0
    for sect in sections:
        vm_end = max(vm_end, sect.addr + sect.size)
        if sect.zerofill:
            sect.offset = 0
            continue
        sect.offset = data_start + sect.addr
        data_end_addr = max(data_end_addr, sect.addr + sect.size)
        file_end = max(file_end, sect.offset + sect.size)
    file_end = max(file_end, data_start + data_end_addr)

    cursor = align_to(file_end, 8)
    for sect in sections:
        if sect.relocs:
            sect.reloff = cursor
            cursor += RELOC_SIZE * len(sect.relocs)
        else:
            sect.reloff = 0

    blob_offsets = {}
    for kind, obj in commands:
        if kind == "extra" and isinstance(obj, LinkeditBlob):
            blob_offsets[id(obj)] = cursor
            cursor += len(obj.blob)
    cursor = align_to(cursor, 8)

    symoff = stroff = 0
    strtab = b""
    name_offsets = {}
    syms = []
    if symtab is not None:
        syms = symtab.all()
        strtab, name_offsets = symtab.string_table()
        if syms:
            symoff = cursor
            cursor += NLIST_SIZE * len(syms)
        stroff = cursor
        cursor += len(strtab)
    total = cursor

    out = bytearray(total)
    struct.pack_into("<IiiIIIII", out, 0, MH_MAGIC_64, cputype, cpusubtype, filetype,
                     len(commands), sizeofcmds, flags, 0)
    pos = HEADER_SIZE
    for kind, obj in commands:
        if kind == "segment":
            struct.pack_into("<II16sQQQQiiII", out, pos, LC_SEGMENT_64, segment_size(), b"",
                             0, vm_end, data_start, data_end_addr, 7, 7, len(sections), 0)
            spos = pos + SEGMENT_COMMAND_SIZE
            for sect in sections:
                struct.pack_into("<16s16sQQIIIIIIII", out, spos, sect.sectname.encode(),
                                 sect.segname.encode(), sect.addr, sect.size, sect.offset,
                                 sect.align_log2, sect.reloff, len(sect.relocs), sect.flags,
                                 0, 0, 0)
                spos += SECTION_SIZE
        elif kind == "build":
            minos, sdk = obj
            struct.pack_into("<IIIIII", out, pos, LC_BUILD_VERSION, 24, PLATFORM_MACOS, minos,
                             sdk, 0)
        elif kind == "symtab":
            struct.pack_into("<IIIIII", out, pos, LC_SYMTAB, 24, symoff, len(syms), stroff,
                             len(strtab))
        elif kind == "dysymtab":
            nl, ne, nu = len(symtab.locals), len(symtab.extdefs), len(symtab.undefs)
            struct.pack_into("<20I", out, pos, LC_DYSYMTAB, 80, 0, nl, nl, ne, nl + ne, nu,
                             *([0] * 12))
        elif isinstance(obj, LinkeditBlob):
            struct.pack_into("<IIII", out, pos, obj.cmd, 16, blob_offsets[id(obj)], len(obj.blob))
        else:
            enc = obj.encoded()
            out[pos:pos + len(enc)] = enc
        pos += command_size(kind, obj)

    if gap_fill:
        out[data_start:align_to(file_end, 8)] = bytes([gap_fill]) * (align_to(file_end, 8)
                                                                     - data_start)
    for sect in sections:
        if not sect.zerofill:
            out[sect.offset:sect.offset + sect.size] = sect.data
        if sect.relocs:
            out[sect.reloff:sect.reloff + RELOC_SIZE * len(sect.relocs)] = b"".join(sect.relocs)
    for kind, obj in commands:
        if kind == "extra" and isinstance(obj, LinkeditBlob):
            off = blob_offsets[id(obj)]
            out[off:off + len(obj.blob)] = obj.blob
    for i, sym in enumerate(syms):
        struct.pack_into("<IBBHQ", out, symoff + NLIST_SIZE * i, name_offsets.get(sym.name, 0),
                         sym.n_type, sym.n_sect, sym.n_desc, sym.n_value)
    out[stroff:stroff + len(strtab)] = strtab
    return bytes(out)
