// The graph database's own interface: IDs for any digest, presence, loads,
// reference arrays as the plug-in reads them, and bad arguments.
#include "GraphTestUtil.h"
#include "vorn/support/SHA1.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::cas;
using namespace vorn::cas::ondisk;
using namespace vorn::cas::testing;

namespace {

TEST(GraphDBTest, EmptyObjectDigestIsHashOfTwoZeroCounts) {
  std::vector<uint8_t> D = computeObjectDigest("SHA1", {}, {});
  SHA1::Digest Expected = SHA1::hash(std::string(16, '\0'));
  EXPECT_EQ(D, std::vector<uint8_t>(Expected.begin(), Expected.end()));
}

TEST(GraphDBTest, ReferenceForAnyDigestAndPresence) {
  ScratchDir Dir;
  auto DB = take(OnDiskGraphDB::open(Dir.path(), "SHA1", 20));
  std::vector<uint8_t> Digest(20, 0x42);
  EXPECT_FALSE(DB->getExistingReference(Digest));
  ObjectID ID = take(DB->getReference(Digest));
  EXPECT_NE(ID.getOpaqueData(), 0u);
  EXPECT_EQ(take(DB->getReference(Digest)), ID);
  EXPECT_EQ(DB->getExistingReference(Digest), ID);
  EXPECT_TRUE(std::equal(Digest.begin(), Digest.end(), DB->getDigest(ID).begin()));
  EXPECT_EQ(DB->getObjectPresence(ID, true), ObjectPresence::Missing);
  EXPECT_FALSE(take(DB->load(ID)));

  ObjectID Leaf = storeNode(*DB, {}, "leaf");
  ObjectID Root = storeNode(*DB, {Leaf, ID, Leaf}, "root");
  EXPECT_EQ(DB->getObjectPresence(Root, false), ObjectPresence::InPrimaryDB);
  // Storing again, also under a second instance, is fine and changes nothing.
  auto Other = take(OnDiskGraphDB::open(Dir.path(), "SHA1", 20));
  EXPECT_EQ(storeNode(*Other, {Leaf, ID, Leaf}, "root"), Root);
  EXPECT_EQ(dataOf(*Other, Root), "root");
  // storeObject in one call: the ID of an object already stored, with
  // nothing written, and for a digest only indexed so far the ID it has.
  uint64_t Bytes = take(DB->getRecordBytes());
  std::vector<ObjectID> RootRefs{Leaf, ID, Leaf};
  std::string_view RootData = "root";
  EXPECT_EQ(take(DB->storeObject(digestOf(*DB, RootRefs, RootData), RootRefs,
                                 {RootData.data(), RootData.size()})),
            Root);
  EXPECT_EQ(take(DB->getRecordBytes()), Bytes);
  std::string_view LaterData = "indexed first, stored later";
  std::vector<uint8_t> LaterDigest = digestOf(*DB, {}, LaterData);
  ObjectID Later = take(DB->getReference(LaterDigest));
  EXPECT_EQ(take(DB->storeObject(LaterDigest, {}, {LaterData.data(), LaterData.size()})), Later);
  EXPECT_EQ(dataOf(*Other, Later), LaterData);
  // A reference to a node whose data is not stored is what readers trip
  // over: deep validation reports it.
  ok(DB->validate(false));
  EXPECT_NE(errorText(DB->validate(true)).find("reference 1 (0x" ), std::string::npos);
}

// Digests that agree in their first bits take the index's trie deep: past
// the first 64 bits a walk takes its bits another way, so each digest here
// differs from the others only at the byte (and bit) given.
TEST(GraphDBTest, DigestsAgreeingInTheirFirstBytesAreToldApart) {
  struct Case {
    size_t Byte;
    uint8_t Bit;
  };
  const Case Cases[] = {{2, 0x01}, {7, 0x80}, {7, 0x01}, {8, 0x80}, {8, 0x40},
                        {11, 0x10}, {15, 0x02}, {19, 0x01}, {19, 0x80}};
  ScratchDir Dir;
  auto DB = take(OnDiskGraphDB::open(Dir.path(), "SHA1", 20));
  std::vector<uint8_t> Base(20, 0x5a);
  std::vector<std::vector<uint8_t>> Digests{Base};
  for (const Case &C : Cases) {
    Digests.push_back(Base);
    Digests.back()[C.Byte] ^= C.Bit;
  }
  std::vector<ObjectID> IDs;
  for (const auto &D : Digests)
    IDs.push_back(take(DB->getReference(D)));
  for (size_t I = 0; I < IDs.size(); ++I)
    for (size_t J = 0; J < I; ++J)
      EXPECT_NE(IDs[I], IDs[J]) << I << " " << J;
  // The same answers through the walk that does not insert, also in another
  // opening; a digest differing from all of them only late is not there.
  auto Other = take(OnDiskGraphDB::open(Dir.path(), "SHA1", 20));
  for (size_t I = 0; I < Digests.size(); ++I) {
    EXPECT_EQ(DB->getExistingReference(Digests[I]), IDs[I]) << I;
    EXPECT_EQ(Other->getExistingReference(Digests[I]), IDs[I]) << I;
    EXPECT_EQ(take(Other->getReference(Digests[I])), IDs[I]) << I;
  }
  std::vector<uint8_t> Absent = Base;
  Absent[19] ^= 0x02;
  EXPECT_FALSE(DB->getExistingReference(Absent));
  Absent[19] ^= 0x02;
  Absent[9] ^= 0x04;
  EXPECT_FALSE(Other->getExistingReference(Absent));
  ok(DB->validate(false));
}

TEST(GraphDBTest, ReferenceArrayAsThePluginReadsIt) {
  ScratchDir Dir;
  auto DB = take(OnDiskGraphDB::open(Dir.path(), "SHA256", 32));
  ObjectID A = storeNode(*DB, {}, "a"), B = storeNode(*DB, {}, "b");
  ObjectID Root = storeNode(*DB, {B, A, B}, "root");
  ObjectHandle H = *take(DB->load(Root));
  InternalRefArray Refs = DB->getInternalRefs(H);
  ASSERT_EQ(Refs.size(), 3u);
  EXPECT_TRUE(Refs.isFourByte());
  EXPECT_EQ(Refs.StartWord & 3, 2u);
  const uint32_t *Raw = static_cast<const uint32_t *>(Refs.begin());
  EXPECT_EQ(Raw[0], B.getOpaqueData());
  EXPECT_EQ(Raw[1], A.getOpaqueData());
  EXPECT_EQ(Refs[2], B);
  EXPECT_EQ(DB->getObjectID(H), Root);
  std::span<const char> Data = DB->getObjectData(H);
  EXPECT_EQ(std::string_view(Data.data(), Data.size()), "root");
  EXPECT_EQ(Data.data()[Data.size()], '\0');

  InternalRefArray None = DB->getInternalRefs(*take(DB->load(A)));
  EXPECT_EQ(None.size(), 0u);
  EXPECT_LT(None.StartWord, 4u);
}

TEST(GraphDBTest, BadArgumentsAreErrors) {
  ScratchDir Dir;
  auto DB = take(OnDiskGraphDB::open(Dir.path(), "SHA1", 20));
  EXPECT_NE(errorText(DB->getReference(std::vector<uint8_t>(32, 1))).find("digest of 32 bytes"),
            std::string::npos);
  ObjectID Bogus = ObjectID::fromOpaqueData(0x123457);
  EXPECT_NE(errorText(DB->load(Bogus)).find("invalid object ID 0x123457"), std::string::npos);
  EXPECT_TRUE(DB->getDigest(Bogus).empty());
  EXPECT_EQ(DB->getObjectPresence(Bogus, true), ObjectPresence::Missing);
  ObjectID ID = take(DB->getReference(std::vector<uint8_t>(20, 7)));
  // The prefetch hint passes over IDs that are no records and records
  // without data, reading nothing outside the files.
  std::vector<ObjectID> Hint{Bogus, ObjectID::fromOpaqueData(~uint64_t(0)),
                             ObjectID::fromOpaqueData(0), ID};
  DB->prefetch(Hint);
  EXPECT_FALSE(take(DB->load(ID)));
  std::vector<ObjectID> Refs{Bogus};
  EXPECT_NE(errorText(DB->store(ID, Refs, {})).find("reference 0 (0x123457) is not an object ID"),
            std::string::npos);
  EXPECT_NE(errorText(OnDiskGraphDB::open(Dir.path(), "MD5", 16)).find("unsupported hash MD5"),
            std::string::npos);
  EXPECT_NE(errorText(OnDiskGraphDB::open(Dir.path(), "SHA256", 32))
                .find("created with hash SHA1 (20 bytes), opened with SHA256 (32 bytes)"),
            std::string::npos);
}

} // namespace
