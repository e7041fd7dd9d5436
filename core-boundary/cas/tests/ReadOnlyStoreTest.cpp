// A store opened read-only (asked for, or because it may not be written)
// serves loads and action-cache lookups, refuses every write with an error
// saying so, and leaves the store's files as they were.
#include "GraphTestUtil.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/ondisk/UnifiedOnDiskCache.h"
#include "vorn/testing/Mount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::ondisk;
using namespace vorn::cas::testing;
namespace fs = std::filesystem;

namespace {

std::span<const uint8_t> bytes(std::string_view S) {
  return {reinterpret_cast<const uint8_t *>(S.data()), S.size()};
}

// A store with a node, a parent of it and an entry "key" -> parent.
struct Written {
  std::vector<uint8_t> Leaf, Parent;
};
Written writeStore(const std::string &Path) {
  auto U = take(UnifiedOnDiskCache::open(Path, std::nullopt, "SHA1", 20));
  OnDiskGraphDB &DB = U->getGraphDB();
  ObjectID Leaf = storeNode(DB, {}, "leaf");
  ObjectID Parent = storeNode(DB, {Leaf}, "parent");
  take(U->KVPut(bytes("key"), Parent));
  auto L = DB.getDigest(Leaf), P = DB.getDigest(Parent);
  Written W{{L.begin(), L.end()}, {P.begin(), P.end()}};
  ok(U->close());
  return W;
}

// Every read works and every kind of write is refused.
void expectServesReadsRefusesWrites(UnifiedOnDiskCache &U, const Written &W) {
  EXPECT_TRUE(U.isReadOnly());
  OnDiskGraphDB &DB = U.getGraphDB();
  std::optional<ObjectID> Parent = DB.getExistingReference(W.Parent);
  ASSERT_TRUE(Parent);
  EXPECT_EQ(dataOf(DB, *Parent), "parent");
  std::optional<ondisk::ObjectHandle> H = take(DB.load(*Parent));
  ASSERT_TRUE(H);
  ASSERT_EQ(DB.getInternalRefs(*H).size(), 1u);
  EXPECT_EQ(dataOf(DB, DB.getInternalRefs(*H)[0]), "leaf");
  std::optional<ObjectID> Got = take(U.KVGet(bytes("key")));
  EXPECT_TRUE(Got && *Got == *Parent);
  EXPECT_FALSE(take(U.KVGet(bytes("other key"))));
  ok(U.validate(true));

  const std::string ReadOnly = "cannot write: the store is open read-only";
  std::string NewData = "new";
  std::vector<uint8_t> NewDigest = digestOf(DB, {}, NewData);
  EXPECT_NE(errorText(DB.getReference(NewDigest)).find(ReadOnly), std::string::npos);
  // A node whose digest is indexed but whose data is not there.
  EXPECT_NE(errorText(U.KVPut(bytes("key2"), *Parent)).find(ReadOnly), std::string::npos);
  EXPECT_NE(errorText(U.KVPut(bytes("key"), *Parent)).find(ReadOnly), std::string::npos);
  EXPECT_NE(errorText(U.collectGarbage()).find(ReadOnly), std::string::npos);
  // Storing what is there already asks for no write.
  ok(DB.store(*Parent, {}, {}));
}

TEST(ReadOnlyStoreTest, AskedForOnAWritableStoreWritesNothing) {
  ScratchDir Dir;
  Written W = writeStore(Dir.path());
  auto Before = snapshotTree(Dir.path());
  {
    auto U = take(UnifiedOnDiskCache::open(Dir.path(), 1, "SHA1", 20, FaultInPolicy::FullTree,
                                           AccessMode::ReadOnly));
    expectServesReadsRefusesWrites(*U, W);
    // Over its limit, yet a read-only opening starts no generation.
    ok(U->close());
  }
  EXPECT_EQ(snapshotTree(Dir.path()), Before);
  // Nothing to open read-only in an empty or missing directory.
  ScratchDir Empty;
  for (auto [P, Expected] : {std::pair{Empty.path(), "v1.schema': no store here"},
                             std::pair{Empty.sub("missing"), "No such file or directory"}})
    EXPECT_NE(errorText(UnifiedOnDiskCache::open(P, std::nullopt, "SHA1", 20,
                                                 FaultInPolicy::FullTree, AccessMode::ReadOnly))
                  .find(Expected),
              std::string::npos);
  EXPECT_FALSE(fs::exists(Empty.sub("missing")));
}

TEST(ReadOnlyStoreTest, StoreOnReadOnlyFileSystemOpensReadOnly) {
  ScratchDir Dir;
  Written W = writeStore(Dir.sub("store"));
  fs::create_directory(Dir.sub("view"));
  std::unique_ptr<vorn::testing::Mount> M =
      vorn::testing::Mount::readOnlyView(Dir.sub("store"), Dir.sub("view"));
  if (!M)
    GTEST_SKIP() << "cannot mount a read-only view here";
  auto U = take(UnifiedOnDiskCache::open(Dir.sub("view"), std::nullopt, "SHA1", 20,
                                         FaultInPolicy::FullTree,
                                         AccessMode::ReadOnlyIfNotWritable));
  expectServesReadsRefusesWrites(*U, W);
  ok(U->close());
  // Opening it for writing fails on the file system, naming the file.
  std::string Text = errorText(UnifiedOnDiskCache::open(Dir.sub("view"), std::nullopt, "SHA1", 20));
  EXPECT_NE(Text.find("Read-only file system"), std::string::npos) << Text;
  // The store interfaces choose read-only by themselves.
  auto [CAS, AC] = take(createOnDiskUnifiedCASDatabases(Dir.sub("view")));
  std::optional<ObjectRef> Ref = CAS->getReference(CASID::create(W.Parent));
  ASSERT_TRUE(Ref);
  EXPECT_EQ(take(CAS->getProxy(*Ref)).getData(), "parent");
  Text = errorText(CAS->store({}, "more"));
  EXPECT_NE(Text.find("the store is open read-only"), std::string::npos) << Text;
}

// Files of another owner, or mode 0444 in a 0555 directory: as root the
// check runs in a child that has become nobody, since root may write anyway.
TEST(ReadOnlyStoreTest, StoreThisUserMayNotWriteOpensReadOnly) {
  ScratchDir Dir;
  Written W = writeStore(Dir.sub("store"));
  fs::permissions(Dir.path(), fs::perms(0755));
  for (const auto &E : fs::recursive_directory_iterator(Dir.sub("store")))
    fs::permissions(E.path(), fs::perms(E.is_directory() ? 0555 : 0444));
  fs::permissions(Dir.sub("store"), fs::perms(0555));
  // 0: served read-only; otherwise the step that failed.
  auto Check = [&]() -> int {
    auto U = UnifiedOnDiskCache::open(Dir.sub("store"), std::nullopt, "SHA1", 20,
                                      FaultInPolicy::FullTree, AccessMode::ReadOnlyIfNotWritable);
    if (!U) {
      consumeError(U.takeError());
      return 1;
    }
    if (!(*U)->isReadOnly())
      return 2;
    std::optional<ObjectID> P = (*U)->getGraphDB().getExistingReference(W.Parent);
    if (!P || dataOf((*U)->getGraphDB(), *P) != "parent")
      return 3;
    Expected<ObjectID> Put = (*U)->KVPut(bytes("other key"), *P);
    if (Put || toString(Put.takeError()).find("read-only") == std::string::npos)
      return 4;
    return 0;
  };
  int Result;
  if (::geteuid() == 0) {
    pid_t Child = ::fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
      ::_exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? Check() : 9);
    int Status = 0;
    ASSERT_EQ(::waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(WIFEXITED(Status));
    Result = WEXITSTATUS(Status);
  } else {
    Result = Check();
  }
  EXPECT_EQ(Result, 0);
  for (const auto &E : fs::recursive_directory_iterator(Dir.sub("store")))
    fs::permissions(E.path(), fs::perms(0700));
  fs::permissions(Dir.sub("store"), fs::perms(0700));
}

} // namespace
