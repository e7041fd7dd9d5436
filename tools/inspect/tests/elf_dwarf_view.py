"""The DWARF view of vorn-inspect on ELF graphs agrees with GNU readelf on the same files.

usage: elf_dwarf_view.py BIN_DIR SCRATCH CORPUS_INDEX

Every object of the ELF corpus whose DWARF sections are not compressed is stored with
vorn-ingest and listed with `vorn-inspect --dwarf-dump`. Its strings must be those of
`readelf --debug-dump=str` in section order, and its line rows (address and line, end of
sequence rows left out) those of `readelf --debug-dump=decodedline`, whose addresses are, as
the view's, the relocated ones.
"""

import os
import re
import shutil
import subprocess
import sys


def run(*args):
    return subprocess.run(args, check=True, capture_output=True).stdout.decode("latin-1")


def readelf_strings(elf):
    data = bytearray()
    for line in run("readelf", "--debug-dump=str", elf).splitlines():
        m = re.match(r"^\s+0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ?){1,4})", line)
        if m:
            data += bytes.fromhex(m.group(1).replace(" ", ""))
    strings = data.split(b"\0")
    if strings and strings[-1] == b"":
        strings.pop()
    return [s.decode("latin-1") for s in strings]


def readelf_rows(elf):
    rows = []
    for line in run("readelf", "--debug-dump=decodedline", elf).splitlines():
        m = re.match(r"^\S+\s+(\d+)\s+(0x[0-9a-f]+|\d+)\b", line)
        if m:
            rows.append((int(m.group(2), 0), int(m.group(1))))
    return rows


def view(bin_dir, store, path):
    cas_id = run(os.path.join(bin_dir, "vorn-ingest"), "--cas=" + store, path).split()[0]
    text = run(os.path.join(bin_dir, "vorn-inspect"), "--cas=" + store, "--dwarf-dump", cas_id)
    strings, rows, lines = [], [], text.splitlines()
    for i, line in enumerate(lines):
        if line.strip().startswith("mc:debug_string ") and i + 1 < len(lines):
            m = re.match(r'^\s*0x[0-9a-f]+: "(.*)"$', lines[i + 1])
            if m:
                strings.append(m.group(1).encode("latin-1").decode("unicode_escape"))
        m = re.match(r"^\s*0x([0-9a-f]{16})\s+(\d+)\s+\d+\s+\d+\s+\d+\s+\d+(.*)$", line)
        if m and "end_sequence" not in m.group(3):
            rows.append((int(m.group(1), 16), int(m.group(2))))
    return strings, rows


def main(argv):
    bin_dir, scratch, index = argv[:3]
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    with open(index) as f:
        objects = [line.split() for line in f if line.strip()]
    failures = checked = 0
    for name, path in objects:
        if name.startswith("edge/") or "-gz" in name:
            continue
        store = os.path.join(scratch, name.replace("/", "-"))
        strings, rows = view(bin_dir, store, path)
        for what, want, got in (("strings", readelf_strings(path), strings),
                                ("line rows", readelf_rows(path), rows)):
            if want != got:
                failures += 1
                first = next((i for i, (w, g) in enumerate(zip(want, got)) if w != g),
                             min(len(want), len(got)))
                print("%s: %s differ at %d: readelf %r, vorn-inspect %r (%d and %d in all)"
                      % (name, what, first, want[first:first + 3], got[first:first + 3],
                         len(want), len(got)))
            elif not want:
                failures += 1
                print("%s: no %s to compare" % (name, what))
        checked += 1
    print("%d objects checked, %d differences" % (checked, failures))
    return 1 if failures or checked < 10 else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
