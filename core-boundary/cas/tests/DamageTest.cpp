// Damaged store files: opening, loading and validating must report the
// damage (naming the file, the offset and the fault) and never crash.
#include "TestUtil.h"
#include "WorkloadObjects.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/testing/RunProgram.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <map>
#include <random>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::testing;

namespace {

// Layout facts the table relies on (see docs/ondisk-format.md).
constexpr uint64_t HeaderSize = 4096;
// Root tables of 4-byte slots; a trie record starts with its u32 value / 8.
constexpr uint64_t FirstIndexRecord = HeaderSize + (4u << 18);
constexpr uint64_t FirstActionRecord = HeaderSize + 4 * 4096;
constexpr uint64_t AllocEndOffset = 48;
// Value / 8, SHA-256 key digest, padding to 8, check.
constexpr uint64_t ActionRecordSize = 4 + 32 + 4 + 8;

const char *const StoreFiles[] = {"v10.index", "v10.data.0", "v10.actions"};

uint64_t readU64(const std::string &Path, uint64_t Off);

// Copies the used part of a store file (up to its AllocEnd) and gives the
// copy the original's size; the rest is zeros either way.
void copyFile(const std::string &From, const std::string &To) {
  std::vector<char> Bytes = take(sys::fs::readFile(From));
  size_t Used = Bytes.size();
  if (Used >= HeaderSize)
    Used = std::min<size_t>(Used, readU64(From, AllocEndOffset));
  int FD = ::open(To.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  ASSERT_GE(FD, 0);
  ASSERT_EQ(::write(FD, Bytes.data(), Used), static_cast<ssize_t>(Used));
  ASSERT_EQ(::ftruncate(FD, static_cast<off_t>(Bytes.size())), 0);
  ::close(FD);
}

uint64_t readU64(const std::string &Path, uint64_t Off) {
  uint64_t V = 0;
  int FD = ::open(Path.c_str(), O_RDONLY);
  EXPECT_EQ(::pread(FD, &V, 8, static_cast<off_t>(Off)), 8);
  ::close(FD);
  return V;
}

void writeBytes(const std::string &Path, uint64_t Off, const void *P, size_t N) {
  int FD = ::open(Path.c_str(), O_WRONLY);
  ASSERT_GE(FD, 0);
  ASSERT_EQ(::pwrite(FD, P, N, static_cast<off_t>(Off)), static_cast<ssize_t>(N));
  ::close(FD);
}

void writeU64(const std::string &Path, uint64_t Off, uint64_t V) { writeBytes(Path, Off, &V, 8); }

void flipByte(const std::string &Path, uint64_t Off) {
  uint8_t B = 0;
  int FD = ::open(Path.c_str(), O_RDWR);
  ASSERT_EQ(::pread(FD, &B, 1, static_cast<off_t>(Off)), 1);
  B ^= 0x5a;
  ASSERT_EQ(::pwrite(FD, &B, 1, static_cast<off_t>(Off)), 1);
  ::close(FD);
}

// A small store, built once, copied for every case.
class DamageTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    Original = new ScratchDir();
    auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Original->path()));
    Acks = new std::map<uint64_t, CASID>();
    for (uint64_t K = 0; K < 20; ++K)
      Acks->emplace(K, take(storeKey(*CAS, *AC, K)));
  }
  static void TearDownTestSuite() {
    delete Original;
    delete Acks;
  }

  // A fresh copy of the store; answers the generation directory.
  std::string freshCopy() {
    std::string Gen = Copy.sub("v1.1");
    EXPECT_FALSE(sys::fs::create_directories(Gen));
    std::vector<std::string> Files{"v1.schema", "v1.1/v10.lock", "v1.1/v10.index",
                                   "v1.1/v10.actions"};
    for (int S = 0; S < 8; ++S)
      Files.push_back("v1.1/v10.data." + std::to_string(S));
    for (const std::string &F : Files)
      copyFile(Original->sub(F), Copy.sub(F));
    return Gen;
  }

  // Opens the damaged copy, loads every key and validates; answers every
  // error message met, joined.
  std::string exercise() {
    auto Stores = createOnDiskUnifiedCASDatabases(Copy.path());
    if (!Stores)
      return toString(Stores.takeError());
    auto &[CAS, AC] = *Stores;
    std::string Messages;
    for (const auto &[K, ID] : *Acks)
      if (Error E = checkKey(*CAS, *AC, K, ID))
        Messages += toString(std::move(E)) + "\n";
    if (Error E = CAS->validate(true))
      Messages += toString(std::move(E)) + "\n";
    return Messages;
  }

  static ScratchDir *Original;
  static std::map<uint64_t, CASID> *Acks;
  ScratchDir Copy;
};
ScratchDir *DamageTest::Original;
std::map<uint64_t, CASID> *DamageTest::Acks;

TEST_F(DamageTest, UndamagedCopyIsClean) {
  freshCopy();
  EXPECT_EQ(exercise(), "");
}

struct DamageCase {
  const char *Name;
  const char *File;
  void (*Apply)(const std::string &Path);
  const char *Expected; // a part of the messages
};

// The first data records, all in the small form (8-byte header: check,
// shape): leaf 0 (empty) at 4096, node 0 (two 4-byte references to leaf 0,
// "node 0") at 4112, leaf 1 at 4136.
constexpr uint64_t Leaf0 = 4096, Node0 = 4112, Leaf1 = 4136;
constexpr uint64_t SmallHeader = 8;

// Writes Value into the index record whose value is Old (an offset in
// v10.data.0, so stripe 0).
void replaceIndexValue(const std::string &P, uint32_t Old, uint32_t Value) {
  for (uint64_t Off = FirstIndexRecord; Off < readU64(P, AllocEndOffset); Off += 8)
    if (uint32_t(readU64(P, Off)) == Old)
      return writeBytes(P, Off, &Value, 4);
  FAIL() << "no index record holds " << Old;
}
const DamageCase Cases[] = {
    {"ZeroedIndexHeader", "v10.index",
     [](const std::string &P) {
       std::vector<char> Zero(HeaderSize);
       writeBytes(P, 0, Zero.data(), Zero.size());
     },
     "v10.index': header is zeroed"},
    {"ZeroedDataHeader", "v10.data.0",
     [](const std::string &P) {
       std::vector<char> Zero(64);
       writeBytes(P, 0, Zero.data(), Zero.size());
     },
     "v10.data.0': header is zeroed"},
    {"IndexMagic", "v10.index", [](const std::string &P) { flipByte(P, 0); },
     "v10.index': bad magic: not a graph index file"},
    {"OldVersion", "v10.data.0",
     [](const std::string &P) {
       uint32_t Version = 1;
       writeBytes(P, 8, &Version, 4);
     },
     "v10.data.0': unsupported version 1: written in store format version 1, this build reads "
     "version 6 only"},
    {"PreviousVersion", "v10.index",
     [](const std::string &P) {
       uint32_t Version = 5;
       writeBytes(P, 8, &Version, 4);
     },
     "v10.index': unsupported version 5: written in store format version 5, this build reads "
     "version 6 only"},
    {"ActionsHashName", "v10.actions", [](const std::string &P) { flipByte(P, 24); },
     "v10.actions': header checksum mismatch at offset 0"},
    {"DataAllocEndBeyondFile", "v10.data.0",
     [](const std::string &P) { writeU64(P, AllocEndOffset, 1ull << 40); },
     "at offset 48 is beyond the end of the file"},
    {"DataTruncated", "v10.data.0",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), 8192), 0); },
     "file is truncated"},
    {"IndexTruncatedIntoHeader", "v10.index",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), 100), 0); },
     "v10.index': file is truncated: 100 bytes"},
    {"DataTruncatedToNothing", "v10.data.0",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), 0), 0); },
     "v10.data.0': file is truncated: 0 bytes"},
    // An opening must not extend or recreate a short index: every object
    // would silently be missing.
    {"IndexTruncatedToHeader", "v10.index",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), HeaderSize), 0); },
     "v10.index': allocation pointer"},
    {"IndexTruncatedToNothing", "v10.index",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), 0), 0); },
     "v10.index': file is truncated: 0 bytes"},
    {"ActionsTruncatedToHeader", "v10.actions",
     [](const std::string &P) { ASSERT_EQ(::truncate(P.c_str(), HeaderSize), 0); },
     "v10.actions': allocation pointer"},
    {"IndexMissing", "v10.index",
     [](const std::string &P) { ASSERT_EQ(::unlink(P.c_str()), 0); },
     "v10.index': cannot open: No such file or directory"},
    // The record does not name its object; its checksum, seeded with the
    // object's ID, fails for another object's record.
    {"IndexValueNamesAnotherRecord", "v10.index",
     [](const std::string &P) { replaceIndexValue(P, Node0, Leaf1); },
     "v10.data.0': at offset 0x1028: record is damaged: checksum mismatch"},
    {"RecordDataSize", "v10.data.0",
     [](const std::string &P) {
       uint32_t Shape = uint32_t((1u << 21) - 1) << 11; // small form, no references
       writeBytes(P, Leaf0 + 4, &Shape, 4);
     },
     "at offset 0x1000: data size 2097151 runs past the end of the data file"},
    {"RecordForm", "v10.data.0",
     [](const std::string &P) {
       uint32_t Shape = 1 | 2; // large form, 4-byte references, none
       writeBytes(P, Node0 + 4, &Shape, 4);
       writeU64(P, Node0 + 8, 6);
     },
     "at offset 0x1010: record shape 0x3 takes the large form for an object the small form "
     "holds"},
    {"RecordReference", "v10.data.0",
     [](const std::string &P) {
       uint32_t Bad = 0xfffffff0;
       writeBytes(P, Node0 + SmallHeader, &Bad, 4);
     },
     "at offset 0x1010: reference 0 (0xfffffff0) is not an object ID"},
    {"RecordMissingNul", "v10.data.0",
     [](const std::string &P) { writeBytes(P, Leaf0 + SmallHeader, "x", 1); },
     "at offset 0x1000: data is not followed by a NUL byte"},
    {"DataBytes", "v10.data.0",
     [](const std::string &P) { flipByte(P, Leaf1 + SmallHeader + 100); },
     "at offset 0x1028: record is damaged: checksum mismatch"},
    {"IndexRecordDigest", "v10.index",
     [](const std::string &P) { flipByte(P, FirstIndexRecord + 4); },
     "record digest does not match its place in the trie"},
    {"IndexRootSlot", "v10.index",
     [](const std::string &P) {
       uint32_t Slot = 0x7777777; // a sub-table at 0x7777776 * 4
       for (uint64_t Off = HeaderSize; Off < FirstIndexRecord; Off += 8)
         if (uint64_t Pair = readU64(P, Off))
           return writeBytes(P, Off + (uint32_t(Pair) ? 0 : 4), &Slot, 4);
     },
     "slot holds an invalid sub-table offset 0x1dddddd8"},
    {"ActionValue", "v10.actions",
     [](const std::string &P) {
       uint32_t Value = 3; // object ID 24
       writeBytes(P, FirstActionRecord, &Value, 4);
     },
     "v10.actions': at offset 0x5000: record check does not match its digest and value"},
    // Bits of the key digest below the trie's levels: the entry stays in its
    // slot, but no key finds it any more.
    {"ActionKeyDigestTail", "v10.actions",
     [](const std::string &P) { flipByte(P, FirstActionRecord + 4 + 31); },
     "v10.actions': at offset 0x5000: record check does not match its digest and value"},
    // Another object's ID: a get would answer the wrong object.
    {"ActionValueOfAnotherEntry", "v10.actions",
     [](const std::string &P) {
       uint32_t Other = uint32_t(readU64(P, FirstActionRecord + ActionRecordSize));
       writeBytes(P, FirstActionRecord, &Other, 4);
     },
     "v10.actions': at offset 0x5000: record check does not match its digest and value"},
    // A leaf whose data word is zeroed while a node still references it.
    {"IndexValueOfReferencedLeaf", "v10.index",
     [](const std::string &P) { replaceIndexValue(P, Leaf0, 0); },
     "v10.data.0': at offset 0x1010: reference 0"},
};

class DamageTableTest : public DamageTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(DamageTableTest, IsReported) {
  std::string Gen = freshCopy();
  GetParam().Apply(Gen + "/" + GetParam().File);
  std::string Messages = exercise();
  EXPECT_NE(Messages.find(GetParam().Expected), std::string::npos) << Messages;
}

// The store tool finds every damage too: one line a problem, exit status 1.
TEST_P(DamageTableTest, IsReportedByTheStoreTool) {
  std::string Gen = freshCopy();
  GetParam().Apply(Gen + "/" + GetParam().File);
  vorn::testing::ScratchDir Scratch;
  vorn::testing::RunResult R =
      vorn::testing::runProgram(std::string(VORN_TEST_BIN_DIR) + "/vorn-cas",
                                {"--cas=" + Copy.path(), "validate", "--deep"}, Scratch);
  EXPECT_EQ(R.Status, 1) << R.Out << R.Err;
  EXPECT_NE((R.Out + R.Err).find(GetParam().Expected), std::string::npos) << R.Out << R.Err;
}

INSTANTIATE_TEST_SUITE_P(Files, DamageTableTest, ::testing::ValuesIn(Cases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

void flipBit(const std::string &Path, uint64_t Off, unsigned Bit) {
  uint8_t B = 0;
  int FD = ::open(Path.c_str(), O_RDWR);
  ASSERT_EQ(::pread(FD, &B, 1, static_cast<off_t>(Off)), 1);
  B ^= static_cast<uint8_t>(1u << Bit);
  ASSERT_EQ(::pwrite(FD, &B, 1, static_cast<off_t>(Off)), 1);
  ::close(FD);
}

// One bit flipped in a record: where (node 0 or leaf 1, offset from the
// record's start) and which bit.
struct FlipCase {
  const char *Name;
  bool InNode;
  uint64_t Offset;
  unsigned Bit;
};

// Node 0: check 0..3, shape 4..7, references 8..15, "node 0" 16..21.
// Leaf 1: 2761 bytes of data from 8.
const FlipCase Flips[] = {
    {"CheckLow", true, 0, 0},          {"CheckHigh", true, 3, 7},
    {"ShapeForm", true, 4, 0},         {"ShapeRefCount", true, 4, 1},
    {"ShapeRefCountHigh", true, 5, 2}, {"ShapeDataSize", true, 5, 3},
    {"ShapeDataSizeTop", true, 7, 7},  {"FirstReference", true, 8, 4},
    {"SecondReferenceHigh", true, 15, 0}, {"NodeDataFirst", true, 16, 0},
    {"NodeDataLast", true, 21, 6},     {"LeafDataFirst", false, 8, 5},
    {"LeafDataMiddle", false, 8 + 1380, 1}, {"LeafDataLast", false, 8 + 2760, 7},
};

class BitFlipTest : public DamageTest, public ::testing::WithParamInterface<FlipCase> {};

// Loading the damaged object fails with an error naming the data file and
// the object's digest; it never answers other bytes.
TEST_P(BitFlipTest, LoadNamesTheObject) {
  const FlipCase &C = GetParam();
  std::string Gen = freshCopy();
  flipBit(Gen + "/v10.data.0", (C.InNode ? Node0 : Leaf1) + C.Offset, C.Bit);
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Copy.path()));
  CASID Target = Acks->at(C.InNode ? 0 : 1);
  if (!C.InNode) // leaf 1 is node 1's first reference
    Target = CAS->getID(take(CAS->getProxy(Target)).getReference(0));
  Expected<ObjectProxy> P = CAS->getProxy(Target);
  ASSERT_FALSE(P) << "the damaged object loaded";
  std::string Message = toString(P.takeError());
  EXPECT_NE(Message.find("v10.data.0"), std::string::npos) << Message;
  EXPECT_NE(Message.find(Target.toString().substr(CASIDPrefix.size())), std::string::npos)
      << Message;
  EXPECT_NE(toString(CAS->validate(false)), "") << "validation missed the damage";
}

INSTANTIATE_TEST_SUITE_P(Records, BitFlipTest, ::testing::ValuesIn(Flips),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A load checks a record once per opening. Damage done to a record after
// this opening checked it is still found by validation, which checks
// afresh, and by the next opening's load.
TEST_F(DamageTest, DamageAfterALoadIsFoundByValidationAndTheNextOpening) {
  std::string Gen = freshCopy();
  CASID Target = Acks->at(0);
  {
    auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Copy.path()));
    take(CAS->getProxy(Target));
    flipBit(Gen + "/v10.data.0", Node0 + 18, 1);
    std::string Message = toString(CAS->validate(false));
    EXPECT_NE(Message.find("checksum mismatch"), std::string::npos) << Message;
  }
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Copy.path()));
  Expected<ObjectProxy> P = CAS->getProxy(Target);
  ASSERT_FALSE(P) << "the damaged object loaded";
  std::string Message = toString(P.takeError());
  EXPECT_NE(Message.find("checksum mismatch"), std::string::npos) << Message;
}

// Random single-bit flips in the data records: every load answers the
// stored bytes or an error, never other bytes.
TEST_F(DamageTest, DataFlipsNeverGiveOtherBytes) {
  std::mt19937_64 Rng(7);
  for (int Round = 0; Round < 60; ++Round) {
    std::string Path = freshCopy() + "/v10.data.0";
    uint64_t Used = readU64(Path, AllocEndOffset);
    flipBit(Path, HeaderSize + Rng() % (Used - HeaderSize), unsigned(Rng() % 8));
    std::string Messages = exercise();
    EXPECT_EQ(Messages.find(": wrong "), std::string::npos) << Messages;
  }
}

// Random bit flips and truncations anywhere in the used part of the files:
// whatever happens must be an error value, never a crash or a hang.
TEST_F(DamageTest, RandomDamageIsSurvived) {
  std::mt19937_64 Rng(99);
  unsigned Reported = 0;
  for (int Round = 0; Round < 150; ++Round) {
    std::string Gen = freshCopy();
    std::string Path = Gen + "/" + StoreFiles[Rng() % 3];
    uint64_t Used = readU64(Path, AllocEndOffset);
    if (Round % 10 == 9) {
      ASSERT_EQ(::truncate(Path.c_str(), static_cast<off_t>(Rng() % Used)), 0);
    } else {
      for (int Flips = 1 + Rng() % 4; Flips > 0; --Flips) {
        // Mostly in the records, sometimes in the header.
        uint64_t Off = Rng() % 4 == 0 ? Rng() % 64 : Rng() % Used;
        uint8_t B = 0;
        int FD = ::open(Path.c_str(), O_RDWR);
        ASSERT_EQ(::pread(FD, &B, 1, static_cast<off_t>(Off)), 1);
        B ^= static_cast<uint8_t>(1u << (Rng() % 8));
        ASSERT_EQ(::pwrite(FD, &B, 1, static_cast<off_t>(Off)), 1);
        ::close(FD);
      }
    }
    Reported += !exercise().empty();
  }
  // Most damage lands in bytes that matter.
  EXPECT_GT(Reported, 50u);
}

} // namespace
