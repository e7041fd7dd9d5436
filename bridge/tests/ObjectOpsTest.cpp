// Storing, testing for, loading and reading objects in one store, and the
// checks on identifiers and pointers that a host passes in.
#include "AsyncSupport.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace vorn::bridgetest;

namespace {

class BridgeObjectOps : public OneStoreTest {};

TEST_F(BridgeObjectOps, EmptyObjectDigestIsSha1OfSixteenZeroBytes) {
  vncas_objectid ID = storeObject(S, "");
  // SHA-1 of 16 zero bytes: two zero 64-bit counts.
  EXPECT_EQ(hex(digestOf(S, ID)), "e129f27c5103bc5cc44bcdf0a15e160d445066ff");
  auto L = loadObject(S, ID);
  ASSERT_TRUE(L);
  EXPECT_EQ(L->Data, "");
  EXPECT_TRUE(L->Refs.empty());
}

TEST_F(BridgeObjectOps, DigestCoversReferenceDigestsInOrderAndData) {
  vncas_objectid A = storeObject(S, "a");
  vncas_objectid B = storeObject(S, "b");
  vncas_objectid AB = storeObject(S, "parent", {A, B});
  vncas_objectid BA = storeObject(S, "parent", {B, A});
  // The expected values are hashed here by the tests' own SHA-1 helper, not read back from the
  // store, so a wrong layout in the plug-in cannot confirm itself.
  Digest DA = objectDigest({}, "a"), DB = objectDigest({}, "b");
  EXPECT_EQ(digestOf(S, AB), objectDigest({DA, DB}, "parent"));
  EXPECT_EQ(digestOf(S, BA), objectDigest({DB, DA}, "parent"));
  // Both parents hold the same data and the same children. Only the order differs, and that alone
  // must make them two objects.
  EXPECT_NE(AB.opaque, BA.opaque);
  // Data bytes are hashed as given, NUL bytes included.
  std::string Binary("x\0y", 3);
  EXPECT_EQ(digestOf(S, storeObject(S, Binary)), objectDigest({}, Binary));
}

TEST_F(BridgeObjectOps, StoringAgainGivesTheSameIdentifier) {
  vncas_objectid Child = storeObject(S, "child");
  vncas_objectid First = storeObject(S, "same", {Child});
  vncas_objectid Second = storeObject(S, "same", {Child});
  EXPECT_EQ(First.opaque, Second.opaque);
}

TEST_F(BridgeObjectOps, ReferencesComeBackInOrder) {
  // Counts on both sides of the inline room and of the 4/8-byte layouts.
  for (size_t N : {size_t(0), size_t(1), size_t(3), size_t(8), size_t(9), size_t(70)}) {
    std::vector<vncas_objectid> Refs;
    for (size_t I = 0; I != N; ++I)
      Refs.push_back(storeObject(S, "child " + std::to_string(I) + " of " + std::to_string(N)));
    vncas_objectid Parent = storeObject(S, "parent of " + std::to_string(N), Refs);
    auto L = loadObject(S, Parent);
    ASSERT_TRUE(L);
    // This has to be an ASSERT: the loop below indexes L->Refs up to N and would read past the end
    // of a shorter vector.
    ASSERT_EQ(L->Refs.size(), N);
    for (size_t I = 0; I != N; ++I)
      EXPECT_EQ(L->Refs[I].opaque, Refs[I].opaque) << I << " of " << N;
  }
}

TEST_F(BridgeObjectOps, ReferenceIndexPastTheCountGivesZero) {
  const BridgeApi &B = bridge();
  vncas_objectid Child = storeObject(S, "only child");
  vncas_objectid Parent = storeObject(S, "parent", {Child});
  vncas_loaded_object L{0};
  ASSERT_EQ(B.vncas_cas_load_object(S, Parent, &L, nullptr), VNCAS_LOOKUP_FOUND);
  vncas_object_refs Refs = B.vncas_loaded_object_get_refs(S, L);
  ASSERT_EQ(B.vncas_object_refs_get_count(S, Refs), 1u);
  EXPECT_EQ(B.vncas_object_refs_get_id(S, Refs, 0).opaque, Child.opaque);
  // The first index past the end, then values that trip careless bounds checks: 1 << 40 becomes 0
  // when cut to 32 bits and would name the real child, and ~size_t(0) wraps to 0 when one is
  // added, so a test such as Index + 1 <= Count would accept it.
  for (size_t Index : {size_t(1), size_t(2), size_t(1) << 40, ~size_t(0)})
    EXPECT_EQ(B.vncas_object_refs_get_id(S, Refs, Index).opaque, 0u) << Index;

  // An object without references has no valid index at all, so even 0 is past the count.
  vncas_loaded_object Leaf{0};
  ASSERT_EQ(B.vncas_cas_load_object(S, Child, &Leaf, nullptr), VNCAS_LOOKUP_FOUND);
  vncas_object_refs None = B.vncas_loaded_object_get_refs(S, Leaf);
  EXPECT_EQ(B.vncas_object_refs_get_count(S, None), 0u);
  EXPECT_EQ(B.vncas_object_refs_get_id(S, None, 0).opaque, 0u);
}

TEST_F(BridgeObjectOps, DataViewStaysValidWhileTheStoreIsOpen) {
  const BridgeApi &B = bridge();
  std::string Big(100000, 'q');
  vncas_objectid ID = storeObject(S, Big);
  vncas_loaded_object L{0};
  ASSERT_EQ(B.vncas_cas_load_object(S, ID, &L, nullptr), VNCAS_LOOKUP_FOUND);
  // The view is a bare pointer and size. It is taken before the stores below, and the bytes are
  // compared only after them.
  vncas_data View = B.vncas_loaded_object_get_data(S, L);
  // Fifty objects of a little over 20,000 bytes add about a megabyte, ten times the size of Big. A
  // store that moved its data while growing would leave View.bytes stale.
  for (int I = 0; I != 50; ++I)
    storeObject(S, "more " + std::to_string(I) + std::string(20000, 'm'));
  ASSERT_EQ(View.size, Big.size());
  EXPECT_EQ(std::string(static_cast<const char *>(View.bytes), View.size), Big);
}

TEST_F(BridgeObjectOps, LoadingWhatWasNeverStoredIsNotFoundWithoutMessage) {
  // idOf turns a digest into an identifier without storing anything, so holding an identifier does
  // not mean that the object exists.
  vncas_objectid Missing = idOf(S, objectDigest({}, "absent"));
  // A recognisable value instead of 0, to show that a miss leaves the output as it was.
  vncas_loaded_object L{12345};
  char *Message = nullptr;
  EXPECT_EQ(bridge().vncas_cas_load_object(S, Missing, &L, &Message), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(Message, nullptr);
  EXPECT_EQ(L.opaque, 12345u);
}

TEST_F(BridgeObjectOps, ContainsWithoutUpstreamIgnoresGlobally) {
  vncas_objectid Present = storeObject(S, "here");
  vncas_objectid Missing = idOf(S, objectDigest({}, "not here"));
  // The fixture opens its store without an upstream, so a global question has nowhere further to
  // look and must give the local answer.
  for (bool Globally : {false, true}) {
    EXPECT_TRUE(containsObject(S, Present, Globally));
    EXPECT_FALSE(containsObject(S, Missing, Globally));
  }
}

TEST_F(BridgeObjectOps, ReferenceToAnUnstoredObjectIsAllowed) {
  vncas_objectid Missing = idOf(S, objectDigest({}, "placeholder"));
  // A parent's digest needs only the digests of its children, so it can be stored before them. The
  // last check shows that naming a child does not create it.
  vncas_objectid Parent = storeObject(S, "points at nothing yet", {Missing});
  auto L = loadObject(S, Parent);
  ASSERT_TRUE(L);
  ASSERT_EQ(L->Refs.size(), 1u);
  EXPECT_EQ(L->Refs[0].opaque, Missing.opaque);
  EXPECT_FALSE(containsObject(S, Missing, false));
}

// Raw values that cannot be objects of this store: zero, small numbers,
// misaligned and far-out offsets.
const uint64_t BadIDs[] = {0, 1, 3, 8, 0xfff, 0x10000001, 0x7fffffffffffULL, ~uint64_t(0)};

TEST_F(BridgeObjectOps, IdentifiersThatNameNoObjectAreRefusedThroughTheErrorSlot) {
  const BridgeApi &B = bridge();
  vncas_objectid Good = storeObject(S, "good");
  std::vector<uint64_t> Bad(std::begin(BadIDs), std::end(BadIDs));
  // Aligned offsets inside a real index record: in bounds, but no record.
  for (uint64_t Inside : {8, 16, 24})
    Bad.push_back(Good.opaque + Inside);
  for (uint64_t Raw : Bad) {
    // Hides the vector of the same name inside the body. The loop already holds its own reference
    // to the vector, so iteration is not affected.
    vncas_objectid Bad{Raw};
    char *Message = nullptr;

    vncas_loaded_object L{0};
    EXPECT_EQ(B.vncas_cas_load_object(S, Bad, &L, &Message), VNCAS_LOOKUP_ERROR) << Raw;
    EXPECT_NE(takeString(Message).find("is not an object of the store"), std::string::npos);

    vncas_objectid Out{0};
    // The valid reference comes first, so the message has to name position 1, counted from zero,
    // and not merely the first element. Out must stay 0 although one of the two references was
    // fine.
    vncas_objectid Refs[] = {Good, Bad};
    EXPECT_TRUE(B.vncas_cas_store_object(S, vncas_data{"p", 1}, Refs, 2, &Out, &Message)) << Raw;
    EXPECT_NE(takeString(Message).find("reference 1"), std::string::npos);
    EXPECT_EQ(Out.opaque, 0u);

    EXPECT_TRUE(B.vncas_actioncache_put_for_digest(S, reinterpret_cast<const uint8_t *>("k"), 1,
                                                   Bad, false, &Message))
        << Raw;
    EXPECT_NE(takeString(Message).find("is not an object of the store"), std::string::npos);

    // No error result: not found, and an empty digest view.
    EXPECT_EQ(B.vncas_cas_contains_object(S, Bad, true, nullptr), VNCAS_LOOKUP_NOT_FOUND);
    EXPECT_EQ(B.vncas_objectid_get_digest(S, Bad).size, 0u);

    // The address of W is handed over as the callback's context, so the wait must finish before W
    // goes out of scope at the end of this iteration.
    AsyncWaiter W;
    B.vncas_cas_load_object_async(S, Bad, &W, AsyncWaiter::onLoad, nullptr);
    AsyncOutcome O = W.wait();
    EXPECT_EQ(O.Result, VNCAS_LOOKUP_ERROR);
    EXPECT_NE(O.Message.find("is not an object of the store"), std::string::npos);
  }
  // The refused key got no entry.
  vncas_objectid Value{0};
  // Every round tried to record the same key "k" with a different bad value. One lookup after the
  // loop therefore shows whether any of those calls left an entry behind.
  EXPECT_EQ(B.vncas_actioncache_get_for_digest(S, reinterpret_cast<const uint8_t *>("k"), 1,
                                               &Value, false, nullptr),
            VNCAS_LOOKUP_NOT_FOUND);
}

TEST_F(BridgeObjectOps, NullPointersAreRefusedThroughTheErrorSlot) {
  const BridgeApi &B = bridge();
  vncas_objectid Good = storeObject(S, "good");
  vncas_objectid Out{0};
  // One slot serves all the calls below. takeString releases each message before the next call can
  // overwrite the pointer.
  char *Message = nullptr;
  EXPECT_TRUE(B.vncas_cas_store_object(S, vncas_data{nullptr, 4}, nullptr, 0, &Out, &Message));
  EXPECT_NE(takeString(Message).find("data pointer is null"), std::string::npos);
  // The array is null while the count says 2. With a count of 0 a null array is accepted, as the
  // successful store further down shows.
  EXPECT_TRUE(B.vncas_cas_store_object(S, vncas_data{"x", 1}, nullptr, 2, &Out, &Message));
  EXPECT_NE(takeString(Message).find("reference array is null"), std::string::npos);
  EXPECT_TRUE(B.vncas_cas_store_object(S, vncas_data{"x", 1}, nullptr, 0, nullptr, &Message));
  EXPECT_NE(takeString(Message).find("output pointer is null"), std::string::npos);
  EXPECT_TRUE(B.vncas_cas_store_object(nullptr, vncas_data{"x", 1}, nullptr, 0, &Out, &Message));
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
  EXPECT_EQ(B.vncas_cas_load_object(S, Good, nullptr, &Message), VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Message).find("output pointer"), std::string::npos);
  vncas_loaded_object L{0};
  EXPECT_EQ(B.vncas_cas_load_object(nullptr, Good, &L, &Message), VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
  // Out was offered to several of the refused calls above, and none of them may have written to
  // it.
  EXPECT_EQ(Out.opaque, 0u);

  // Null data with size 0 is the empty object.
  EXPECT_FALSE(B.vncas_cas_store_object(S, vncas_data{nullptr, 0}, nullptr, 0, &Out, nullptr));
  EXPECT_EQ(digestOf(S, Out), objectDigest({}, ""));

  // Exports without an error result answer neutral values.
  EXPECT_EQ(B.vncas_cas_contains_object(nullptr, Good, true, nullptr), VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(B.vncas_loaded_object_get_data(nullptr, L).size, 0u);
  // A zero handle stands for no loaded object, so its data view is empty even with a valid store.
  EXPECT_EQ(B.vncas_loaded_object_get_data(S, vncas_loaded_object{0}).size, 0u);
  EXPECT_EQ(B.vncas_object_refs_get_count(S, B.vncas_loaded_object_get_refs(nullptr, L)), 0u);
  EXPECT_EQ(B.vncas_object_refs_get_count(S, vncas_object_refs{0, 0}), 0u);
  EXPECT_EQ(B.vncas_objectid_get_digest(nullptr, Good).size, 0u);
}

} // namespace
