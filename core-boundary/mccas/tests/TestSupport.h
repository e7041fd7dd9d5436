// Helpers for the object-file schema tests: fixtures, a tiny object writer,
// graph walks and a store wrapper that damages or counts objects.
#pragma once

#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ForwardingObjectStore.h"
#include "vorn/cas/ObjectStore.h"
#include "vorn/mccas/MCObjectProxy.h"
#include "vorn/mccas/MCSchema.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::mccasformats::v1::testing {

// Supplies what the object-file tests share: reading of files and index lists under the fixture
// directory, a writer for small Mach-O objects, a walk over the blocks below a root, and a store
// wrapper that counts stores or serves altered data. The list readers return an empty vector when
// their index can't be opened, so callers have to check for that. TinyObject::build returns the
// file's bytes and, on request, the positions of its parts, which put32 can then patch. After
// ingestion, serialize turns the graph back into bytes to compare with the input.
inline std::string fixtureDir() { return VORN_MCCAS_FIXTURE_DIR; }

// Binary mode keeps the bytes unchanged on every platform. A file that can't be opened gives an
// empty string, not an error.
inline std::string readFile(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream SS;
  SS << In.rdbuf();
  return SS.str();
}

// One index entry. The fields are read with >>, so none of them may contain white space.
struct Fixture {
  std::string Variant, MachO, Elf;
};

/// The converted objects listed in the fixture index.
inline std::vector<Fixture> loadFixtures() {
  std::vector<Fixture> Out;
  std::ifstream In(fixtureDir() + "/index.txt");
  Fixture F;
  // An entry is added only when all three words were read, so an incomplete last one is dropped.
  while (In >> F.Variant >> F.MachO >> F.Elf)
    Out.push_back(F);
  return Out;
}

/// The ELF corpus compiled here: "<variant>/<name>" and the object's path.
inline std::vector<std::pair<std::string, std::string>> loadElfCorpus() {
  std::vector<std::pair<std::string, std::string>> Out;
  std::ifstream In(fixtureDir() + "/elfcorpus/index.txt");
  std::string Name, Path;
  while (In >> Name >> Path)
    Out.emplace_back(Name, Path);
  return Out;
}

/// "<file> <description>" lines of an edge-object list.
inline std::vector<std::pair<std::string, std::string>> loadEdgeList(const std::string &Name) {
  std::vector<std::pair<std::string, std::string>> Out;
  std::ifstream In(fixtureDir() + "/edge/" + Name);
  std::string Line;
  while (std::getline(In, Line)) {
    // Splits at the first space only: "a.o bad size" gives "a.o" and "bad size". Lines without a
    // space, empty ones included, are skipped.
    size_t Space = Line.find(' ');
    if (Space != std::string::npos)
      Out.emplace_back(Line.substr(0, Space), Line.substr(Space + 1));
  }
  return Out;
}

/// Writes a minimal x86_64 relocatable object: one segment holding the given
/// sections, then a symbol table.
struct TinyObject {
  struct Sect {
    std::string Seg, Name;
    std::string Bytes;
    uint32_t Flags = 0;
  };
  struct Sym {
    std::string Name;
    uint8_t Sect; // 1-based
    uint64_t Offset; // in its section
  };
  /// A relocation entry of a section (1-based), written after the contents.
  struct Reloc {
    uint8_t Sect;
    uint32_t Address;
    uint32_t Info; // symbol or section number, pcrel, length, extern, type
  };
  std::vector<Sect> Sections;
  std::vector<Sym> Symbols;
  std::vector<Reloc> Relocs;
  uint32_t CpuType = 0x01000007;

  /// Info word of an x86_64 relocation entry.
  static uint32_t relocInfo(uint32_t SymOrSect, bool PCRel, uint32_t Log2Len, bool Extern,
                            uint32_t Type) {
    // Nothing is masked: SymOrSect must fit in 24 bits, Log2Len in 2 and Type in 4, or they spill
    // into their neighbours. For example, (1, true, 2, true, 2) gives 0x2d000001.
    return SymOrSect | (uint32_t(PCRel) << 24) | (Log2Len << 25) | (uint32_t(Extern) << 27) |
           (Type << 28);
  }

  // Positions within the built file, for tests that patch or inspect single fields. SectionAddrs
  // holds section addresses instead, which differ from the file offsets.
  struct Layout {
    size_t SegmentCmd, FirstSectionHeader, SymtabCmd, SymOff, StrOff;
    std::vector<size_t> SectionOffsets;
    std::vector<uint64_t> SectionAddrs;
  };

  // Works in two passes: the first fixes the position of each part, the second writes the parts
  // and pads with zeros up to those positions. A change in the size of a part must be made in
  // both. L may be null.
  std::string build(Layout *L = nullptr) const {
    // Writes the low byte first by shifting, so the result doesn't depend on the host's byte
    // order.
    auto Put32 = [](std::string &S, uint32_t V) {
      for (int I = 0; I < 4; ++I)
        S.push_back(static_cast<char>((V >> (8 * I)) & 0xff));
    };
    auto Put64 = [&](std::string &S, uint64_t V) {
      Put32(S, static_cast<uint32_t>(V));
      Put32(S, static_cast<uint32_t>(V >> 32));
    };
    // Fixed 16-byte field: longer names are cut, shorter ones filled with zeros, and a name of
    // exactly 16 characters has no terminator.
    auto Name16 = [](std::string &S, const std::string &N) {
      std::string F = N.substr(0, 16);
      F.resize(16, '\0');
      S += F;
    };
    // 72 bytes of segment command plus 80 per section header. Three sections give 312, the symbol
    // table command makes it 336, and after the 32-byte file header the contents start at 368.
    uint32_t SegSize = 72 + 80 * static_cast<uint32_t>(Sections.size());
    uint32_t SizeOfCmds = SegSize + 24;
    size_t Pos = 32 + SizeOfCmds;
    std::vector<size_t> Offsets;
    std::vector<uint64_t> Addrs;
    uint64_t Addr = 0;
    for (const Sect &S : Sections) {
      // Offsets are rounded up to four bytes, but addresses are packed. In sample() the sections
      // lie at offsets 368, 384 and 396, with addresses 0, 14 and 23.
      Pos = (Pos + 3) & ~size_t(3);
      Offsets.push_back(Pos);
      Addrs.push_back(Addr);
      Pos += S.Bytes.size();
      Addr += S.Bytes.size();
    }
    std::vector<size_t> RelOffs(Sections.size(), 0), NRelocs(Sections.size(), 0);
    Pos = (Pos + 7) & ~size_t(7);
    for (size_t I = 0; I < Sections.size(); ++I) {
      for (const Reloc &R : Relocs)
        NRelocs[I] += R.Sect == I + 1;
      // Sections without relocations keep offset and count zero in their headers. The others get
      // one run of 8-byte entries each.
      if (NRelocs[I]) {
        RelOffs[I] = Pos;
        Pos += 8 * NRelocs[I];
      }
    }
    size_t SymOff = (Pos + 7) & ~size_t(7);
    // The leading null makes index 0 the empty name, so real names start at 1. In sample() the two
    // symbols get 1 and 8.
    std::string Strings(1, '\0');
    std::vector<uint32_t> StrX;
    for (const Sym &S : Symbols) {
      StrX.push_back(static_cast<uint32_t>(Strings.size()));
      Strings += S.Name + '\0';
    }
    // The padding becomes part of the table and is counted in the size written to the symbol table
    // command.
    Strings.resize((Strings.size() + 7) & ~size_t(7), '\0');
    size_t StrOff = SymOff + 16 * Symbols.size();

    std::string O;
    Put32(O, 0xfeedfacf);
    Put32(O, CpuType);
    Put32(O, 3);
    Put32(O, 1);
    Put32(O, 2);
    Put32(O, SizeOfCmds);
    Put32(O, 0x2000);
    Put32(O, 0);
    size_t SegCmd = O.size();
    Put32(O, 0x19);
    Put32(O, SegSize);
    Name16(O, "");
    Put64(O, 0);
    Put64(O, Addr);
    // Offsets has no first element when there are no sections.
    Put64(O, Sections.empty() ? 0 : Offsets[0]);
    Put64(O, Addr);
    Put32(O, 7);
    Put32(O, 7);
    Put32(O, static_cast<uint32_t>(Sections.size()));
    Put32(O, 0);
    size_t FirstHeader = O.size();
    for (size_t I = 0; I < Sections.size(); ++I) {
      Name16(O, Sections[I].Name);
      Name16(O, Sections[I].Seg);
      Put64(O, Addrs[I]);
      Put64(O, Sections[I].Bytes.size());
      Put32(O, static_cast<uint32_t>(Offsets[I]));
      Put32(O, 2);
      Put32(O, static_cast<uint32_t>(RelOffs[I]));
      Put32(O, static_cast<uint32_t>(NRelocs[I]));
      Put32(O, Sections[I].Flags);
      Put32(O, 0);
      Put32(O, 0);
      Put32(O, 0);
    }
    size_t SymtabCmd = O.size();
    Put32(O, 0x2);
    Put32(O, 24);
    Put32(O, static_cast<uint32_t>(SymOff));
    Put32(O, static_cast<uint32_t>(Symbols.size()));
    Put32(O, static_cast<uint32_t>(StrOff));
    Put32(O, static_cast<uint32_t>(Strings.size()));
    for (size_t I = 0; I < Sections.size(); ++I) {
      // The resize must only ever grow O; it fills the gap that rounding left before this section.
      O.resize(Offsets[I], '\0');
      O += Sections[I].Bytes;
    }
    for (size_t I = 0; I < Sections.size(); ++I) {
      if (!NRelocs[I])
        continue;
      // Entries keep their order in Relocs, filtered by the same test that counted them in the
      // first pass.
      O.resize(RelOffs[I], '\0');
      for (const Reloc &R : Relocs)
        if (R.Sect == I + 1) {
          Put32(O, R.Address);
          Put32(O, R.Info);
        }
    }
    O.resize(SymOff, '\0');
    for (size_t I = 0; I < Symbols.size(); ++I) {
      Put32(O, StrX[I]);
      O.push_back(0x0f); // N_SECT | N_EXT
      O.push_back(static_cast<char>(Symbols[I].Sect));
      O.push_back(0);
      O.push_back(0);
      // The value is an address: section start plus offset. Sect must lie between 1 and the number
      // of sections, as it is used as an index here.
      Put64(O, Addrs[Symbols[I].Sect - 1] + Symbols[I].Offset);
    }
    O += Strings;
    if (L)
      *L = {SegCmd, FirstHeader, SymtabCmd, SymOff, StrOff, Offsets, Addrs};
    return O;
  }

  /// Two functions, a C string section and a small debug string section.
  static TinyObject sample() {
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__text", std::string("\x55\x48\x89\xe5\x5d\xc3\x90\x90"
                                                          "\x55\x48\x89\xe5\x5d\xc3", 14),
                          0x80000400});
    // The explicit lengths keep the embedded nulls; without them the string would end at the first
    // one.
    T.Sections.push_back({"__TEXT", "__cstring", std::string("hi\0there\0", 9), 0x2});
    T.Sections.push_back({"__DWARF", "__debug_str", std::string("int\0char\0int\0", 13),
                          0x02000000});
    T.Symbols.push_back({"_first", 1, 0});
    T.Symbols.push_back({"_second_function_with_a_long_name", 1, 8});
    return T;
  }
};

/// The file the object graph under Root rebuilds.
inline std::string serialize(const MCSchema &Schema, const cas::ObjectProxy &Root) {
  std::vector<char> Out;
  raw_svector_ostream OS(Out);
  cantFail(Schema.serializeObjectFile(Root, OS));
  return std::string(Out.begin(), Out.end());
}

// Overwrites four bytes in place, low byte first, and never grows S: Off + 4 must not exceed its
// size.
inline void put32(std::string &S, size_t Off, uint32_t V) {
  for (int I = 0; I < 4; ++I)
    S[Off + I] = static_cast<char>((V >> (8 * I)) & 0xff);
}

/// Every block below Root, once each, parents before children; the root-type
/// node is left out.
inline std::vector<MCObjectProxy> collectBlocks(const MCSchema &Schema, cas::ObjectRef Root) {
  std::vector<MCObjectProxy> Out;
  std::set<cas::ObjectRef> Seen;
  std::function<void(cas::ObjectRef)> Walk = [&](cas::ObjectRef R) {
    // The insert both tests and marks the block, so one shared by several parents is returned once
    // and its children are walked once.
    if (R == Schema.getRootNodeTypeRef() || !Seen.insert(R).second)
      return;
    MCObjectProxy B = cantFail(MCObjectProxy::get(Schema, Schema.getCAS().getProxy(R)));
    Out.push_back(B);
    for (size_t I = 0; I < B.getNumReferences(); ++I)
      Walk(B.getReference(I));
  };
  Walk(Root);
  return Out;
}

/// A store that forwards to another and can replace the data of chosen
/// objects (a damaged copy) and count stores.
class WrappingStore : public cas::ForwardingObjectStore {
public:
  explicit WrappingStore(cas::ObjectStore &Inner) : cas::ForwardingObjectStore(Inner) {}

  // Keyed by the handle's internal reference because getData receives a handle. The inner store
  // keeps its data; a second call for the same object replaces the first.
  void damage(cas::ObjectRef Ref, std::string Data) {
    cas::ObjectHandle H = cantFail(getInner().load(Ref));
    Damaged[H.getInternalRef()] = std::move(Data);
  }
  size_t numStores() const {
    std::lock_guard<std::mutex> L(Lock);
    return Stores;
  }

  Expected<cas::ObjectRef> store(std::span<const cas::ObjectRef> Refs,
                                 std::string_view Data) override {
    {
      // Counted before forwarding, so failed stores and repeats of existing content count too. The
      // scope releases the lock before the inner store runs.
      std::lock_guard<std::mutex> L(Lock);
      ++Stores;
    }
    return cas::ForwardingObjectStore::store(Refs, Data);
  }
  // The returned view points into Damaged and lasts until that entry is replaced. A std::string
  // ends in a null, so NullTerminated needs no extra step for damaged objects.
  std::string_view getData(cas::ObjectHandle H, bool NullTerminated = false) const override {
    auto It = Damaged.find(H.getInternalRef());
    if (It != Damaged.end())
      return It->second;
    return cas::ForwardingObjectStore::getData(H, NullTerminated);
  }

private:
  // Lock guards only Stores, so call damage before other threads start reading.
  std::map<uint64_t, std::string> Damaged;
  mutable std::mutex Lock;
  size_t Stores = 0;
};

} // namespace vorn::mccasformats::v1::testing
