// Every object of the ELF corpus comes back byte for byte, split into blocks
// that objects share.
#include "Coding.h"
#include "ElfReader.h"
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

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
