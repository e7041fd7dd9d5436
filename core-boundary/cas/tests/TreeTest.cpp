// Trees: the builder's path handling, the walk's order and names, and
// robust rejection of objects that are not well-formed trees.
#include "TestUtil.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/cas/HierarchicalTreeBuilder.h"
#include "vorn/cas/TreeSchema.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::testing;

namespace {

// Checks the tree objects of the CAS by building them, walking them and feeding in hand-made
// bytes. One helper encodes raw tree data so that tests can damage it at a chosen byte; the
// fixture owns an in-memory store and flattens a walk into lines of text that compare as a whole.
// Trees come from pushed paths or from entry lists, and raw objects go straight into the store to
// reach the loader's checks. The last test leaves the fixture's store aside and reads a tree back
// from a directory.
std::string appendLE32(std::string S, uint32_t V) {
  for (int I = 0; I < 4; ++I)
    S += static_cast<char>(V >> (8 * I));
  return S;
}

// Tree data for entries of (kind, name).
std::string treeData(std::vector<std::pair<uint8_t, std::string>> Entries) {
  // The layout is 'T', a 32-bit count, then per entry a kind byte, a 32-bit name length and the
  // name. One entry named "a" thus takes 1 + 4 + 1 + 4 + 1 = 11 bytes, which the truncation cases
  // below count on.
  std::string S = appendLE32("T", static_cast<uint32_t>(Entries.size()));
  for (auto &[K, N] : Entries)
    S = appendLE32(S + static_cast<char>(K), static_cast<uint32_t>(N.size())) + N;
  return S;
}

class TreeTest : public ::testing::Test {
protected:
  std::unique_ptr<ObjectStore> CAS = createInMemoryCAS();
  ObjectRef file(std::string_view Data) { return take(CAS->store({}, Data)); }

  // "<path> <kind> <data or '-'>" per walked entry.
  std::vector<std::string> walk(ObjectRef Root) {
    std::vector<std::string> Lines;
    TreeSchema Schema(*CAS);
    ok(Schema.walkFileTreeRecursively(
        *CAS, Root, [&](const NamedTreeEntry &E, std::optional<TreeProxy> Sub) -> Error {
          // The walk must hand over a loaded sub-tree exactly for tree entries; other entries have
          // their data fetched through their reference instead.
          EXPECT_EQ(Sub.has_value(), E.isTree());
          std::string Data = E.isTree() ? "-" : std::string(take(CAS->getProxy(E.getRef())).getData());
          Lines.push_back(std::string(E.getName()) + " " +
                          std::to_string(static_cast<int>(E.getKind())) + " " + Data);
          return Error::success();
        }));
    return Lines;
  }
};

TEST_F(TreeTest, BuilderSplitsPathsAndWalkGivesParentsFirst) {
  // Empty components are dropped, whether from leading, doubled or trailing slashes, so
  // "//top/sub//x.o" lands at top/sub/x.o. The pushes are out of order on purpose: the expected
  // walk is sorted by name within each directory.
  HierarchicalTreeBuilder B;
  B.push(file("x"), TreeEntryKind::Regular, "//top/sub//x.o");
  B.push(file("a"), TreeEntryKind::Regular, "a.o");
  B.push(file("y"), TreeEntryKind::Regular, "top/y.o/");
  B.push(file("z"), TreeEntryKind::Regular, "top/sub/deeper/z.o");
  ObjectProxy Root = take(B.create(*CAS));
  std::vector<std::string> Expected{"a.o 0 a",          "top 3 -",
                                    "top/sub 3 -",      "top/sub/deeper 3 -",
                                    "top/sub/deeper/z.o 0 z", "top/sub/x.o 0 x",
                                    "top/y.o 0 y"};
  EXPECT_EQ(walk(Root.getRef()), Expected);

  TreeSchema Schema(*CAS);
  EXPECT_TRUE(Schema.isNode(Root));
  TreeProxy Tree = take(Schema.load(Root));
  // Only the root's own entries count, "a.o" and "top"; the walk's seven lines include the nested
  // ones. Sorting puts "top" at index 1, and index 2 is the first one out of range.
  EXPECT_EQ(Schema.getNumTreeEntries(Tree), 2u);
  NamedTreeEntry Top = take(Schema.loadTreeEntry(Tree, 1));
  EXPECT_EQ(Top.getName(), "top");
  EXPECT_TRUE(Top.isTree());
  EXPECT_NE(errorText(Schema.loadTreeEntry(Tree, 2)).find("has no entry 2"), std::string::npos);
}

TEST_F(TreeTest, BuilderRefusesBadPaths) {
  // When two paths collide, the message names the one pushed later, so {"a", "a/b"} and {"a/b",
  // "a"} fail with different texts. The NUL case passes its length of 5, since a plain literal
  // would end at "a/b".
  const std::pair<std::vector<std::string>, const char *> Cases[] = {
      {{"a/./b"}, "cannot add 'a/./b' to tree: component '.' is not allowed"},
      {{"../b"}, "cannot add '../b' to tree: component '..' is not allowed"},
      {{std::string("a/b\0c", 5)}, "a component holds a NUL byte"},
      {{"//"}, "cannot add '//' to tree: the path names no entry"},
      {{"a/b", "a//b"}, "cannot add 'a//b' to tree: there is already an entry at this path"},
      {{"a", "a/b"}, "cannot add 'a/b' to tree: 'a' is already an entry"},
      {{"a/b", "a"}, "cannot add 'a' to tree: there is already an entry at this path"},
  };
  for (const auto &[Paths, Message] : Cases) {
    // Each case needs its own builder, or paths from an earlier case would collide with this
    // one's. Errors are expected from create(), not from push().
    HierarchicalTreeBuilder B;
    for (const std::string &P : Paths)
      B.push(file("f"), TreeEntryKind::Regular, P);
    std::string Got = errorText(B.create(*CAS));
    EXPECT_NE(Got.find(Message), std::string::npos) << Got;
  }
}

TEST_F(TreeTest, CreateSortsAndRefusesDuplicates) {
  TreeSchema Schema(*CAS);
  ObjectRef F = file("f");
  // Given as b, a, to be read back as a, b.
  std::vector<NamedTreeEntry> Entries{{F, TreeEntryKind::Regular, "b"},
                                      {F, TreeEntryKind::Executable, "a"}};
  TreeProxy T = take(Schema.create(Entries));
  std::vector<std::string> Names;
  ok(Schema.forEachTreeEntry(T, [&](const NamedTreeEntry &E) {
    Names.emplace_back(E.getName());
    return Error::success();
  }));
  EXPECT_EQ(Names, (std::vector<std::string>{"a", "b"}));
  // The "a" already present is Executable and this one is Regular: names alone must be unique,
  // whatever the kinds.
  Entries.push_back({F, TreeEntryKind::Regular, "a"});
  EXPECT_EQ(errorText(Schema.create(Entries)), "cannot create tree: duplicate entry name 'a'");
  std::vector<NamedTreeEntry> Bad{{F, TreeEntryKind::Regular, ".."}};
  EXPECT_EQ(errorText(Schema.create(Bad)), "cannot create tree: entry name '..' is not allowed");
}

TEST_F(TreeTest, MalformedTreesAreRejected) {
  TreeSchema Schema(*CAS);
  ObjectRef Kind = Schema.getKindRef();
  ObjectRef F = file("f");
  // In a well-formed tree Refs holds the schema's kind reference first and then one reference per
  // entry, in the order of the entries in Data.
  struct Case {
    std::vector<ObjectRef> Refs;
    std::string Data;
    const char *Error;
  };
  // Each case breaks one rule. Of the 11 bytes for entry "a", keeping 10 cuts off the name, while
  // keeping 8 ends two bytes into the name's length. An unsorted pair and a repeated name share
  // one message, which names the entry that fails to follow its predecessor.
  const Case Cases[] = {
      {{}, treeData({}), "is not a tree"},
      {{F}, treeData({}), "is not a tree"},
      {{Kind}, "", "missing tree header"},
      {{Kind}, "X" + treeData({}).substr(1), "missing tree header"},
      {{Kind}, treeData({{0, "a"}}), "1 entries but 0 entry references"},
      {{Kind, F}, treeData({{9, "a"}}), "entry 0 has unknown kind 9"},
      {{Kind, F}, treeData({{0, "a"}}).substr(0, 10), "name of entry 0 is truncated"},
      {{Kind, F}, treeData({{0, "a"}}).substr(0, 8), "entry 0 is truncated"},
      {{Kind, F}, treeData({{0, "a"}}) + "!", "trailing bytes after the last entry"},
      {{Kind, F, F}, treeData({{0, "b"}, {0, "a"}}), "not sorted and unique at 'a'"},
      {{Kind, F, F}, treeData({{0, "a"}, {0, "a"}}), "not sorted and unique at 'a'"},
      {{Kind, F}, treeData({{0, ""}}), "entry 0: empty entry name"},
      {{Kind, F}, treeData({{0, "a/b"}}), "holds a '/'"},
      {{Kind, F}, treeData({{0, std::string("a\0", 2)}}), "holds a NUL byte"},
      {{Kind, F}, treeData({{3, "."}}), "entry name '.' is not allowed"},
  };
  for (const Case &C : Cases) {
    // The store takes these bytes as an ordinary object; it is the schema that must refuse them,
    // in isNode() as well as in load(), whose error must also name the object's ID.
    ObjectProxy Obj = take(CAS->getProxy(take(CAS->store(C.Refs, C.Data))));
    EXPECT_FALSE(Schema.isNode(Obj)) << C.Error;
    std::string Got = errorText(Schema.load(Obj));
    EXPECT_NE(Got.find(Obj.getID().toString()), std::string::npos) << Got;
    EXPECT_NE(Got.find(C.Error), std::string::npos) << Got;
  }
  // A walk into a sub-tree that is not a tree stops with that error.
  ObjectRef NotTree = file("not a tree");
  // create() accepts the entry although its target is plain data, so the mismatch shows only once
  // the walk loads "sub".
  std::vector<NamedTreeEntry> Entries{{NotTree, TreeEntryKind::Tree, "sub"}};
  TreeProxy T = take(Schema.create(Entries));
  std::string Got = errorText(Schema.walkFileTreeRecursively(
      *CAS, T.getRef(), [](const NamedTreeEntry &, std::optional<TreeProxy>) {
        return Error::success();
      }));
  EXPECT_NE(Got.find("is not a tree"), std::string::npos) << Got;
}

TEST_F(TreeTest, TreesWorkOnDisk) {
  ScratchDir Dir;
  // Declared outside the block because the ID is all that is carried over from the writing store
  // to the reopened one.
  CASID RootID;
  {
    auto Stores = take(createOnDiskUnifiedCASDatabases(Dir.path()));
    HierarchicalTreeBuilder B;
    B.push(take(Stores.first->store({}, "obj")), TreeEntryKind::Regular, "d/x.o");
    RootID = take(B.create(*Stores.first)).getID();
  }
  // Opens the directory anew after the block has dropped its stores, so the tree has to be found
  // from the ID and the files.
  std::shared_ptr<ObjectStore> Disk = take(createCASFromIdentifier(Dir.path()));
  TreeSchema Schema(*Disk);
  ObjectProxy Root = take(Disk->getProxy(RootID));
  EXPECT_TRUE(Schema.isNode(Root));
  std::vector<std::string> Names;
  ok(Schema.walkFileTreeRecursively(*Disk, Root.getRef(),
                                    [&](const NamedTreeEntry &E, std::optional<TreeProxy>) {
                                      Names.emplace_back(E.getName());
                                      return Error::success();
                                    }));
  EXPECT_EQ(Names, (std::vector<std::string>{"d", "d/x.o"}));
}

} // namespace
