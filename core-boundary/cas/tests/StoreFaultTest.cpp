// Failures below the store: a full disk, a full store file, failing growth,
// record writes, mapping and renames. Each is an error naming the file and the cause, and
// what was stored before stays readable.
#include "GraphTestUtil.h"
#include "vorn/cas/ondisk/StoreFaults.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/testing/Mount.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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
      {256 << 10, false, "/v10.index"},   // the record fits, the index does not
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
  // Data stripes of 4 MiB: a few objects of 1 MiB fill one, and a writer
  // whose stripe is full goes on in the others until all are.
  faults::setCapacities(faults::Capacities{16 << 20, 32 << 20, 4 << 20});
  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID First = storeNode(DB, {}, "first");
  std::string Big(1 << 20, 'b');
  std::string Text;
  std::vector<std::pair<ObjectID, std::string>> Stored;
  for (int I = 0; I < 64 && Text.empty(); ++I) {
    std::string Data = Big + std::to_string(I);
    ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
    if (Error E = DB.store(ID, {}, {Data.data(), Data.size()}))
      Text = toString(std::move(E));
    else
      Stored.emplace_back(ID, Data);
  }
  EXPECT_NE(Text.find("v10.data.0': store file is full"), std::string::npos) << Text;
  EXPECT_GE(Stored.size(), 16u) << "a full stripe stopped the writer";
  EXPECT_EQ(dataOf(DB, First), "first");
  for (const auto &[ID, Data] : Stored)
    EXPECT_EQ(dataOf(DB, ID), Data);
  ok(DB.validate(/*Deep=*/true));

  // A disk that fills up while the file grows (small records), or while a
  // large record is written past the file's end.
  faults::setCapacities(std::nullopt);
  struct Case {
    faults::Operation Op;
    size_t Size;
    const char *Message;
  } Cases[] = {
      {faults::Operation::Grow, 8 << 10, "v10.data.0': cannot grow: No space left on device"},
      {faults::Operation::Write, 8 << 20, "v10.data.0': cannot write at offset "},
  };
  for (const Case &C : Cases) {
    ScratchDir Other;
    auto V = take(openStore(Other.path()));
    OnDiskGraphDB &VDB = V->getGraphDB();
    ObjectID Kept = storeNode(VDB, {}, "kept");
    injectFault({C.Op, "/v10.data.0", ENOSPC});
    std::string Failed;
    std::string Data;
    ObjectID ID = Kept;
    for (int I = 0; I < 1000 && Failed.empty(); ++I) {
      Data = std::string(C.Size, 'g') + std::to_string(I);
      ID = take(VDB.getReference(digestOf(VDB, {}, Data)));
      if (Error E = VDB.store(ID, {}, {Data.data(), Data.size()}))
        Failed = toString(std::move(E));
    }
    EXPECT_NE(Failed.find(C.Message), std::string::npos) << Failed;
    EXPECT_NE(Failed.find("No space left on device"), std::string::npos) << Failed;
    faults::setHook(nullptr);
    EXPECT_EQ(VDB.getObjectPresence(ID, true), ObjectPresence::Missing);
    EXPECT_EQ(dataOf(VDB, Kept), "kept");
    ok(VDB.validate(/*Deep=*/true));
    ok(VDB.store(ID, {}, {Data.data(), Data.size()}));
    EXPECT_EQ(dataOf(VDB, ID), Data);
  }
}

// Another process fills the data stripe a writer has just chosen, before the
// record takes its space there: it grows the file to its capacity and hands
// all of it out.
constexpr uint64_t StripeCapacity = 4 << 20;
std::string FilledStripe;

int fillChosenStripe(faults::Operation Op, const char *Path) {
  if (Op != faults::Operation::Allocate || !FilledStripe.empty())
    return 0;
  FilledStripe = Path;
  int FD = ::open(Path, O_RDWR | O_CLOEXEC);
  EXPECT_EQ(::ftruncate(FD, off_t(StripeCapacity)), 0);
  void *Head = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, FD, 0);
  EXPECT_NE(Head, MAP_FAILED);
  std::atomic_ref<uint64_t>(static_cast<uint64_t *>(Head)[6]).store(StripeCapacity); // AllocEnd
  ::munmap(Head, 4096);
  ::close(FD);
  return 0;
}

// The record goes to the next stripe with room, as it would have had the
// stripe been full when chosen; "store file is full" only when all are.
TEST_F(StoreFaultTest, AStripeFilledAfterItWasChosenHandsTheRecordOn) {
  // Records carved from a thread's chunk, and one written with one call.
  for (size_t Size : {size_t(100), size_t(40 << 10)}) {
    ScratchDir Dir;
    faults::setCapacities(faults::Capacities{16 << 20, 8 * StripeCapacity, 4 << 20});
    auto U = take(openStore(Dir.path()));
    OnDiskGraphDB &DB = U->getGraphDB();
    std::string Data(Size, 'f');
    ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
    FilledStripe.clear();
    faults::setHook(fillChosenStripe);
    ok(DB.store(ID, {}, {Data.data(), Data.size()}));
    faults::setHook(nullptr);
    EXPECT_FALSE(FilledStripe.empty()) << "no stripe was chosen";
    EXPECT_EQ(dataOf(DB, ID), Data) << Size;
    ok(DB.validate(/*Deep=*/true));
  }
}

// Once a process has forked, growth also takes a record lock (fcntl) on the
// file, which excludes a child that shares the process's flock. A record
// lock belongs to the process and the file: closing any descriptor of the
// file in the process ends it. So another opening of the same store, closed
// while a growth through the first holds the lock, must not close its
// descriptors until that growth is done. A forked child tells whether the
// lock is held.
struct GrowthLockProbe {
  int Ask = -1, Answer = -1;
  std::function<void()> CloseOther;
  std::thread Closer;
  char Seen = 0; // 'l' locked, 'u' unlocked, 'e' the child failed
};
GrowthLockProbe Probe;

int closeOtherOpeningDuringGrowth(faults::Operation Op, const char *Path) {
  if (Op != faults::Operation::SizeRead || Probe.Seen ||
      std::string_view(Path).find("/v10.data.") == std::string_view::npos)
    return 0;
  Probe.Closer = std::thread(Probe.CloseOther);
  // Time for the close to happen, had it not to wait for this growth.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  char C = '?';
  EXPECT_EQ(::write(Probe.Ask, &C, 1), 1);
  EXPECT_EQ(::read(Probe.Answer, &Probe.Seen, 1), 1);
  return 0;
}

TEST_F(StoreFaultTest, AGrowthKeepsItsRecordLockWhenAnotherOpeningCloses) {
  ScratchDir Dir;
  auto A = take(openStore(Dir.path()));
  auto B = take(openStore(Dir.path()));
  // The child checks every stripe with only calls that are safe after fork.
  char Stripes[8][4096];
  for (int S = 0; S < 8; ++S)
    std::snprintf(Stripes[S], sizeof(Stripes[S]), "%s",
                  Dir.sub("v1.1/v10.data." + std::to_string(S)).c_str());
  int ToChild[2], FromChild[2];
  ASSERT_EQ(::pipe(ToChild), 0);
  ASSERT_EQ(::pipe(FromChild), 0);
  pid_t Child = ::fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    ::alarm(60);
    ::close(ToChild[1]);
    ::close(FromChild[0]);
    char C;
    while (::read(ToChild[0], &C, 1) == 1) {
      char Answer = 'u';
      for (const char *Stripe : Stripes) {
        int FD = ::open(Stripe, O_RDONLY | O_CLOEXEC);
        struct flock L = {};
        L.l_type = F_WRLCK;
        L.l_whence = SEEK_SET;
        L.l_start = off_t(1) << 62; // the growth lock's byte
        L.l_len = 1;
        if (FD < 0 || ::fcntl(FD, F_GETLK, &L) != 0)
          Answer = 'e';
        else if (L.l_type != F_UNLCK && Answer == 'u')
          Answer = 'l';
        ::close(FD);
      }
      if (::write(FromChild[1], &Answer, 1) != 1)
        break;
    }
    ::_exit(0);
  }
  ::close(ToChild[0]);
  ::close(FromChild[1]);
  Probe = {};
  Probe.Ask = ToChild[1];
  Probe.Answer = FromChild[0];
  Probe.CloseOther = [&] { B.reset(); };
  faults::setHook(closeOtherOpeningDuringGrowth);
  OnDiskGraphDB &DB = A->getGraphDB();
  std::vector<ObjectID> Stored;
  for (int I = 0; I < 64 && !Probe.Seen; ++I)
    Stored.push_back(storeNode(DB, {}, std::string(16 << 10, 'r') + std::to_string(I)));
  faults::setHook(nullptr);
  if (Probe.Closer.joinable())
    Probe.Closer.join();
  ::close(ToChild[1]);
  int Status = 0;
  ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
  ::close(FromChild[0]);
  EXPECT_EQ(Probe.Seen, 'l') << "the growth's record lock ended when the other opening closed";
  EXPECT_FALSE(B) << "the other opening was not closed";
  for (size_t I = 0; I < Stored.size(); ++I)
    EXPECT_EQ(dataOf(DB, Stored[I]), std::string(16 << 10, 'r') + std::to_string(I));
}

TEST_F(StoreFaultTest, FailedWriteOfALargeRecordStoresNothing) {
  ScratchDir Dir;
  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID Kept = storeNode(DB, {}, "kept");
  // Large enough to be written with one call rather than through the mapping.
  std::string Data(256 << 10, 'w');
  ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
  injectFault({faults::Operation::Write, "/v10.data.0", EIO});
  std::string Text = errorText(DB.store(ID, {}, {Data.data(), Data.size()}));
  EXPECT_NE(Text.find("v10.data.0': cannot write at offset "), std::string::npos) << Text;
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
      {faults::Operation::Map, "/v10.actions", ENOMEM},
      {faults::Operation::Rename, "/v10.lock", EIO},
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

// The writer, a second instance on the same thread, takes the second writer
// ticket and so writes to the second data stripe.
int growAfterSizeRead(faults::Operation Op, const char *Path) {
  if (Op != faults::Operation::SizeRead || !GrowOnNextSizeRead ||
      !std::string_view(Path).ends_with("/v10.data.1"))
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
  uint64_t SizeBefore = fs::file_size(Dir.sub("v1.1/v10.data.1"));
  GrowingWriter = &Writer->getGraphDB();
  GrowOnNextSizeRead = true;
  faults::setHook(growAfterSizeRead);
  ok(Reader->getGraphDB().validate(/*Deep=*/true));
  faults::setHook(nullptr);
  EXPECT_FALSE(GrowOnNextSizeRead) << "validation never read the data file's size";
  EXPECT_GT(fs::file_size(Dir.sub("v1.1/v10.data.1")), SizeBefore);
  EXPECT_EQ(dataOf(Reader->getGraphDB(), Kept), "kept");
  ok(Reader->validate(/*Deep=*/true));
}

// A writer in another process takes a page of the space a data file already
// has, through its own mapping, at the moment a large record is about to be
// written at that file's end. The space the record will cover must already
// be handed out to it by then, so that the other writer finds none there;
// whatever it does get is its own and keeps its bytes.
struct Carver {
  bool Tried = false;
  bool Claimed = false;
  uint64_t Offset = 0;
};
Carver TheCarver;
constexpr char CarvedMark[] = "carved by another writer";

int carveBeforeWrite(faults::Operation Op, const char *Path) {
  if (Op != faults::Operation::Write || TheCarver.Tried ||
      !std::string_view(Path).ends_with("/v10.data.0"))
    return 0;
  TheCarver.Tried = true;
  int FD = ::open(Path, O_RDWR | O_CLOEXEC);
  struct stat St;
  EXPECT_EQ(::fstat(FD, &St), 0);
  void *Head = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, FD, 0);
  EXPECT_NE(Head, MAP_FAILED);
  std::atomic_ref<uint64_t> End(static_cast<uint64_t *>(Head)[6]); // AllocEnd
  uint64_t Cur = End.load();
  if (Cur + 4096 <= uint64_t(St.st_size) && End.compare_exchange_strong(Cur, Cur + 4096)) {
    TheCarver.Claimed = true;
    TheCarver.Offset = Cur;
    EXPECT_EQ(::pwrite(FD, CarvedMark, sizeof(CarvedMark), off_t(Cur)),
              ssize_t(sizeof(CarvedMark)));
  }
  ::munmap(Head, 4096);
  ::close(FD);
  return 0;
}

TEST_F(StoreFaultTest, LargeRecordAtTheFileEndTakesItsSpaceBeforeWriting) {
  ScratchDir Dir;
  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID Kept = storeNode(DB, {}, "kept"); // the file now has room to spare
  uint64_t SizeBefore = fs::file_size(Dir.sub("v1.1/v10.data.0"));
  std::string Data(SizeBefore + (1 << 20), 'L'); // more than that room
  ObjectID ID = take(DB.getReference(digestOf(DB, {}, Data)));
  TheCarver = Carver();
  faults::setHook(carveBeforeWrite);
  ok(DB.store(ID, {}, {Data.data(), Data.size()}));
  faults::setHook(nullptr);
  EXPECT_TRUE(TheCarver.Tried) << "the record was not written with one call";
  EXPECT_GT(fs::file_size(Dir.sub("v1.1/v10.data.0")), SizeBefore);
  if (TheCarver.Claimed) {
    char Mark[sizeof(CarvedMark)] = {};
    int FD = ::open(Dir.sub("v1.1/v10.data.0").c_str(), O_RDONLY);
    EXPECT_EQ(::pread(FD, Mark, sizeof(Mark), off_t(TheCarver.Offset)), ssize_t(sizeof(Mark)));
    ::close(FD);
    EXPECT_STREQ(Mark, CarvedMark) << "the record was written over another writer's space";
  }
  EXPECT_EQ(dataOf(DB, ID), Data);
  EXPECT_EQ(dataOf(DB, Kept), "kept");
  ok(DB.validate(/*Deep=*/true));
}

// A large record written at a data file's end extends the file before its
// space is published; a writer killed in between (or one that lost the space
// to a writer that saw the file grow) leaves its bytes past the space handed
// out. Small records later handed that space must still read and validate:
// they write their own NUL and padding.
TEST_F(StoreFaultTest, RecordsOverAnUnpublishedWriteAtTheFileEndValidate) {
  ScratchDir Dir;
  { storeNode(take(openStore(Dir.path()))->getGraphDB(), {}, "first"); }
  const std::string Stripe = Dir.sub("v1.1/v10.data.0");
  const std::string Left(512 << 10, '\xff');
  int FD = ::open(Stripe.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(FD, 0);
  EXPECT_EQ(::pwrite(FD, Left.data(), Left.size(), off_t(fs::file_size(Stripe))),
            ssize_t(Left.size()));
  ::close(FD);

  auto U = take(openStore(Dir.path()));
  OnDiskGraphDB &DB = U->getGraphDB();
  std::vector<std::pair<ObjectID, std::string>> Stored;
  // Sizes of every residue modulo 8, more in all than the zeros the file had.
  for (int I = 0; I < 300; ++I) {
    std::string Data = "small record " + std::to_string(I) + std::string(900 + I % 8, 's');
    Stored.emplace_back(storeNode(DB, {}, Data), Data);
  }
  ok(DB.validate(/*Deep=*/true));
  for (const auto &[ID, Data] : Stored)
    EXPECT_EQ(dataOf(DB, ID), Data);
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
    std::ofstream(std::string(Path) + "/v10.lock").put(0);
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
  EXPECT_TRUE(fs::exists(Dir.sub("v1.1/v10.lock")));
  EXPECT_TRUE(fs::exists(Dir.sub("v1.2")));
}

} // namespace
