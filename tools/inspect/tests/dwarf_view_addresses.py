"""The DWARF view and --die-refs of vorn-inspect print the object's own addresses, also where the
object relocates its DWARF fields (and the store keeps them position-independent).

usage: dwarf_view_addresses.py BIN_DIR MACHOGEN_DIR SCRATCH FIXTURE_DIR

Each ELF object of the fixtures (FIXTURE_DIR/elf/<variant>/*.o) is converted with --debug-relocations, stored with vorn-ingest and listed with
vorn-inspect. The expected addresses come from GNU readelf on the ELF object: each relocated
value (DW_AT_low_pc, a DW_OP_addr operand, the start of a line sequence and the rows after it)
plus where the generator placed the ELF section the relocation names.
"""

import glob
import os
import re
import shutil
import subprocess
import sys


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def section_bases(elf, machogen):
    """ELF section name -> Mach-O address of its start, as the generator lays the file out."""
    sys.path.insert(0, machogen)
    import elf2macho
    with open(elf, "rb") as f:
        conv = elf2macho.Converter(elf2macho.ElfObject(f.read(), elf), None)
    conv.convert()
    bases = {}
    for index, piece in conv.pieces.items():
        if not piece.out.debug and piece.out.macho is not None:
            bases[conv.elf.sections[index].name] = piece.out.macho.addr + piece.offset
    return bases


def relocated_bases(elf, section, bases):
    """Offset in the DWARF section -> Mach-O base of the 8-byte address relocated there."""
    symbols = {}  # name -> section name, for named targets
    names = {}
    for line in run("readelf", "-SW", elf).splitlines():
        m = re.match(r"^\s*\[\s*(\d+)\]\s+(\S+)", line)
        if m:
            names[int(m.group(1))] = m.group(2)
    for line in run("readelf", "-sW", elf).splitlines():
        f = line.split()
        if len(f) >= 8 and f[6].isdigit():
            symbols.setdefault(f[7], names.get(int(f[6])))
    out, inside = {}, False
    for line in run("readelf", "-rW", elf).splitlines():
        if line.startswith("Relocation section"):
            inside = "'.rela%s'" % section in line
            continue
        f = line.split()
        if inside and len(f) >= 5 and f[2] in ("R_X86_64_64", "R_AARCH64_ABS64"):
            target = symbols.get(f[4], f[4])
            if target in bases:
                out[int(f[0], 16)] = bases[target]
    return out


def readelf_addresses(elf, bases):
    info = run("readelf", "--debug-dump=info", elf)
    at = relocated_bases(elf, ".debug_info", bases)
    low_pcs, op_addrs = [], []
    for m in re.finditer(r"<([0-9a-f]+)>\s+DW_AT_low_pc\s*:\s*(0x[0-9a-f]+|\d+)\s*$", info, re.M):
        low_pcs.append(at.get(int(m.group(1), 16), 0) + int(m.group(2), 0))
    for m in re.finditer(r"<([0-9a-f]+)>\s+DW_AT_location\s*:\s*9 byte block: 3 .*"
                         r"\(DW_OP_addr: ([0-9a-f]+)\)", info):
        op_addrs.append(at.get(int(m.group(1), 16) + 2, 0) + int(m.group(2), 16))
    # A sequence lies in one section: the one its first DW_LNE_set_address names (the
    # operand follows the opcode's 0, length and sub-opcode bytes).
    line_at = relocated_bases(elf, ".debug_line", bases)
    starts, new_sequence = [], True
    for line in run("readelf", "--debug-dump=rawline", elf).splitlines():
        m = re.match(r"^\s*\[0x([0-9a-f]+)\]\s+Extended opcode (\d+):", line)
        if m and m.group(2) == "2" and new_sequence:
            starts.append(line_at.get(int(m.group(1), 16) + 3, 0))
            new_sequence = False
        elif m and m.group(2) == "1":
            new_sequence = True
    rows, seq = [], 0
    for line in run("readelf", "--debug-dump=decodedline", elf).splitlines():
        m = re.match(r"^\S+\s+(\d+|-)\s+(0x[0-9a-f]+|\d+)\b", line)
        if not m:
            continue
        if m.group(1) == "-":
            seq += 1  # the end of a sequence
        else:
            rows.append((starts[seq] if seq < len(starts) else 0) + int(m.group(2), 0))
    return low_pcs, op_addrs, rows


def inspect_addresses(die_refs, dwarf):
    def value(text):
        return int.from_bytes(bytes(int(b, 16) for b in text.split()), "little")
    low_pcs = [value(m.group(1)) for m in re.finditer(
        r"DW_AT_low_pc\s+DW_FORM_addr\s+\[\w+\]\s+\[([0-9A-F ]*)\]", die_refs)]
    op_addrs = [value(m.group(1)) for m in re.finditer(
        r"DW_AT_location\s+DW_FORM_(?:exprloc|block1)\s+\[\w+\]\s+\[9 3 ([0-9A-F ]*)\]",
        die_refs)]
    rows = []
    for line in dwarf.splitlines():
        m = re.match(r"^\s*0x([0-9a-f]{16})\s+\d+\s+\d+\s+\d+\s+\d+\s+\d+(.*)$", line)
        if m and "end_sequence" not in m.group(2):
            rows.append(int(m.group(1), 16))
    return low_pcs, op_addrs, rows


def main(argv):
    bin_dir, machogen, scratch, fixtures = argv[:4]
    sys.path.insert(0, machogen)
    import elf2macho

    failures = 0
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    elves = sorted(glob.glob(os.path.join(fixtures, "elf", "*", "*.o")))
    if not elves:
        print("no ELF fixtures under %s" % fixtures)
        return 1
    for elf in elves:
        name = os.path.basename(os.path.dirname(elf)) + "-" + os.path.basename(elf)
        macho = os.path.join(scratch, name)
        elf2macho.convert_file(elf, macho, debug_relocations=True)
        store = os.path.join(scratch, "store-" + name)
        cas_id = run(os.path.join(bin_dir, "vorn-ingest"), "--cas=" + store, macho).split()[0]
        inspect = [os.path.join(bin_dir, "vorn-inspect"), "--cas=" + store, "--dwarf-sections-only"]
        got = inspect_addresses(run(*inspect, "--die-refs", cas_id),
                                run(*inspect, "--dwarf-dump", cas_id))
        want = readelf_addresses(elf, section_bases(elf, machogen))
        for what, w, g in zip(("DW_AT_low_pc", "DW_OP_addr", "line rows"), want, got):
            if w != g:
                failures += 1
                print("%s: %s: readelf %s, vorn-inspect %s"
                      % (elf, what, [hex(v) for v in w], [hex(v) for v in g]))
            else:
                print("%s: %s: %d addresses agree" % (elf, what, len(w)))
        # The object must exercise the stored form: addresses not at their atom's start.
        if len(set(want[0])) < 2 or len(set(want[2])) < 2:
            failures += 1
            print("%s: too few distinct addresses for the check to mean anything" % elf)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
