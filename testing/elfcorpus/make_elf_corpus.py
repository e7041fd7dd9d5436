#!/usr/bin/env python3
"""Builds the ELF round-trip corpus with this machine's GCC and GNU binutils.

usage: make_elf_corpus.py --out DIR --fixtures SRC --project ROOT --cc GCC --cxx G++
                          [--arm64-cc GCC] [--arm64-cxx G++] [--as AS] [--ld LD]

Compiles the C and C++ fixture sources and a few of this project's own sources
under several option sets (x86-64 and AArch64, -O0/-O2, DWARF 4 and 5,
-ffunction-sections, -fPIC, -gz), merges some objects with `ld -r`, and
assembles edge objects with `as` (no symbols, empty and NOBITS sections, odd
alignments, common symbols, more sections than the ELF header can count), and
a unit compiled with and without a declaration that moves its DIEs.
Writes DIR/<variant>/<name>.o (assembler sources in DIR/edge-src) and DIR/index.txt, one "<variant>/<name> <path>"
line per object. Paths of the sources are mapped to fixed names, so the
objects are the same bytes in every checkout.
"""

import argparse
import os
import subprocess
import sys

C_SOURCES = ["area.c", "geometry.c", "registry.c", "report.c"]
CXX_SOURCES = ["canvas.cpp", "layout.cpp", "scene.cpp", "templates.cpp"]
# Units that define main, left out of the `ld -r` merges.
HAS_MAIN = {"report", "layout"}
# This project's own sources: C++20 with the core headers.
PROJECT_SOURCES = [
    "core-boundary/mccas/src/ElfReader.cpp",
    "core-boundary/dwarf/src/DWARFFormValue.cpp",
    "core-boundary/support/src/Error.cpp",
]
PROJECT_INCLUDES = [
    "core-boundary/support/include",
    "core-boundary/dwarf/include",
    "core-boundary/cas/include",
    "core-boundary/mccas/include",
]

EDGE_ASM = {
    # No symbols at all: one section of bytes.
    "nosymbols": '.section .rodata.blob,"a"\n.byte 1,2,3,4,5\n',
    # Empty sections, a NOBITS section and odd alignments.
    "sections": (
        '.text\n.globl f\nf: ret\n'
        '.section .empty,"a"\n'
        '.section .bss.big,"aw",@nobits\n.balign 64\nbig: .zero 4096\n'
        '.section .odd,"a"\n.byte 7\n.balign 8\n.byte 9\n.balign 32\n.byte 10\n'
        '.section .note.custom,"",@note\n.long 4,4,1\n.ascii "GNU\\0"\n.long 0\n'
    ),
    # Common and absolute symbols, weak and hidden ones.
    "symbols": (
        '.comm shared_buffer,256,32\n.lcomm local_buffer,16\n'
        '.globl absval\n.set absval,0x1234\n'
        '.text\n.weak w\nw: ret\n.globl h\n.hidden h\nh: nop\nret\n'
    ),
    # Calls and jumps to a local function of the same section, which the
    # assembler resolves without a relocation; f2 between them grows in the
    # second object, and a global call keeps its relocation.
    "localcalls": "",
    "localcalls_grown": "",
}


def local_calls_asm(filler):
    return (
        '.text\n.type f1,@function\nf1: call f3\njmp f3\njne f3\ncall g\nret\n.size f1,.-f1\n'
        '.type f2,@function\nf2: .fill %d,1,0x90\nret\n.size f2,.-f2\n'
        '.type f3,@function\nf3: ret\n.size f3,.-f3\n'
        '.globl g\n.type g,@function\ng: call f1\nlea f1(%%rip),%%rax\nret\n.size g,.-g\n' % filler
    )


def run(cmd):
    r = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        sys.stderr.write("make_elf_corpus: %s failed:\n%s" % (" ".join(cmd), r.stderr))
        sys.exit(1)


def many_sections_asm(count):
    lines = [".text"]
    for i in range(count):
        lines.append('.section .t%d,"ax",@progbits\nf%d: .byte %d' % (i, i, i % 256))
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--fixtures", required=True)
    ap.add_argument("--project", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--arm64-cc")
    ap.add_argument("--arm64-cxx")
    ap.add_argument("--as", dest="asm", default="as")
    ap.add_argument("--ld", default="ld")
    a = ap.parse_args()

    objects = []

    def emit(variant, name, cmd, path=None):
        d = os.path.join(a.out, variant)
        os.makedirs(d, exist_ok=True)
        out = path or os.path.join(d, name + ".o")
        run(cmd + ["-o", out])
        objects.append(("%s/%s" % (variant, name), out))
        return out

    prefix = ["-fdebug-prefix-map=%s=/vorn/fixtures" % a.fixtures,
              "-fdebug-prefix-map=%s=/vorn/src" % a.project]
    variants = [
        ("x86_64-O0-dwarf4", a.cc, a.cxx, ["-O0", "-gdwarf-4"]),
        ("x86_64-O2-dwarf5-sections", a.cc, a.cxx,
         ["-O2", "-gdwarf-5", "-ffunction-sections", "-fdata-sections"]),
        ("x86_64-O2-pic-gz", a.cc, a.cxx, ["-O2", "-g", "-fPIC", "-gz"]),
    ]
    if a.arm64_cc:
        variants.append(("aarch64-O2-dwarf5", a.arm64_cc, a.arm64_cxx, ["-O2", "-gdwarf-5"]))
    merged_inputs = {}
    for variant, cc, cxx, flags in variants:
        for src in C_SOURCES + CXX_SOURCES:
            compiler = cc if src.endswith(".c") else cxx
            if not compiler:
                continue
            name = os.path.splitext(src)[0]
            out = emit(variant, name, [compiler, "-c"] + flags + prefix +
                       [os.path.join(a.fixtures, src)])
            if name not in HAS_MAIN:
                merged_inputs.setdefault(variant, []).append(out)

    # This project's sources, as the benchmarks and users build them.
    includes = sum((["-I", os.path.join(a.project, i)] for i in PROJECT_INCLUDES), [])
    for src in PROJECT_SOURCES:
        name = os.path.splitext(os.path.basename(src))[0]
        emit("project-O2-g", name, [a.cxx, "-c", "-std=c++20", "-O2", "-g"] + prefix + includes +
             [os.path.join(a.project, src)])

    # A pointer whose locations are implicit pointers to a local's DIE, and
    # the same unit with a type declared before it (every DIE moves).
    for version in ("4", "5"):
        for name, extra in (("pointed", []), ("pointed_moved", ["-DEXTRA"])):
            emit("moved-dies-dwarf" + version, name,
                 [a.cc, "-c", "-O2", "-gdwarf-" + version] + extra + prefix +
                 [os.path.join(a.fixtures, "pointed.c")])

    # Several units in one object, with their COMDAT groups.
    d = os.path.join(a.out, "ld-r")
    os.makedirs(d, exist_ok=True)
    for variant in ("x86_64-O0-dwarf4", "x86_64-O2-dwarf5-sections"):
        out = os.path.join(d, variant + ".o")
        run([a.ld, "-r", "-o", out] + merged_inputs[variant])
        objects.append(("ld-r/" + variant, out))

    # Edge objects.
    d = os.path.join(a.out, "edge-src")
    os.makedirs(d, exist_ok=True)
    sources = dict(EDGE_ASM)
    sources["many_sections"] = many_sections_asm(65300)
    sources["localcalls"] = local_calls_asm(200)
    sources["localcalls_grown"] = local_calls_asm(264)
    for name, text in sorted(sources.items()):
        s = os.path.join(d, name + ".s")
        with open(s, "w") as f:
            f.write(text)
        emit("edge", name, [a.asm, s])

    with open(os.path.join(a.out, "index.txt.tmp"), "w") as f:
        for name, path in objects:
            f.write("%s %s\n" % (name, path))
    os.replace(os.path.join(a.out, "index.txt.tmp"), os.path.join(a.out, "index.txt"))


if __name__ == "__main__":
    main()
