#!/usr/bin/env python3
"""Cross-checks converted Mach-O objects against their ELF inputs as GNU readelf
sees them.

usage: crosscheck_elf.py [--index INDEX] [MACHO ELF ...]

GNU binutils on this machine cannot read Mach-O, so this reads the ELF side
only through `readelf -W -S -s -r` and the Mach-O side with its own small
parser (not the generator's), and checks that:
  - every named ELF symbol is in the Mach-O symbol table with a leading
    underscore, in the right group (local, external defined, undefined), and
    no other symbol is there except section-start `ltmpN` labels;
  - every defined function and object keeps its bytes: the ELF bytes at the
    symbol equal the Mach-O bytes at the symbol's Mach-O address, except in
    the relocated fields;
  - every ELF section that is the only one mapped onto its Mach-O section has
    the same bytes there, outside relocated fields;
  - each Mach-O section has one primary relocation entry per ELF relocation
    of the sections mapped onto it (ADDEND and SUBTRACTOR entries aside), and
    DWARF sections have none;
  - relocated DWARF fields hold the target's Mach-O address (text, data) or
    the section-relative offset (other DWARF sections).
Prints one line per object and a closing count; status 1 on any mismatch.
"""

import argparse
import re
import struct
import subprocess
import sys

FIELD_SIZES = {
    "R_X86_64_64": 8, "R_X86_64_PC32": 4, "R_X86_64_PLT32": 4, "R_X86_64_32": 4,
    "R_X86_64_32S": 4, "R_X86_64_GOTPCREL": 4, "R_X86_64_GOTPCRELX": 4,
    "R_X86_64_REX_GOTPCRELX": 4, "R_X86_64_PC64": 8,
    "R_AARCH64_ABS64": 8, "R_AARCH64_ABS32": 4, "R_AARCH64_PREL32": 4, "R_AARCH64_PREL64": 8,
}
DWARF_ABSOLUTE = {"R_X86_64_64": 8, "R_X86_64_32": 4, "R_AARCH64_ABS64": 8,
                  "R_AARCH64_ABS32": 4}


class Mismatch(Exception):
    pass


def readelf(args, path):
    return subprocess.run(["readelf", "-W"] + args + [path], check=True, capture_output=True,
                          text=True).stdout


def elf_sections(path):
    sections = {}
    pattern = re.compile(r"^\s*\[\s*(\d+)\]\s+(\S+)\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+"
                         r"([0-9a-f]+)\s+([0-9a-f]+)\s+(\S*)\s+(\d+)\s+(\d+)\s+(\d+)")
    for line in readelf(["-S"], path).splitlines():
        m = pattern.match(line)
        if not m or m.group(2) == "NULL":
            continue
        index, name, stype = int(m.group(1)), m.group(2), m.group(3)
        sections[index] = dict(index=index, name=name, type=stype, offset=int(m.group(5), 16),
                               size=int(m.group(6), 16), flags=m.group(8))
    return sections


def elf_symbols(path):
    symbols = []
    for line in readelf(["-s"], path).splitlines():
        words = line.split()
        if len(words) < 7 or not words[0].endswith(":") or not words[0][:-1].isdigit():
            continue
        if len(words) == 7:
            words.append("")
        num, value, size, stype, bind, vis, ndx, name = words[:8]
        symbols.append(dict(value=int(value, 16), size=int(size, 16) if size.startswith("0x") else
                            int(size), type=stype, bind=bind, ndx=ndx, name=name))
    return symbols


def elf_relocs(path, sections):
    by_target = {}
    current = None
    names = {s["name"]: s["index"] for s in sections.values()}
    for line in readelf(["-r"], path).splitlines():
        m = re.match(r"^Relocation section '\.rela(\S+)'", line)
        if m:
            current = by_target.setdefault(names.get(m.group(1)), [])
            continue
        words = line.split()
        if current is None or len(words) < 3 or not re.match(r"^[0-9a-f]{16}$", words[0]):
            continue
        rtype = words[2]
        sym, addend = "", 0
        rest = line.split(None, 4)[4] if len(words) >= 5 else ""
        m = re.match(r"^(.*?)\s*([+-])\s*([0-9a-f]+)$", rest)
        if m:
            sym = m.group(1)
            addend = int(m.group(3), 16) * (1 if m.group(2) == "+" else -1)
        current.append(dict(offset=int(words[0], 16), type=rtype, sym=sym, addend=addend,
                            symvalue=int(words[3], 16) if len(words) > 3 else 0))
    return by_target


def macho_name(elf_name, stype, flags):
    """The Mach-O section an ELF section goes to, or None when it is dropped."""
    if stype in ("NULL", "SYMTAB", "STRTAB", "RELA", "GROUP") or elf_name == ".comment" or \
            elf_name.startswith(".note"):
        return None
    if elf_name.startswith(".debug_"):
        return "__DWARF", ("__" + elf_name[1:])[:16]
    if elf_name == ".eh_frame":
        return "__TEXT", "__eh_frame"
    if stype == "NOBITS":
        return "__DATA", "__bss"
    if elf_name.startswith(".init_array"):
        return "__DATA", "__mod_init_func"
    if elf_name.startswith(".fini_array"):
        return "__DATA", "__mod_term_func"
    if "X" in flags:
        return "__TEXT", "__text"
    if elf_name.startswith(".gcc_except_table"):
        return "__TEXT", "__gcc_except_tab"
    if "W" in flags:
        return ("__DATA", "__const") if elf_name.startswith(".data.rel.ro") else \
            ("__DATA", "__data")
    if "S" in flags and "M" in flags:
        return "__TEXT", "__cstring"
    for n in (4, 8, 16):
        if elf_name.startswith(".rodata.cst%d" % n):
            return "__TEXT", "__literal%d" % n
    return "__TEXT", "__const"


class MachO:
    def __init__(self, data):
        self.data = data
        ncmds = struct.unpack_from("<I", data, 16)[0]
        pos = 32
        self.sections = []
        self.symbols = []
        for _ in range(ncmds):
            cmd, size = struct.unpack_from("<II", data, pos)
            if cmd == 0x19:
                nsects = struct.unpack_from("<I", data, pos + 64)[0]
                for k in range(nsects):
                    f = struct.unpack_from("<16s16sQQIIIIIIII", data, pos + 72 + 80 * k)
                    self.sections.append(dict(
                        sect=f[0].rstrip(b"\0").decode(), seg=f[1].rstrip(b"\0").decode(),
                        addr=f[2], size=f[3], offset=f[4], reloff=f[6], nreloc=f[7],
                        flags=f[8]))
            elif cmd == 0x2:
                symoff, nsyms, stroff, strsize = struct.unpack_from("<IIII", data, pos + 8)
                for i in range(nsyms):
                    strx, ntype, nsect, ndesc, value = struct.unpack_from(
                        "<IBBHQ", data, symoff + 16 * i)
                    end = data.index(b"\0", stroff + strx)
                    self.symbols.append(dict(name=data[stroff + strx:end].decode(),
                                             type=ntype, sect=nsect, value=value))
            elif cmd == 0xB:
                self.dysym = struct.unpack_from("<6I", data, pos + 8)
            pos += size

    def find(self, seg, sect):
        for s in self.sections:
            if (s["seg"], s["sect"]) == (seg, sect):
                return s
        return None

    def bytes_at(self, addr, size):
        for s in self.sections:
            if s["addr"] <= addr and addr + size <= s["addr"] + s["size"]:
                if s["flags"] & 0xFF == 1:
                    return bytes(size)
                off = s["offset"] + addr - s["addr"]
                return self.data[off:off + size]
        raise Mismatch("no section holds [0x%x, 0x%x)" % (addr, addr + size))

    def relocations(self, s):
        """{address: [(symbolnum, pcrel, length, extern, type), ...]} in file order."""
        entries = {}
        for k in range(s["nreloc"]):
            address, word = struct.unpack_from("<iI", self.data, s["reloff"] + 8 * k)
            entries.setdefault(address, []).append(
                (word & 0xFFFFFF, word >> 24 & 1, word >> 25 & 3, word >> 27 & 1, word >> 28))
        return entries

    def linked_value(self, entries, address, size, insn, target):
        """What a linker would store at `address` with every symbol at its object
        address: a pc-relative or absolute value, or the target of an instruction."""
        sect = self.find(*target)
        group = entries.get(address)
        if not group:
            raise Mismatch("%s,%s: no relocation entry at 0x%x" % (*target, address))
        arm64 = struct.unpack_from("<I", self.data, 4)[0] == 0x0100000C
        place = sect["addr"] + address

        def value_of(symnum, extern):
            if not extern:
                return 0  # section-relative entries hold the whole value in place
            return self.symbols[symnum]["value"]

        off = sect["offset"] + address
        inplace = int.from_bytes(self.data[off:off + size], "little", signed=True)
        addend = 0
        if arm64 and group[0][4] == 10:
            addend = group[0][0] - (1 << 24) if group[0][0] & 0x800000 else group[0][0]
            group = group[1:]
        if insn:
            symnum, _, _, extern, _ = group[0]
            return value_of(symnum, extern) + addend
        sub = 1 if arm64 else 5
        if group[0][4] == sub:
            minus = value_of(group[0][0], 1)
            symnum, _, _, extern, _ = group[1]
            return value_of(symnum, extern) + inplace - minus
        symnum, pcrel, _, extern, _ = group[0]
        if not pcrel:
            return value_of(symnum, extern) + inplace
        if not extern:
            return inplace
        return value_of(symnum, extern) + inplace - (place + 4)

    def primary_relocs(self, s, arm64):
        count = 0
        for k in range(s["nreloc"]):
            word = struct.unpack_from("<I", self.data, s["reloff"] + 8 * k + 4)[0]
            rtype = word >> 28
            if (arm64 and rtype in (1, 10)) or (not arm64 and rtype == 5):
                continue
            count += 1
        return count


def masked(data, start, relocs):
    out = bytearray(data)
    for r in relocs:
        size = FIELD_SIZES.get(r["type"], 4)
        lo, hi = max(r["offset"] - start, 0), min(r["offset"] + size - start, len(out))
        for i in range(lo, hi):
            out[i] = 0
    return bytes(out)


def is_mapping(name):
    return name in ("$x", "$d") or name.startswith(("$x.", "$d."))


def crosscheck(macho_path, elf_path):
    with open(elf_path, "rb") as f:
        elf_data = f.read()
    with open(macho_path, "rb") as f:
        mach = MachO(f.read())
    sections = elf_sections(elf_path)
    symbols = elf_symbols(elf_path)
    relocs = elf_relocs(elf_path, sections)
    arm64 = struct.unpack_from("<H", elf_data, 18)[0] == 183

    # Symbols and their groups.
    nl, ne, nu = mach.dysym[1], mach.dysym[3], mach.dysym[5]
    groups = {}
    for i, m in enumerate(mach.symbols):
        group = "local" if i < nl else "ext" if i < nl + ne else "undef"
        groups.setdefault(m["name"], []).append((group, m))
    expected = {}
    for s in symbols:
        if s["type"] in ("FILE", "SECTION") or not s["name"] or (arm64 and is_mapping(s["name"])):
            continue
        if s["bind"] == "LOCAL" and s["name"].startswith(".L"):
            continue
        group = "undef" if s["ndx"] in ("UND", "COM") else (
            "local" if s["bind"] == "LOCAL" else "ext")
        if s["ndx"].isdigit():
            home = sections[int(s["ndx"])]
            # Group signatures live in dropped .group sections; DWARF labels stay behind.
            if home["name"].startswith(".debug_") or \
                    macho_name(home["name"], home["type"], home["flags"]) is None:
                continue
        expected.setdefault("_" + s["name"], []).append(group)
    for name, wanted in expected.items():
        got = sorted(g for g, _ in groups.get(name, []))
        if got != sorted(wanted):
            raise Mismatch("symbol %s: groups %s in Mach-O, %s in ELF" % (name, got, wanted))
    extra = [n for n in groups if n not in expected and not re.match(r"^ltmp\d+$", n)]
    if extra:
        raise Mismatch("symbols not in the ELF input: %s" % ", ".join(sorted(extra)))

    # Where each ELF section landed: from its symbols, or as the only section of its kind.
    base = {}
    for s in symbols:
        if not s["ndx"].isdigit() or s["type"] in ("FILE", "SECTION") or not s["name"]:
            continue
        for group, m in groups.get("_" + s["name"], []):
            if group != "undef":
                base.setdefault(int(s["ndx"]), m["value"] - s["value"])
    mapped = {}
    for sec in sections.values():
        target = macho_name(sec["name"], sec["type"], sec["flags"])
        if target is not None and sec["size"]:
            mapped.setdefault(target, []).append(sec)
    for target, secs in mapped.items():
        ms = mach.find(*target)
        if ms is None:
            raise Mismatch("ELF section %s has no Mach-O section %s,%s"
                           % (secs[0]["name"], *target))
        if sum(s["size"] for s in secs) > ms["size"]:
            raise Mismatch("Mach-O section %s,%s is smaller than its ELF sections" % target)
        if len(secs) == 1:
            base.setdefault(secs[0]["index"], ms["addr"])
        primary = sum(len([r for r in relocs.get(s["index"], []) if not r["type"].endswith("NONE")])
                      for s in secs)
        if target[0] == "__DWARF":
            primary = 0
        got = mach.primary_relocs(ms, arm64)
        if got != primary:
            raise Mismatch("section %s,%s has %d relocation entries for %d ELF relocations"
                           % (*target, got, primary))

    def elf_bytes(sec, start, size):
        return elf_data[sec["offset"] + start:sec["offset"] + start + size]

    # Bytes of every section placed, and of every defined symbol.
    checked = 0
    for index, addr in base.items():
        sec = sections[index]
        if sec["type"] == "NOBITS":
            continue
        rel = relocs.get(index, [])
        if not sec["name"].startswith(".debug_"):
            if masked(elf_bytes(sec, 0, sec["size"]), 0, rel) != \
                    masked(mach.bytes_at(addr, sec["size"]), 0, rel):
                raise Mismatch("bytes of ELF section %s differ at Mach-O 0x%x"
                               % (sec["name"], addr))
            checked += 1
    for s in symbols:
        if s["type"] in ("FUNC", "OBJECT") and s["ndx"].isdigit() and s["size"] and \
                int(s["ndx"]) in base:
            sec = sections[int(s["ndx"])]
            if sec["type"] == "NOBITS":
                continue
            rel = relocs.get(sec["index"], [])
            addr = base[sec["index"]] + s["value"]
            if masked(elf_bytes(sec, s["value"], s["size"]), s["value"], rel) != \
                    masked(mach.bytes_at(addr, s["size"]), s["value"], rel):
                raise Mismatch("bytes of symbol %s differ" % s["name"])
            checked += 1

    # Every entry, resolved at the object's own addresses, reaches the ELF target.
    resolved = 0
    for index, rel in relocs.items():
        sec = sections.get(index)
        if sec is None or sec["name"].startswith(".debug_") or index not in base:
            continue
        target = macho_name(sec["name"], sec["type"], sec["flags"])
        entries = mach.relocations(mach.find(*target))
        for r in rel:
            place = base[index] + r["offset"]
            tsec = by_name_or_none(sections, r["sym"])
            named = [m for g, m in groups.get("_" + r["sym"], []) if g != "undef"]
            if tsec is not None and tsec["index"] in base:
                dest = base[tsec["index"]] + r["addend"]
            elif tsec is None and len(named) == 1:
                dest = named[0]["value"] + r["addend"]
            else:
                continue  # undefined targets resolve only at link time
            pcrel = r["type"] in ("R_X86_64_PC32", "R_X86_64_PLT32", "R_X86_64_GOTPCREL",
                                  "R_X86_64_GOTPCRELX", "R_X86_64_REX_GOTPCRELX",
                                  "R_X86_64_PC64", "R_AARCH64_PREL32", "R_AARCH64_PREL64")
            insn = r["type"].startswith("R_AARCH64_") and r["type"] not in FIELD_SIZES
            want = dest if insn else (dest - place if pcrel else dest)
            got = mach.linked_value(entries, place - mach.find(*target)["addr"],
                                    FIELD_SIZES.get(r["type"], 4), insn, target)
            if got != want:
                raise Mismatch("%s+0x%x (%s against %s%+d) resolves to 0x%x, expected 0x%x"
                               % (sec["name"], r["offset"], r["type"], r["sym"], r["addend"],
                                  got, want))
            resolved += 1

    # DWARF fields after relocation.
    by_name = {}
    for sec in sections.values():
        by_name.setdefault(sec["name"], sec)
    fields = 0
    for index, rel in relocs.items():
        sec = sections.get(index)
        if sec is None or not sec["name"].startswith(".debug_") or index not in base:
            continue
        for r in rel:
            size = DWARF_ABSOLUTE.get(r["type"])
            if size is None:
                raise Mismatch("unexpected %s in %s" % (r["type"], sec["name"]))
            tsec = by_name.get(r["sym"])
            named = [m for g, m in groups.get("_" + r["sym"], []) if g != "undef"]
            if tsec is not None and tsec["name"].startswith(".debug_"):
                piece = base[tsec["index"]] - mach_addr(mach, tsec) if tsec["index"] in base else 0
                want = r["addend"] + piece
            elif tsec is not None and tsec["index"] in base:
                want = base[tsec["index"]] + r["addend"]
            elif tsec is None and len(named) == 1:
                want = named[0]["value"] + r["addend"]
            else:
                continue
            got = int.from_bytes(mach.bytes_at(base[index] + r["offset"], size), "little")
            if got != want:
                raise Mismatch("%s+0x%x (%s against %s%+d): 0x%x, expected 0x%x"
                               % (sec["name"], r["offset"], r["type"], r["sym"], r["addend"],
                                  got, want))
            fields += 1
    return checked, fields, resolved


def by_name_or_none(sections, name):
    for sec in sections.values():
        if sec["name"] == name:
            return sec
    return None


def mach_addr(mach, sec):
    """Start address of the Mach-O DWARF section an ELF DWARF section maps onto."""
    ms = mach.find("__DWARF", ("__" + sec["name"][1:])[:16])
    return ms["addr"] if ms else 0


def main(argv):
    parser = argparse.ArgumentParser(prog="crosscheck_elf.py")
    parser.add_argument("--index", action="append", default=[])
    parser.add_argument("pairs", nargs="*", help="MACHO ELF pairs")
    args = parser.parse_args(argv)
    if len(args.pairs) % 2:
        parser.error("give MACHO ELF pairs")
    pairs = list(zip(args.pairs[::2], args.pairs[1::2]))
    for index in args.index:
        with open(index) as f:
            for line in f:
                words = line.split()
                if len(words) >= 3:
                    pairs.append((words[1], words[2]))
    if not pairs:
        parser.error("nothing to check")
    failures = 0
    for macho, elf in pairs:
        try:
            checked, fields, resolved = crosscheck(macho, elf)
            print("%s: ok (%d byte ranges, %d relocations resolved, %d DWARF fields)"
                  % (macho, checked, resolved, fields))
        except (Mismatch, OSError, subprocess.CalledProcessError, struct.error, ValueError) as e:
            print("%s: error: %s" % (macho, e))
            failures += 1
    print("%d passed, %d failed" % (len(pairs) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
