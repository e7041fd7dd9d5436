#!/usr/bin/env python3
"""Turns a relocatable ELF object (x86_64 or AArch64, as made by gcc -c -g) into an
equivalent 64-bit Mach-O relocatable object (MH_OBJECT).

usage: elf2macho.py [--dwarf-only-sections LIST] [--debug-relocations] IN.o OUT.o

  --dwarf-only-sections LIST  keep only these DWARF sections, a comma-separated
                              list of ELF names with or without the leading dot
                              (e.g. debug_info,debug_abbrev,debug_str); every
                              other .debug_* section is dropped. Non-debug
                              sections are kept either way. An empty LIST drops
                              all DWARF.
  --debug-relocations         also keep a Mach-O relocation entry for every
                              8-byte address in a DWARF section (UNSIGNED,
                              against the target's section, the field holding
                              the address), as some Mach-O assemblers write.

ELF input sections are merged into Mach-O sections by name (.text and
.text.* into __TEXT,__text and so on), symbols get a leading underscore,
relocations of code and data become Mach-O relocation entries, and the
relocations of DWARF sections are applied in place (addresses absolute in the
Mach-O address space, offsets into other DWARF sections section-relative)
with no Mach-O relocations left for them, as in objects from a Mach-O
assembler. The output is written to a temporary file and renamed, so a failed
run leaves no partial OUT.o. Errors go to standard error and the status is 1.
"""

import argparse
import os
import struct
import sys
import tempfile

import machowriter as mw

EM_X86_64 = 62
EM_AARCH64 = 183

SHT_NULL = 0
SHT_PROGBITS = 1
SHT_SYMTAB = 2
SHT_STRTAB = 3
SHT_RELA = 4
SHT_NOBITS = 8
SHT_REL = 9
SHT_GROUP = 17
SHT_SYMTAB_SHNDX = 18

SHF_WRITE = 0x1
SHF_ALLOC = 0x2
SHF_EXECINSTR = 0x4
SHF_MERGE = 0x10
SHF_STRINGS = 0x20
SHF_TLS = 0x400

SHN_UNDEF = 0
SHN_LORESERVE = 0xFF00
SHN_ABS = 0xFFF1
SHN_COMMON = 0xFFF2
SHN_XINDEX = 0xFFFF

STB_LOCAL = 0
STB_GLOBAL = 1
STB_WEAK = 2
STB_GNU_UNIQUE = 10

STT_NOTYPE = 0
STT_OBJECT = 1
STT_FUNC = 2
STT_SECTION = 3
STT_FILE = 4
STT_TLS = 6

STV_DEFAULT = 0
STV_INTERNAL = 1
STV_HIDDEN = 2

R_X86_64_NONE = 0
R_X86_64_64 = 1
R_X86_64_PC32 = 2
R_X86_64_PLT32 = 4
R_X86_64_GOTPCREL = 9
R_X86_64_32 = 10
R_X86_64_32S = 11
R_X86_64_PC64 = 24
R_X86_64_GOTPCRELX = 41
R_X86_64_REX_GOTPCRELX = 42

R_AARCH64_NONE = 0
R_AARCH64_ABS64 = 257
R_AARCH64_ABS32 = 258
R_AARCH64_PREL64 = 260
R_AARCH64_PREL32 = 261
R_AARCH64_ADR_PREL_PG_HI21 = 275
R_AARCH64_ADR_PREL_PG_HI21_NC = 276
R_AARCH64_ADD_ABS_LO12_NC = 277
R_AARCH64_LDST8_ABS_LO12_NC = 278
R_AARCH64_JUMP26 = 282
R_AARCH64_CALL26 = 283
R_AARCH64_LDST16_ABS_LO12_NC = 284
R_AARCH64_LDST32_ABS_LO12_NC = 285
R_AARCH64_LDST64_ABS_LO12_NC = 286
R_AARCH64_LDST128_ABS_LO12_NC = 299
R_AARCH64_ADR_GOT_PAGE = 311
R_AARCH64_LD64_GOT_LO12_NC = 312

# Sections that carry nothing a Mach-O object has.
DROPPED_TYPES = {SHT_NULL, SHT_SYMTAB, SHT_STRTAB, SHT_RELA, SHT_REL, SHT_GROUP,
                 SHT_SYMTAB_SHNDX}

TEXT_FLAGS = mw.S_REGULAR | mw.S_ATTR_PURE_INSTRUCTIONS | mw.S_ATTR_SOME_INSTRUCTIONS
EH_FRAME_FLAGS = (mw.S_COALESCED | mw.S_ATTR_NO_TOC | mw.S_ATTR_STRIP_STATIC_SYMS
                  | mw.S_ATTR_LIVE_SUPPORT)

TEXT = ("__TEXT", "__text", TEXT_FLAGS)
EXCEPT_TABLE = ("__TEXT", "__gcc_except_tab", mw.S_REGULAR)
TEXT_CONST = ("__TEXT", "__const", mw.S_REGULAR)
CSTRING = ("__TEXT", "__cstring", mw.S_CSTRING_LITERALS)
LITERALS = {4: ("__TEXT", "__literal4", mw.S_4BYTE_LITERALS),
            8: ("__TEXT", "__literal8", mw.S_8BYTE_LITERALS),
            16: ("__TEXT", "__literal16", mw.S_16BYTE_LITERALS)}
DATA = ("__DATA", "__data", mw.S_REGULAR)
DATA_CONST = ("__DATA", "__const", mw.S_REGULAR)
MOD_INIT = ("__DATA", "__mod_init_func", mw.S_MOD_INIT_FUNC_POINTERS)
MOD_TERM = ("__DATA", "__mod_term_func", mw.S_MOD_TERM_FUNC_POINTERS)
EH_FRAME = ("__TEXT", "__eh_frame", EH_FRAME_FLAGS)
BSS = ("__DATA", "__bss", mw.S_ZEROFILL)

# Output sections in Mach-O section order; DWARF sections follow in ELF order,
# then __eh_frame, then the zerofill sections.
FIXED_ORDER = [TEXT, EXCEPT_TABLE, TEXT_CONST, CSTRING, LITERALS[4], LITERALS[8], LITERALS[16],
               DATA, DATA_CONST, MOD_INIT, MOD_TERM]


class ConvertError(Exception):
    pass


def fail(msg):
    raise ConvertError(msg)


def is_pow2(n):
    return n > 0 and n & (n - 1) == 0


def log2(n):
    return n.bit_length() - 1


# ---------------------------------------------------------------------------
# ELF reading


class ElfSection:
    def __init__(self, index, name, sh):
        self.index = index
        self.name = name
        (self.name_off, self.type, self.flags, self.addr, self.offset, self.size, self.link,
         self.info, self.addralign, self.entsize) = sh
        self.data = b""


class ElfSymbol:
    def __init__(self, index, name, st_info, st_other, shndx, value, size):
        self.index = index
        self.name = name
        self.bind = st_info >> 4
        self.type = st_info & 0xF
        self.visibility = st_other & 0x3
        self.shndx = shndx
        self.value = value
        self.size = size


class ElfReloc:
    def __init__(self, offset, sym, rtype, addend):
        self.offset = offset
        self.sym = sym
        self.type = rtype
        self.addend = addend


class ElfObject:
    def __init__(self, data, path):
        self.path = path
        self.data = data
        self.parse()

    def read(self, fmt, off, what):
        size = struct.calcsize(fmt)
        if off < 0 or off + size > len(self.data):
            fail("%s at offset %d runs past the end of the file (%d bytes)"
                 % (what, off, len(self.data)))
        return struct.unpack_from(fmt, self.data, off)

    def parse(self):
        d = self.data
        if len(d) < 64 or d[:4] != b"\x7fELF":
            fail("not an ELF file")
        if d[4] != 2:
            fail("not a 64-bit ELF object (class %d)" % d[4])
        if d[5] != 1:
            fail("not a little-endian ELF object (data encoding %d)" % d[5])
        (e_type, e_machine, _, _, _, e_shoff, _, _, _, _, e_shentsize, e_shnum,
         e_shstrndx) = self.read("<HHIQQQIHHHHHH", 16, "ELF header")
        if e_type != 1:
            fail("not a relocatable object (e_type %d)" % e_type)
        if e_machine not in (EM_X86_64, EM_AARCH64):
            fail("unsupported machine %d (only x86_64 and AArch64)" % e_machine)
        self.machine = e_machine
        if e_shentsize != 64:
            fail("unexpected section header size %d" % e_shentsize)
        first = self.read("<IIQQQQIIQQ", e_shoff, "section header 0")
        if e_shnum == 0:
            e_shnum = first[5]
        if e_shstrndx == SHN_XINDEX:
            e_shstrndx = first[6]
        headers = [self.read("<IIQQQQIIQQ", e_shoff + 64 * i, "section header %d" % i)
                   for i in range(e_shnum)]
        if not 0 < e_shstrndx < e_shnum:
            fail("section name table index %d out of range" % e_shstrndx)
        self.sections = [ElfSection(i, "", h) for i, h in enumerate(headers)]
        for s in self.sections:
            if s.type != SHT_NOBITS and s.type != SHT_NULL:
                if s.offset + s.size > len(d):
                    fail("section %d runs past the end of the file" % s.index)
                s.data = d[s.offset:s.offset + s.size]
        names = self.sections[e_shstrndx].data
        for s in self.sections:
            s.name = self.cstring(names, s.name_off, "section %d name" % s.index)
        self.symbols = []
        self.relocs = {}  # target section index -> [ElfReloc]
        symtabs = [s for s in self.sections if s.type == SHT_SYMTAB]
        if len(symtabs) > 1:
            fail("more than one symbol table")
        if any(s.type == SHT_SYMTAB_SHNDX for s in self.sections):
            fail("extended section indices (SHT_SYMTAB_SHNDX) are not supported")
        if symtabs:
            st = symtabs[0]
            if st.link >= len(self.sections):
                fail("symbol table string table index %d out of range" % st.link)
            strs = self.sections[st.link].data
            for i in range(len(st.data) // 24):
                name_off, info, other, shndx, value, size = struct.unpack_from(
                    "<IBBHQQ", st.data, 24 * i)
                name = self.cstring(strs, name_off, "symbol %d name" % i)
                self.symbols.append(ElfSymbol(i, name, info, other, shndx, value, size))
        for s in self.sections:
            if s.type == SHT_REL:
                fail("section %s: REL relocations are not supported" % s.name)
            if s.type != SHT_RELA:
                continue
            if s.info >= len(self.sections):
                fail("section %s: relocated section %d out of range" % (s.name, s.info))
            lst = self.relocs.setdefault(s.info, [])
            for i in range(len(s.data) // 24):
                off, info, addend = struct.unpack_from("<QQq", s.data, 24 * i)
                sym = info >> 32
                if sym >= len(self.symbols):
                    fail("section %s: relocation %d names symbol %d of %d"
                         % (s.name, i, sym, len(self.symbols)))
                lst.append(ElfReloc(off, sym, info & 0xFFFFFFFF, addend))

    @staticmethod
    def cstring(table, off, what):
        if off >= len(table) and off != 0:
            fail("%s: string offset %d out of range" % (what, off))
        end = table.find(b"\0", off)
        if end < 0:
            fail("%s: unterminated string" % what)
        return table[off:end].decode("utf-8", "replace")


# ---------------------------------------------------------------------------
# Section mapping


def is_mapping_symbol(name):
    # AArch64 ELF marks code and data runs with $x/$d; Mach-O has no such symbols.
    return name in ("$x", "$d") or name.startswith(("$x.", "$d."))


def dwarf_name(elf_name):
    # Mach-O section names hold 16 bytes; longer names are cut, as Mach-O tools do.
    return ("__" + elf_name[1:])[:16]


def classify(sec):
    """Returns ('drop', None), ('debug', name) or ('alloc', (seg, sect, flags))."""
    name = sec.name
    if sec.type in DROPPED_TYPES:
        return "drop", None
    if name == ".comment" or name.startswith(".note"):
        return "drop", None
    if name.startswith(".debug_"):
        return "debug", name
    if not sec.flags & SHF_ALLOC:
        fail("section %s: unsupported non-allocated section" % name)
    if sec.flags & SHF_TLS:
        fail("section %s: thread-local sections are not supported" % name)
    if name == ".eh_frame":
        return "alloc", EH_FRAME
    if sec.type == SHT_NOBITS:
        return "alloc", BSS
    if name.startswith(".init_array"):
        return "alloc", MOD_INIT
    if name.startswith(".fini_array"):
        return "alloc", MOD_TERM
    if sec.flags & SHF_EXECINSTR:
        return "alloc", TEXT
    if name.startswith(".gcc_except_table"):
        return "alloc", EXCEPT_TABLE
    if sec.flags & SHF_WRITE:
        return "alloc", DATA_CONST if name.startswith(".data.rel.ro") else DATA
    if sec.flags & SHF_STRINGS and sec.flags & SHF_MERGE:
        return "alloc", CSTRING
    for size, literal in LITERALS.items():
        if name.startswith(".rodata.cst%d" % size) and sec.entsize == size:
            return "alloc", literal
    return "alloc", TEXT_CONST


class Piece:
    """One ELF section's place inside a Mach-O section."""

    def __init__(self, elf, out, offset):
        self.elf = elf
        self.out = out
        self.offset = offset


class OutSection:
    def __init__(self, seg, sect, flags, debug):
        self.seg = seg
        self.sect = sect
        self.flags = flags
        self.debug = debug
        self.pieces = []
        self.size = 0
        self.align = 1
        self.data = bytearray()
        self.macho = None  # machowriter.Section
        self.number = 0  # 1-based Mach-O section number

    @property
    def zerofill(self):
        return self.flags == mw.S_ZEROFILL

    @property
    def code(self):
        return self.sect == "__text"

    def add(self, elf, fill):
        align = max(1, elf.addralign)
        if not is_pow2(align):
            fail("section %s: alignment %d is not a power of two" % (elf.name, align))
        start = mw.align_to(self.size, align)
        if not self.zerofill:
            self.data += fill(start - self.size)
            self.data += elf.data
        self.size = start + elf.size
        self.align = max(self.align, align)
        piece = Piece(elf, self, start)
        self.pieces.append(piece)
        return piece


# ---------------------------------------------------------------------------
# Conversion


class Target:
    """Where a relocation points: an ELF symbol that has a Mach-O symbol, or a
    place inside an output section (for section symbols and dropped labels)."""

    def __init__(self, out=None, offset=0, elf_sym=None):
        self.out = out
        self.offset = offset  # offset inside `out` (section targets)
        self.elf_sym = elf_sym  # ElfSymbol for symbol targets


class Converter:
    def __init__(self, elf, dwarf_filter, debug_relocations=False):
        self.debug_relocations = debug_relocations
        self.elf = elf
        self.arm64 = elf.machine == EM_AARCH64
        self.dwarf_filter = dwarf_filter
        self.pieces = {}  # ELF section index -> Piece
        self.outs = {}  # (seg, sect) -> OutSection
        self.ordered = []
        self.macho_syms = {}  # ELF symbol index -> Symbol
        self.section_start_syms = {}  # OutSection number -> Symbol
        self.sym_index = {}  # id(Symbol) -> final index
        self.by_place = {}  # (out number, offset) -> first named Symbol there

    # -- layout

    def fill_for(self, out):
        if out.code and not self.arm64:
            return lambda n: b"\x90" * n
        if out.code and self.arm64:
            return lambda n: b"\x1f\x20\x03\xd5" * (n // 4) if n % 4 == 0 else b"\0" * n
        return lambda n: b"\0" * n

    def map_sections(self):
        debug_outs = []
        for sec in self.elf.sections:
            kind, what = classify(sec)
            if kind == "drop":
                continue
            if kind == "debug":
                if self.dwarf_filter is not None and sec.name[1:] not in self.dwarf_filter:
                    continue
                key = ("__DWARF", dwarf_name(sec.name))
                if key not in self.outs:
                    self.outs[key] = OutSection(key[0], key[1], mw.S_ATTR_DEBUG, True)
                    debug_outs.append(self.outs[key])
                out = self.outs[key]
            else:
                seg, sect, flags = what
                key = (seg, sect)
                if key not in self.outs:
                    self.outs[key] = OutSection(seg, sect, flags, False)
                out = self.outs[key]
            self.pieces[sec.index] = out.add(sec, self.fill_for(out))

        needed = set()
        for sym in self.elf.symbols:
            if sym.type not in (STT_SECTION, STT_FILE) and sym.shndx in self.pieces:
                needed.add(id(self.pieces[sym.shndx].out))
        for index in self.pieces:
            for rel in self.elf.relocs.get(index, []):
                shndx = self.elf.symbols[rel.sym].shndx
                if shndx in self.pieces:
                    needed.add(id(self.pieces[shndx].out))
        order = [self.outs.get((seg, sect)) for seg, sect, _ in FIXED_ORDER]
        order += debug_outs + [self.outs.get(EH_FRAME[:2]), self.outs.get(BSS[:2])]
        # An empty section that nothing names or relocates against adds nothing; gcc
        # emits empty .data and .bss into every object.
        self.ordered = [o for o in order if o is not None and (o.size or id(o) in needed)]
        sections = []
        for number, out in enumerate(self.ordered, 1):
            out.number = number
            out.macho = mw.Section(out.seg, out.sect, out.flags, log2(out.align),
                                   None if out.zerofill else out.data,
                                   out.size if out.zerofill else None)
            sections.append(out.macho)
        mw.assign_addresses(sections)
        return sections

    def piece_of(self, shndx, what):
        piece = self.pieces.get(shndx)
        if piece is None:
            name = (self.elf.sections[shndx].name if shndx < len(self.elf.sections)
                    else str(shndx))
            fail("%s: refers to section %s, which has no Mach-O counterpart" % (what, name))
        if piece.out.number == 0:
            fail("%s: refers to empty section %s" % (what, piece.elf.name))
        return piece

    def sym_addr(self, sym, what):
        """Mach-O address (or value) of an ELF symbol."""
        if sym.shndx == SHN_UNDEF or sym.shndx == SHN_COMMON:
            return 0
        if sym.shndx == SHN_ABS:
            return sym.value
        piece = self.piece_of(sym.shndx, what)
        return piece.out.macho.addr + piece.offset + sym.value

    # -- symbols

    def make_symbols(self):
        locals_, extdefs, undefs = [], [], []
        for sym in self.elf.symbols[1:]:
            if sym.type in (STT_SECTION, STT_FILE):
                continue
            if sym.type == STT_TLS:
                fail("symbol %s: thread-local symbols are not supported" % sym.name)
            if sym.name == "" or (self.arm64 and is_mapping_symbol(sym.name)):
                continue
            if sym.bind == STB_LOCAL and sym.name.startswith(".L"):
                continue  # assembler-local labels; entries against them use the section
            name = "_" + sym.name
            external = sym.bind in (STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE)
            if sym.shndx == SHN_UNDEF:
                if not external:
                    fail("symbol %s: undefined local symbol" % sym.name)
                desc = mw.N_WEAK_REF if sym.bind == STB_WEAK else 0
                m = mw.Symbol(name, mw.N_UNDF | mw.N_EXT, mw.NO_SECT, desc, 0)
                undefs.append(m)
            elif sym.shndx == SHN_COMMON:
                align = max(1, sym.value)
                m = mw.Symbol(name, mw.N_UNDF | mw.N_EXT, mw.NO_SECT,
                              (log2(align) & 0xF) << 8, sym.size)
                undefs.append(m)
            else:
                if sym.shndx == SHN_ABS:
                    n_type, n_sect, value = mw.N_ABS, mw.NO_SECT, sym.value
                else:
                    if sym.shndx >= SHN_LORESERVE:
                        fail("symbol %s: unsupported section index 0x%x" % (sym.name, sym.shndx))
                    piece = self.pieces.get(sym.shndx)
                    if piece is None or piece.out.debug:
                        continue  # only the DWARF relocations use these
                    if sym.value > piece.elf.size:
                        fail("symbol %s: value 0x%x lies past the end of section %s (0x%x bytes)"
                             % (sym.name, sym.value, piece.elf.name, piece.elf.size))
                    n_type, n_sect = mw.N_SECT, piece.out.number
                    value = piece.out.macho.addr + piece.offset + sym.value
                desc = 0
                if external:
                    n_type |= mw.N_EXT
                    if sym.visibility in (STV_HIDDEN, STV_INTERNAL):
                        n_type |= mw.N_PEXT
                    if sym.bind in (STB_WEAK, STB_GNU_UNIQUE):
                        desc |= mw.N_WEAK_DEF
                m = mw.Symbol(name, n_type, n_sect, desc, value)
                (extdefs if external else locals_).append(m)
                out = self.ordered[n_sect - 1] if n_sect else None
                if out is not None:
                    self.by_place.setdefault((n_sect, value - out.macho.addr), m)
            self.macho_syms[sym.index] = m
        return locals_, extdefs, undefs

    def section_start_symbol(self, out):
        m = self.section_start_syms.get(out.number)
        if m is None:
            m = mw.Symbol("ltmp%d" % (out.number - 1), mw.N_SECT, out.number, 0, out.macho.addr)
            self.section_start_syms[out.number] = m
        return m

    # -- relocations

    def target_of(self, rel, what):
        sym = self.elf.symbols[rel.sym]
        if sym.type == STT_SECTION or sym.index not in self.macho_syms:
            if sym.shndx in (SHN_UNDEF, SHN_COMMON, SHN_ABS) or sym.shndx >= SHN_LORESERVE:
                fail("%s: relocation against symbol %d (%s) without a Mach-O symbol"
                     % (what, sym.index, sym.name or "unnamed"))
            piece = self.piece_of(sym.shndx, what)
            return Target(out=piece.out, offset=piece.offset + sym.value)
        return Target(elf_sym=sym)

    def plan_relocations(self):
        """First pass: decide every entry's shape, so that the section-start symbols
        that extern entries need exist before the symbol table is sorted."""
        plans = []  # (out, piece, rel, shape, target)
        for out in self.ordered:
            if out.debug:
                continue
            for piece in out.pieces:
                for rel in self.elf.relocs.get(piece.elf.index, []):
                    what = "section %s offset 0x%x" % (piece.elf.name, rel.offset)
                    shape = self.shape_of(rel.type, out, what)
                    if shape is None:
                        continue
                    if rel.offset + shape[1] > piece.elf.size:
                        fail("%s: relocated field runs past the end of the section" % what)
                    target = self.target_of(rel, what)
                    plans.append((out, piece, rel, shape, target))
                    if shape[0] == "pair":
                        self.section_start_symbol(out)
                    if target.out is not None and (self.arm64 or shape[0] in ("pair", "got")):
                        if self.place_symbol(target.out, target.offset + rel.addend) is None:
                            self.section_start_symbol(target.out)
        return plans

    def shape_of(self, rtype, out, what):
        """Returns (form, field size, Mach-O type, pcrel) or None for a no-op entry."""
        if self.arm64:
            table = {
                R_AARCH64_CALL26: ("insn", 4, mw.ARM64_RELOC_BRANCH26, 1),
                R_AARCH64_JUMP26: ("insn", 4, mw.ARM64_RELOC_BRANCH26, 1),
                R_AARCH64_ADR_PREL_PG_HI21: ("insn", 4, mw.ARM64_RELOC_PAGE21, 1),
                R_AARCH64_ADR_PREL_PG_HI21_NC: ("insn", 4, mw.ARM64_RELOC_PAGE21, 1),
                R_AARCH64_ADD_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_LDST8_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_LDST16_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_LDST32_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_LDST64_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_LDST128_ABS_LO12_NC: ("insn", 4, mw.ARM64_RELOC_PAGEOFF12, 0),
                R_AARCH64_ADR_GOT_PAGE: ("insn", 4, mw.ARM64_RELOC_GOT_LOAD_PAGE21, 1),
                R_AARCH64_LD64_GOT_LO12_NC: ("insn", 4, mw.ARM64_RELOC_GOT_LOAD_PAGEOFF12, 0),
                R_AARCH64_ABS64: ("abs", 8, mw.ARM64_RELOC_UNSIGNED, 0),
                R_AARCH64_ABS32: ("abs", 4, mw.ARM64_RELOC_UNSIGNED, 0),
                R_AARCH64_PREL64: ("pair", 8, mw.ARM64_RELOC_UNSIGNED, 0),
                R_AARCH64_PREL32: ("pair", 4, mw.ARM64_RELOC_UNSIGNED, 0),
            }
            if rtype == R_AARCH64_NONE:
                return None
        else:
            pc32 = ("pcrel", 4, mw.X86_64_RELOC_SIGNED, 1) if out.code else \
                ("pair", 4, mw.X86_64_RELOC_UNSIGNED, 0)
            branch = ("pcrel", 4, mw.X86_64_RELOC_BRANCH, 1) if out.code else pc32
            table = {
                R_X86_64_PC32: pc32,
                R_X86_64_PLT32: branch,
                R_X86_64_GOTPCREL: ("got", 4, mw.X86_64_RELOC_GOT_LOAD, 1),
                R_X86_64_GOTPCRELX: ("got", 4, mw.X86_64_RELOC_GOT_LOAD, 1),
                R_X86_64_REX_GOTPCRELX: ("got", 4, mw.X86_64_RELOC_GOT_LOAD, 1),
                R_X86_64_64: ("abs", 8, mw.X86_64_RELOC_UNSIGNED, 0),
                R_X86_64_32: ("abs", 4, mw.X86_64_RELOC_UNSIGNED, 0),
                R_X86_64_32S: ("abs", 4, mw.X86_64_RELOC_UNSIGNED, 0),
                R_X86_64_PC64: ("pair", 8, mw.X86_64_RELOC_UNSIGNED, 0),
            }
            if rtype == R_X86_64_NONE:
                return None
        shape = table.get(rtype)
        if shape is None:
            fail("%s: unsupported relocation type %d" % (what, rtype))
        return shape

    def place_symbol(self, out, offset):
        return self.by_place.get((out.number, offset))

    def index_symbols(self, table):
        for i, m in enumerate(table.all()):
            self.sym_index[id(m)] = i

    def extern_for(self, target, addend):
        """(symbol index, remaining addend) for an extern entry."""
        if target.elf_sym is not None:
            return self.sym_index[id(self.macho_syms[target.elf_sym.index])], addend
        m = self.place_symbol(target.out, target.offset + addend)
        if m is not None:
            return self.sym_index[id(m)], 0
        start = self.section_start_syms[target.out.number]
        return self.sym_index[id(start)], target.offset + addend

    def emit_relocations(self, plans):
        groups = {}  # out number -> list of entry groups, in ELF order
        for out, piece, rel, shape, target in plans:
            form, size, mtype, pcrel = shape
            what = "section %s offset 0x%x" % (piece.elf.name, rel.offset)
            address = piece.offset + rel.offset
            length = 3 if size == 8 else 2
            group = []
            if form == "insn":
                index, addend = self.extern_for(target, rel.addend)
                if addend:
                    if not -(1 << 23) <= addend < (1 << 23):
                        fail("%s: addend %d does not fit an ARM64_RELOC_ADDEND" % (what, addend))
                    group.append(mw.encode_reloc(address, addend & 0xFFFFFF, 0, 2, 0,
                                                 mw.ARM64_RELOC_ADDEND))
                group.append(mw.encode_reloc(address, index, pcrel, 2, 1, mtype))
            elif form == "abs" and self.arm64:
                index, addend = self.extern_for(target, rel.addend)
                self.put(out, address, size, addend, what)
                group.append(mw.encode_reloc(address, index, 0, length, 1, mtype))
            elif form == "abs":
                if target.elf_sym is not None:
                    index = self.sym_index[id(self.macho_syms[target.elf_sym.index])]
                    self.put(out, address, size, rel.addend, what)
                    group.append(mw.encode_reloc(address, index, 0, length, 1, mtype))
                else:
                    value = target.out.macho.addr + target.offset + rel.addend
                    self.put(out, address, size, value, what)
                    group.append(mw.encode_reloc(address, target.out.number, 0, length, 0,
                                                 mtype))
            elif form == "pcrel":
                # Displacements count from the end of the 4-byte field.
                if target.elf_sym is not None:
                    index = self.sym_index[id(self.macho_syms[target.elf_sym.index])]
                    self.put(out, address, 4, rel.addend + 4, what)
                    group.append(mw.encode_reloc(address, index, 1, 2, 1, mtype))
                else:
                    place = out.macho.addr + address
                    value = target.out.macho.addr + target.offset + rel.addend - place
                    self.put(out, address, 4, value, what)
                    group.append(mw.encode_reloc(address, target.out.number, 1, 2, 0, mtype))
            elif form == "got":
                index, addend = self.extern_for(target, rel.addend + 4)
                self.put(out, address, 4, addend, what)
                group.append(mw.encode_reloc(address, index, 1, 2, 1, mtype))
            elif form == "pair":
                # target - place as (minuend - section start) + (addend - address).
                start = self.sym_index[id(self.section_start_syms[out.number])]
                index, addend = self.extern_for(target, rel.addend)
                self.put(out, address, size, addend - address, what)
                sub = mw.ARM64_RELOC_SUBTRACTOR if self.arm64 else mw.X86_64_RELOC_SUBTRACTOR
                group.append(mw.encode_reloc(address, start, 0, length, 1, sub))
                group.append(mw.encode_reloc(address, index, 0, length, 1, mtype))
            groups.setdefault(out.number, []).append((address, group))
        for out in self.ordered:
            # Mach-O assemblers write entries last address first; pairs stay in order.
            ordered = sorted(groups.get(out.number, []), key=lambda g: g[0], reverse=True)
            for _, group in ordered:
                out.macho.relocs.extend(group)

    def put(self, out, address, size, value, what):
        lo = -(1 << (8 * size - 1))
        hi = 1 << (8 * size)
        if not lo <= value < hi:
            fail("%s: value 0x%x does not fit in %d bytes" % (what, value, size))
        value &= hi - 1
        out.macho.data[address:address + size] = value.to_bytes(size, "little")

    def apply_debug_relocations(self):
        for out in self.ordered:
            if not out.debug:
                continue
            kept = []  # (address, entry) of the addresses that keep a relocation entry
            for piece in out.pieces:
                for rel in self.elf.relocs.get(piece.elf.index, []):
                    what = "section %s offset 0x%x" % (piece.elf.name, rel.offset)
                    if self.arm64:
                        sizes = {R_AARCH64_ABS64: 8, R_AARCH64_ABS32: 4}
                        none = R_AARCH64_NONE
                    else:
                        sizes = {R_X86_64_64: 8, R_X86_64_32: 4, R_X86_64_32S: 4}
                        none = R_X86_64_NONE
                    if rel.type == none:
                        continue
                    size = sizes.get(rel.type)
                    if size is None:
                        fail("%s: unsupported relocation type %d in a DWARF section"
                             % (what, rel.type))
                    if rel.offset + size > piece.elf.size:
                        fail("%s: relocated field runs past the end of the section" % what)
                    sym = self.elf.symbols[rel.sym]
                    target = self.pieces.get(sym.shndx)
                    if target is not None and target.out.debug:
                        # Offsets into DWARF sections stay relative to their section.
                        value = target.offset + sym.value + rel.addend
                    elif (target is None and sym.shndx < len(self.elf.sections)
                          and self.elf.sections[sym.shndx].name.startswith(".debug_")):
                        # A DWARF section left out by --dwarf-only-sections.
                        value = sym.value + rel.addend
                    else:
                        value = self.sym_addr(sym, what) + rel.addend
                        if self.debug_relocations and size == 8 and target is not None:
                            address = piece.offset + rel.offset
                            kept.append((address, mw.encode_reloc(address, target.out.number,
                                                                  0, 3, 0, 0)))
                    if size == 4 and not 0 <= value < (1 << 32):
                        fail("%s: value 0x%x does not fit in 32 bits" % (what, value))
                    self.put(out, piece.offset + rel.offset, size, value, what)
            # UNSIGNED is type 0 on both CPUs; entries go last address first.
            out.macho.relocs.extend(e for _, e in sorted(kept, key=lambda k: k[0], reverse=True))

    # -- driver

    def convert(self):
        sections = self.map_sections()
        locals_, extdefs, undefs = self.make_symbols()
        plans = self.plan_relocations()
        locals_ += list(self.section_start_syms.values())
        # Assemblers sort each group by name; strings compare as bytes.
        key = lambda m: (m.name.encode("utf-8"), m.n_value)
        table = mw.SymbolTable(sorted(locals_, key=key), sorted(extdefs, key=key),
                               sorted(undefs, key=key),
                               prefix=b" \0" if self.arm64 else b"\0")
        self.index_symbols(table)
        self.emit_relocations(plans)
        self.apply_debug_relocations()
        if self.arm64:
            cpu, sub, minos = mw.CPU_TYPE_ARM64, mw.CPU_SUBTYPE_ARM64_ALL, mw.pack_version(11)
        else:
            cpu, sub, minos = (mw.CPU_TYPE_X86_64, mw.CPU_SUBTYPE_X86_64_ALL,
                               mw.pack_version(10, 15))
        return mw.build_object(cpu, sub, sections, table,
                               build_version=(minos, mw.pack_version(14, 0)))


def parse_filter(text):
    if text is None:
        return None
    names = set()
    for word in text.split(","):
        word = word.strip()
        if not word:
            continue
        word = word.lstrip(".")
        if not word.startswith("debug_"):
            raise ConvertError("--dwarf-only-sections: %s is not a DWARF section name" % word)
        names.add(word)
    return names


def convert_file(in_path, out_path, dwarf_filter=None, debug_relocations=False):
    with open(in_path, "rb") as f:
        data = f.read()
    result = Converter(ElfObject(data, in_path), dwarf_filter, debug_relocations).convert()
    out_dir = os.path.dirname(os.path.abspath(out_path))
    fd, tmp = tempfile.mkstemp(prefix=".elf2macho.", dir=out_dir)
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(result)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, out_path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv):
    parser = argparse.ArgumentParser(
        prog="elf2macho.py",
        description="Convert a relocatable ELF object (x86_64, AArch64) to a Mach-O object.")
    parser.add_argument("--dwarf-only-sections", metavar="LIST",
                        help="comma-separated DWARF sections to keep (e.g. debug_info,debug_str)")
    parser.add_argument("--debug-relocations", action="store_true",
                        help="keep relocation entries for addresses in DWARF sections")
    parser.add_argument("input", metavar="IN.o")
    parser.add_argument("output", metavar="OUT.o")
    args = parser.parse_args(argv)
    try:
        convert_file(args.input, args.output, parse_filter(args.dwarf_only_sections),
                     args.debug_relocations)
    except (ConvertError, mw.WriterError) as e:
        sys.stderr.write("elf2macho: %s: %s\n" % (args.input, e))
        return 1
    except (struct.error, IndexError, ValueError) as e:
        # A damaged ELF file that got past the explicit checks.
        sys.stderr.write("elf2macho: %s: malformed ELF input (%s)\n" % (args.input, e))
        return 1
    except OSError as e:
        sys.stderr.write("elf2macho: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
