// Every object of the ELF corpus comes back byte for byte, split into blocks
// that objects share.
#include "Coding.h"
#include "ElfCodec.h"
#include "ElfReader.h"
#include "vorn/mccas/MCCASReader.h"
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

std::map<BlockKind, size_t> kindCounts(const MCSchema &Schema, const cas::ObjectProxy &Root) {
  std::map<BlockKind, size_t> Counts;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
    ++Counts[B.getKind()];
  return Counts;
}

class ElfCorpusTest : public ::testing::Test {
protected:
  void SetUp() override {
    Corpus = loadElfCorpus();
    ASSERT_GE(Corpus.size(), 20u) << "no ELF corpus under " << fixtureDir();
  }
  std::vector<std::pair<std::string, std::string>> Corpus;
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};
};

TEST_F(ElfCorpusTest, EveryObjectRebuildsByteForByteFromSplitBlocks) {
  for (const auto &[Name, Path] : Corpus) {
    SCOPED_TRACE(Name);
    std::string Bytes = readFile(Path);
    elf::File F = cantFail(elf::parseFile(Bytes, Name));
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Name));
    ASSERT_TRUE(Schema.isRootNode(Root));
    EXPECT_EQ(serialize(Schema, Root), Bytes);
    // The file was split, not kept whole: its sections are section blocks,
    // uncompressed debug info a tree of DIE blocks.
    std::map<BlockKind, size_t> Kinds = kindCounts(Schema, Root);
    size_t WithBytes = 0;
    bool PlainInfo = false;
    for (const elf::Section &S : F.Sections) {
      WithBytes += S.hasFileBytes() && S.Type != elf::SHT_STRTAB && S.Type != elf::SHT_GROUP &&
                   S.Type != elf::SHT_RELA && S.Type != elf::SHT_SYMTAB &&
                   S.Type != elf::SHT_SYMTAB_SHNDX;
      PlainInfo |= S.Name == ".debug_info" && !S.isCompressed();
    }
    EXPECT_GE(Kinds[BlockKind::Section], std::min<size_t>(WithBytes, 1));
    // The finest split came back: the ELF structures are coded.
    EXPECT_EQ(Kinds[BlockKind::ElfSectionHeaders], 1u);
    if (PlainInfo) {
      EXPECT_GT(Kinds[BlockKind::DIEData], 0u);
    }
  }
}

TEST_F(ElfCorpusTest, UnitsMergedByTheLinkerKeepTheirBlocks) {
  // `ld -r` puts each unit's functions, data and debug entries at other
  // offsets of one object: they must be the blocks the unit alone has.
  // The atoms: content blocks listed by sections (or by runs of atoms).
  auto BlocksOf = [&](const std::string &Path, BlockKind K) {
    std::string Bytes = readFile(Path);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Path));
    std::set<cas::ObjectRef> Out;
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
      if (K != BlockKind::Data && B.getKind() == K)
        Out.insert(B.getRef());
      if (K == BlockKind::Data &&
          (B.getKind() == BlockKind::Section || B.getKind() == BlockKind::Atom))
        for (const MCObjectProxy &C : cantFail(loadPayloadChildren(B)))
          if (C.getKind() == K)
            Out.insert(C.getRef());
    }
    return Out;
  };
  std::string Merged = fixtureDir() + "/elfcorpus/ld-r/x86_64-O0-dwarf4.o";
  for (BlockKind K : {BlockKind::Data, BlockKind::DIEData, BlockKind::DebugLineSequence}) {
    SCOPED_TRACE(std::string(getKindName(K)));
    std::set<cas::ObjectRef> InMerged = BlocksOf(Merged, K);
    size_t Units = 0, Found = 0, Total = 0;
    for (const auto &[Name, Path] : Corpus) {
      if (Name.rfind("x86_64-O0-dwarf4/", 0) != 0 || Name.find("report") != std::string::npos ||
          Name.find("layout") != std::string::npos)
        continue;
      ++Units;
      for (cas::ObjectRef R : BlocksOf(Path, K)) {
        ++Total;
        Found += InMerged.count(R);
      }
    }
    ASSERT_EQ(Units, 6u);
    ASSERT_GT(Total, 0u);
    EXPECT_GE(Found * 10, Total * 9) << Found << " of " << Total << " blocks found";
  }
}

TEST_F(ElfCorpusTest, LocationListsKeepTheirPiecesWhenTheDIEsTheyPointAtMove) {
  // The same unit with and without a type declared before its functions:
  // the location lists of a pointer to a local point at the local's DIE
  // through relocated implicit pointers, and every DIE after the type moves.
  for (const char *Variant : {"moved-dies-dwarf4", "moved-dies-dwarf5"}) {
    SCOPED_TRACE(Variant);
    std::string Dir = fixtureDir() + "/elfcorpus/" + Variant + "/";
    std::string Before = readFile(Dir + "pointed.o"), After = readFile(Dir + "pointed_moved.o");
    // The fixture holds what it is about: location-list fields relocated
    // against the debug info.
    elf::File F = cantFail(elf::parseFile(Before, "pointed.o"));
    size_t Pointers = 0;
    for (const elf::Section &R : F.Sections) {
      if (R.Type != elf::SHT_RELA || F.Sections[R.Info].Name.rfind(".debug_loc", 0) != 0)
        continue;
      std::string_view E = F.contents(R);
      for (size_t I = 0; I + elf::RelaSize <= E.size(); I += elf::RelaSize) {
        uint64_t Sym = coding::readLE(E.substr(I + 8, 8)) >> 32;
        Pointers += Sym < F.Symbols.size() &&
                    F.Sections[F.Symbols[Sym].Section].Name == ".debug_info";
      }
    }
    ASSERT_GT(Pointers, 0u);
    auto LocPieces = [&](const std::string &Bytes) {
      cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "pointed.o"));
      EXPECT_EQ(serialize(Schema, Root), Bytes);
      std::set<cas::ObjectRef> Out;
      for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
        if (B.getKind() == BlockKind::DebugLoc)
          Out.insert(B.getRef());
      return Out;
    };
    std::set<cas::ObjectRef> A = LocPieces(Before);
    ASSERT_FALSE(A.empty());
    EXPECT_EQ(LocPieces(After), A);
  }
}

TEST_F(ElfCorpusTest, SectionsThatOnlyChangeSizeKeepTheSectionHeaderLayout) {
  // The unit with a type declared before its functions: the same sections,
  // several of another size (and so at other offsets).
  std::string Dir = fixtureDir() + "/elfcorpus/moved-dies-dwarf5/";
  auto Headers = [&](const std::string &Name) -> std::optional<MCObjectProxy> {
    std::string Bytes = readFile(Dir + Name);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Name));
    EXPECT_EQ(serialize(Schema, Root), Bytes);
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
      if (B.getKind() == BlockKind::ElfSectionHeaders)
        return B;
    return std::nullopt;
  };
  std::optional<MCObjectProxy> A = Headers("pointed.o"), B = Headers("pointed_moved.o");
  ASSERT_TRUE(A && B);
  ASSERT_EQ(A->getNumReferences(), 1u);
  ASSERT_EQ(B->getNumReferences(), 1u);
  EXPECT_NE(A->getRef(), B->getRef());
  EXPECT_EQ(A->getReference(0), B->getReference(0));
  // The table moved with the sections before it; the file header, which says
  // where the table is, stays one block.
  std::string BytesA = readFile(Dir + "pointed.o"), BytesB = readFile(Dir + "pointed_moved.o");
  ASSERT_NE(cantFail(elf::parseFile(BytesA, "pointed.o")).SectionHeaderOffset,
            cantFail(elf::parseFile(BytesB, "pointed_moved.o")).SectionHeaderOffset);
  auto Header = [&](const std::string &Bytes) {
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "pointed.o"));
    MCObjectProxy R = cantFail(MCObjectProxy::get(Schema, Root));
    return cantFail(R.getChild(1)).getRef();
  };
  EXPECT_EQ(Header(BytesA), Header(BytesB));
}

/// The blocks below the first block of kind K with references of the graph
/// of Bytes.
std::set<cas::ObjectRef> blocksBelow(MCSchema &Schema, const std::string &Bytes,
                                     BlockKind K) {
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "project.o"));
  EXPECT_EQ(serialize(Schema, Root), Bytes);
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
    if (B.getKind() != K || B.getNumReferences() == 0)
      continue;
    std::set<cas::ObjectRef> Out;
    for (const MCObjectProxy &C : collectBlocks(Schema, B.getRef()))
      if (C.getRef() != B.getRef())
        Out.insert(C.getRef());
    return Out;
  }
  return {};
}

TEST_F(ElfCorpusTest, AChangedRangeListRewritesItsPieceNotTheTable) {
  std::string Bytes = readFile(fixtureDir() + "/elfcorpus/project-O2-g/ElfReader.o");
  elf::File F = cantFail(elf::parseFile(Bytes, "ElfReader.o"));
  const elf::Section *Lists = nullptr;
  for (const elf::Section &S : F.Sections)
    if (S.Name == ".debug_rnglists")
      Lists = &S;
  ASSERT_TRUE(Lists);
  // The offset pairs of the one unit's lists (after its 12-byte header);
  // the middle one whose end is a one-byte number above its start ends one
  // byte earlier in the changed object.
  std::string_view L = F.contents(*Lists);
  std::vector<size_t> Ends;
  size_t Pos = 12;
  auto Skip = [&] { while (Pos < L.size() && (L[Pos++] & 0x80)) {} };
  while (Pos < L.size()) {
    uint8_t Kind = static_cast<uint8_t>(L[Pos++]);
    if (Kind == 4) {
      size_t Start = Pos;
      Skip();
      if (Pos == Start + 1 && Pos < L.size() && uint8_t(L[Pos]) < 0x80 &&
          uint8_t(L[Pos]) > uint8_t(L[Start]) + 1)
        Ends.push_back(Pos);
      Skip();
    } else if (Kind == 1) {
      Skip();
    } else if (Kind == 2 || Kind == 3) {
      Skip();
      Skip();
    } else if (Kind == 5) {
      Pos += 8;
    } else if (Kind == 6) {
      Pos += 16;
    } else if (Kind == 7) {
      Pos += 8;
      Skip();
    } else {
      ASSERT_EQ(Kind, 0) << "at " << Pos - 1;
    }
  }
  ASSERT_GT(Ends.size(), 10u);
  std::string Changed = Bytes;
  --Changed[Lists->Offset + Ends[Ends.size() / 2]];
  std::set<cas::ObjectRef> A = blocksBelow(Schema, Bytes, BlockKind::DebugAddressTable),
                           B = blocksBelow(Schema, Changed, BlockKind::DebugAddressTable);
  ASSERT_GT(A.size(), 20u);
  size_t New = 0;
  for (cas::ObjectRef R : B)
    New += !A.count(R);
  EXPECT_GE(New, 1u);
  EXPECT_LE(New, 3u); // the piece, its run of pieces and the list of runs
}

TEST_F(ElfCorpusTest, FrameEntriesAreStoredWithoutTheirDistanceToTheCIE) {
  // Each frame description entry points back at the CIE before it by its
  // distance, which grows with every record in between; the stored section
  // holds it against that distance, so that an entry is the same bytes
  // wherever it sits.
  std::string Bytes = readFile(fixtureDir() + "/elfcorpus/project-O2-g/Error.o");
  elf::File F = cantFail(elf::parseFile(Bytes, "Error.o"));
  std::vector<uint32_t> Frames = elfcodec::frameSections(F);
  ASSERT_EQ(Frames.size(), 1u);
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "Error.o"));
  EXPECT_EQ(serialize(Schema, Root), Bytes);
  // The section's stored contents: the blocks the body lists at its offset.
  std::string Stored;
  MCObjectProxy RootBlock = cantFail(MCObjectProxy::get(Schema, Root));
  size_t At = elf::HeaderSize;
  MCCASReader Reader(nulls(), Triple(), Schema);
  for (const MCObjectProxy &C : cantFail(loadObjectBody(RootBlock))) {
    std::string Part;
    if (Error E = Reader.materialize(C, Part))
      consumeError(std::move(E)); // a block only the whole file rebuilds
    if (At == F.Sections[Frames[0]].Offset)
      Stored = Part;
    At += Part.size();
  }
  std::string_view File = F.contents(F.Sections[Frames[0]]);
  ASSERT_EQ(Stored.size(), File.size());
  // Entries that point at the last CIE before them hold 2^31, wherever they
  // are; the others their distance less that one, plus 2^31.
  size_t Entries = 0, Pos = 0, LastCIE = 0;
  while (Pos + 8 <= File.size()) {
    uint64_t Len = coding::readLE(File.substr(Pos, 4));
    if (Len == 0)
      break;
    uint64_t Pointer = coding::readLE(File.substr(Pos + 4, 4));
    if (Pointer == 0) {
      LastCIE = Pos;
    } else {
      EXPECT_EQ(coding::readLE(std::string_view(Stored).substr(Pos + 4, 4)),
                0x80000000u + Pointer - (Pos + 4 - LastCIE));
      Entries += Pointer == Pos + 4 - LastCIE;
    }
    Pos += 4 + Len;
  }
  EXPECT_GT(Entries, 10u);
}

TEST_F(ElfCorpusTest, StringsAndLocationListsAreListedInFewBlocks) {
  // Each block costs a store record larger than most strings: the strings of
  // an object's string section (in an order of its own, seldom shared) are
  // listed in long runs, and location lists and abbreviation declarations are
  // cut into few pieces.
  std::string Bytes = readFile(fixtureDir() + "/elfcorpus/project-O2-g/ElfReader.o");
  elf::File F = cantFail(elf::parseFile(Bytes, "ElfReader.o"));
  size_t Strings = 0, LocBytes = 0, Declarations = 0;
  for (const elf::Section &S : F.Sections) {
    if (S.Name == ".debug_str")
      Strings = std::count(F.contents(S).begin(), F.contents(S).end(), '\0');
    if (S.Name == ".debug_loclists")
      LocBytes = S.Size;
    if (S.Name != ".debug_abbrev")
      continue;
    coding::Reader R(F.contents(S));
    uint64_t Code, Tag, Attr, Form;
    uint8_t Children;
    while (R.uleb(Code)) {
      if (Code == 0)
        continue;
      ASSERT_TRUE(R.uleb(Tag) && R.byte(Children));
      ++Declarations;
      do {
        ASSERT_TRUE(R.uleb(Attr) && R.uleb(Form));
        if (Form == 0x21) { // DW_FORM_implicit_const: a signed value follows
          int64_t Value;
          ASSERT_TRUE(R.sleb(Value));
        }
      } while (Attr || Form);
    }
  }
  ASSERT_GT(Declarations, 100u);
  ASSERT_GT(Strings, 1000u);
  ASSERT_GT(LocBytes, 10000u);
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "ElfReader.o"));
  EXPECT_EQ(serialize(Schema, Root), Bytes);
  size_t StringRuns = 0, LocPieces = 0, AbbrevChunks = 0;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
    if (B.getKind() == BlockKind::DebugLoc)
      ++LocPieces;
    if (B.getKind() == BlockKind::DebugAbbrev)
      ++AbbrevChunks;
    if (B.getKind() != BlockKind::Atom)
      continue;
    std::vector<MCObjectProxy> Items = cantFail(loadPayloadChildren(B));
    StringRuns += !Items.empty() && Items[0].getKind() == BlockKind::DebugString;
  }
  ASSERT_GT(StringRuns, 0u);
  ASSERT_GT(LocPieces, 0u);
  EXPECT_GE(Strings / StringRuns, 128u) << StringRuns << " runs of " << Strings << " strings";
  EXPECT_GE(LocBytes / LocPieces, 768u) << LocPieces << " pieces of " << LocBytes << " bytes";
  ASSERT_GT(AbbrevChunks, 0u);
  EXPECT_GE(Declarations / AbbrevChunks, 12u)
      << AbbrevChunks << " chunks of " << Declarations << " declarations";
}

TEST_F(ElfCorpusTest, LinkageNamesAreOneBlockInTheSymbolAndDebugStrings) {
  // A function's mangled name is both a symbol's name and a debug string.
  std::string Bytes = readFile(fixtureDir() + "/elfcorpus/project-O2-g/Error.o");
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "Error.o"));
  EXPECT_EQ(serialize(Schema, Root), Bytes);
  std::set<cas::ObjectRef> InSymbolNames, InDebugStrings;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef())) {
    if (B.getKind() == BlockKind::StringTable) {
      for (size_t I = 0; I < B.getNumReferences(); ++I)
        InSymbolNames.insert(B.getReference(I));
      continue;
    }
    if (B.getKind() != BlockKind::Section && B.getKind() != BlockKind::Atom)
      continue;
    for (const MCObjectProxy &C : cantFail(loadPayloadChildren(B)))
      if (C.getKind() == BlockKind::DebugString)
        InDebugStrings.insert(C.getRef());
  }
  size_t Shared = 0;
  for (cas::ObjectRef R : InSymbolNames)
    Shared += InDebugStrings.count(R);
  EXPECT_GT(Shared, 10u);
}

TEST_F(ElfCorpusTest, UnitsWithAStringOffsetThatIsNotZeroAreStillSplit) {
  // The debug info of a relocatable object holds its string offsets as 0 (the
  // relocations give them), and the stored units keep nothing for them. A
  // unit with one that is not 0 is split with its offsets in its distinct
  // data instead of being kept whole.
  std::string Dir = fixtureDir() + "/elfcorpus/moved-dies-dwarf5/";
  std::string Bytes = readFile(Dir + "pointed.o");
  elf::File F = cantFail(elf::parseFile(Bytes, "pointed.o"));
  std::optional<uint64_t> Field;
  for (const elf::Section &R : F.Sections) {
    if (R.Type != elf::SHT_RELA || F.Sections[R.Info].Name != ".debug_info")
      continue;
    std::string_view E = F.contents(R);
    for (size_t I = 0; I + elf::RelaSize <= E.size() && !Field; I += elf::RelaSize) {
      uint64_t Sym = coding::readLE(E.substr(I + 8, 8)) >> 32;
      if (Sym < F.Symbols.size() && F.Sections[F.Symbols[Sym].Section].Name == ".debug_str")
        Field = F.Sections[R.Info].Offset + coding::readLE(E.substr(I, 8));
    }
  }
  ASSERT_TRUE(Field);
  ASSERT_EQ(coding::readLE(std::string_view(Bytes).substr(*Field, 4)), 0u);
  auto Units = [&](const std::string &Object) {
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Object, "pointed.o"));
    EXPECT_EQ(serialize(Schema, Root), Object);
    std::vector<uint8_t> Flags;
    for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
      if (B.getKind() == BlockKind::DIETopLevel)
        Flags.push_back(static_cast<uint8_t>(B.getPayload().back()));
    return Flags;
  };
  EXPECT_EQ(Units(Bytes), std::vector<uint8_t>{4}); // the offsets all 0, none stored
  std::string Changed = Bytes;
  Changed[*Field] = 1;
  EXPECT_EQ(Units(Changed), std::vector<uint8_t>{0});
}

} // namespace
