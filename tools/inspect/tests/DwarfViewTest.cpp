// The DWARF view: collecting the target, header and DWARF blocks of a graph,
// and the per-block DWARF dump.
#include "InspectTestSupport.h"

#include "vorn/inspect/BlockPrinter.h"
#include "vorn/inspect/CASDWARFObject.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::inspect;
using namespace vorn::inspect::testing;
using mccasformats::v1::BlockKind;
using mccasformats::v1::MCObjectProxy;

namespace {

// The outcome of one collecting run: View is set on success, otherwise Error holds the message and
// View stays empty.
struct Collected {
  std::optional<CASDWARFObject> View;
  std::string Error;
  bool IsObjectFileError = false;
};

// DwarfDump is on by default because the graph below the root is not read without it. Sink just
// gives the printer a stream to write to; its text is dropped.
Collected collectFrom(cas::ObjectStore &CAS, cas::ObjectRef Root, bool DwarfDump = true) {
  PrintFlags Flags;
  Flags.DwarfDump = DwarfDump;
  std::string Sink;
  raw_string_ostream OS(Sink);
  BlockPrinter Printer(Flags, CAS, OS);
  Expected<CASDWARFObject> View = Printer.collectDwarfSections(Root);
  Collected C;
  if (View) {
    C.View.emplace(std::move(*View));
    return C;
  }
  Error E = View.takeError();
  // The type must be asked for before toString, which consumes the error and leaves only text.
  C.IsObjectFileError = E.isA<ObjectFileError>();
  C.Error = toString(std::move(E));
  return C;
}

// Keeps the length bytes apart from the text. In a single literal the hex escape would run on into
// the name: "\x06" followed by "arm64" would be read as starting with \x06a.
std::string assemblerPayload(std::string_view LengthBytes, std::string_view Text) {
  return std::string(LengthBytes) + std::string(Text);
}

TEST(DwarfView, TargetFromAssemblerBlock) {
  // 140 characters, so that a length of 133 cuts the text and needs two length bytes. The start is
  // overwritten with an architecture name.
  std::string Long(140, 'a');
  Long.replace(0, 6, "x86_64");
  struct Case {
    std::string Payload;
    std::string Target; // empty: expect "vbr8 missing bytes"
  };
  // Each length byte gives seven bits, lowest first, and a set top bit announces another byte. So
  // 0x06 takes the 6 characters "arm64-", and 0x7f asks for 127 where 19 are left. "\x80" and
  // "\xff\xff" both announce a byte that never comes.
  const Case Cases[] = {
      {assemblerPayload("\x06", "arm64-apple-macosx"), "arm64-"},
      // Two length bytes: 0x05 + (0x01 << 7) = 133.
      {assemblerPayload("\x85\x01", Long), Long.substr(0, 133)},
      // A length past the payload takes what remains.
      {assemblerPayload("\x7f", "x86_64-apple-macosx"), "x86_64-apple-macosx"},
      {"", ""},
      {"\x80", ""},
      {"\xff\xff", ""},
  };
  for (const Case &C : Cases) {
    auto CAS = cas::createInMemoryCAS();
    cas::ObjectRef Root = storeBlock(*CAS, BlockKind::Assembler, C.Payload);
    Collected R = collectFrom(*CAS, Root);
    if (C.Target.empty()) {
      EXPECT_FALSE(R.View);
      EXPECT_EQ(R.Error, "mc:assembler block " + idOf(*CAS, Root) + ": vbr8 missing bytes");
    } else {
      ASSERT_TRUE(R.View) << R.Error;
      EXPECT_EQ(R.View->getTarget().str(), C.Target);
    }
  }
}

TEST(DwarfView, HeaderBlockChecks) {
  // The magic number of a 64-bit Mach-O file as stored in little-endian order; BigEndian below
  // holds the same four bytes reversed.
  std::string Good("\xcf\xfa\xed\xfe", 4);
  // 32 bytes is the size of the 64-bit Mach-O header, which makes 31 bytes too short, while bytes
  // after the header are accepted.
  Good.resize(32, '\0');
  std::string BigEndian("\xfe\xed\xfa\xcf", 4);
  BigEndian.resize(32, '\0');
  struct Case {
    std::string Payload;
    std::string What; // empty: accepted
  };
  const Case Cases[] = {
      {Good, ""},
      {Good + "extra", ""},
      {BigEndian, "Unsupported MachO format"},
      {Good.substr(0, 31), "Structure read out-of-range"},
      {"", "Structure read out-of-range"},
  };
  for (const Case &C : Cases) {
    auto CAS = cas::createInMemoryCAS();
    cas::ObjectRef Header = storeBlock(*CAS, BlockKind::Header, C.Payload);
    // The header sits below a group, so the error check shows that the message names the header
    // block and not the root of the walk.
    cas::ObjectRef Group = storeBlock(*CAS, BlockKind::Group, indexPayload({0}), {Header});
    Collected R = collectFrom(*CAS, Group);
    if (C.What.empty()) {
      ASSERT_TRUE(R.View) << R.Error;
      EXPECT_TRUE(R.View->is64Bit());
      EXPECT_TRUE(R.View->isLittleEndian());
      EXPECT_EQ(R.View->getAddressSize(), 8);
      continue;
    }
    EXPECT_FALSE(R.View);
    // The block's name is put in front of the message, but the error must keep its type so that
    // callers can still tell it apart.
    EXPECT_TRUE(R.IsObjectFileError) << R.Error;
    EXPECT_EQ(R.Error, "mc:header block " + idOf(*CAS, Header) + ": " + C.What);
  }
}

TEST(DwarfView, WithoutDwarfDumpTheGraphIsNotRead) {
  auto CAS = cas::createInMemoryCAS();
  // Five bytes are too short for a header and would be an error if the block were read, so success
  // proves that the walk was skipped.
  cas::ObjectRef Header = storeBlock(*CAS, BlockKind::Header, "short");
  cas::ObjectRef Group = storeBlock(*CAS, BlockKind::Group, indexPayload({0}), {Header});
  EXPECT_TRUE(collectFrom(*CAS, Group, false).View);
  // The root itself is still checked: an object that is not a block fails even with the dump off.
  cas::ObjectRef NotABlock = storeOrDie(*CAS, "");
  Collected R = collectFrom(*CAS, NotABlock, false);
  EXPECT_FALSE(R.View);
  EXPECT_NE(R.Error.find(idOf(*CAS, NotABlock)), std::string::npos) << R.Error;
}

TEST(DwarfView, StringSectionInWalkOrderWithDuplicates) {
  auto CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef A = storeBlock(*CAS, BlockKind::DebugString, "alpha");
  cas::ObjectRef B = storeBlock(*CAS, BlockKind::DebugString, std::string("b\0c", 3));
  cas::ObjectRef Empty = storeBlock(*CAS, BlockKind::DebugString, "");
  // The payload decides order and repetition, not the reference list: indexes 1, 0, 1 give B, A,
  // B.
  cas::ObjectRef Sec = storeBlock(*CAS, BlockKind::Section, indexPayload({1, 0, 1}), {A, B});
  // Generic references are walked in stored order; the root-type node is skipped.
  cas::ObjectRef Root = storeRoot(*CAS, Schema, "t", {Sec, Empty, A});
  Collected R = collectFrom(*CAS, Root);
  ASSERT_TRUE(R.View) << R.Error;
  // Each string is followed by a NUL of its own, also after the one inside B and after the empty
  // string: 4 + 6 + 4 for the section, then 1 and 6, makes 21 bytes.
  EXPECT_EQ(R.View->getStrSection(), std::string("b\0c\0alpha\0b\0c\0\0alpha\0", 21));
  EXPECT_EQ(R.View->getFileName(), "CAS");
  EXPECT_TRUE(R.View->getLineSectionBytes().empty());

  // A copy owns its own buffers.
  CASDWARFObject Copy = *R.View;
  // Destroying the source first means that Copy could not pass by pointing into its buffers.
  R.View.reset();
  EXPECT_EQ(Copy.getStrSection().size(), 21u);
}

TEST(DwarfView, UnitsDoNotRepeatTheStringSectionTheyAreCodedAgainst) {
  auto CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef A = storeBlock(*CAS, BlockKind::DebugString, "alpha");
  cas::ObjectRef Sec = storeBlock(*CAS, BlockKind::Section, indexPayload({0}), {A});
  cas::ObjectRef Die = storeBlock(*CAS, BlockKind::DIEData, "d");
  cas::ObjectRef Data = storeBlock(*CAS, BlockKind::DIEDistinct, "");
  // Data fills three of the unit's own four references and Die the fourth, so Sec is the string
  // section reference. If the walk followed it, "alpha" would be collected twice.
  cas::ObjectRef Top = storeBlock(*CAS, BlockKind::DIETopLevel, "t", {Data, Data, Data, Die, Sec});
  Collected R = collectFrom(*CAS, storeRoot(*CAS, Schema, "t", {Sec, Top}));
  ASSERT_TRUE(R.View) << R.Error;
  EXPECT_EQ(R.View->getStrSection(), std::string("alpha\0", 6));
}

TEST(DwarfView, CollectErrorsNameTheBlock) {
  auto CAS = std::make_unique<DamagedStore>();
  cas::ObjectRef Data = storeBlock(*CAS, BlockKind::Data, "d");
  cas::ObjectRef BadIndex = storeBlock(*CAS, BlockKind::Atom, indexPayload({1}), {Data});
  cas::ObjectRef Lost = storeBlock(*CAS, BlockKind::Data, "lost");
  CAS->failLoad(Lost);
  cas::ObjectRef HasLost = storeBlock(*CAS, BlockKind::Relocations, "", {Lost});
  cas::ObjectRef Inner = storeBlock(*CAS, BlockKind::LoadCommand, "i");
  cas::ObjectRef Outer = storeBlock(*CAS, BlockKind::LoadCommand, "o", {Inner});
  CAS->rewire(Inner, {Outer});

  // Each pair is the root to collect from and the block the message must name. For the cycle that
  // is Inner, whereas the listing of the same shape names Outer.
  const std::pair<cas::ObjectRef, cas::ObjectRef> Cases[] = {
      {BadIndex, BadIndex}, {HasLost, Lost}, {Outer, Inner}};
  for (auto [Root, Named] : Cases) {
    Collected R = collectFrom(*CAS, Root);
    EXPECT_FALSE(R.View);
    EXPECT_NE(R.Error.find(idOf(*CAS, Named)), std::string::npos) << R.Error;
  }
}

// Dumps one block against a view with nothing collected, so the text depends on the block alone.
// View is declared before Ctx and therefore outlives the context made from it.
std::string dump(cas::ObjectStore &CAS, cas::ObjectRef Ref, int32_t Indent) {
  mccasformats::v1::MCSchema Schema(CAS);
  CASDWARFObject View(Schema);
  std::unique_ptr<dwarf::DWARFContext> Ctx = makeDwarfContext(View);
  Expected<MCObjectProxy> Block = MCObjectProxy::get(Schema, CAS.getProxy(Ref));
  EXPECT_TRUE(bool(Block));
  std::string Out;
  raw_string_ostream OS(Out);
  EXPECT_FALSE(dumpBlockDwarf(View, OS, Indent, *Ctx, false, *Block));
  return Out;
}

TEST(DwarfView, StringBlockDump) {
  struct Case {
    std::string Payload;
    std::string Dump;
  };
  // The offsets count payload bytes: "ab" and its NUL take 0 to 2, so the next string starts at 3.
  // Quotes and tabs are escaped, and the indentation comes once, before the first line, even when
  // no string follows.
  const Case Cases[] = {
      {"", "    "},
      {"main", "    0x00000000: \"main\"\n"},
      {std::string("ab\0\"q\"\tx", 8),
       "    0x00000000: \"ab\"\n0x00000003: \"\\\"q\\\"\\tx\"\n"},
      // The NUL the store keeps after the data ends one more, empty, string.
      {std::string("a\0", 2), "    0x00000000: \"a\"\n0x00000002: \"\"\n"},
  };
  for (const Case &C : Cases) {
    auto CAS = cas::createInMemoryCAS();
    cas::ObjectRef Ref = storeBlock(*CAS, BlockKind::DebugString, C.Payload);
    EXPECT_EQ(dump(*CAS, Ref, 4), C.Dump);
  }
  // Other kinds write only the indentation.
  auto CAS = cas::createInMemoryCAS();
  EXPECT_EQ(dump(*CAS, storeBlock(*CAS, BlockKind::Data, "xyz"), 3), "   ");
}

} // namespace
