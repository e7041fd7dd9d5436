#!/usr/bin/env python3
"""Independent structural check of 64-bit little-endian Mach-O relocatable objects.

usage: check_macho.py [--dump] [--index INDEX] [--valid MANIFEST] [--malformed MANIFEST]
                      [FILE...]

Every FILE (and every Mach-O path named in the second column of INDEX, as
written by the fixture build) must be a well-formed object: header, load
commands inside sizeofcmds, sections, relocation tables, link-edit data,
symbol and string tables inside the file and not overlapping each other,
counts that agree between LC_SYMTAB and LC_DYSYMTAB, symbols that point into
their sections, relocations that name existing symbols or sections, and
relocation pairs that are complete. --valid names a manifest of more such
files (`<file> <note>` per line, paths relative to the manifest). With
--malformed, every file listed in MANIFEST (`<file> <what is wrong>`) must be
refused. --dump prints what was parsed. Status 0 when all files behave as
expected, 1 otherwise.

This file shares no code with the generator on purpose.
"""

import argparse
import os
import struct
import sys

KNOWN_CPUS = {0x01000007: "x86_64", 0x0100000C: "arm64"}
ZEROFILL_TYPES = {0x1, 0xC, 0x12}
S_ATTR_DEBUG = 0x02000000

LC_SYMTAB = 0x2
LC_DYSYMTAB = 0xB
LC_SEGMENT_64 = 0x19
LC_LINKEDIT_DATA = {0x1D, 0x1E, 0x26, 0x29, 0x2B, 0x2E, 0x33, 0x34}
LC_LINKER_OPTION = 0x2D
LC_BUILD_VERSION = 0x32

# Mach-O relocation types per architecture: name, allowed pcrel values.
X86_64_RELOCS = {0: ("UNSIGNED", {0}), 1: ("SIGNED", {1}), 2: ("BRANCH", {1}),
                 3: ("GOT_LOAD", {1}), 4: ("GOT", {0, 1}), 5: ("SUBTRACTOR", {0}),
                 6: ("SIGNED_1", {1}), 7: ("SIGNED_2", {1}), 8: ("SIGNED_4", {1}),
                 9: ("TLV", {1})}
ARM64_RELOCS = {0: ("UNSIGNED", {0}), 1: ("SUBTRACTOR", {0}), 2: ("BRANCH26", {1}),
                3: ("PAGE21", {1}), 4: ("PAGEOFF12", {0}), 5: ("GOT_LOAD_PAGE21", {1}),
                6: ("GOT_LOAD_PAGEOFF12", {0}), 7: ("POINTER_TO_GOT", {0, 1}),
                8: ("TLVP_LOAD_PAGE21", {1}), 9: ("TLVP_LOAD_PAGEOFF12", {0}),
                10: ("ADDEND", {0})}


class Bad(Exception):
    pass


def cname(raw):
    raw = raw.split(b"\0", 1)[0]
    try:
        return raw.decode("ascii")
    except UnicodeDecodeError:
        raise Bad("section name %r is not ASCII" % raw)


class Checker:
    def __init__(self, path, data, dump):
        self.path = path
        self.d = data
        self.dump = dump
        self.ranges = []  # (start, end, what) in the file
        self.lines = []

    def u32(self, off):
        return struct.unpack_from("<I", self.d, off)[0]

    def claim(self, start, size, what):
        if size == 0:
            return
        if start < 0 or start + size > len(self.d):
            raise Bad("%s [0x%x, 0x%x) lies outside the file (%d bytes)"
                      % (what, start, start + size, len(self.d)))
        self.ranges.append((start, start + size, what))

    def note(self, text):
        if self.dump:
            self.lines.append(text)

    def run(self):
        d = self.d
        if len(d) < 4:
            raise Bad("file of %d bytes is too short for a Mach-O header" % len(d))
        magic = self.u32(0)
        if magic == 0xFEEDFACE:
            raise Bad("32-bit Mach-O (magic 0xfeedface)")
        if magic in (0xCEFAEDFE, 0xCFFAEDFE):
            raise Bad("big-endian Mach-O (magic 0x%08x)" % magic)
        if magic in (0xBEBAFECA, 0xCAFEBABE):
            raise Bad("universal (fat) file")
        if magic != 0xFEEDFACF:
            raise Bad("not a 64-bit Mach-O (magic 0x%08x)" % magic)
        if len(d) < 32:
            raise Bad("truncated header: %d of 32 bytes" % len(d))
        cputype, subtype, filetype, ncmds, sizeofcmds, flags, reserved = struct.unpack_from(
            "<iiIIIII", d, 4)
        self.arch = KNOWN_CPUS.get(cputype & 0xFFFFFFFF)
        if self.arch is None:
            raise Bad("unsupported cputype 0x%x" % (cputype & 0xFFFFFFFF))
        if filetype != 1:
            raise Bad("filetype %d is not MH_OBJECT" % filetype)
        if reserved != 0:
            raise Bad("header reserved field is 0x%x" % reserved)
        if 32 + sizeofcmds > len(d):
            raise Bad("sizeofcmds %d runs past the end of the file (%d bytes)"
                      % (sizeofcmds, len(d)))
        self.note("header: %s subtype %d ncmds %d sizeofcmds %d flags 0x%x"
                  % (self.arch, subtype, ncmds, sizeofcmds, flags))
        self.claim(0, 32 + sizeofcmds, "header and load commands")
        self.data_start = 32 + sizeofcmds

        self.sections = []
        self.symtab = None
        self.dysymtab = None
        seen = {}
        pos = 32
        for i in range(ncmds):
            if pos + 8 > 32 + sizeofcmds:
                raise Bad("load command %d at offset %d starts past sizeofcmds" % (i, pos))
            cmd, cmdsize = struct.unpack_from("<II", d, pos)
            if cmdsize < 8 or cmdsize % 8:
                raise Bad("load command %d (0x%x) has bad cmdsize %d" % (i, cmd, cmdsize))
            if pos + cmdsize > 32 + sizeofcmds:
                raise Bad("load command %d (0x%x) runs past sizeofcmds" % (i, cmd))
            seen[cmd] = seen.get(cmd, 0) + 1
            self.command(i, cmd, pos, cmdsize)
            pos += cmdsize
        if pos != 32 + sizeofcmds:
            raise Bad("load commands end at %d, sizeofcmds says %d" % (pos, 32 + sizeofcmds))
        for cmd in (LC_SEGMENT_64, LC_SYMTAB, LC_DYSYMTAB):
            if seen.get(cmd, 0) > 1:
                raise Bad("load command 0x%x appears %d times" % (cmd, seen[cmd]))
        if self.dysymtab is not None and self.symtab is None:
            raise Bad("LC_DYSYMTAB without LC_SYMTAB")
        self.check_symbols()
        self.check_relocations()
        self.check_overlaps()

    def command(self, i, cmd, pos, cmdsize):
        d = self.d
        if cmd == LC_SEGMENT_64:
            if cmdsize < 72:
                raise Bad("LC_SEGMENT_64 cmdsize %d too small" % cmdsize)
            (segname, vmaddr, vmsize, fileoff, filesize, _, _, nsects,
             _) = struct.unpack_from("<16sQQQQiiII", d, pos + 8)
            if cmdsize != 72 + 80 * nsects:
                raise Bad("LC_SEGMENT_64 cmdsize %d does not match %d sections" % (cmdsize, nsects))
            if cname(segname) != "":
                raise Bad("segment name %r in a relocatable object" % cname(segname))
            if fileoff + filesize > len(d):
                raise Bad("segment file range runs past the end of the file")
            self.note("segment: vm [0x%x, 0x%x) file [0x%x, 0x%x) nsects %d"
                      % (vmaddr, vmaddr + vmsize, fileoff, fileoff + filesize, nsects))
            for k in range(nsects):
                self.section(k, pos + 72 + 80 * k, vmaddr, vmsize)
        elif cmd == LC_SYMTAB:
            if cmdsize != 24:
                raise Bad("LC_SYMTAB cmdsize %d" % cmdsize)
            self.symtab = struct.unpack_from("<IIII", d, pos + 8)
        elif cmd == LC_DYSYMTAB:
            if cmdsize != 80:
                raise Bad("LC_DYSYMTAB cmdsize %d" % cmdsize)
            self.dysymtab = struct.unpack_from("<18I", d, pos + 8)
        elif cmd == LC_BUILD_VERSION:
            platform, minos, sdk, ntools = struct.unpack_from("<IIII", d, pos + 8)
            if cmdsize != 24 + 8 * ntools:
                raise Bad("LC_BUILD_VERSION cmdsize %d with %d tools" % (cmdsize, ntools))
            self.note("build version: platform %d minos 0x%x sdk 0x%x" % (platform, minos, sdk))
        elif cmd in LC_LINKEDIT_DATA:
            if cmdsize != 16:
                raise Bad("link-edit data command 0x%x cmdsize %d" % (cmd, cmdsize))
            dataoff, datasize = struct.unpack_from("<II", d, pos + 8)
            if cmd == 0x29 and datasize % 8:
                raise Bad("LC_DATA_IN_CODE size %d is not a multiple of 8" % datasize)
            self.claim(dataoff, datasize, "data of load command %d (0x%x)" % (i, cmd))
            self.note("linkedit 0x%x: [0x%x, 0x%x)" % (cmd, dataoff, dataoff + datasize))
        elif cmd == LC_LINKER_OPTION:
            count = self.u32(pos + 8)
            strings = d[pos + 12:pos + cmdsize]
            parts = strings.split(b"\0")
            if strings.count(b"\0") < count:
                raise Bad("LC_LINKER_OPTION holds fewer than %d strings" % count)
            self.note("linker option: %s" % b" ".join(parts[:count]).decode("ascii", "replace"))
        else:
            self.note("load command 0x%x size %d (kept as is)" % (cmd, cmdsize))

    def section(self, k, pos, vmaddr, vmsize):
        d = self.d
        (sectname, segname, addr, size, offset, align, reloff, nreloc, flags, _, _,
         _) = struct.unpack_from("<16s16sQQIIIIIIII", d, pos)
        name = "%s,%s" % (cname(segname), cname(sectname))
        zerofill = (flags & 0xFF) in ZEROFILL_TYPES
        if align > 15:
            raise Bad("section %s alignment 2^%d" % (name, align))
        if addr % (1 << align):
            raise Bad("section %s address 0x%x is not aligned to 2^%d" % (name, addr, align))
        if addr < vmaddr or addr + size > vmaddr + vmsize:
            raise Bad("section %s [0x%x, 0x%x) lies outside the segment"
                      % (name, addr, addr + size))
        if zerofill:
            if offset != 0:
                raise Bad("zerofill section %s has file offset %d" % (name, offset))
        else:
            if size and offset < self.data_start:
                raise Bad("section %s data at %d overlaps the load commands" % (name, offset))
            if offset + size > len(d):
                raise Bad("section %s [0x%x, 0x%x) runs past the end of the file (%d bytes)"
                          % (name, offset, offset + size, len(d)))
            if offset - self.data_start != addr - vmaddr:
                raise Bad("section %s file offset %d does not follow its address 0x%x"
                          % (name, offset, addr))
            self.claim(offset, size, "section %s" % name)
        if nreloc:
            if reloff % 4:
                raise Bad("section %s relocations at unaligned offset %d" % (name, reloff))
            if reloff + 8 * nreloc > len(d):
                raise Bad("section %s: %d relocations at %d do not fit in the file"
                          % (name, nreloc, reloff))
            if flags & S_ATTR_DEBUG:
                raise Bad("DWARF section %s carries relocations" % name)
            self.claim(reloff, 8 * nreloc, "relocations of %s" % name)
        for other in self.sections:
            if size and other["size"] and addr < other["addr"] + other["size"] and \
                    other["addr"] < addr + size:
                raise Bad("sections %s and %s overlap in memory" % (other["name"], name))
        self.sections.append(dict(name=name, addr=addr, size=size, offset=offset,
                                  reloff=reloff, nreloc=nreloc, flags=flags))
        self.note("section %d %s addr 0x%x size 0x%x offset 0x%x align %d nreloc %d flags 0x%x"
                  % (k + 1, name, addr, size, offset, align, nreloc, flags))

    def check_symbols(self):
        self.nsyms = 0
        if self.symtab is None:
            self.note("no symbol table")
            return
        symoff, nsyms, stroff, strsize = self.symtab
        d = self.d
        self.nsyms = nsyms
        if nsyms and symoff % 8:
            raise Bad("symbol table at unaligned offset %d" % symoff)
        self.claim(symoff, 16 * nsyms, "symbol table")
        self.claim(stroff, strsize, "string table")
        strtab = d[stroff:stroff + strsize]
        if strsize % 8:
            raise Bad("string table size %d is not padded to 8" % strsize)
        if not (strtab.startswith(b"\0") or strtab.startswith(b" \0")) and strsize:
            raise Bad("string table does not start with an empty string")
        kinds = []
        for i in range(nsyms):
            strx, ntype, nsect, ndesc, value = struct.unpack_from("<IBBHQ", d, symoff + 16 * i)
            if strx >= max(strsize, 1):
                raise Bad("symbol %d name offset %d past the string table (%d bytes)"
                          % (i, strx, strsize))
            end = strtab.find(b"\0", strx)
            if end < 0:
                raise Bad("symbol %d name is not NUL-terminated" % i)
            name = strtab[strx:end].decode("utf-8", "replace")
            if ntype & 0xE0:
                kinds.append("stab")
                continue
            stype = ntype & 0x0E
            if stype == 0x0E:
                if not 1 <= nsect <= len(self.sections):
                    raise Bad("symbol %d (%s) names section %d of %d"
                              % (i, name, nsect, len(self.sections)))
                sect = self.sections[nsect - 1]
                if not sect["addr"] <= value <= sect["addr"] + sect["size"]:
                    raise Bad("symbol %d (%s) value 0x%x lies outside section %s"
                              % (i, name, value, sect["name"]))
                kinds.append("ext" if ntype & 1 else "local")
            elif stype == 0x0:
                if nsect != 0:
                    raise Bad("undefined symbol %d (%s) names section %d" % (i, name, nsect))
                kinds.append("undef" if ntype & 1 else "bad-undef")
            elif stype == 0x2:
                kinds.append("ext" if ntype & 1 else "local")
            else:
                raise Bad("symbol %d (%s) has type 0x%x" % (i, name, ntype))
            self.note("symbol %d %s type 0x%x sect %d desc 0x%x value 0x%x"
                      % (i, name, ntype, nsect, ndesc, value))
        if "bad-undef" in kinds:
            raise Bad("undefined symbol without N_EXT")
        if self.dysymtab is None:
            return
        il, nl, ie, ne, iu, nu = self.dysymtab[:6]
        if il != 0 or ie != il + nl or iu != ie + ne or iu + nu != nsyms:
            raise Bad("LC_DYSYMTAB groups (%d+%d, %d+%d, %d+%d) do not cover %d symbols"
                      % (il, nl, ie, ne, iu, nu, nsyms))
        for group, (start, count) in (("local", (il, nl)), ("ext", (ie, ne)),
                                      ("undef", (iu, nu))):
            for k in range(start, start + count):
                if kinds[k] != group and not (group == "local" and kinds[k] == "stab"):
                    raise Bad("symbol %d is %s but lies in the %s group" % (k, kinds[k], group))
        if any(self.dysymtab[6:]):
            raise Bad("LC_DYSYMTAB table fields are set in a relocatable object")

    def check_relocations(self):
        table = X86_64_RELOCS if self.arch == "x86_64" else ARM64_RELOCS
        for sect in self.sections:
            entries = []
            for k in range(sect["nreloc"]):
                address, word = struct.unpack_from("<iI", self.d, sect["reloff"] + 8 * k)
                entries.append((address, word & 0xFFFFFF, word >> 24 & 1, word >> 25 & 3,
                                word >> 27 & 1, word >> 28))
            pending = None  # type that must follow
            for k, (address, symnum, pcrel, length, extern, rtype) in enumerate(entries):
                where = "section %s relocation %d" % (sect["name"], k)
                self.note("reloc %s 0x%x %s sym %d pcrel %d len %d extern %d"
                          % (sect["name"], address, table.get(rtype, ("?",))[0], symnum, pcrel,
                             length, extern))
                if address < 0:
                    raise Bad("%s: scattered relocations are not used in 64-bit objects" % where)
                if rtype not in table:
                    raise Bad("%s: unknown type %d" % (where, rtype))
                tname, pcrels = table[rtype]
                if pcrel not in pcrels:
                    raise Bad("%s: %s with pcrel %d" % (where, tname, pcrel))
                if pending is not None:
                    prev_address, allowed = pending
                    if tname not in allowed or address != prev_address:
                        raise Bad("%s: %s does not complete the pair before it" % (where, tname))
                    pending = None
                follow = None
                if tname == "ADDEND":
                    if extern:
                        raise Bad("%s: extern ADDEND" % where)
                    follow = {"BRANCH26", "PAGE21", "PAGEOFF12"}
                else:
                    if address + (1 << length) > sect["size"]:
                        raise Bad("%s: field at 0x%x (%d bytes) runs past the section (%d bytes)"
                                  % (where, address, 1 << length, sect["size"]))
                    if extern:
                        if symnum >= self.nsyms:
                            raise Bad("%s: symbol %d of %d" % (where, symnum, self.nsyms))
                    elif not 1 <= symnum <= len(self.sections):
                        raise Bad("%s: section %d of %d" % (where, symnum, len(self.sections)))
                    if tname == "SUBTRACTOR":
                        if not extern:
                            raise Bad("%s: SUBTRACTOR must name a symbol" % where)
                        follow = {"UNSIGNED"}
                    if self.arch == "arm64" and tname != "UNSIGNED" and not extern:
                        raise Bad("%s: arm64 %s must name a symbol" % (where, tname))
                if follow is not None:
                    pending = (address, follow)
            if pending is not None:
                raise Bad("section %s: relocation pair cut off at the end" % sect["name"])
            if entries:
                self.note("relocations of %s: %d" % (sect["name"], len(entries)))

    def check_overlaps(self):
        ranges = sorted(self.ranges)
        for (s1, e1, w1), (s2, e2, w2) in zip(ranges, ranges[1:]):
            if s2 < e1:
                raise Bad("%s [0x%x, 0x%x) overlaps %s [0x%x, 0x%x)" % (w1, s1, e1, w2, s2, e2))


def check_file(path, dump=False):
    """Returns None when the file is well formed, else the problem."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        return str(e)
    checker = Checker(path, data, dump)
    try:
        checker.run()
    except Bad as e:
        return str(e)
    except struct.error as e:
        return "structure read out of range (%s)" % e
    finally:
        for line in checker.lines:
            print("  " + line)
    return None


def read_index(path):
    paths = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if len(words) >= 2:
                paths.append(words[1])
    return paths


def read_manifest(path):
    base = os.path.dirname(os.path.abspath(path))
    entries = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, why = line.partition(" ")
            entries.append((os.path.join(base, name), why.strip()))
    return entries


def main(argv):
    parser = argparse.ArgumentParser(prog="check_macho.py",
                                     description="Check the structure of Mach-O objects.")
    parser.add_argument("--dump", action="store_true", help="print the parsed structure")
    parser.add_argument("--index", action="append", default=[],
                        help="fixture index file (<variant> <macho path> <elf path> per line)")
    parser.add_argument("--valid", action="append", default=[],
                        help="manifest of files that must be accepted")
    parser.add_argument("--malformed", action="append", default=[],
                        help="manifest of files that must be refused")
    parser.add_argument("files", nargs="*")
    args = parser.parse_args(argv)

    good = list(args.files)
    for index in args.index:
        good += read_index(index)
    for manifest in args.valid:
        good += [path for path, _ in read_manifest(manifest)]
    bad = []
    for manifest in args.malformed:
        bad += read_manifest(manifest)
    if not good and not bad:
        parser.error("no files to check")

    failures = 0
    for path in good:
        problem = check_file(path, args.dump)
        if problem is None:
            print("%s: ok" % path)
        else:
            print("%s: error: %s" % (path, problem))
            failures += 1
    for path, why in bad:
        problem = check_file(path, args.dump)
        if problem is None:
            print("%s: error: accepted, but should be refused (%s)" % (path, why))
            failures += 1
        else:
            print("%s: refused as expected (%s): %s" % (path, why, problem))
    total = len(good) + len(bad)
    print("%d passed, %d failed" % (total - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
