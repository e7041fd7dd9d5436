// A damaged store: serializing gives an error naming the damaged block.
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

class DamagedStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::vector<Fixture> Fixtures = loadFixtures();
    ASSERT_FALSE(Fixtures.empty());
    load(Fixtures[0].MachO);
  }
  void load(const std::string &Path) {
    Bytes = readFile(Path);
    ASSERT_FALSE(Bytes.empty()) << Path;
    Root = cantFail(ingestObjectFile(Schema, Bytes, Path)).getRef();
    Blocks = collectBlocks(Schema, Root);
  }

  /// Serializes through a copy of the store in which Block's data is Data.
  std::string serializeDamaged(const MCObjectProxy &Block, std::string Data, bool &Failed) {
    WrappingStore Copy(*CAS);
    Copy.damage(Block.getRef(), std::move(Data));
    MCSchema CopySchema(Copy);
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    Error E = CopySchema.serializeObjectFile(cantFail(Copy.getProxy(Root)), OS);
    Failed = static_cast<bool>(E);
    return toString(std::move(E));
  }

  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};
  std::string Bytes;
  cas::ObjectRef Root = cas::ObjectRef::fromInternal(0);
  std::vector<MCObjectProxy> Blocks;
};

TEST_F(DamagedStoreTest, AnUnknownKindByteIsNamed) {
  ASSERT_GT(Blocks.size(), 50u);
  for (const MCObjectProxy &B : Blocks) {
    std::string Data(B.getData());
    Data[0] = '\xee';
    bool Failed;
    std::string Msg = serializeDamaged(B, Data, Failed);
    ASSERT_TRUE(Failed) << B.getKindString();
    EXPECT_NE(Msg.find(B.getIDString()), std::string::npos) << Msg;
    EXPECT_NE(Msg.find("kind byte 0xee"), std::string::npos) << Msg;
  }
}

TEST_F(DamagedStoreTest, AChildIndexOutOfRangeIsNamed) {
  size_t Tried = 0;
  for (const MCObjectProxy &B : Blocks) {
    if (!isPayloadReferenceKind(B.getKind()))
      continue;
    std::string Data(B.getData());
    Data += "\x7f";
    bool Failed;
    std::string Msg = serializeDamaged(B, Data, Failed);
    ASSERT_TRUE(Failed) << B.getKindString();
    EXPECT_NE(Msg.find(B.getIDString() + ": reference index 127"), std::string::npos) << Msg;
    ++Tried;
  }
  EXPECT_GT(Tried, 10u);
}

TEST_F(DamagedStoreTest, StructuralBlocksCutShortAreRefused) {
  // Blocks whose payload says how to rebuild: cutting any of their bytes must
  // fail (or, for a few, change the output), never crash or pass unnoticed.
  std::map<cas::ObjectRef, std::vector<cas::ObjectRef>> Parents;
  for (const MCObjectProxy &B : Blocks)
    for (size_t I = 0; I < B.getNumReferences(); ++I)
      Parents[B.getReference(I)].push_back(B.getRef());
  const std::set<BlockKind> Structural = {
      BlockKind::Header,           BlockKind::Padding,
      BlockKind::DIETopLevel,      BlockKind::DIEDistinct,
      BlockKind::DIEData,
      BlockKind::DIEAddressData,   BlockKind::DebugLineDistinct,
      BlockKind::DebugLineHeader,  BlockKind::DebugAbbrevDistinct,
      BlockKind::Assembler,        BlockKind::LoadCommands,
      BlockKind::RelocationsCoded, BlockKind::SymbolEntriesCoded,
      BlockKind::DebugAddressTable};
  size_t Tried = 0;
  for (const MCObjectProxy &B : Blocks) {
    if (!Structural.count(B.getKind()) || B.getPayload().empty())
      continue;
    std::string Data(B.getData());
    Data.pop_back();
    bool Failed;
    std::string Msg = serializeDamaged(B, Data, Failed);
    ++Tried;
    ASSERT_TRUE(Failed) << B.getKindString() << " " << B.getIDString();
    bool Named = Msg.find(B.getIDString()) != std::string::npos;
    for (cas::ObjectRef P : Parents[B.getRef()])
      Named |= Msg.find(CAS->getID(P).toString()) != std::string::npos;
    EXPECT_TRUE(Named) << Msg;
  }
  EXPECT_GT(Tried, 5u);
}

/// Changes a byte of every block three times; answers how many rebuilds
/// failed and how many were tried.
std::pair<size_t, size_t> damageEveryBlock(
    const std::vector<MCObjectProxy> &Blocks,
    const std::function<std::string(const MCObjectProxy &, std::string, bool &)> &Serialize) {
  // Whatever a damaged block says, rebuilding stops with an error or writes
  // some file; it never reads out of bounds or loops (the sanitizer runs
  // see to the first).
  uint64_t Seed = 0x9e3779b97f4a7c15ull;
  auto Next = [&] {
    Seed ^= Seed << 13;
    Seed ^= Seed >> 7;
    Seed ^= Seed << 17;
    return Seed;
  };
  size_t Failed = 0, Tried = 0;
  for (const MCObjectProxy &B : Blocks) {
    if (B.getPayload().empty())
      continue;
    for (int K = 0; K < 3; ++K) {
      std::string Data(B.getData());
      size_t At = 1 + Next() % (Data.size() - 1);
      Data[At] = static_cast<char>(Data[At] ^ (1 + Next() % 255));
      bool Broke;
      Serialize(B, Data, Broke);
      Failed += Broke;
      ++Tried;
    }
  }
  return {Failed, Tried};
}

TEST_F(DamagedStoreTest, RandomlyChangedBytesGiveAnErrorOrOtherBytesNeverACrash) {
  auto [Failed, Tried] = damageEveryBlock(
      Blocks, [&](const MCObjectProxy &B, std::string D, bool &F) {
        return serializeDamaged(B, std::move(D), F);
      });
  EXPECT_GT(Tried, 100u);
  EXPECT_GT(Failed, 0u);
}

TEST_F(DamagedStoreTest, RandomlyChangedBytesOfAnElfGraphGiveAnErrorOrOtherBytes) {
  // C++ with COMDAT groups, relocations coded against resolved DWARF fields.
  load(fixtureDir() + "/elfcorpus/x86_64-O2-dwarf5-sections/scene.o");
  auto [Failed, Tried] = damageEveryBlock(
      Blocks, [&](const MCObjectProxy &B, std::string D, bool &F) {
        return serializeDamaged(B, std::move(D), F);
      });
  EXPECT_GT(Tried, 100u);
  EXPECT_GT(Failed, 0u);
}

} // namespace
