// What moves between objects and builds stays out of the shared blocks: code
// that moved, DIEs under other abbreviation codes and at other offsets, line
// tables at other addresses.
#include "Coding.h"
#include "TestSupport.h"
#include "UnitDecoder.h"
#include "vorn/mccas/DebugBlocks.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

class PositionIndependence : public ::testing::Test {
protected:
  cas::ObjectProxy ingest(const std::string &Bytes) {
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "tiny.o"));
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    cantFail(Schema.serializeObjectFile(Root, OS));
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Bytes) << "does not round-trip";
    // Stored with the position-independent contents, not a coarser fallback.
    EXPECT_FALSE(blocksByKind(Root)[BlockKind::LoadCommands].empty());
    return Root;
  }
  std::map<BlockKind, std::set<cas::ObjectRef>> blocksByKind(const cas::ObjectProxy &Root) {
    std::map<BlockKind, std::set<cas::ObjectRef>> M;
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
      M[B.getKind()].insert(B.getRef());
    return M;
  }
  /// The atoms of the non-debug sections: their content blocks.
  std::set<cas::ObjectRef> atoms(const cas::ObjectProxy &Root) {
    std::set<cas::ObjectRef> Atoms;
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
      if (B.getKind() == BlockKind::Section)
        for (const MCObjectProxy &C : cantFail(loadPayloadChildren(B)))
          if (C.getKind() == BlockKind::Data)
            Atoms.insert(C.getRef());
    return Atoms;
  }
  /// How many of After are not in Before.
  static size_t added(const std::set<cas::ObjectRef> &Before,
                      const std::set<cas::ObjectRef> &After) {
    size_t New = 0;
    for (cas::ObjectRef R : After)
      New += !Before.count(R);
    return New;
  }
  static bool shares(const std::set<cas::ObjectRef> &A, const std::set<cas::ObjectRef> &B) {
    for (cas::ObjectRef R : A)
      if (B.count(R))
        return true;
    return false;
  }

  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};
};

/// Two functions and the data the second one reads: first is FirstSize bytes,
/// so everything after it moves when it grows.
std::string movedCode(size_t FirstSize) {
  TinyObject T;
  std::string First(FirstSize - 1, '\x90');
  First += '\xc3';
  // lea rax, [rip + Datum]; ret. The displacement is that of the object.
  std::string Second("\x48\x8d\x05\0\0\0\0\xc3", 8);
  T.Sections.push_back({"__TEXT", "__text", First + Second, 0x80000400});
  T.Sections.push_back({"__DATA", "__data", std::string(16, '\x2a'), 0});
  T.Sections.push_back({"__DATA", "__const", std::string(8, '\0'), 0});
  uint64_t SecondAt = FirstSize, DataAt = FirstSize + Second.size();
  uint64_t Datum = DataAt + 8, Field = SecondAt + 3;
  TinyObject::Layout L;
  std::string Bytes;
  T.Symbols = {{"_first", 1, 0}, {"_second", 1, SecondAt}, {"_data", 2, 0}};
  // x86_64 SIGNED (1) from the code to the data section, UNSIGNED (0) 8-byte
  // pointer from the constant to the second function's section.
  T.Relocs = {{1, static_cast<uint32_t>(Field), TinyObject::relocInfo(2, true, 2, false, 1)},
              {3, 0, TinyObject::relocInfo(1, false, 3, false, 0)}};
  Bytes = T.build(&L);
  put32(Bytes, L.SectionOffsets[0] + Field, static_cast<uint32_t>(Datum - (Field + 4)));
  put32(Bytes, L.SectionOffsets[2], static_cast<uint32_t>(L.SectionAddrs[0] + SecondAt));
  return Bytes;
}

TEST_F(PositionIndependence, CodeThatMovedKeepsItsAtomsSymbolsAndLayout) {
  std::string Short = movedCode(4), Long = movedCode(20);
  cas::ObjectProxy RootA = ingest(Short), RootB = ingest(Long);
  auto A = blocksByKind(RootA), B = blocksByKind(RootB);
  std::set<cas::ObjectRef> AtomsA = atoms(RootA), AtomsB = atoms(RootB);
  // The displacement and the pointer differ in the files, not in the atoms:
  // the second function and the pointer to it are shared, the first is not.
  EXPECT_EQ(AtomsA.size(), 4u);
  size_t SharedAtoms = 0;
  for (cas::ObjectRef R : AtomsA)
    SharedAtoms += AtomsB.count(R);
  EXPECT_EQ(SharedAtoms, 3u) << "the second function, the data and the pointer";
  // Symbols name atoms, not addresses; the load commands' layout is shared.
  EXPECT_EQ(A[BlockKind::SymbolEntriesCoded], B[BlockKind::SymbolEntriesCoded]);
  EXPECT_EQ(A[BlockKind::LoadCommand], B[BlockKind::LoadCommand]);
  // The block of all commands is shared too: their distinct data, which
  // differs, is the root's.
  EXPECT_EQ(A[BlockKind::LoadCommands], B[BlockKind::LoadCommands]);
  auto RootData = [&](const cas::ObjectProxy &Root) {
    return cantFail(readRootPayload(cantFail(MCObjectProxy::get(Schema, Root)))).Data;
  };
  std::string_view DataA = RootData(RootA), DataB = RootData(RootB);
  EXPECT_FALSE(DataA.empty());
  EXPECT_NE(DataA, DataB);
  EXPECT_FALSE(A[BlockKind::RelocationsCoded].empty());
}

/// Functions of 16 bytes each and an exception-frame section: one CIE, then
/// one FDE per function, whose address field is relocated the way assemblers
/// write it (the function's symbol less a label at the section's start, the
/// field holding minus its own offset). The first function's FDE carries
/// FirstExtra bytes more of call-frame instructions, so that every FDE after
/// it sits further into the section.
std::string framedFunctions(size_t FirstExtra) {
  constexpr size_t Functions = 24;
  TinyObject T;
  std::string Code;
  for (size_t I = 0; I < Functions; ++I)
    Code += std::string(15, static_cast<char>(0x90)) + '\xc3';
  T.Sections.push_back({"__TEXT", "__text", Code, 0x80000400});
  std::string Frames("\x14\0\0\0\0\0\0\0\x01zR\0\x01\x78\x10\x01\x1b\x0c\x07\x08\x90\x01\0\0", 24);
  std::vector<uint32_t> Fields;
  for (size_t I = 0; I < Functions; ++I) {
    // A few distinct advance/offset instructions per function, padded with
    // DW_CFA_nop to a multiple of four.
    std::string Ops;
    for (size_t K = 0; K <= I % 5 + (I == 0 ? FirstExtra : 0); ++K)
      Ops += std::string{'\x41', '\x0e', static_cast<char>(0x10 + 8 * ((I + K) % 7))};
    Ops.push_back(0); // no augmentation data
    while ((Ops.size() + 12) % 4)
      Ops.push_back(0);
    uint32_t Len = static_cast<uint32_t>(12 + Ops.size());
    uint32_t At = static_cast<uint32_t>(Frames.size());
    std::string Record(16, '\0');
    put32(Record, 0, Len);
    put32(Record, 4, At + 4);                     // back to the CIE at 0
    put32(Record, 8, static_cast<uint32_t>(-(At + 8))); // minus the field's offset
    put32(Record, 12, 16);                        // the function's length
    Frames += Record + Ops;
    Fields.push_back(At + 8);
  }
  T.Sections.push_back({"__TEXT", "__eh_frame", Frames, 0x6800000b});
  T.Symbols = {{"_frames", 2, 0}};
  for (size_t I = 0; I < Functions; ++I)
    T.Symbols.push_back({"_f" + std::to_string(I), 1, 16 * I});
  // Last address first, as assemblers write them: SUBTRACTOR (5) naming the
  // label, then UNSIGNED (0) naming the function, both extern, 4 bytes.
  for (size_t I = Functions; I-- > 0;) {
    T.Relocs.push_back({2, Fields[I], TinyObject::relocInfo(0, false, 2, true, 5)});
    T.Relocs.push_back(
        {2, Fields[I], TinyObject::relocInfo(static_cast<uint32_t>(I + 1), false, 2, true, 0)});
  }
  return T.build();
}

TEST_F(PositionIndependence, FrameEntriesThatMovedAreSharedWhenAnEarlierOneGrows) {
  cas::ObjectProxy RootA = ingest(framedFunctions(0)), RootB = ingest(framedFunctions(2));
  std::set<cas::ObjectRef> AtomsA = atoms(RootA), AtomsB = atoms(RootB);
  // The code is the same; of the frame records only the group holding the
  // first FDE differs (the CIE is an atom of its own).
  size_t New = 0;
  for (cas::ObjectRef R : AtomsB)
    New += !AtomsA.count(R);
  EXPECT_GE(AtomsB.size(), 5u) << "the frame entries are stored in several groups";
  EXPECT_EQ(New, 1u);
}

TEST_F(PositionIndependence, FixupsOfOverlappingOrOutlyingFieldsAreLeftAlone) {
  // A second relocation over the same bytes and one past the end of the
  // section: neither may be rewritten, and the file still comes back.
  TinyObject T;
  T.Sections.push_back({"__TEXT", "__text", std::string("\x90\x48\x8d\x05\x10\0\0\0\xc3", 9),
                        0x80000400});
  T.Sections.push_back({"__DATA", "__data", std::string(16, '\x2a'), 0});
  T.Symbols = {{"_f", 1, 0}};
  T.Relocs = {{1, 4, TinyObject::relocInfo(2, true, 2, false, 1)},
              {1, 5, TinyObject::relocInfo(2, true, 2, false, 1)},
              {1, 6, TinyObject::relocInfo(2, true, 2, false, 1)}};
  ingest(T.build());
}

// DWARF 4 by hand: an abbreviation section and one unit.
struct Decl {
  uint64_t Code;
  uint8_t Tag;
  bool Children;
  std::vector<std::pair<uint8_t, uint8_t>> Attrs; // attribute, form (one byte each)
};

std::string abbrevSection(const std::vector<Decl> &Decls) {
  std::string S;
  for (const Decl &D : Decls) {
    coding::putULEB(D.Code, S);
    S.push_back(static_cast<char>(D.Tag));
    S.push_back(D.Children ? 1 : 0);
    for (auto [A, F] : D.Attrs) {
      S.push_back(static_cast<char>(A));
      S.push_back(static_cast<char>(F));
    }
    S.append(2, '\0');
  }
  S.push_back('\0');
  return S;
}

std::string unit(const std::string &DIEs) {
  std::string U;
  coding::putLE(2 + 4 + 1 + DIEs.size(), 4, U);
  coding::putLE(4, 2, U); // version
  coding::putLE(0, 4, U); // abbreviation offset
  U.push_back(8);
  return U + DIEs;
}

constexpr uint8_t TagCU = 0x11, TagBaseType = 0x24, AtName = 0x03, AtByteSize = 0x0b,
                  AtEncoding = 0x3e, FormString = 0x08, FormData1 = 0x0b, FormStrp = 0x0e;

std::string baseType(uint64_t Code, const std::string &Name, uint8_t Size, uint8_t Encoding) {
  std::string D;
  coding::putULEB(Code, D);
  D += Name;
  D.push_back('\0');
  D.push_back(static_cast<char>(Size));
  D.push_back(static_cast<char>(Encoding));
  return D;
}

std::string dwarfObject(const std::string &Abbrevs, const std::string &Info) {
  TinyObject T;
  T.Sections.push_back({"__TEXT", "__text", std::string("\xc3", 1), 0x80000400});
  T.Sections.push_back({"__DWARF", "__debug_abbrev", Abbrevs, 0x02000000});
  T.Sections.push_back({"__DWARF", "__debug_info", Info, 0x02000000});
  T.Symbols = {{"_f", 1, 0}};
  return T.build();
}

std::string dwarfObject(const std::string &Abbrevs, const std::string &Info,
                        const std::string &Strings) {
  TinyObject T;
  T.Sections.push_back({"__TEXT", "__text", std::string("\xc3", 1), 0x80000400});
  T.Sections.push_back({"__DWARF", "__debug_abbrev", Abbrevs, 0x02000000});
  T.Sections.push_back({"__DWARF", "__debug_info", Info, 0x02000000});
  T.Sections.push_back({"__DWARF", "__debug_str", Strings, 0x02000000});
  T.Symbols = {{"_f", 1, 0}};
  return T.build();
}

/// A unit of Count base types named by DW_FORM_strp, and its string section:
/// the names in the order Order gives (a permutation of 0..Count-1), after
/// Padding strings that no DIE names. Type Renamed (if any) has another name.
std::pair<std::string, std::string> typesNamedByOffset(const std::vector<int> &Order,
                                                       int Padding, int Renamed = -1) {
  auto Name = [&](int I) {
    return "a_type_name_long_enough_" + std::to_string(I == Renamed ? 100000 + I : I);
  };
  std::string Str;
  for (int I = 0; I < Padding; ++I)
    Str += "padding_" + std::to_string(I) + std::string(1, '\0');
  std::vector<uint32_t> OffsetOf(Order.size());
  for (int I : Order) {
    OffsetOf[I] = static_cast<uint32_t>(Str.size());
    Str += Name(I) + std::string(1, '\0');
  }
  std::string DIEs = "\x01" "a.c";
  DIEs.push_back('\0');
  for (size_t I = 0; I < Order.size(); ++I) {
    DIEs.push_back(2);
    coding::putLE(OffsetOf[I], 4, DIEs);
    DIEs.push_back(4);
    DIEs.push_back(5);
  }
  DIEs.push_back('\0');
  return {unit(DIEs), Str};
}

struct UnitVisit {
  std::vector<std::pair<uint16_t, uint64_t>> Tags; // tag, code
  std::vector<std::string> Blocks;
};

UnitVisit visitUnits(const MCSchema &Schema, const cas::ObjectProxy &Root) {
  UnitVisit V;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
    if (B.getKind() != BlockKind::DIETopLevel)
      continue;
    std::vector<std::string> Abbrevs;
    cantFail(visitDebugInfo(
        Abbrevs, DIETopLevelRef::get(B), [](std::string_view) {},
        [&](dwarf::Tag T, uint64_t Code) { V.Tags.emplace_back(T, Code); },
        [](dwarf::Attribute, dwarf::Form, std::string_view, bool) {}, [](bool) {}, true, 8,
        [&](std::string_view ID) { V.Blocks.emplace_back(ID); }));
  }
  return V;
}

TEST_F(PositionIndependence, DIEBlocksDoNotDependOnCodesOrOffsets) {
  const std::vector<std::pair<uint8_t, uint8_t>> BaseAttrs = {
      {AtName, FormString}, {AtByteSize, FormData1}, {AtEncoding, FormData1}};
  // One unit: codes 1 and 2, "int" right after the unit DIE.
  std::string AbbrevA = abbrevSection({{1, TagCU, true, {{AtName, FormString}}},
                                       {2, TagBaseType, false, BaseAttrs}});
  std::string CUA = "\x01" "a.c";
  CUA.push_back('\0');
  std::string InfoA = unit(CUA + baseType(2, "int", 4, 5) + std::string(1, '\0'));
  // Another: codes 9 and 7, the base type declared twice (under 7 and 8), and
  // "char" first, so that "int" sits at another offset under code 8.
  std::string AbbrevB = abbrevSection({{7, TagBaseType, false, BaseAttrs},
                                       {8, TagBaseType, false, BaseAttrs},
                                       {9, TagCU, true, {{AtName, FormString}}}});
  std::string CUB = "\x09" "b.c";
  CUB.push_back('\0');
  std::string InfoB = unit(CUB + baseType(7, "char", 1, 6) + baseType(8, "int", 4, 5) +
                           std::string(1, '\0'));
  cas::ObjectProxy RootA = ingest(dwarfObject(AbbrevA, InfoA));
  cas::ObjectProxy RootB = ingest(dwarfObject(AbbrevB, InfoB));
  auto A = blocksByKind(RootA), B = blocksByKind(RootB);
  // Unit DIE, "int" / unit DIE, "char", "int": the "int" block is shared.
  ASSERT_EQ(A[BlockKind::DIEData].size(), 2u);
  ASSERT_EQ(B[BlockKind::DIEData].size(), 3u);
  EXPECT_TRUE(shares(A[BlockKind::DIEData], B[BlockKind::DIEData]));
  // The codes come back, the twice-declared one from the distinct data.
  UnitVisit VB = visitUnits(Schema, RootB);
  EXPECT_EQ(VB.Tags, (std::vector<std::pair<uint16_t, uint64_t>>{
                         {TagCU, 9}, {TagBaseType, 7}, {TagBaseType, 8}}));
  EXPECT_EQ(VB.Blocks.size(), 3u);
}

TEST_F(PositionIndependence, RangeOffsetsAreCodedApartFromLocationOffsets) {
  // 1,200 variables, each with its location list and then a lexical block
  // with its range list, the two offsets interleaved in the unit: the first
  // location list grows by 16 bytes, shifting every later location offset
  // but no range offset. Coded each against the previous offset into its
  // own section, only the distinct-data piece holding the first location
  // changes.
  constexpr uint8_t TagVariable = 0x34, TagLexicalBlock = 0x0b, AtLocation = 0x02,
                    AtRanges = 0x55, FormSecOffset = 0x17;
  std::string Abbrev = abbrevSection({{1, TagCU, true, {{AtName, FormString}}},
                                      {2, TagVariable, false, {{AtLocation, FormSecOffset}}},
                                      {3, TagLexicalBlock, false, {{AtRanges, FormSecOffset}}}});
  auto Info = [&](uint32_t Grown) {
    std::string CU = "\x01" "a.c";
    CU.push_back('\0');
    for (uint32_t I = 0; I < 1200; ++I) {
      CU.push_back(2);
      coding::putLE(24 * I + 3 * (I % 7) + (I ? Grown : 0), 4, CU);
      CU.push_back(3);
      coding::putLE(16 * I + 5 * (I % 3), 4, CU);
    }
    return unit(CU + std::string(1, '\0'));
  };
  auto A = blocksByKind(ingest(dwarfObject(Abbrev, Info(0))));
  auto B = blocksByKind(ingest(dwarfObject(Abbrev, Info(16))));
  ASSERT_GE(B[BlockKind::DIEDistinct].size(), 4u) << "the distinct data is stored in pieces";
  EXPECT_EQ(added(A[BlockKind::DIEDistinct], B[BlockKind::DIEDistinct]), 1u);
}

/// An object whose one debug section Name is a DWARF 5 list section (8-byte
/// addresses, no offset array) holding Lists.
std::string listSectionObject(const std::string &Name, const std::string &Lists) {
  std::string S;
  coding::putLE(2 + 1 + 1 + 4 + Lists.size(), 4, S);
  coding::putLE(5, 2, S);
  S.push_back(8);
  S.push_back(0);
  coding::putLE(0, 4, S);
  TinyObject T;
  T.Sections.push_back({"__TEXT", "__text", std::string("\xc3", 1), 0x80000400});
  T.Sections.push_back({"__DWARF", Name, S + Lists, 0x02000000});
  T.Symbols = {{"_f", 1, 0}};
  return T.build();
}

/// A DWARF 5 location-list section of 160 lists, each one offset pair
/// whose expression is the address of a member of a static variable
/// (DW_OP_addr, DW_OP_plus_uconst, DW_OP_stack_value) or, every other list,
/// a constant piece and then a static's address as the second piece; the
/// variables lie DataAt bytes into the object.
std::string staticLocations(uint64_t DataAt) {
  std::string Lists;
  for (uint32_t I = 0; I < 160; ++I) {
    Lists.push_back(4); // DW_LLE_offset_pair
    coding::putULEB(8 * I, Lists);
    coding::putULEB(8 * I + 4 + I % 5, Lists);
    if (I == 4 || I == 6) {
      // Expressions the walk stops in: an operation it does not know, and
      // a 4-byte constant cut short. They come back as they are.
      std::string E = I == 4 ? std::string("\xe1\x03\x01\x02\x03\x04\x05\x06\x07\x08", 10)
                             : std::string("\x31\x0c\x01\x02", 4);
      Lists.push_back(static_cast<char>(E.size()));
      Lists += E;
      Lists.push_back(0); // DW_LLE_end_of_list
      continue;
    }
    if (I % 2) {
      // A variable in two pieces: a constant, then the static's address.
      Lists.push_back(16);
      Lists += std::string{'\x10', static_cast<char>(1 + I * 13 % 97), '\x9f', '\x93', '\x08'};
      Lists.push_back(0x03);
      coding::putLE(DataAt + 16 * I, 8, Lists);
      Lists += std::string{'\x93', '\x08'};
      Lists.push_back(0); // DW_LLE_end_of_list
      continue;
    }
    Lists.push_back(12);
    Lists.push_back(0x03);
    coding::putLE(DataAt + 16 * I + 8 * (I % 3), 8, Lists);
    Lists.push_back(0x23); // DW_OP_plus_uconst, a member's offset
    Lists.push_back(static_cast<char>(1 + I * 13 % 97));
    Lists.push_back(static_cast<char>(0x9f));
    Lists.push_back(0); // DW_LLE_end_of_list
  }
  return listSectionObject("__debug_loclists", Lists);
}

TEST_F(PositionIndependence, LocationListsOfMovedDataShareTheirPieces) {
  // The data after the code moved by 0x40 (the code grew): only the distinct
  // data of the location lists, which holds the addresses, differs.
  auto A = blocksByKind(ingest(staticLocations(0x1000)));
  auto B = blocksByKind(ingest(staticLocations(0x1040)));
  ASSERT_GE(B[BlockKind::DebugLoc].size(), 3u) << "the lists are stored in several pieces";
  EXPECT_EQ(A[BlockKind::DebugLoc], B[BlockKind::DebugLoc]);
  EXPECT_NE(A[BlockKind::DebugLocDistinct], B[BlockKind::DebugLocDistinct]);
}

TEST_F(PositionIndependence, ReferencesAcrossAnAddedDIEKeepTheirCoding) {
  // 48 base types, then 4,000 variables (with their location lists) whose
  // types alternate between the first and the second half of them, in an
  // irregular order. Adding a type
  // between the halves moves every type of the second half: references are
  // coded against recent targets near them, so only the distinct-data
  // piece holding the first references to the moved types changes.
  constexpr uint8_t TagVariable = 0x34, AtType = 0x49, FormRef4 = 0x13, AtLocation = 0x02,
                    FormSecOffset = 0x17;
  const std::vector<std::pair<uint8_t, uint8_t>> BaseAttrs = {
      {AtName, FormString}, {AtByteSize, FormData1}, {AtEncoding, FormData1}};
  std::string Abbrev = abbrevSection({{1, TagCU, true, {{AtName, FormString}}},
                                      {2, TagBaseType, false, BaseAttrs},
                                      {3, TagVariable, false,
                                       {{AtType, FormRef4}, {AtLocation, FormSecOffset}}}});
  auto Info = [&](bool Added) {
    std::string CU = "\x01" "a.c";
    CU.push_back('\0');
    std::vector<uint32_t> TypeAt;
    for (int I = 0; I < 48; ++I) {
      if (I == 24 && Added)
        CU += baseType(2, "added", 2, 5);
      TypeAt.push_back(static_cast<uint32_t>(11 + CU.size()));
      CU += baseType(2, "t" + std::to_string(I), 4, 5);
    }
    for (uint32_t I = 0; I < 4000; ++I) {
      CU.push_back(3);
      coding::putLE(TypeAt[(I % 2 ? 24 : 0) + I * 7 % 5 + I % 3 * 4], 4, CU);
      coding::putLE(24 * I + 3 * (I % 7), 4, CU);
    }
    return unit(CU + std::string(1, '\0'));
  };
  auto A = blocksByKind(ingest(dwarfObject(Abbrev, Info(false))));
  auto B = blocksByKind(ingest(dwarfObject(Abbrev, Info(true))));
  ASSERT_GE(B[BlockKind::DIEDistinct].size(), 4u) << "the distinct data is stored in pieces";
  EXPECT_EQ(added(A[BlockKind::DIEDistinct], B[BlockKind::DIEDistinct]), 1u);
}

TEST_F(PositionIndependence, FarReferencesNameTheBlocksOfTheirTargets) {
  // 3,000 variables, then 60 base types with long names, each followed by a
  // pointer to it (the pointers' DIEs are all alike but for their
  // targets). Every variable's type is one of the pointers, far ahead of
  // it and far from the other pointers; adding a type among them moves
  // half of the pointers: references that name their target's block by its
  // contents (a pointer's by the block it points to) stay, and only the
  // distinct data around the added type changes.
  constexpr uint8_t TagVariable = 0x34, TagPointer = 0x0f, AtType = 0x49, FormRef4 = 0x13,
                    AtLocation = 0x02, FormSecOffset = 0x17;
  const std::vector<std::pair<uint8_t, uint8_t>> BaseAttrs = {
      {AtName, FormString}, {AtByteSize, FormData1}, {AtEncoding, FormData1}};
  std::string Abbrev = abbrevSection(
      {{1, TagCU, true, {{AtName, FormString}}},
       {2, TagBaseType, false, BaseAttrs},
       {3, TagVariable, false, {{AtType, FormRef4}, {AtLocation, FormSecOffset}}},
       {4, TagPointer, false, {{AtByteSize, FormData1}, {AtType, FormRef4}}}});
  // TypeRefs, when given, gets every DW_AT_type value in DIE order.
  auto Info = [&](bool Added, std::vector<uint32_t> *TypeRefs = nullptr) {
    std::vector<uint32_t> Refs;
    std::string Head = "\x01" "a.c";
    Head.push_back('\0');
    constexpr uint32_t Variables = 3000, VariableSize = 9;
    std::string Types;
    std::vector<uint32_t> PointerAt;
    uint32_t TypesAt = 11 + static_cast<uint32_t>(Head.size()) + Variables * VariableSize;
    for (int I = 0; I < 60; ++I) {
      if (I == 30 && Added)
        Types += baseType(2, "added", 2, 5);
      uint32_t BaseAt = TypesAt + static_cast<uint32_t>(Types.size());
      Types += baseType(2, "t" + std::to_string(I) + std::string(300, 'x'), 4, 5);
      PointerAt.push_back(TypesAt + static_cast<uint32_t>(Types.size()));
      Types.push_back(4);
      Types.push_back(8);
      coding::putLE(BaseAt, 4, Types);
      Refs.push_back(BaseAt);
    }
    // An irregular choice of types and list lengths (a linear congruential
    // sequence), so that no two pieces are alike.
    std::string Vars;
    uint32_t X = 1, List = 0;
    for (uint32_t I = 0; I < Variables; ++I) {
      X = X * 1103515245u + 12345u;
      Vars.push_back(3);
      coding::putLE(PointerAt[(X >> 16) % 60], 4, Vars);
      coding::putLE(List, 4, Vars);
      List += 16 + (X >> 8) % 64;
      Refs.insert(Refs.begin() + I, PointerAt[(X >> 16) % 60]);
    }
    if (TypeRefs)
      *TypeRefs = Refs;
    return unit(Head + Vars + Types + std::string(1, '\0'));
  };
  std::vector<uint32_t> TypeRefs;
  auto A = blocksByKind(ingest(dwarfObject(Abbrev, Info(false))));
  cas::ObjectProxy RootB = ingest(dwarfObject(Abbrev, Info(true, &TypeRefs)));
  auto B = blocksByKind(RootB);
  ASSERT_GE(B[BlockKind::DIEDistinct].size(), 8u) << "the distinct data is stored in pieces";
  EXPECT_LE(added(A[BlockKind::DIEDistinct], B[BlockKind::DIEDistinct]), 2u)
      << "of " << B[BlockKind::DIEDistinct].size() << " pieces";

  // The DWARF view is told the values of references named ahead as the unit
  // holds them, though they are written when the unit is done.
  std::vector<uint32_t> Seen;
  for (const MCObjectProxy &Block : collectBlocks(Schema, RootB.getRef())) {
    if (Block.getKind() != BlockKind::DIETopLevel)
      continue;
    std::vector<std::string> Abbrevs;
    cantFail(visitDebugInfo(
        Abbrevs, DIETopLevelRef::get(Block), [](std::string_view) {},
        [](dwarf::Tag, uint64_t) {},
        [&](dwarf::Attribute At, dwarf::Form, std::string_view Bytes, bool) {
          if (At == dwarf::Attribute(AtType) && Bytes.size() == 4)
            Seen.push_back(static_cast<uint32_t>(coding::readLE(Bytes)));
        },
        [](bool) {}, true, 8, [](std::string_view) {}));
  }
  EXPECT_EQ(Seen, TypeRefs);
}

/// A DWARF 5 range-list section of 200 lists, each a base address and two
/// offset pairs; list Changed (if any) has a longer second range.
std::string rangeLists(int Changed) {
  std::string Lists;
  for (int I = 0; I < 200; ++I) {
    Lists.push_back(5); // DW_RLE_base_address
    coding::putLE(0x1000 + 64 * uint64_t(I), 8, Lists);
    for (int R = 0; R < 2; ++R) {
      Lists.push_back(4); // DW_RLE_offset_pair
      coding::putULEB(uint64_t(R * 24 + I % 7), Lists);
      coding::putULEB(uint64_t(R * 24 + I % 7 + 3 + I % 11 + (I == Changed && R ? 5 : 0)), Lists);
    }
    Lists.push_back(0); // DW_RLE_end_of_list
  }
  return listSectionObject("__debug_rnglists", Lists);
}

/// A DWARF 4 range section of 200 lists, each four ranges and the pair of
/// zeros that ends a list; the last range of list Changed (if any) is 5
/// bytes longer, and every range after it starts 5 bytes later (its code
/// grew).
std::string ranges(int Changed) {
  std::string Lists;
  for (int I = 0; I < 200; ++I) {
    uint64_t At = 0x1000 + 512 * uint64_t(I) + (Changed >= 0 && I > Changed ? 5 : 0);
    for (int R = 0; R < 4; ++R) {
      uint64_t Begin = At + uint64_t(R * 128 + I % 7);
      uint64_t Length = 3 + uint64_t(I * 37 % 101) + (I == Changed && R == 3 ? 5 : 0);
      coding::putLE(Begin, 8, Lists);
      coding::putLE(Begin + Length, 8, Lists);
    }
    coding::putLE(0, 8, Lists); // the pair of zeros
    coding::putLE(0, 8, Lists);
  }
  TinyObject T;
  T.Sections.push_back({"__TEXT", "__text", std::string("\xc3", 1), 0x80000400});
  T.Sections.push_back({"__DWARF", "__debug_ranges", Lists, 0x02000000});
  T.Symbols = {{"_f", 1, 0}};
  return T.build();
}

TEST_F(PositionIndependence, AChangedRangeListRewritesItsPieceNotTheTable) {
  auto Pieces = [&](const cas::ObjectProxy &Root) {
    std::set<cas::ObjectRef> Out;
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
      if (B.getKind() == BlockKind::Data)
        Out.insert(B.getRef());
    return Out;
  };
  const struct {
    const char *Section;
    std::string (*Table)(int Changed);
  } Cases[] = {{"__debug_rnglists", rangeLists}, {"__debug_ranges", ranges}};
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Section);
    std::set<cas::ObjectRef> A = Pieces(ingest(C.Table(-1))), B = Pieces(ingest(C.Table(120)));
    ASSERT_GE(B.size(), 4u) << "the lists are stored in pieces";
    size_t New = 0;
    for (cas::ObjectRef R : B)
      New += !A.count(R);
    EXPECT_EQ(New, 1u);
  }
}

TEST_F(PositionIndependence, LongListsOfChildBlocksAreRunsThatAChangeRewritesLocally) {
  // A unit DIE with 200 base types: its block lists content-cut runs of
  // them, the decode reads through the runs, and a type changed in the
  // middle rewrites its own block, its runs and the unit's block only.
  const std::vector<std::pair<uint8_t, uint8_t>> BaseAttrs = {
      {AtName, FormString}, {AtByteSize, FormData1}, {AtEncoding, FormData1}};
  std::string Abbrev = abbrevSection({{1, TagCU, true, {{AtName, FormString}}},
                                      {2, TagBaseType, false, BaseAttrs}});
  auto Info = [&](int Changed) {
    std::string CU = "\x01" "a.c";
    CU.push_back('\0');
    for (int I = 0; I < 200; ++I)
      CU += baseType(2, "type" + std::to_string(I == Changed ? 1000 + I : I), 4, 5);
    return unit(CU + std::string(1, '\0'));
  };
  cas::ObjectProxy Before = ingest(dwarfObject(Abbrev, Info(-1)));
  auto A = blocksByKind(Before);
  size_t MostReferences = 0;
  for (const MCObjectProxy &X : collectBlocks(Schema, Before.getRef()))
    if (X.getKind() == BlockKind::DIEData)
      MostReferences = std::max<size_t>(MostReferences, X.getNumReferences());
  EXPECT_LE(MostReferences, 32u);
  EXPECT_GT(A[BlockKind::Atom].size(), 1u);
  EXPECT_EQ(visitUnits(Schema, Before).Tags.size(), 201u);

  cas::ObjectProxy After = ingest(dwarfObject(Abbrev, Info(100)));
  auto B = blocksByKind(After);
  auto NewOf = [&](BlockKind K) {
    size_t New = 0;
    for (const cas::ObjectRef &X : B[K])
      New += !A[K].count(X);
    return New;
  };
  EXPECT_EQ(NewOf(BlockKind::DIEData), 2u); // the changed type and the unit DIE
  EXPECT_LE(NewOf(BlockKind::Atom), 2 * static_cast<size_t>(MaxAtomRunDepth));
  EXPECT_EQ(visitUnits(Schema, After).Tags.size(), 201u);
}

TEST_F(PositionIndependence, StringOffsetsAreCodedByTheStringsTheyName) {
  // 800 base types named through the string section: the same unit with its
  // strings at other offsets (strings added before them, the names in
  // another order) keeps its distinct data, and a renamed type rewrites a
  // piece of it, not the whole. The rebuilt units give the offsets back
  // (ingest checks every object byte for byte).
  constexpr int Types = 800;
  std::string Abbrev =
      abbrevSection({{1, TagCU, true, {{AtName, FormString}}},
                     {2, TagBaseType, false, {{AtName, FormStrp}, {AtByteSize, FormData1},
                                              {AtEncoding, FormData1}}}});
  std::vector<int> InOrder(Types), Reversed(Types);
  for (int I = 0; I < Types; ++I) {
    InOrder[I] = I;
    Reversed[I] = Types - 1 - I;
  }
  auto Ingest = [&](const std::pair<std::string, std::string> &U) {
    EXPECT_GE(U.second.size(), MinStringsCodedByContent);
    return blocksByKind(ingest(dwarfObject(Abbrev, U.first, U.second)));
  };
  auto A = Ingest(typesNamedByOffset(InOrder, 0));
  auto Moved = Ingest(typesNamedByOffset(Reversed, 50));
  ASSERT_FALSE(A[BlockKind::DIEDistinct].empty());
  EXPECT_EQ(A[BlockKind::DIEDistinct], Moved[BlockKind::DIEDistinct]);
  EXPECT_EQ(A[BlockKind::DIEData], Moved[BlockKind::DIEData]);

  // The distinct data is in pieces; one name changed rewrites few of them.
  EXPECT_GT(A[BlockKind::DIEDistinct].size(), 2u);
  auto Renamed = Ingest(typesNamedByOffset(InOrder, 0, Types / 2));
  size_t NewPieces = 0;
  for (cas::ObjectRef R : Renamed[BlockKind::DIEDistinct])
    NewPieces += !A[BlockKind::DIEDistinct].count(R);
  EXPECT_GE(NewPieces, 1u);
  EXPECT_LE(NewPieces, 2u);
}

/// A version 4 line table with one sequence of two rows starting at Address.
std::string lineTable(uint64_t Address) {
  std::string Header;
  Header.push_back(1);                         // minimum instruction length
  Header.push_back(1);                         // maximum operations per instruction
  Header.push_back(1);                         // default is_stmt
  Header.push_back(static_cast<char>(-5));     // line base
  Header.push_back(14);                        // line range
  Header.push_back(13);                        // opcode base
  Header += std::string("\0\1\1\1\1\0\0\0\1\0\0\1", 12);
  Header.push_back('\0');                      // no include directories
  Header += std::string("a.c\0\0\0\0", 7);     // one file
  Header.push_back('\0');
  std::string Program;
  Program += std::string("\0\x09\x02", 3);
  coding::putLE(Address, 8, Program);
  Program += "\x03\x04\x01";                   // advance_line 4, copy
  Program += "\x4b";                           // special opcode: address and line
  Program += std::string("\x02\x03\0\x01\x01", 5); // advance_pc 3, end_sequence
  std::string T;
  coding::putLE(2 + 4 + Header.size() + Program.size(), 4, T);
  coding::putLE(4, 2, T);
  coding::putLE(Header.size(), 4, T);
  return T + Header + Program;
}

TEST_F(PositionIndependence, LineTablesAtOtherAddressesShareTheirPieces) {
  auto Object = [](uint64_t Address) {
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__text", std::string("\xc3", 1), 0x80000400});
    T.Sections.push_back({"__DWARF", "__debug_line", lineTable(Address), 0x02000000});
    T.Symbols = {{"_f", 1, 0}};
    return T.build();
  };
  auto A = blocksByKind(ingest(Object(0x10))), B = blocksByKind(ingest(Object(0x1000)));
  EXPECT_EQ(A[BlockKind::DebugLineHeader], B[BlockKind::DebugLineHeader]);
  EXPECT_EQ(A[BlockKind::DebugLineSequence], B[BlockKind::DebugLineSequence]);
  EXPECT_NE(A[BlockKind::DebugLineDistinct], B[BlockKind::DebugLineDistinct]);
}

/// A version 4 line table of one sequence over two functions (f at 0, g at
/// 16), each with a row inlined from a second file; the first file's lines
/// are Shift lower than as written (lines added above them).
std::string twoFileLineTable(int Shift) {
  std::string Header;
  Header += std::string("\1\1\1\xfb\x0e\x0d", 6); // min inst, max ops, is_stmt, base -5, range 14, opcode base 13
  Header += std::string("\0\1\1\1\1\0\0\0\1\0\0\1", 12);
  Header.push_back('\0');                              // no include directories
  Header += std::string("a.c\0\0\0\0b.h\0\0\0\0", 14);
  Header.push_back('\0');
  std::string P;
  auto Line = [&](int64_t D) {
    P.push_back(3);
    coding::putSLEB(D, P);
  };
  auto Pc = [&](uint64_t N) {
    P.push_back(2);
    coding::putULEB(N, P);
  };
  auto File = [&](uint64_t F) {
    P.push_back(4);
    coding::putULEB(F, P);
  };
  P += std::string("\0\x09\x02", 3);
  coding::putLE(0, 8, P);
  int A = 10 + Shift;
  Line(A - 1), P.push_back(1);                             // f: a.c A
  Pc(4), Line(1), P.push_back(1);                          // a.c A+1
  File(2), Line(100 - (A + 1)), Pc(4), P.push_back(1);     // b.h 100
  File(1), Line((A + 2) - 100), Pc(4), P.push_back(1);     // a.c A+2
  Pc(4), Line(8), P.push_back(1);                          // g at 16: a.c A+10
  Pc(4), Line(1), P.push_back(1);                          // a.c A+11
  File(2), Line(200 - (A + 11)), Pc(4), P.push_back(1);    // b.h 200
  File(1), Line((A + 12) - 200), Pc(4), P.push_back(1);    // a.c A+12
  Pc(4), P += std::string("\0\1\1", 3);
  std::string T;
  coding::putLE(2 + 4 + Header.size() + P.size(), 4, T);
  coding::putLE(4, 2, T);
  coding::putLE(Header.size(), 4, T);
  return T + Header + P;
}

TEST_F(PositionIndependence, LineStepsBetweenFilesAreCodedAgainstEachFilesLastLine) {
  // Lines added above both functions move every row of a.c but none of
  // b.h: g's rows (a piece of their own from its entry) step into b.h and
  // back as before, against each file's last line, and are the same block.
  auto Object = [](int Shift) {
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__text", std::string(36, '\x90'), 0x80000400});
    T.Sections.push_back({"__DWARF", "__debug_line", twoFileLineTable(Shift), 0x02000000});
    T.Symbols = {{"_f", 1, 0}, {"_g", 1, 16}};
    return T.build();
  };
  auto A = blocksByKind(ingest(Object(0))), B = blocksByKind(ingest(Object(3)));
  ASSERT_EQ(A[BlockKind::DebugLineSequence].size(), 2u);
  EXPECT_TRUE(shares(A[BlockKind::DebugLineSequence], B[BlockKind::DebugLineSequence]));
  EXPECT_NE(A[BlockKind::DebugLineSequence], B[BlockKind::DebugLineSequence]);
}

TEST(Coding, DeltasWrapWithinTheirFieldWidth) {
  struct Case {
    uint64_t Value, Pred;
    size_t Size;
    size_t Bytes; // coded length
  };
  const Case Cases[] = {{5, 5, 4, 1},          {0x1000, 0x0ff0, 4, 1},
                        {0, 0xffffffff, 4, 1}, {0xffffffff, 0, 4, 1},
                        {0x80000000, 0, 4, 5}, {~uint64_t(0), 0, 8, 1},
                        {7, 0x7fffffffffffffffull, 8, 10}};
  for (const Case &C : Cases) {
    std::string Out;
    coding::putDelta(C.Value, C.Pred, C.Size, Out);
    EXPECT_EQ(Out.size(), C.Bytes) << C.Value;
    coding::Reader R(Out);
    uint64_t Back;
    ASSERT_TRUE(R.delta(C.Pred, C.Size, Back));
    EXPECT_EQ(Back, C.Value);
    EXPECT_TRUE(R.atEnd());
  }
  // Only the shortest LEB128 form is one the coders write back.
  size_t Pos = 0;
  uint64_t V;
  EXPECT_TRUE(coding::readCanonicalULEB(std::string_view("\x7f", 1), Pos, V));
  Pos = 0;
  EXPECT_FALSE(coding::readCanonicalULEB(std::string_view("\xff\x00", 2), Pos, V));
}

} // namespace
