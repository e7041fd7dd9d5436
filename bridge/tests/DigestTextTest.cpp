// Printed CAS IDs, their parser, the hash schema name, and digests to object
// identifiers and back.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace vorn::bridgetest;

namespace {

// Checks the text form of digests in both directions, and the mapping between digests and object
// identifiers, on two stores: one without prefixes and one with "one:" and "two:". SetUp opens
// both in a scratch directory, and a failed open there keeps the test body from running. The tests
// go through print() and parse(), which wrap the C calls and record the error slot and output
// buffer as well as the result. Tests of null arguments call the bridge directly, as the wrappers
// leave no room for them.
class BridgeDigestText : public ::testing::Test {
protected:
  void SetUp() override {
    Plain = openStore(Dir / "plain");
    Prefixed = openStore(StoreConfig{Dir / "prefixed",
                                     {{"first-prefix", "one:"}, {"second-prefix", "two:"}}});
    ASSERT_TRUE(Plain);
    ASSERT_TRUE(Prefixed);
  }

  // The C call returns true on failure, hence EXPECT_FALSE. Text starts as null and is handed to
  // takeString after the call.
  static std::string print(vncas_cas_handle S, const uint8_t *Bytes, size_t Size) {
    char *Text = nullptr;
    // The error slot is never written: a sentinel stays in place.
    char Sentinel = 0;
    // The slot holds a non-null address that the library cannot know, so a write of either null or
    // a message would show.
    char *Slot = &Sentinel;
    EXPECT_FALSE(bridge().vncas_digest_print(S, Bytes, Size, &Text, &Slot));
    EXPECT_EQ(Slot, &Sentinel);
    return takeString(Text);
  }

  // Result 20 alone does not prove that Bytes was filled: a buffer that is too small gets the same
  // answer. HasMessage tells a null message from an empty one, since both end up as an empty
  // Message.
  struct Parsed {
    size_t Result;
    std::string Message;
    bool HasMessage;
    Digest Bytes;
  };
  static Parsed parse(vncas_cas_handle S, const char *Text, size_t BufferSize = 20) {
    Parsed P{};
    // A known fill byte makes it visible whether the library wrote to the buffer. Without it, a
    // failed parse that zeroed the buffer would go unnoticed.
    P.Bytes.fill(0xee);
    char *Message = nullptr;
    P.Result = bridge().vncas_digest_parse(S, Text, P.Bytes.data(), BufferSize, &Message);
    // Must be read before takeString, which yields an empty string for null.
    P.HasMessage = Message != nullptr;
    P.Message = takeString(Message);
    return P;
  }

  // Declared before the stores and therefore destroyed after them, so both are gone before the
  // directory object is.
  ScratchDir Dir;
  Store Plain;
  Store Prefixed;
};

// 40 digits for 20 bytes. The letters make a change of case visible, and the closing 01234567 has
// two different digits in each byte, so swapped halves would show there, which pairs such as 11 or
// aa would hide.
const std::string Hex40 = "00112233445566778899aabbccddeeff01234567";

Digest hex40Bytes() {
  return Digest{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99,
                0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67};
}

TEST_F(BridgeDigestText, HashSchemaName) {
  char *Name = bridge().vncas_cas_get_hash_schema_name(Plain.get());
  ASSERT_NE(Name, nullptr);
  EXPECT_EQ(std::strlen(Name), 27u);
  EXPECT_EQ(takeString(Name), "vorn.cas.builtin.v2[BLAKE3]");
}

TEST_F(BridgeDigestText, PrintsPrefixesSchemeAndLowercaseHex) {
  Digest Low;
  // Bytes below 16 need a leading zero: 10 must print as "0a", not "a".
  for (unsigned I = 0; I != 20; ++I)
    Low[I] = uint8_t(I);
  EXPECT_EQ(print(Plain.get(), Low.data(), 20),
            "vorncas://000102030405060708090a0b0c0d0e0f10111213");
  Digest D = hex40Bytes();
  EXPECT_EQ(print(Plain.get(), D.data(), 20), "vorncas://" + Hex40);
  EXPECT_EQ(print(Prefixed.get(), D.data(), 20), "one:two:vorncas://" + Hex40);
  // Any size prints; nothing compares it with 20.
  EXPECT_EQ(print(Plain.get(), D.data(), 0), "vorncas://");
  // A null pointer is accepted with size 0, where there is nothing to read; with size 20 it is
  // refused, as the next test shows.
  EXPECT_EQ(print(Prefixed.get(), nullptr, 0), "one:two:vorncas://");
  EXPECT_EQ(print(Plain.get(), D.data(), 3), "vorncas://001122");
}

TEST_F(BridgeDigestText, PrintRefusesWhatItCannotRead) {
  const BridgeApi &B = bridge();
  Digest D{};
  // A non-null start value shows that a failed call resets the output to null. The pointer is only
  // compared, never followed.
  char *Text = reinterpret_cast<char *>(1);
  EXPECT_TRUE(B.vncas_digest_print(Plain.get(), nullptr, 20, &Text, nullptr));
  EXPECT_EQ(Text, nullptr);
  Text = reinterpret_cast<char *>(1);
  EXPECT_TRUE(B.vncas_digest_print(nullptr, D.data(), 20, &Text, nullptr));
  EXPECT_EQ(Text, nullptr);
  EXPECT_TRUE(B.vncas_digest_print(Plain.get(), D.data(), 20, nullptr, nullptr));
}

// Message is the whole expected text. It quotes just the part of the input that the failing check
// looked at, not always the full input.
struct ParseCase {
  std::optional<std::string> Text; // nullopt: a null pointer
  size_t Result;
  std::string Message;
};

TEST_F(BridgeDigestText, ParseResultsAndMessages) {
  const std::string Upper = "vorncas://00112233445566778899AABBCCDDEEFF01234567";
  const std::string Long = "vorncas://" + Hex40 + "8";
  const std::string Short = "vorncas://" + Hex40.substr(0, 39);
  // The g replaces one digit, so the hash still has 40 characters and gets past the length check
  // to the digit check.
  const std::string BadDigit = "vorncas://0011223344556677889g" + Hex40.substr(20);
  const std::string Truncated = "vorncas:/" + Hex40;
  const ParseCase Cases[] = {
      {"vorncas://" + Hex40, 20, ""},
      {Upper, 20, ""},
      {std::nullopt, 0, "invalid cas-id ''"},
      {"", 0, "invalid cas-id ''"},
      {"vorncas:/", 0, "invalid cas-id 'vorncas:/'"},
      {Truncated, 0, "invalid cas-id '" + Truncated + "'"},
      {"VORNCAS://" "00", 0, "invalid cas-id 'VORNCAS://00'"},
      {"vorncas://", 0, "wrong size for cas-id hash ''"},
      {Long, 0, "wrong size for cas-id hash '" + Hex40 + "8'"},
      {Short, 0, "wrong size for cas-id hash '" + Hex40.substr(0, 39) + "'"},
      {BadDigit, 0, "invalid hash in cas-id '" + BadDigit.substr(10) + "'"},
      {"vorncas:// " + Hex40.substr(1), 0,
       "invalid hash in cas-id ' " + Hex40.substr(1) + "'"},
  };
  for (const ParseCase &C : Cases) {
    std::string Shown = C.Text.value_or("(null)");
    Parsed P = parse(Plain.get(), C.Text ? C.Text->c_str() : nullptr);
    EXPECT_EQ(P.Result, C.Result) << Shown;
    EXPECT_EQ(P.Message, C.Message) << Shown;
    if (C.Result == 20) {
      EXPECT_FALSE(P.HasMessage) << Shown;
      EXPECT_EQ(P.Bytes, hex40Bytes()) << Shown;
    } else {
      // Decoding goes to scratch first: the buffer is untouched on failure.
      Digest Untouched;
      Untouched.fill(0xee);
      EXPECT_EQ(P.Bytes, Untouched) << Shown;
    }
  }
}

TEST_F(BridgeDigestText, UppercaseParsesAndPrintsBackInLowercase) {
  std::string Upper = "vorncas://00112233445566778899AABBCCDDEEFF01234567";
  Parsed P = parse(Plain.get(), Upper.c_str());
  ASSERT_EQ(P.Result, 20u);
  EXPECT_EQ(print(Plain.get(), P.Bytes.data(), 20), "vorncas://" + Hex40);
}

// The buffer size is looked at before the text, so even garbage or null gets the answer 20 and no
// message. A caller can ask for the size with a buffer of 0 bytes, and must compare the result
// with its own buffer size before using the bytes.
TEST_F(BridgeDigestText, SmallBufferAnswersTheSizeWithoutParsing) {
  for (const char *Text : {"vorncas://" "00", "garbage", static_cast<const char *>(nullptr)}) {
    Parsed P = parse(Plain.get(), Text, 19);
    EXPECT_EQ(P.Result, 20u);
    EXPECT_FALSE(P.HasMessage);
    Digest Untouched;
    Untouched.fill(0xee);
    EXPECT_EQ(P.Bytes, Untouched);
  }
  Parsed Zero = parse(Plain.get(), "x", 0);
  EXPECT_EQ(Zero.Result, 20u);
  EXPECT_FALSE(Zero.HasMessage);
}

TEST_F(BridgeDigestText, PrefixesAreOptionalAndTestedOnceInOrder) {
  const std::string H = "vorncas://" + Hex40;
  // Each prefix is tried once, "one:" first. With "two:one:" the first test finds nothing, the
  // second removes "two:", and "one:" is left where the scheme should be. With "one:one:" one copy
  // is removed and the other stays. The messages quote what is left after removal, so "one:two:"
  // alone reports an empty text.
  const ParseCase Cases[] = {
      {H, 20, ""},
      {"one:" + H, 20, ""},
      {"two:" + H, 20, ""},
      {"one:two:" + H, 20, ""},
      {"two:one:" + H, 0, "invalid cas-id 'one:" + H + "'"},
      {"one:one:" + H, 0, "invalid cas-id 'one:" + H + "'"},
      {"one:two:two:" + H, 0, "invalid cas-id 'two:" + H + "'"},
      {"one:two:", 0, "invalid cas-id ''"},
  };
  for (const ParseCase &C : Cases) {
    Parsed P = parse(Prefixed.get(), C.Text->c_str());
    EXPECT_EQ(P.Result, C.Result) << *C.Text;
    EXPECT_EQ(P.Message, C.Message) << *C.Text;
  }
  // A store without prefixes takes none.
  Parsed P = parse(Plain.get(), ("one:" + H).c_str());
  EXPECT_EQ(P.Result, 0u);
  EXPECT_EQ(P.Message, "invalid cas-id 'one:" + H + "'");
}

// For the second store the text starts with "one:two:", so this also shows that the parser removes
// all that the printer adds.
TEST_F(BridgeDigestText, PrintThenParseGivesTheSameBytes) {
  for (vncas_cas_handle S : {Plain.get(), Prefixed.get()}) {
    Digest D = objectDigest({}, "round trip");
    std::string Text = print(S, D.data(), 20);
    Parsed P = parse(S, Text.c_str());
    ASSERT_EQ(P.Result, 20u) << P.Message;
    EXPECT_EQ(P.Bytes, D);
  }
}

TEST_F(BridgeDigestText, ParseWithNullBufferOrStoreIsAnError) {
  char *Message = nullptr;
  std::string H = "vorncas://" + Hex40;
  // The size is given as 20 so that the call gets past the small-buffer answer and reaches the
  // null check.
  EXPECT_EQ(bridge().vncas_digest_parse(Plain.get(), H.c_str(), nullptr, 20, &Message), 0u);
  EXPECT_NE(takeString(Message).find("output buffer is null"), std::string::npos);
  Digest D;
  EXPECT_EQ(bridge().vncas_digest_parse(nullptr, H.c_str(), D.data(), 20, &Message), 0u);
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
}

TEST_F(BridgeDigestText, IdentifierForAnyDigestAndBack) {
  vncas_cas_handle S = Plain.get();
  // A digest that names no stored object still gets an identifier.
  Digest Unstored = objectDigest({}, "not stored");
  vncas_objectid A = idOf(S, Unstored);
  EXPECT_NE(A.opaque, 0u);
  EXPECT_EQ(idOf(S, Unstored).opaque, A.opaque);
  EXPECT_EQ(digestOf(S, A), Unstored);
  EXPECT_FALSE(containsObject(S, A, false));

  // Storing an object and asking for its digest must lead to the same identifier; other tests rely
  // on this when they compare opaque values.
  vncas_objectid Stored = storeObject(S, "stored");
  EXPECT_EQ(digestOf(S, Stored), objectDigest({}, "stored"));
  EXPECT_EQ(idOf(S, objectDigest({}, "stored")).opaque, Stored.opaque);
}

TEST_F(BridgeDigestText, IdentifierArgumentsAreChecked) {
  const BridgeApi &B = bridge();
  Digest D = objectDigest({}, "x");
  vncas_objectid ID{0};
  char *Message = nullptr;
  EXPECT_TRUE(B.vncas_cas_get_objectid(Plain.get(), D.data(), 20, nullptr, &Message));
  EXPECT_NE(takeString(Message).find("null"), std::string::npos);
  EXPECT_TRUE(B.vncas_cas_get_objectid(Plain.get(), nullptr, 20, &ID, &Message));
  EXPECT_NE(takeString(Message).find("null"), std::string::npos);
  EXPECT_TRUE(B.vncas_cas_get_objectid(nullptr, D.data(), 20, &ID, &Message));
  EXPECT_NE(takeString(Message).find("store handle is null"), std::string::npos);
  // The store holds 20-byte digests; the core names the size it got.
  for (size_t Size : {size_t(0), size_t(19), size_t(21)}) {
    // With size 0 the vector's data() may be null, yet the expected error is still the one about
    // the size.
    std::vector<uint8_t> Odd(Size, 0x5a);
    EXPECT_TRUE(B.vncas_cas_get_objectid(Plain.get(), Odd.data(), Size, &ID, &Message)) << Size;
    EXPECT_NE(takeString(Message).find("digest of " + std::to_string(Size) + " bytes"),
              std::string::npos);
  }
  // ID began as 0 and went into several failing calls, so none of them may have written to it.
  EXPECT_EQ(ID.opaque, 0u);
}

TEST_F(BridgeDigestText, DigestOfAnIdentifierThatNamesNothingIsEmpty) {
  // The fixture's store is new and this test asks it for no identifier, so none of these values
  // was handed out. The call has no error slot; a null pointer with size 0 is its only sign of
  // failure.
  for (uint64_t Raw : {uint64_t(0), uint64_t(1), uint64_t(7), uint64_t(0x123456789abcdefULL),
                       ~uint64_t(0)}) {
    vncas_digest D = bridge().vncas_objectid_get_digest(Plain.get(), vncas_objectid{Raw});
    EXPECT_EQ(D.bytes, nullptr) << Raw;
    EXPECT_EQ(D.size, 0u) << Raw;
  }
}

} // namespace
