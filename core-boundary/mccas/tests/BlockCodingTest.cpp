// VBR8, block views, payload references and the schema's node tests.
#include "Coding.h"
#include "OutputSink.h"
#include "StringIndex.h"
#include "SchemaCaches.h"
#include "TestSupport.h"
#include "vorn/mccas/BlockKinds.h"
#include "vorn/mccas/VBR8.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;

namespace {

// Each case runs both ways: the value must encode to exactly these bytes, and the bytes must
// decode to the value with the position left just past them.
TEST(VBR8, EncodesAndDecodesAcrossByteBoundaries) {
  struct Case {
    uint32_t Value;
    std::string Bytes;
  };
  // Seven bits go in a byte, lowest first, with the top bit set on all but the last: 133 is 128 +
  // 5, so 0x85 then 0x01. The value 1 << 28 is the first to need five bytes. Zero is built from a
  // count because a literal would end at its NUL.
  const Case Cases[] = {{0, std::string(1, '\0')},
                        {127, "\x7f"},
                        {128, "\x80\x01"},
                        {133, "\x85\x01"},
                        {(1u << 28) - 1, "\xff\xff\xff\x7f"},
                        {1u << 28, std::string("\x80\x80\x80\x80\x01", 5)},
                        {0xffffffffu, "\xff\xff\xff\xff\x0f"}};
  for (const Case &C : Cases) {
    std::string Out;
    encodeVBR8(C.Value, Out);
    EXPECT_EQ(Out, C.Bytes) << C.Value;
    size_t Pos = 0;
    std::optional<uint32_t> Back = decodeVBR8(C.Bytes, Pos);
    ASSERT_TRUE(Back) << C.Value;
    EXPECT_EQ(*Back, C.Value);
    EXPECT_EQ(Pos, C.Bytes.size());
  }
}

// The fifth byte starts at bit 28, so only its low four bits fit in 32: 0xff gives 0xf0000000. Its
// top bit does not ask for a sixth byte, and the 0x05 after it stays unread.
TEST(VBR8, FifthByteGivesAllItsBitsAndEndsTheNumber) {
  std::string Bytes("\x80\x80\x80\x80\xff\x05", 6);
  size_t Pos = 0;
  EXPECT_EQ(decodeVBR8(Bytes, Pos), 0xf0000000u);
  EXPECT_EQ(Pos, 5u);
}

TEST(VBR8, RunningOutOfBytesIsAnError) {
  // No byte at all, one byte that promises a second, and four that promise a fifth.
  for (std::string Bytes : {std::string(), std::string("\x80"), std::string("\xff\xff\xff\xff")}) {
    size_t Pos = 0;
    EXPECT_FALSE(decodeVBR8(Bytes, Pos)) << Bytes.size();
  }
}

// The content hashes made four at a time are each string's own, whatever
// the lengths side by side (equal, empty, one much longer) and the count.
TEST(ContentHash, BatchesGiveEachStringsOwnHash) {
  std::string Long(300, 'x');
  // A NUL inside the string must count as an ordinary byte, since the length comes from the view.
  Long[150] = '\0';
  // Taken in fours, the long string shares its group with an empty one, and the thirteenth string
  // is left over by itself.
  const std::vector<std::string> Strings = {"",    "a",  "ab", "abc", Long, "",   "_ZN4vorn3fooEv",
                                            "abc", "ba", "b",  "\xff\x80", "c", "abcdefgh"};
  // Each count from 0 to 13 is tried, so every remainder after groups of four occurs, and so does
  // an empty batch.
  for (size_t N = 0; N <= Strings.size(); ++N) {
    std::vector<std::string_view> In(Strings.begin(), Strings.begin() + N);
    std::vector<uint64_t> Out(N, 0);
    coding::contentHashes(In.data(), N, Out.data());
    for (size_t I = 0; I < N; ++I)
      EXPECT_EQ(Out[I], coding::contentHash(In[I])) << "string " << I << " of " << N;
  }
}

// Fields and numbers read on the short paths read what the general ones do.
TEST(Coding, LittleEndianFieldsAndLEB128NumbersOfEverySize) {
  // The length is given because the fifth byte is a NUL. Two bytes read as 0x0281, or 641; the
  // ninth is never part of a field here and must not leak into the eight-byte read.
  const std::string Bytes("\x81\x02\xff\x7f\x00\x80\x80\x01\x09", 9);
  for (size_t N = 0; N <= 8; ++N) {
    uint64_t Want = 0;
    for (size_t I = N; I > 0; --I)
      Want = (Want << 8) | static_cast<uint8_t>(Bytes[I - 1]);
    EXPECT_EQ(coding::readLE(std::string_view(Bytes).substr(0, N)), Want) << N << " bytes";
  }
  struct Case {
    std::string Bytes;
    bool Ok, Canonical;
    uint64_t Value;
    size_t Length;
  };
  // The bytes 0x80 0x00 spell zero in two bytes where one would do: the plain reader accepts them
  // and the canonical one refuses. The last two rows run out of input, so their value and length
  // are only fillers.
  const Case Cases[] = {{std::string(1, '\0'), true, true, 0, 1},
                        {"\x7f", true, true, 127, 1},
                        {"\x80\x01", true, true, 128, 2},
                        {std::string("\x80\x00", 2), true, false, 0, 2},
                        {"\x80", false, false, 0, 0},
                        {"", false, false, 0, 0}};
  for (const Case &C : Cases) {
    coding::Reader R(C.Bytes);
    uint64_t V = 0;
    EXPECT_EQ(R.uleb(V), C.Ok) << ::testing::PrintToString(C.Bytes);
    if (C.Ok) {
      EXPECT_EQ(V, C.Value);
      EXPECT_EQ(R.pos(), C.Length);
    }
    size_t Pos = 0;
    EXPECT_EQ(coding::readCanonicalULEB(C.Bytes, Pos, V), C.Canonical)
        << ::testing::PrintToString(C.Bytes);
  }
}

// The in-place writer of the rebuild writes what the string encoders append,
// across the stretches it grows the string by, and leaves nothing extra.
TEST(OutputSink, WritesWhatTheEncodersAppend) {
  // The numbers sit on both sides of a change in length: 127 and 128 for unsigned coding, 63 and
  // 64 as well as -64 and -65 for signed. The negative ones, taken as unsigned, need the full ten
  // bytes.
  const int64_t Numbers[] = {0, 1, 63, 64, 127, 128, -1, -64, -65, 300, -300,
                             INT64_MAX, INT64_MIN, 0x123456789abcdefll};
  // A string that is not empty at the start shows that the sink writes after what is there.
  std::string Got = "prefix", Want = "prefix";
  {
    OutputSink Out(Got);
    // Enough rounds to grow the string several times.
    for (int Round = 0; Round < 6000; ++Round)
      for (int64_t V : Numbers) {
        // Widths run from 0 to 8. On a little-endian machine le stores eight bytes whatever the
        // width: for -1 at width 0, eight 0xff bytes land past the end, and the number written
        // next has to cover them.
        size_t N = static_cast<size_t>(Round % 9);
        Out.le(static_cast<uint64_t>(V), N);
        coding::putLE(static_cast<uint64_t>(V), N, Want);
        Out.uleb(static_cast<uint64_t>(V));
        coding::putULEB(static_cast<uint64_t>(V), Want);
        Out.sleb(V);
        coding::putSLEB(V, Want);
        // Lengths 0 to 3 reach each path of append: nothing to copy, a single byte, and a block
        // copy.
        Out.append(std::string_view("abc", static_cast<size_t>(Round % 4)));
        Want.append("abc", static_cast<size_t>(Round % 4));
        Out.zeros(static_cast<size_t>(Round % 3));
        Want.append(static_cast<size_t>(Round % 3), '\0');
        Out.put('x');
        Want.push_back('x');
      }
    // The string still holds its spare bytes here, so the size is asked of the sink and not of
    // Got.
    EXPECT_EQ(Out.size(), Want.size());
    EXPECT_EQ(Out.from(6), std::string_view(Want).substr(6));
  }
  // The sink's life ended with the block above, which cut Got back to the bytes written.
  EXPECT_EQ(Got, Want);
}

// A name two strings share names neither; a reader's index answers names
// alike and leaves the lookup by offset out.
TEST(StringIndex, NamesTwoStringsShareNameNeither) {
  // The same answers by name are expected with and without the table by offset.
  for (bool ByOffsetToo : {true, false}) {
    StringIndex I;
    I.add(0, 0x111111);
    I.add(7, 0x222222);
    I.add(20, 0x111111);
    I.add(31, 0x333343); // the same first slot as 0x333333
    // Five strings get 16 slots, so both names start at slot 3 and this one moves on to slot 4. A
    // lookup has to compare all 24 bits and keep probing.
    I.add(40, 0x333333);
    I.finish(ByOffsetToo);
    EXPECT_EQ(I.offsetOf(0x111111), std::nullopt);
    EXPECT_EQ(I.offsetOf(0x222222), std::optional<uint64_t>(7));
    EXPECT_EQ(I.offsetOf(0x333333), std::optional<uint64_t>(40));
    EXPECT_EQ(I.offsetOf(0x333343), std::optional<uint64_t>(31));
    // Starts at slot 4, finds 0x333333 there, and stops at the free slot 5.
    EXPECT_EQ(I.offsetOf(0x444444), std::nullopt);
    EXPECT_EQ(I.hashAt(7), ByOffsetToo ? std::optional<uint32_t>(0x222222) : std::nullopt);
    EXPECT_EQ(I.hashAt(40), ByOffsetToo ? std::optional<uint32_t>(0x333333) : std::nullopt);
    // Offsets 0 and 20 hold the shared name, so they have no answer even when the table by offset
    // is built.
    EXPECT_EQ(I.hashAt(0), std::nullopt);
    EXPECT_EQ(I.hashAt(20), std::nullopt);
  }
}

TEST(BlockKinds, NamesAreUniqueAndRoundTrip) {
  // The round trip also proves the names unique: if two kinds had the same name, looking it up
  // could give back only one of them.
  for (uint8_t B = FirstBlockKind; B <= LastBlockKind; ++B) {
    std::string_view Name = BlockKindNames[B];
    ASSERT_TRUE(getKindForName(Name));
    EXPECT_EQ(static_cast<uint8_t>(*getKindForName(Name)), B);
  }
  // The root type object must not look like a block, so its first byte may not be a kind.
  EXPECT_FALSE(isValidKindByte(static_cast<uint8_t>(RootTypeNodeData[0])));
  // The lengths the inspection tool compares against.
  EXPECT_EQ(getKindName(BlockKind::Assembler).size(), 12u);
  EXPECT_EQ(getKindName(BlockKind::DebugInfoSection).size(), 21u);
  EXPECT_EQ(getKindName(BlockKind::DIETopLevel), "mc:debug_DIE_top_level");
  EXPECT_EQ(getKindName(BlockKind::DebugLineSection), "mc:debug_line_section");
}

// The block cache keys a block stored with its kind byte apart exactly as
// when the kind is joined to its payload (both paths must find each other's
// entries), at every length around the 8-byte words it reads; a different
// kind, byte or reference is a different key.
TEST(BlockCacheKey, KindApartGivesTheKeyOfTheJoinedData) {
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  using Caches = MCSchema::Caches;
  cas::ObjectRef R1 = cantFail(CAS->store({}, "a")), R2 = cantFail(CAS->store({}, "b"));
  const std::vector<cas::ObjectRef> RefSets[] = {{}, {R1}, {R1, R2}};
  std::string Bytes;
  // The joined data is one byte longer than the payload. Length 6 is the last that fits in the
  // tail alone; length 7 fills the first word exactly and leaves an empty tail.
  for (size_t Len = 0; Len <= 33; ++Len) {
    std::string Payload = Bytes.substr(0, Len);
    for (const std::vector<cas::ObjectRef> &Refs : RefSets) {
      std::string Joined = std::string(1, '\x19') + Payload;
      MCSchema::BlockKey Apart = Schema.blockKey(Refs, 0x19, Payload);
      EXPECT_EQ(Apart, Caches::blockKey(Refs, Joined)) << Len;
      EXPECT_FALSE(Apart == Schema.blockKey(Refs, 0x1a, Payload)) << Len;
      if (Len > 0) {
        std::string Changed = Payload;
        // Flipping one bit of the last byte changes either the tail or, when the joined length is
        // a multiple of 8, the last full word.
        Changed.back() ^= 1;
        EXPECT_FALSE(Apart == Schema.blockKey(Refs, 0x19, Changed)) << Len;
      }
    }
    // The kind, payload and number of references are equal here, so only the identity of the
    // reference can tell the keys apart.
    EXPECT_FALSE(Schema.blockKey(RefSets[1], 7, Payload) ==
                 Schema.blockKey(std::vector<cas::ObjectRef>{R2}, 7, Payload))
        << Len;
    // Neighbouring letters differ, so a word read one byte off would change the key.
    Bytes.push_back(static_cast<char>('A' + Len * 7 % 26));
  }
}

// A block's name is its digest's first three bytes, whether the cache
// stored it just now, found it stored without a name (another path stored
// the same block), or kept the name from before; the name does not change
// which block a key finds.
TEST(BlockCacheKey, NamedBlocksAreNamedByTheirDigest) {
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  auto Key = [&](std::string_view P) { return Schema.blockKey({}, 0x19, P); };
  auto Named = [&](std::string_view P) {
    return cantFail(Schema.storeNamedBlock({}, 0x19, P, Key(P)));
  };
  // The expected name comes from the store's own digest, independent of what the cache kept.
  auto NameOf = [&](cas::ObjectRef R) { return digestStringName(CAS->getID(R).getHash()); };
  // Stored unnamed first, then asked for by name twice.
  cas::ObjectRef Unnamed = cantFail(Schema.storeBlock({}, 0x19, "shared", Key("shared")));
  // The first "fresh" is stored by this call, the first "shared" finds an entry without a name,
  // and the second round finds both with their names.
  for (std::string_view P : {"fresh", "shared", "fresh", "shared"}) {
    MCSchema::NamedBlock B = Named(P);
    EXPECT_EQ(B.Name, NameOf(B.Ref)) << P;
    // Storing the kind byte and payload directly must give the same object, so the named path adds
    // nothing to the stored data.
    EXPECT_EQ(CAS->getID(B.Ref), CAS->getID(cantFail(CAS->store({}, "\x19" + std::string(P)))))
        << P;
  }
  EXPECT_EQ(Named("shared").Ref, Unnamed);
  // The other direction: a block first stored with a name is found by the path that asks for none.
  EXPECT_EQ(cantFail(Schema.storeBlock({}, 0x19, "fresh", Key("fresh"))), Named("fresh").Ref);
}

// Gives each test a store and schema of its own. CAS has to be declared before Schema, whose
// initializer dereferences it; members are set up in order of declaration and destroyed in
// reverse.
class BlockTest : public ::testing::Test {
protected:
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};

  // Writes the kind byte and payload straight to the store, past the schema, so tests can make
  // blocks whose payload is malformed.
  cas::ObjectRef storeBlock(BlockKind K, std::string_view Payload,
                            std::vector<cas::ObjectRef> Refs = {}) {
    std::string Data(1, static_cast<char>(K));
    Data.append(Payload);
    return cantFail(CAS->store(Refs, Data));
  }
  MCObjectProxy get(cas::ObjectRef R) {
    return cantFail(MCObjectProxy::get(Schema, CAS->getProxy(R)));
  }
};

TEST_F(BlockTest, DecodeReferencesListsChildrenInPayloadOrder) {
  cas::ObjectRef A = storeBlock(BlockKind::Data, "a"), B = storeBlock(BlockKind::Data, "b");
  // The payload is the indexes 0, 1, 0 into two references, so A is listed twice though it is
  // referenced once.
  MCObjectProxy Section = get(storeBlock(BlockKind::Section, std::string("\0\1\0", 3), {A, B}));
  std::vector<cas::ObjectRef> Refs = cantFail(decodeReferences(Section, Section.getPayload()));
  EXPECT_EQ(Refs, (std::vector<cas::ObjectRef>{A, B, A}));
  EXPECT_EQ(Section.getKindString(), "mc:section");
  // One kind byte and three index bytes.
  EXPECT_EQ(Section.getData().size(), 4u);
  // An empty payload lists each reference once, in order.
  cas::ObjectRef C = storeBlock(BlockKind::Data, "c");
  MCObjectProxy Run = get(storeBlock(BlockKind::Atom, "", {B, A, C}));
  EXPECT_EQ(cantFail(decodeReferences(Run, Run.getPayload())),
            (std::vector<cas::ObjectRef>{B, A, C}));
}

TEST_F(BlockTest, DecodeReferencesRefusesBadPayloadsNamingTheBlock) {
  cas::ObjectRef A = storeBlock(BlockKind::Data, "a");
  struct Case {
    BlockKind Kind;
    std::string Payload;
    const char *Message;
  };
  // Each block has one reference. The atom's index 0 is good and its index 1 is past the end; the
  // group's second number breaks off after a continuation byte; a data block has no list of
  // children, whatever its payload.
  const Case Cases[] = {
      {BlockKind::Atom, std::string("\0\1", 2), "reference index 1 at payload offset 1 is out of "
                                                "range (1 references)"},
      {BlockKind::Group, std::string("\0\x80", 2), "vbr8 missing bytes"},
      {BlockKind::Data, std::string("\0", 1), "does not list its children"},
  };
  for (const Case &C : Cases) {
    MCObjectProxy Block = get(storeBlock(C.Kind, C.Payload, {A}));
    Expected<std::vector<cas::ObjectRef>> Refs = decodeReferences(Block, Block.getPayload());
    ASSERT_FALSE(Refs);
    Error E = Refs.takeError();
    // The kind is read first, since toString takes the error over.
    EXPECT_EQ(E.kind(), ErrorKind::Corrupt);
    std::string Msg = toString(std::move(E));
    EXPECT_NE(Msg.find(C.Message), std::string::npos) << Msg;
    EXPECT_NE(Msg.find(Block.getIDString()), std::string::npos) << Msg;
  }
}

TEST_F(BlockTest, ChildErrorsKeepTheirKindAndNameBothBlocks) {
  // The first byte, 'h' or 0x68, is no block kind, and the message expected below quotes it.
  cas::ObjectRef NotABlock = cantFail(CAS->store({}, "hello"));
  MCObjectProxy Parent = get(storeBlock(BlockKind::Group, std::string("\0", 1), {NotABlock}));
  Expected<std::vector<MCObjectProxy>> Children = loadPayloadChildren(Parent);
  ASSERT_FALSE(Children);
  Error E = Children.takeError();
  // The added context must not hide the kind of the error inside it.
  ASSERT_TRUE(E.isA<ContextError>());
  EXPECT_EQ(E.kind(), ErrorKind::Corrupt);
  EXPECT_EQ(toString(std::move(E)), std::string(Parent.getKindString()) + " block " +
                                        Parent.getIDString() + ": child: object " +
                                        cantFail(CAS->getProxy(NotABlock)).getID().toString() +
                                        " is not an MC-CAS block (kind byte 0x68)");

  // A failure of the store below passes through with its kind.
  Expected<MCObjectProxy> Missing = MCObjectProxy::get(
      Schema, Expected<cas::ObjectProxy>(createError(ErrorKind::NotFound, "missing object: x")));
  ASSERT_FALSE(Missing);
  EXPECT_EQ(errorKind(Missing.takeError()), ErrorKind::NotFound);

  // Malformed bytes found while reading a block are damage to that block.
  Error Wrapped = Parent.wrapError("unit", createStringError(std::errc::illegal_byte_sequence,
                                                             "bad abbreviation code"));
  // Wrapping makes the kind Corrupt, yet the error code of the cause can still be recovered.
  EXPECT_EQ(Wrapped.kind(), ErrorKind::Corrupt);
  EXPECT_EQ(errorToErrorCode(std::move(Wrapped)),
            std::make_error_code(std::errc::illegal_byte_sequence));
}

TEST_F(BlockTest, NonBlocksAreRefused) {
  cas::ObjectRef Empty = cantFail(CAS->store({}, ""));
  cas::ObjectRef Text = cantFail(CAS->store({}, "hello"));
  // No kind byte at all, a first byte that is no kind, and the root type object, which marks roots
  // but is not a block itself.
  for (cas::ObjectRef R : {Empty, Text, Schema.getRootNodeTypeRef()}) {
    cas::ObjectProxy P = cantFail(CAS->getProxy(R));
    EXPECT_FALSE(Schema.isNode(P));
    EXPECT_FALSE(Schema.isRootNode(P));
    Expected<MCObjectProxy> B = MCObjectProxy::get(Schema, P);
    ASSERT_FALSE(B);
    std::string Msg = toString(B.takeError());
    EXPECT_NE(Msg.find(P.getID().toString()), std::string::npos) << Msg;
    EXPECT_NE(Msg.find("not an MC-CAS block"), std::string::npos) << Msg;
  }
  Expected<MCObjectProxy> Failed =
      MCObjectProxy::get(Schema, Expected<cas::ObjectProxy>(createStringError("load failed")));
  ASSERT_FALSE(Failed);
  // The text is compared whole: an object that never loaded has no identity to add to the message.
  EXPECT_EQ(toString(Failed.takeError()), "load failed");
}

TEST_F(BlockTest, RootNeedsTheRootTypeAsFirstReference) {
  cas::ObjectRef Other = storeBlock(BlockKind::Data, "x");
  // The literal is in two parts because a, b and c are hex digits and would otherwise be read as
  // part of the \x03 escape.
  cas::ObjectProxy Root = cantFail(CAS->getProxy(
      storeBlock(BlockKind::Assembler, "\x03" "abc", {Schema.getRootNodeTypeRef()})));
  // Differs from Root in its first reference alone, so the kind and payload cannot be what makes a
  // root.
  cas::ObjectProxy NotRoot =
      cantFail(CAS->getProxy(storeBlock(BlockKind::Assembler, "\x03" "abc", {Other})));
  EXPECT_TRUE(Schema.isRootNode(Root));
  EXPECT_TRUE(Schema.isNode(Root));
  EXPECT_FALSE(Schema.isRootNode(NotRoot));
  EXPECT_TRUE(Schema.isNode(NotRoot));
  // A second schema over the same store agrees on the root type.
  MCSchema Again(*CAS);
  // The type object has the same content both times, so the store gives the same reference.
  EXPECT_EQ(Again.getRootNodeTypeRef(), Schema.getRootNodeTypeRef());
  EXPECT_EQ(&Again.getCAS(), CAS.get());
}

TEST_F(BlockTest, SerializeRefusesWhatIsNotARoot) {
  std::vector<char> Out;
  raw_svector_ostream OS(Out);
  // A valid block, so the refusal is about it not being a root.
  cas::ObjectProxy Data = cantFail(CAS->getProxy(storeBlock(BlockKind::Data, "x")));
  Error E = Schema.serializeObjectFile(Data, OS);
  std::string Msg = toString(std::move(E));
  EXPECT_NE(Msg.find("is not the root of a stored object file"), std::string::npos) << Msg;
  EXPECT_NE(Msg.find(Data.getID().toString()), std::string::npos) << Msg;
  // The refusal has to come before any output, so a caller is not left with part of a file.
  EXPECT_TRUE(Out.empty());
}

} // namespace
