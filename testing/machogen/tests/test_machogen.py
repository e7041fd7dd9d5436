"""Tests of the fixture generator: section and symbol mapping, relocation shapes,
errors, determinism, and the corpus and edge-object scripts.

Run with `python3 -m unittest discover -s testing/machogen/tests`;
ctest runs it as fixtures.machogen_unit. Compilers come from VORN_MACHOGEN_CC and
VORN_MACHOGEN_ARM64_CC (default gcc and aarch64-linux-gnu-gcc when installed).
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
MACHOGEN = os.path.dirname(HERE)
sys.path.insert(0, MACHOGEN)

import check_macho  # noqa: E402
import crosscheck_elf  # noqa: E402

CC = os.environ.get("VORN_MACHOGEN_CC") or "gcc"
ARM64_CC = os.environ.get("VORN_MACHOGEN_ARM64_CC") or shutil.which("aarch64-linux-gnu-gcc")
ELF2MACHO = os.path.join(MACHOGEN, "elf2macho.py")

S_ZEROFILL = 1
N_EXT, N_PEXT, N_SECT = 0x1, 0x10, 0xE
N_WEAK_REF, N_WEAK_DEF = 0x40, 0x80


def parse(data):
    """Sections, symbols (with their LC_DYSYMTAB group) and commands of an object."""
    ncmds = struct.unpack_from("<I", data, 16)[0]
    pos, sections, symbols, commands = 32, [], [], []
    dysym = None
    symtab = None
    for _ in range(ncmds):
        cmd, size = struct.unpack_from("<II", data, pos)
        commands.append(cmd)
        if cmd == 0x19:
            for k in range(struct.unpack_from("<I", data, pos + 64)[0]):
                f = struct.unpack_from("<16s16sQQIIIIIIII", data, pos + 72 + 80 * k)
                relocs = [struct.unpack_from("<iI", data, f[6] + 8 * i) for i in range(f[7])]
                sections.append(dict(
                    name=(f[1].rstrip(b"\0").decode(), f[0].rstrip(b"\0").decode()), addr=f[2],
                    size=f[3], offset=f[4], align=f[5], flags=f[8],
                    relocs=[(a, w & 0xFFFFFF, w >> 24 & 1, w >> 25 & 3, w >> 27 & 1, w >> 28)
                            for a, w in relocs]))
        elif cmd == 0x2:
            symtab = struct.unpack_from("<IIII", data, pos + 8)
        elif cmd == 0xB:
            dysym = struct.unpack_from("<6I", data, pos + 8)
        pos += size
    if symtab:
        symoff, nsyms, stroff, _ = symtab
        for i in range(nsyms):
            strx, ntype, nsect, ndesc, value = struct.unpack_from("<IBBHQ", data, symoff + 16 * i)
            name = data[stroff + strx:data.index(b"\0", stroff + strx)].decode()
            group = "local" if i < dysym[1] else "ext" if i < dysym[1] + dysym[3] else "undef"
            symbols.append(dict(name=name, type=ntype, sect=nsect, desc=ndesc, value=value,
                                group=group))
    return dict(sections=sections, symbols=symbols, commands=commands)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def section(obj, seg, sect):
    for s in obj["sections"]:
        if s["name"] == (seg, sect):
            return s
    return None


def symbol(obj, name):
    found = [s for s in obj["symbols"] if s["name"] == name]
    assert len(found) == 1, (name, found)
    return found[0]


class Work(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def compile(self, source, name="in.o", cc=CC, flags=("-g", "-O1")):
        src = self.path(name + ".c")
        with open(src, "w") as f:
            f.write(source)
        out = self.path(name)
        subprocess.run([cc, "-c", *flags, "-o", out, src], check=True)
        return out

    def convert(self, elf, out="out.o", extra=()):
        proc = subprocess.run([sys.executable, ELF2MACHO, *extra, elf, self.path(out)],
                              capture_output=True, text=True)
        return proc, self.path(out)

    def converted(self, elf, extra=()):
        proc, out = self.convert(elf, extra=extra)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIsNone(check_macho.check_file(out))
        with open(out, "rb") as f:
            return parse(f.read())


SAMPLE = r"""
#include <stddef.h>
struct Pair { int A; double B; };
int Counter = 3;
int Tentative;
static int Hidden[64];
const struct Pair Table[] = {{1, 2.5}, {2, 4.5}};
extern int external(const char *);
__attribute__((weak)) int weakFn(void) { return 1; }
__attribute__((visibility("hidden"))) int hiddenFn(void) { return 2; }
extern int maybe(void) __attribute__((weak));
__attribute__((noinline)) static int helper(int X) { return X * 7 + Hidden[X & 63]; }
__attribute__((constructor)) static void init(void) { Hidden[0] = 1; }
double scale(double V) { return V * 1.61803398875; }
int run(int X) {
  Hidden[X & 63] = X;
  if (maybe)
    X += maybe();
  return external("first string") + external("second string") + helper(X) + Table[X & 1].A;
}
"""


class SectionMapping(Work):
    def test_sections_map_by_kind_and_zerofill_comes_last(self):
        obj = self.converted(self.compile(SAMPLE))
        cases = [
            (("__TEXT", "__text"), 0x80000400),
            (("__TEXT", "__cstring"), 0x2),
            (("__TEXT", "__const"), 0x0),
            (("__TEXT", "__literal8"), 0x4),
            (("__DATA", "__data"), 0x0),
            (("__DATA", "__mod_init_func"), 0x9),
            (("__TEXT", "__eh_frame"), 0x6800000B),
            (("__DWARF", "__debug_info"), 0x02000000),
            (("__DWARF", "__debug_abbrev"), 0x02000000),
            (("__DWARF", "__debug_line"), 0x02000000),
            (("__DWARF", "__debug_str"), 0x02000000),
            (("__DATA", "__bss"), S_ZEROFILL),
        ]
        for name, flags in cases:
            with self.subTest(section=name):
                s = section(obj, *name)
                self.assertIsNotNone(s)
                self.assertEqual(s["flags"], flags)
        names = [s["name"] for s in obj["sections"]]
        self.assertNotIn(("__TEXT", "__comment"), names)
        self.assertEqual(obj["sections"][-1]["name"], ("__DATA", "__bss"))
        self.assertEqual(obj["sections"][-1]["offset"], 0)
        addr = 0
        for s in obj["sections"]:
            self.assertEqual(s["addr"] % (1 << s["align"]), 0)
            self.assertGreaterEqual(s["addr"], addr)
            addr = s["addr"] + s["size"]
        for s in obj["sections"]:
            if s["name"][0] == "__DWARF":
                self.assertEqual(s["relocs"], [], s["name"])

    def test_load_commands_are_segment_build_version_symtab_dysymtab(self):
        obj = self.converted(self.compile(SAMPLE))
        self.assertEqual(obj["commands"], [0x19, 0x32, 0x2, 0xB])

    def test_long_dwarf_names_are_cut_to_sixteen_bytes(self):
        elf = self.compile(SAMPLE)
        blob = self.path("offsets.bin")
        with open(blob, "wb") as f:
            f.write(bytes(range(24)))
        subprocess.run(["objcopy", "--add-section", ".debug_str_offsets=" + blob, elf], check=True)
        obj = self.converted(elf)
        s = section(obj, "__DWARF", "__debug_str_offs")
        self.assertIsNotNone(s)
        with open(self.path("out.o"), "rb") as f:
            data = f.read()
        self.assertEqual(data[s["offset"]:s["offset"] + s["size"]], bytes(range(24)))

    def test_dwarf_only_sections_keeps_the_listed_ones(self):
        elf = self.compile(SAMPLE)
        cases = [
            ("debug_info,.debug_abbrev", {"__debug_info", "__debug_abbrev"}),
            ("debug_str", {"__debug_str"}),
            ("", set()),
        ]
        for arg, want in cases:
            with self.subTest(arg=arg):
                obj = self.converted(elf, extra=["--dwarf-only-sections", arg])
                got = {s["name"][1] for s in obj["sections"] if s["name"][0] == "__DWARF"}
                self.assertEqual(got, want)
                self.assertIsNotNone(section(obj, "__TEXT", "__text"))

    def test_offsets_into_dropped_dwarf_sections_stay_section_relative(self):
        elf = self.compile(SAMPLE)
        obj = self.converted(elf, extra=["--dwarf-only-sections", "debug_info,debug_abbrev"])
        with open(self.path("out.o"), "rb") as f:
            data = f.read()
        info = section(obj, "__DWARF", "__debug_info")
        relocs = crosscheck_elf.elf_relocs(elf, crosscheck_elf.elf_sections(elf))
        sections = crosscheck_elf.elf_sections(elf)
        index = [i for i, sec in sections.items() if sec["name"] == ".debug_info"][0]
        checked = 0
        for r in relocs[index]:
            if r["sym"] in (".debug_str", ".debug_line"):
                at = info["offset"] + r["offset"]
                self.assertEqual(struct.unpack_from("<I", data, at)[0], r["addend"], r)
                checked += 1
        self.assertGreater(checked, 3)


class Symbols(Work):
    def test_names_groups_and_flags(self):
        obj = self.converted(self.compile(SAMPLE, flags=("-g", "-O1", "-fcommon")))
        cases = [
            ("_Counter", "ext", N_SECT | N_EXT, 0),
            ("_run", "ext", N_SECT | N_EXT, 0),
            ("_weakFn", "ext", N_SECT | N_EXT, N_WEAK_DEF),
            ("_hiddenFn", "ext", N_SECT | N_EXT | N_PEXT, 0),
            ("_Hidden", "local", N_SECT, 0),
            ("_helper", "local", N_SECT, 0),
            ("_external", "undef", N_EXT, 0),
            ("_maybe", "undef", N_EXT, N_WEAK_REF),
            ("_Tentative", "undef", N_EXT, 2 << 8),  # common: size in n_value, log2 alignment
        ]
        for name, group, ntype, desc in cases:
            with self.subTest(symbol=name):
                s = symbol(obj, name)
                self.assertEqual((s["group"], s["type"], s["desc"]), (group, ntype, desc))
        self.assertEqual(symbol(obj, "_Tentative")["value"], 4)
        groups = [s["group"] for s in obj["symbols"]]
        self.assertEqual(groups, sorted(groups, key=["local", "ext", "undef"].index))
        for group in ("ext", "undef"):
            names = [s["name"].encode() for s in obj["symbols"] if s["group"] == group]
            self.assertEqual(names, sorted(names))
        for s in obj["symbols"]:
            self.assertFalse(s["name"].startswith(("_.L", "_$")), s["name"])


class Relocations(Work):
    def test_x86_64_shapes(self):
        obj = self.converted(self.compile(SAMPLE))
        text = section(obj, "__TEXT", "__text")
        types = {(r[5], r[2], r[4]) for r in text["relocs"]}
        self.assertIn((2, 1, 1), types)  # BRANCH pcrel extern (call external)
        self.assertIn((1, 1, 0), types)  # SIGNED pcrel to a section (strings)
        addresses = [r[0] for r in text["relocs"]]
        self.assertEqual(addresses, sorted(addresses, reverse=True))
        eh = section(obj, "__TEXT", "__eh_frame")
        kinds = [r[5] for r in eh["relocs"]]
        self.assertEqual(kinds[0::2], [5] * (len(kinds) // 2))  # SUBTRACTOR ...
        self.assertEqual(kinds[1::2], [0] * (len(kinds) // 2))  # ... then UNSIGNED
        init = section(obj, "__DATA", "__mod_init_func")
        self.assertEqual([(r[5], r[3]) for r in init["relocs"]], [(0, 3)])

    def test_code_models_resolve_to_the_elf_targets(self):
        # GOT loads (-fPIC) and 32-bit absolute addresses (-fno-pie) besides the PIE default;
        # the cross-check resolves every entry at the object's addresses.
        for flags in (("-fPIC",), ("-fno-pie",)):
            with self.subTest(flags=flags):
                elf = self.compile(SAMPLE, flags=("-g", "-O1") + flags)
                proc, out = self.convert(elf)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                checked, fields, resolved = crosscheck_elf.crosscheck(out, elf)
                self.assertGreater(resolved, 3)
                self.assertGreater(fields, 10)

    @unittest.skipUnless(ARM64_CC, "no aarch64-linux-gnu-gcc")
    def test_arm64_addends_and_symbols(self):
        obj = self.converted(self.compile(SAMPLE, cc=ARM64_CC))
        text = section(obj, "__TEXT", "__text")
        relocs = text["relocs"]
        for i, r in enumerate(relocs):
            if r[5] == 10:  # ADDEND: the next entry uses it at the same address
                self.assertEqual(relocs[i + 1][0], r[0])
                self.assertIn(relocs[i + 1][5], (2, 3, 4))
            else:
                self.assertEqual(r[4], 1, "arm64 code relocations name symbols")
        self.assertTrue(any(r[5] == 10 for r in relocs), "second string needs an addend")
        self.assertTrue(any(r[5] == 3 for r in relocs))
        self.assertTrue(any(r[5] == 4 for r in relocs))
        self.assertTrue(any(r[5] == 2 for r in relocs))


class Errors(Work):
    def elf_variant(self, patch):
        elf = self.compile("int f(void) { return 1; }\n")
        with open(elf, "rb") as f:
            data = bytearray(f.read())
        patch(data)
        bad = self.path("bad.o")
        with open(bad, "wb") as f:
            f.write(data)
        return bad

    def test_bad_inputs_fail_without_output(self):
        cases = [
            ("not ELF", lambda d: d.__setitem__(slice(0, 4), b"\xcf\xfa\xed\xfe"), "not an ELF"),
            ("32-bit", lambda d: d.__setitem__(4, 1), "not a 64-bit"),
            ("big-endian", lambda d: d.__setitem__(5, 2), "little-endian"),
            ("executable", lambda d: struct.pack_into("<H", d, 16, 2), "relocatable"),
            ("machine", lambda d: struct.pack_into("<H", d, 18, 40), "unsupported machine"),
            ("truncated", lambda d: d.__delitem__(slice(len(d) // 2, None)), "past the end"),
        ]
        for what, patch, message in cases:
            with self.subTest(case=what):
                bad = self.elf_variant(patch)
                out = self.path("kept.o")
                with open(out, "wb") as f:
                    f.write(b"previous contents")
                proc = subprocess.run([sys.executable, ELF2MACHO, bad, out], capture_output=True,
                                      text=True)
                self.assertEqual(proc.returncode, 1)
                self.assertIn("elf2macho: %s: " % bad, proc.stderr)
                self.assertIn(message, proc.stderr)
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), b"previous contents")
                leftovers = [n for n in os.listdir(self.dir) if n.startswith(".elf2macho")]
                self.assertEqual(leftovers, [])

    def test_missing_input_and_bad_filter(self):
        proc, out = self.convert(self.path("absent.o"))
        self.assertEqual(proc.returncode, 1)
        self.assertFalse(os.path.exists(out))
        elf = self.compile("int f(void) { return 1; }\n")
        proc, out = self.convert(elf, extra=["--dwarf-only-sections", "text"])
        self.assertEqual(proc.returncode, 1)
        self.assertIn("not a DWARF section", proc.stderr)
        self.assertFalse(os.path.exists(out))

    def test_thread_local_data_is_refused(self):
        elf = self.compile("__thread int T;\nint get(void) { return T; }\n")
        proc, out = self.convert(elf)
        self.assertEqual(proc.returncode, 1)
        self.assertIn("thread-local", proc.stderr)


class Determinism(Work):
    def test_same_input_same_bytes(self):
        elf = self.compile(SAMPLE)
        outputs = []
        for name in ("a.o", "b.o"):
            proc, out = self.convert(elf, out=name)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(out, "rb") as f:
                outputs.append(f.read())
        self.assertEqual(outputs[0], outputs[1])

    def test_edge_objects_are_stable(self):
        script = os.path.join(MACHOGEN, "make_edge_objects.py")
        runs = []
        for name in ("one", "two"):
            subprocess.run([sys.executable, script, self.path(name)], check=True)
            files = sorted(os.listdir(self.path(name)))
            runs.append({n: read(os.path.join(self.path(name), n)) for n in files})
        self.assertEqual(runs[0], runs[1])
        listed = set()
        for manifest in ("valid.txt", "malformed.txt"):
            for line in runs[0][manifest].decode().splitlines():
                name, why = line.split(" ", 1)
                self.assertIn(name, runs[0])
                self.assertTrue(why)
                listed.add(name)
        self.assertEqual(listed, {n for n in runs[0] if n.endswith(".o")})
        self.assertNotIn(0x2, parse(runs[0]["no_symbols.o"])["commands"])
        self.assertEqual(struct.unpack_from("<I", runs[0]["arm64.o"], 4)[0], 0x0100000C)


class Corpus(Work):
    SCRIPT = os.path.join(MACHOGEN, "make_corpus.py")

    def run_corpus(self, *args):
        return subprocess.run([sys.executable, self.SCRIPT, *args], capture_output=True,
                              text=True)

    def read_all(self, d):
        return {n: read(os.path.join(d, n)) for n in sorted(os.listdir(d))}

    def test_changed_mode_changes_one_function_of_one_unit(self):
        self.assertEqual(self.run_corpus(self.path("a"), "4").returncode, 0)
        self.assertEqual(self.run_corpus("--changed", "--changed-unit", "2",
                                         self.path("b"), "4").returncode, 0)
        a, b = self.read_all(self.path("a")), self.read_all(self.path("b"))
        self.assertEqual(sorted(a), sorted(b))
        self.assertEqual(len([n for n in a if n.startswith("unit_")]), 4)
        self.assertEqual([n for n in a if a[n] != b[n]], ["unit_002.cpp"])

    def test_rewrite_keeps_unchanged_files(self):
        self.run_corpus(self.path("c"), "3")
        unit = os.path.join(self.path("c"), "unit_001.cpp")
        os.utime(unit, (1, 1))
        self.run_corpus("--changed", self.path("c"), "3")
        self.assertEqual(os.stat(unit).st_mtime, 1)
        self.assertNotEqual(os.stat(os.path.join(self.path("c"), "unit_000.cpp")).st_mtime, 1)

    def test_bad_counts(self):
        for args in (["0"], ["3", "--changed-unit", "3"]):
            with self.subTest(args=args):
                self.assertEqual(self.run_corpus(self.path("d"), *args).returncode, 2)


if __name__ == "__main__":
    unittest.main()
