// Action-cache get and put on one store.
#include "TestSupport.h"

#include <gtest/gtest.h>

using namespace vorn::bridgetest;

namespace {

// Gathers what one get reports through its return value and its two out parameters, so that a test
// can check all three from a single call.
struct Lookup {
  vncas_lookup_result Result;
  uint64_t Value;
  std::string Message;
};

Lookup get(vncas_cas_handle S, std::string_view Key, bool Globally = false) {
  // A marker value: a get that writes no ID leaves 0xabcdef in place, which lets a test tell "left
  // alone" from "set to zero".
  vncas_objectid Value{0xabcdef};
  char *Message = nullptr;
  vncas_lookup_result R = bridge().vncas_actioncache_get_for_digest(
      S, reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), &Value, Globally, &Message);
  return Lookup{R, Value.opaque, takeString(Message)};
}

// Answers the error message, "" on success.
std::string put(vncas_cas_handle S, std::string_view Key, vncas_objectid Value,
                bool Globally = false) {
  char *Message = nullptr;
  bool Failed = bridge().vncas_actioncache_put_for_digest(
      S, reinterpret_cast<const uint8_t *>(Key.data()), Key.size(), Value, Globally, &Message);
  std::string Text = takeString(Message);
  // The flag and the text must agree: a failure has to bring a message and a success must bring
  // none. That is what lets the tests read "" as success.
  EXPECT_EQ(Failed, !Text.empty());
  return Failed ? Text : "";
}

class BridgeActionCache : public OneStoreTest {};

TEST_F(BridgeActionCache, PutThenGet) {
  vncas_objectid V = storeObject(S, "result");
  for (bool Globally : {false, true}) {
    // Each pass has its own key, so the global pass cannot pass by finding the entry that the
    // local pass put.
    std::string Key = Globally ? "key global" : "key local";
    EXPECT_EQ(put(S, Key, V, Globally), "");
    Lookup L = get(S, Key, Globally);
    EXPECT_EQ(L.Result, VNCAS_LOOKUP_FOUND);
    EXPECT_EQ(L.Value, V.opaque);
    EXPECT_EQ(L.Message, "");
    // Without an upstream store the flag changes nothing.
    EXPECT_EQ(get(S, Key, !Globally).Value, V.opaque);
  }
}

TEST_F(BridgeActionCache, MissingKeyIsNotFoundAndLeavesTheOutValue) {
  Lookup L = get(S, "no such key", true);
  EXPECT_EQ(L.Result, VNCAS_LOOKUP_NOT_FOUND);
  // This is the marker that get() starts with, so a miss must not write to the out parameter.
  EXPECT_EQ(L.Value, 0xabcdefu);
  EXPECT_EQ(L.Message, "");
}

TEST_F(BridgeActionCache, FirstValueWinsAndSecondIsPoisoned) {
  vncas_objectid A = storeObject(S, "a");
  vncas_objectid B = storeObject(S, "b");
  EXPECT_EQ(put(S, "key", A), "");
  // Putting the same value again is accepted; only a different value for a known key counts as
  // poisoning.
  EXPECT_EQ(put(S, "key", A), "");
  EXPECT_EQ(put(S, "key", B), "cache poisoned");
  EXPECT_EQ(put(S, "key", B, true), "cache poisoned");
  // The refused puts must also leave the entry as it was, so the key still yields A.
  EXPECT_EQ(get(S, "key").Value, A.opaque);
}

TEST_F(BridgeActionCache, KeysAreArbitraryBytes) {
  vncas_objectid A = storeObject(S, "a");
  vncas_objectid B = storeObject(S, "b");
  vncas_objectid C = storeObject(S, "c");
  // Zeros is built from a count because a literal would end at its first null byte.
  std::string Zeros(3, '\0'), Long(1000, 'k');
  EXPECT_EQ(put(S, "", A), "");
  EXPECT_EQ(put(S, Zeros, B), "");
  EXPECT_EQ(put(S, Long, C), "");
  EXPECT_EQ(get(S, "").Value, A.opaque);
  EXPECT_EQ(get(S, Zeros).Value, B.opaque);
  // Two null bytes are a prefix of the stored three, so a hit here would mean that the key's
  // length was ignored.
  EXPECT_EQ(get(S, std::string(2, '\0')).Result, VNCAS_LOOKUP_NOT_FOUND);
  EXPECT_EQ(get(S, Long).Value, C.opaque);
  // A null key of size 0 is the empty key.
  vncas_objectid Out{0};
  EXPECT_EQ(bridge().vncas_actioncache_get_for_digest(S, nullptr, 0, &Out, false, nullptr),
            VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(Out.opaque, A.opaque);
}

TEST_F(BridgeActionCache, ValueNeedNotBeStored) {
  // The ID is made from a digest alone, with no storeObject call, so nothing here puts the object
  // into the store.
  vncas_objectid Missing = idOf(S, objectDigest({}, "not stored"));
  EXPECT_EQ(put(S, "key", Missing), "");
  EXPECT_EQ(get(S, "key").Value, Missing.opaque);
}

TEST_F(BridgeActionCache, EntriesOutliveTheHandle) {
  // The digest is kept because it identifies the object across openings; the ID found later is
  // turned back into a digest through the new handle before the two are compared.
  Digest D = digestOf(S, storeObject(S, "kept"));
  EXPECT_EQ(put(S, "kept key", idOf(S, D)), "");
  // The first handle goes before the same directory is opened again, so the entry must come back
  // from the store's files. From here on the test uses Again instead of S.
  Handle.reset();
  Store Again = openStore(Dir / "store");
  Lookup L = get(Again.get(), "kept key");
  EXPECT_EQ(L.Result, VNCAS_LOOKUP_FOUND);
  EXPECT_EQ(digestOf(Again.get(), vncas_objectid{L.Value}), D);
}

TEST_F(BridgeActionCache, BadArgumentsAreErrors) {
  const BridgeApi &B = bridge();
  vncas_objectid V = storeObject(S, "v");
  char *Message = nullptr;
  vncas_objectid Out{0};
  // A null key is an error only together with a size above 0; KeysAreArbitraryBytes expects null
  // with size 0 to work.
  EXPECT_EQ(B.vncas_actioncache_get_for_digest(S, nullptr, 4, &Out, false, &Message),
            VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Message).find("key pointer is null"), std::string::npos);
  EXPECT_EQ(B.vncas_actioncache_get_for_digest(S, reinterpret_cast<const uint8_t *>("k"), 1,
                                               nullptr, false, &Message),
            VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Message).find("output pointer is null"), std::string::npos);
  EXPECT_EQ(B.vncas_actioncache_get_for_digest(nullptr, reinterpret_cast<const uint8_t *>("k"),
                                               1, &Out, false, &Message),
            VNCAS_LOOKUP_ERROR);
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
  // The put answers true for failure, so EXPECT_TRUE here expects an error.
  EXPECT_TRUE(B.vncas_actioncache_put_for_digest(S, nullptr, 4, V, false, &Message));
  EXPECT_NE(takeString(Message).find("key pointer is null"), std::string::npos);
  EXPECT_TRUE(B.vncas_actioncache_put_for_digest(nullptr, reinterpret_cast<const uint8_t *>("k"),
                                                 1, V, false, &Message));
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
}

} // namespace
