// Failures below the store: a full disk, a full store file, failing growth,
// record writes, mapping and renames. Each is an error naming the file and the cause, and
// what was stored before stays readable.
#include "GraphTestUtil.h"
#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/testing/Mount.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::ondisk;
using namespace vorn::cas::testing;
namespace fs = std::filesystem;

namespace {

Expected<std::unique_ptr<UnifiedOnDiskCache>> openStore(const std::string &Path) {
  return UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20);
}

// Names of the directory's entries starting with Prefix.
std::vector<std::string> entriesStartingWith(const std::string &Dir, std::string_view Prefix) {
  std::vector<std::string> Names;
  for (const auto &E : fs::directory_iterator(Dir))
    if (E.path().filename().string().starts_with(Prefix))
      Names.push_back(E.path().filename().string());
  return Names;
}

// Injected failures: operation Op fails with Errno on paths ending in Suffix.
struct Injection {
  faults::Operation Op;
  const char *Suffix;
  int Errno;
};
Injection Current;

int inject(faults::Operation Op, const char *Path) {
  std::string_view P(Path);
  return Op == Current.Op && P.ends_with(Current.Suffix) ? Current.Errno : 0;
}

class StoreFaultTest : public ::testing::Test {
protected:
  void TearDown() override {
    faults::setHook(nullptr);
    faults::setCapacities(std::nullopt);
  }
  void injectFault(Injection I) {
    Current = I;
    faults::setHook(inject);
  }
};

TEST_F(StoreFaultTest, FullDiskAtCreationNamesTheFileAndTheErrno) {
  struct Case {
    uint64_t Bytes; // of the tmpfs
    bool Fill;      // filled before the store is created
    const char *File; // in the failing path
  };
  const Case Cases[] = {
      {64 << 10, true, "v1.schema"},     // not even the hash record fits
      {256 << 10, false, "/v9.index"},   // the record fits, the index does not
  };
  for (const Case &C : Cases) {
    ScratchDir Dir;
    std::unique_ptr<vorn::testing::Mount> M = vorn::testing::Mount::smallTmpfs(Dir.path(), C.Bytes);
    if (!M)
      GTEST_SKIP() << "cannot mount a tmpfs here";
    if (C.Fill)
      vorn::testing::fillFileSystem(Dir.path());
    std::string Text = errorText(openStore(Dir.sub("store")));
    EXPECT_NE(Text.find("No space left on device"), std::string::npos) << Text;
    EXPECT_NE(Text.find("'" + Dir.sub("store/")), std::string::npos) << Text;
    EXPECT_NE(Text.find(C.File), std::string::npos) << Text;
    // The failed creation leaves no half-made generation behind.
    EXPECT_TRUE(entriesStartingWith(Dir.sub("store"), "v1.tmp-").empty());
    EXPECT_TRUE(entriesStartingWith(Dir.sub("store"), "v1.1").empty());
  }
}

TEST_F(StoreFaultTest, FullStoreFileAndFailedGrowthAreErrorsAndEarlierObjectsStay) {
  ScratchDir Dir;
  // Data files of 4 MiB: a few objects of 1 MiB fill one.
  faults::setCapacities(faults::Capacities{16 << 20, 4 << 20, 4 << 20});
  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID First = storeNode(DB, {}, "first");
  std::string Big(1 << 20, 'b');
  std::string Text;
  for (int I = 0; I < 8 && Text.empty(); ++I) {
    std::string Data = Big + std::to_string(I);
    ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
    if (Error E = DB.store(ID, {}, {Data.data(), Data.size()}))
      Text = toString(std::move(E));
  }
  EXPECT_NE(Text.find("v9.data': store file is full"), std::string::npos) << Text;
  EXPECT_EQ(dataOf(DB, First), "first");

  // A disk that fills up while the file grows.
  ScratchDir Other;
  faults::setCapacities(std::nullopt);
  auto V = take(openStore(Other.path()));
  ObjectID Kept = storeNode(V->getGraphDB(), {}, "kept");
  injectFault({faults::Operation::Grow, "/v9.data", ENOSPC});
  std::string Data(8 << 20, 'g');
  ObjectID ID = take(V->getGraphDB().getReference(digestOf(V->getGraphDB(), {}, Data)));
  Text = errorText(V->getGraphDB().store(ID, {}, {Data.data(), Data.size()}));
  EXPECT_NE(Text.find("v9.data': cannot grow: No space left on device"), std::string::npos)
      << Text;
  faults::setHook(nullptr);
  EXPECT_EQ(dataOf(V->getGraphDB(), Kept), "kept");
  ok(V->getGraphDB().store(ID, {}, {Data.data(), Data.size()}));
  EXPECT_EQ(dataOf(V->getGraphDB(), ID).size(), Data.size());
}

TEST_F(StoreFaultTest, FailedWriteOfALargeRecordStoresNothing) {
  ScratchDir Dir;
  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID Kept = storeNode(DB, {}, "kept");
  // Large enough to be written with one call rather than through the mapping.
  std::string Data(256 << 10, 'w');
  ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
  injectFault({faults::Operation::Write, "/v9.data", EIO});
  std::string Text = errorText(DB.store(ID, {}, {Data.data(), Data.size()}));
  EXPECT_NE(Text.find("v9.data': cannot write at offset "), std::string::npos) << Text;
  EXPECT_NE(Text.find("Input/output error"), std::string::npos) << Text;
  faults::setHook(nullptr);
  EXPECT_EQ(DB.getObjectPresence(ID, true), ObjectPresence::Missing);
  ok(DB.validate(/*Deep=*/true));
  ok(DB.store(ID, {}, {Data.data(), Data.size()}));
  EXPECT_EQ(dataOf(DB, ID), Data);
  EXPECT_EQ(dataOf(DB, Kept), "kept");
  ok(DB.validate(/*Deep=*/true));
}

TEST_F(StoreFaultTest, FailedMappingAndRenamesAtCreationLeaveNothingBehind) {
  const Injection Cases[] = {
      {faults::Operation::Map, "/v9.actions", ENOMEM},
      {faults::Operation::Rename, "/v9.lock", EIO},
      {faults::Operation::Rename, "/v1.1", EXDEV},
  };
  for (const Injection &I : Cases) {
    ScratchDir Dir;
    injectFault(I);
    std::string Text = errorText(openStore(Dir.path()));
    EXPECT_NE(Text.find(I.Suffix + std::string("': ")), std::string::npos) << Text;
    EXPECT_NE(Text.find(std::strerror(I.Errno)), std::string::npos) << Text;
    EXPECT_TRUE(entriesStartingWith(Dir.path(), "v1.tmp-").empty()) << Text;
    EXPECT_TRUE(entriesStartingWith(Dir.path(), "v1.1").empty()) << Text;
    // Without the fault the same directory becomes a store.
    faults::setHook(nullptr);
    auto U = take(openStore(Dir.path()));
    EXPECT_EQ(dataOf(U->getGraphDB(), storeNode(U->getGraphDB(), {}, "x")), "x");
  }
}

TEST_F(StoreFaultTest, FailedRenameAtRotationKeepsTheStoreUsable) {
  ScratchDir Dir;
  std::vector<uint8_t> D;
  {
    auto U = take(openStore(Dir.path()));
    ObjectID ID = storeNode(U->getGraphDB(), {}, "old");
    auto S = U->getGraphDB().getDigest(ID);
    D.assign(S.begin(), S.end());
    U->setSizeLimit(1);
    injectFault({faults::Operation::Rename, "/v1.2", EIO});
    std::string Text = errorText(U->close());
    EXPECT_NE(Text.find("v1.2': cannot create generation: Input/output error"),
              std::string::npos)
        << Text;
  }
  faults::setHook(nullptr);
  EXPECT_TRUE(entriesStartingWith(Dir.path(), "v1.tmp-").empty());
  EXPECT_TRUE(entriesStartingWith(Dir.path(), "v1.2").empty());
  auto U = take(openStore(Dir.path()));
  EXPECT_EQ(dataOf(U->getGraphDB(), take(U->getGraphDB().getReference(D))), "old");
}

// Another writer grows the data file and moves its pointer past the old end
// just after a validating reader has read the file's size: validation must
// not take the growth for a truncated file.
OnDiskGraphDB *GrowingWriter = nullptr;
bool GrowOnNextSizeRead = false;

int growAfterSizeRead(faults::Operation Op, const char *Path) {
  if (Op != faults::Operation::SizeRead || !GrowOnNextSizeRead ||
      !std::string_view(Path).ends_with("/v9.data"))
    return 0;
  GrowOnNextSizeRead = false; // the writer's own growth reads the size too
  // Larger than the whole file: the pointer must pass its old end.
  std::string Data(fs::file_size(Path) + (1 << 20), 'g');
  ObjectID ID = take(GrowingWriter->getReference(digestOf(*GrowingWriter, {}, Data)));
  ok(GrowingWriter->store(ID, {}, {Data.data(), Data.size()}));
  return 0;
}

TEST_F(StoreFaultTest, ValidationWhileAnotherWriterGrowsTheFileFindsNoDamage) {
  ScratchDir Dir;
  auto Reader = take(openStore(Dir.path()));
  auto Writer = take(openStore(Dir.path()));
  ObjectID Kept = storeNode(Reader->getGraphDB(), {}, "kept");
  uint64_t SizeBefore = fs::file_size(Dir.sub("v1.1/v9.data"));
  GrowingWriter = &Writer->getGraphDB();
  GrowOnNextSizeRead = true;
  faults::setHook(growAfterSizeRead);
  ok(Reader->getGraphDB().validate(/*Deep=*/true));
  faults::setHook(nullptr);
  EXPECT_FALSE(GrowOnNextSizeRead) << "validation never read the data file's size";
  EXPECT_GT(fs::file_size(Dir.sub("v1.1/v9.data")), SizeBefore);
  EXPECT_EQ(dataOf(Reader->getGraphDB(), Kept), "kept");
  ok(Reader->validate(/*Deep=*/true));
}

// A collector removes a generation's files, then its directory. A creator
// whose generation number was taken and collected meanwhile (it was slow to
// fill its private directory) must not rename its directory onto the empty
// one the collector is about to remove.
std::string EmptiedGeneration;

int emptyGenerationBeforeRename(faults::Operation Op, const char *Path) {
  if (Op == faults::Operation::Rename && Path == EmptiedGeneration) {
    EXPECT_EQ(::mkdir(Path, 0770), 0) << Path;
  }
  return 0;
}

TEST_F(StoreFaultTest, CreatorNeverRenamesOntoADirectoryBeingCollected) {
  ScratchDir Dir;
  auto U = take(openStore(Dir.path()));
  ObjectID ID = storeNode(U->getGraphDB(), {}, "old");
  auto S = U->getGraphDB().getDigest(ID);
  std::vector<uint8_t> D(S.begin(), S.end());
  U->setSizeLimit(1);
  EmptiedGeneration = Dir.sub("v1.2");
  faults::setHook(emptyGenerationBeforeRename);
  ok(U->close()); // starts generation 2, and loses it to the emptied directory
  faults::setHook(nullptr);
  EXPECT_TRUE(fs::is_empty(Dir.sub("v1.2")));
  EXPECT_TRUE(entriesStartingWith(Dir.path(), "v1.tmp-").empty());
  // The collector's last step succeeds; the store carries on from generation 1.
  EXPECT_EQ(::rmdir(Dir.sub("v1.2").c_str()), 0) << std::strerror(errno);
  auto V = take(openStore(Dir.path()));
  EXPECT_EQ(V->getPrimaryGeneration(), 1u);
  EXPECT_EQ(dataOf(V->getGraphDB(), take(V->getGraphDB().getReference(D))), "old");
}

// A collector empties a generation, then removes its directory by name.
// Meanwhile another collector may remove the emptied directory and a late
// creator put a new one at the name: that one is not the first collector's.
std::string ReplacedGeneration;

int replaceGenerationBeforeRemoval(faults::Operation Op, const char *Path) {
  if (Op == faults::Operation::Remove && Path == ReplacedGeneration) {
    EXPECT_EQ(::rmdir(Path), 0) << Path;
    EXPECT_EQ(::mkdir(Path, 0770), 0) << Path;
    std::ofstream(std::string(Path) + "/v9.lock").put(0);
  }
  return 0;
}

TEST_F(StoreFaultTest, CollectorLeavesADirectoryPutAtTheNameOfOneItEmptied) {
  ScratchDir Dir;
  for (int Rotation = 0; Rotation < 2; ++Rotation) {
    auto U = take(openStore(Dir.path()));
    storeNode(U->getGraphDB(), {}, "rotation " + std::to_string(Rotation));
    U->setSizeLimit(1);
    ok(U->close()); // starts the next generation
  }
  auto U = take(openStore(Dir.path()));
  ASSERT_EQ(U->getPrimaryGeneration(), 3u);
  ReplacedGeneration = Dir.sub("v1.1");
  faults::setHook(replaceGenerationBeforeRemoval);
  ok(U->collectGarbage());
  faults::setHook(nullptr);
  EXPECT_TRUE(fs::exists(Dir.sub("v1.1/v9.lock")));
  EXPECT_TRUE(fs::exists(Dir.sub("v1.2")));
}

} // namespace
