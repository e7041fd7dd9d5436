// The block listing on hand-made graphs: line layout, hex dumps, the DWARF
// section filter, payload references, die-refs and damaged graphs.
#include "InspectTestSupport.h"

#include "vorn/inspect/BlockPrinter.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::inspect;
using namespace vorn::inspect::testing;
using mccasformats::v1::BlockKind;

namespace {

/// Lists Ref with Flags and returns the text (the printer's closing newline
/// included), or the error message.
std::string listing(cas::ObjectStore &CAS, cas::ObjectRef Ref, PrintFlags Flags = {},
                    std::string *ErrorText = nullptr) {
  std::string Out;
  {
    // The inner scope destroys Printer and then OS before the final return, so whatever they write
    // as they end is part of the returned text.
    raw_string_ostream OS(Out);
    BlockPrinter Printer(Flags, CAS, OS);
    Expected<CASDWARFObject> View = Printer.collectDwarfSections(Ref);
    if (!View) {
      std::string Msg = toString(View.takeError());
      if (ErrorText)
        *ErrorText = Msg;
      else
        ADD_FAILURE() << Msg;
      return Out;
    }
    Error E = Printer.printObject(Ref, *View, nullptr);
    // Checked before the error is looked at, so the indentation has to be restored on failing
    // walks too.
    EXPECT_EQ(Printer.getIndent(), 0) << "indentation must return to its start";
    // A success turns into an empty string. A caller that passes ErrorText therefore sees "" when
    // nothing failed, and without it any message fails the test.
    std::string Msg = toString(std::move(E));
    if (ErrorText)
      *ErrorText = Msg;
    else
      EXPECT_EQ(Msg, "");
  }
  return Out;
}

// Builds the expected block line: the kind padded to 15 columns, a space, the ID, a space and the
// newline. "mc:data" has 7 characters and gets 8 of padding, so its ID starts 16 columns after the
// indentation.
std::string line(int Indent, std::string_view Kind, const std::string &ID) {
  std::string L(static_cast<size_t>(Indent), ' ');
  L += Kind;
  // Longer kinds, such as the 22 characters of "mc:debug_DIE_top_level", get no padding. Without
  // the test the unsigned subtraction would wrap to a huge count.
  if (Kind.size() < 15)
    L.append(15 - Kind.size(), ' ');
  return L + " " + ID + " \n";
}

TEST(BlockPrinter, BlockLinesPadKindsAndIndentChildren) {
  auto CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef Str = storeBlock(*CAS, BlockKind::DebugString, "abc");
  // The payload of such a block holds indexes into its reference list; the 0 here selects Str,
  // which is why Str appears one level below the symbol table.
  cas::ObjectRef Syms = storeBlock(*CAS, BlockKind::SymbolTable, indexPayload({0}), {Str});
  cas::ObjectRef Header = storeBlock(*CAS, BlockKind::Header, std::string(32, '\0'));
  cas::ObjectRef Top = storeBlock(*CAS, BlockKind::DIETopLevel, "x");
  // The children are listed in the order given here, each followed by its own subtree before the
  // next one starts.
  cas::ObjectRef Root = storeRoot(*CAS, Schema, "x86_64-apple-macosx", {Header, Syms, Top});

  std::string Expected = line(0, "mc:assembler", idOf(*CAS, Root)) +
                         line(2, "mc:header", idOf(*CAS, Header)) +
                         line(2, "mc:symbol_table", idOf(*CAS, Syms)) +
                         line(4, "mc:debug_string", idOf(*CAS, Str)) +
                         line(2, "mc:debug_DIE_top_level", idOf(*CAS, Top)) + "\n";
  EXPECT_EQ(listing(*CAS, Root), Expected);
  // A 15-character kind is followed by exactly one space.
  EXPECT_NE(Expected.find("  mc:symbol_table vorncas://"), std::string::npos);
}

// Sharing does not shorten the listing: a block is printed again under each parent and for each
// index naming it. Atom appears twice and lists Data twice each time, which makes four data lines
// from one stored block.
TEST(BlockPrinter, RootTypeNodeAndSharedBlocks) {
  auto CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef Data = storeBlock(*CAS, BlockKind::Data, "d");
  // Listed twice in the payload, referenced once; the root-type node among
  // the references of a generic block is skipped too.
  cas::ObjectRef Atom = storeBlock(*CAS, BlockKind::Atom, indexPayload({0, 0}), {Data});
  // The empty payload names no index, yet Atom is listed: a load command's children come straight
  // from its references, with the type node left out.
  cas::ObjectRef Load =
      storeBlock(*CAS, BlockKind::LoadCommand, "", {Schema.getRootNodeTypeRef(), Atom});
  cas::ObjectRef Root = storeRoot(*CAS, Schema, "t", {Load, Atom});

  std::string Expected =
      line(0, "mc:assembler", idOf(*CAS, Root)) + line(2, "mc:load_command", idOf(*CAS, Load)) +
      line(4, "mc:atom", idOf(*CAS, Atom)) + line(6, "mc:data", idOf(*CAS, Data)) +
      line(6, "mc:data", idOf(*CAS, Data)) + line(2, "mc:atom", idOf(*CAS, Atom)) +
      line(4, "mc:data", idOf(*CAS, Data)) + line(4, "mc:data", idOf(*CAS, Data)) + "\n";
  EXPECT_EQ(listing(*CAS, Root), Expected);

  // The root-type node itself lists nothing.
  CASDWARFObject View(Schema);
  std::string Out;
  {
    raw_string_ostream OS(Out);
    BlockPrinter Printer({}, *CAS, OS);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE asserts success here.
    EXPECT_FALSE(Printer.printObject(Schema.getRootNodeTypeRef(), View, nullptr));
  }
  EXPECT_EQ(Out, "\n");
}

TEST(BlockPrinter, HexDumpRows) {
  struct Case {
    std::string Payload;
    bool OneLine;
    std::string Dump; // the lines after the block line, at indentation 0
  };
  std::string P17;
  // The values run from 0 to 16 * 15 = 240 (0xf0). Those above 0x7f would show a sign extension if
  // the dump treated the bytes as signed chars. Seventeen bytes fill two rows of eight and leave
  // one for a third.
  for (int I = 0; I < 17; ++I)
    P17.push_back(static_cast<char>(I * 15));
  // An empty payload tells the two modes apart: rows of eight write nothing at all, while the
  // one-line form still ends its empty line.
  const Case Cases[] = {
      {"", false, ""},
      {"", true, "\n"},
      {"\x0a", false, "0x0a\n"},
      {std::string("\x00\xff", 2), true, "0x00 0xff\n"},
      {P17, false,
       "0x00 0x0f 0x1e 0x2d 0x3c 0x4b 0x5a 0x69\n"
       "0x78 0x87 0x96 0xa5 0xb4 0xc3 0xd2 0xe1\n"
       "0xf0\n"},
      {P17, true,
       "0x00 0x0f 0x1e 0x2d 0x3c 0x4b 0x5a 0x69 0x78 0x87 0x96 0xa5 0xb4 0xc3 0xd2 0xe1 "
       "0xf0\n"},
  };
  for (const Case &C : Cases) {
    auto CAS = cas::createInMemoryCAS();
    cas::ObjectRef Block = storeBlock(*CAS, BlockKind::Data, C.Payload);
    PrintFlags Flags;
    Flags.HexDump = true;
    Flags.HexDumpOneLine = C.OneLine;
    // The last newline is the one that closes the whole listing, not part of the dump.
    EXPECT_EQ(listing(*CAS, Block, Flags), line(0, "mc:data", idOf(*CAS, Block)) + C.Dump + "\n")
        << C.Payload.size() << " bytes, one line " << C.OneLine;
  }

  // Dump rows take the indentation of their block line.
  auto CAS = cas::createInMemoryCAS();
  // Nine bytes make one full row and one row with a single byte, so both kinds of row are checked
  // for indentation.
  cas::ObjectRef Leaf = storeBlock(*CAS, BlockKind::Data, std::string(9, '\x01'));
  cas::ObjectRef Parent = storeBlock(*CAS, BlockKind::Relocations, "", {Leaf});
  PrintFlags Flags;
  Flags.HexDump = true;
  std::vector<std::string> Lines = splitLines(listing(*CAS, Parent, Flags));
  // Two block lines, two dump rows and the empty line that closes the listing. This has to be an
  // ASSERT because the checks below index into Lines.
  ASSERT_EQ(Lines.size(), 5u);
  // The parent's single data byte dumps nothing.
  EXPECT_EQ(Lines[1].rfind("  mc:data ", 0), 0u);
  EXPECT_EQ(Lines[2], "  0x01 0x01 0x01 0x01 0x01 0x01 0x01 0x01");
  EXPECT_EQ(Lines[3], "  0x01");
  EXPECT_EQ(Lines[4], "");
}

// With the filter on, a section is judged by what it holds: the one with a debug string stays,
// while those with code, with nothing or with an unloadable child are dropped. Blocks of other
// kinds, such as the padding, are not filtered.
TEST(BlockPrinter, DwarfSectionFilter) {
  auto CAS = std::make_unique<DamagedStore>();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef Str = storeBlock(*CAS, BlockKind::DebugString, "s");
  cas::ObjectRef Data = storeBlock(*CAS, BlockKind::Data, "code");
  cas::ObjectRef Lost = storeBlock(*CAS, BlockKind::DebugString, "lost");
  // Lost has to be stored first, since its reference is needed to make loads of it fail and to
  // build LostSec.
  CAS->failLoad(Lost);
  cas::ObjectRef DebugSec = storeBlock(*CAS, BlockKind::Section, indexPayload({0}), {Str});
  cas::ObjectRef TextSec = storeBlock(*CAS, BlockKind::Section, indexPayload({0}), {Data});
  cas::ObjectRef EmptySec = storeBlock(*CAS, BlockKind::Section);
  cas::ObjectRef LostSec = storeBlock(*CAS, BlockKind::Section, indexPayload({0}), {Lost});
  cas::ObjectRef Other = storeBlock(*CAS, BlockKind::Padding, "", {});
  cas::ObjectRef Group =
      storeBlock(*CAS, BlockKind::Group, indexPayload({0, 1, 2, 3, 4}),
                 {TextSec, DebugSec, EmptySec, LostSec, Other});

  PrintFlags Flags;
  Flags.DwarfSectionsOnly = true;
  // LostSec must vanish without an error here, as listing fails the test on any message when no
  // ErrorText is passed.
  EXPECT_EQ(listing(*CAS, Group, Flags),
            line(0, "mc:group", idOf(*CAS, Group)) + line(2, "mc:section", idOf(*CAS, DebugSec)) +
                line(4, "mc:debug_string", idOf(*CAS, Str)) +
                line(2, "mc:padding", idOf(*CAS, Other)) + "\n");

  // Without the filter the unloadable child is an error naming it.
  std::string Err;
  // Only the message matters, so the text listed up to the failure is ignored.
  listing(*CAS, Group, {}, &Err);
  EXPECT_NE(Err.find(idOf(*CAS, Lost)), std::string::npos) << Err;
}

TEST(BlockPrinter, DieRefsStopsAtTopLevelBlocks) {
  auto CAS = cas::createInMemoryCAS();
  cas::ObjectRef Die = storeBlock(*CAS, BlockKind::DIEData, "d");
  cas::ObjectRef Top = storeBlock(*CAS, BlockKind::DIETopLevel, "t", {Die});
  cas::ObjectRef Relocs = storeBlock(*CAS, BlockKind::Relocations, "", {Top});
  // The unflagged listing shows that the DIE data is reachable, so its absence below is due to the
  // flag alone.
  std::string Plain = listing(*CAS, Relocs);
  EXPECT_NE(Plain.find("mc:debug_DIE_data"), std::string::npos);

  PrintFlags Flags;
  Flags.DIERefs = true;
  Flags.HexDump = true;
  // The top-level block still gets its line and its dump, 0x74 being 't'; just its children are
  // left out. The relocations block has an empty payload and so no dump row.
  EXPECT_EQ(listing(*CAS, Relocs, Flags), line(0, "mc:relocations", idOf(*CAS, Relocs)) +
                                              line(2, "mc:debug_DIE_top_level", idOf(*CAS, Top)) +
                                              "  0x74\n\n");
}

TEST(BlockPrinter, UnitsNameTheStringSectionsTheyAreCodedAgainst) {
  // A unit's references after its own four are the string sections its
  // string offsets are coded against: listed where the object holds them,
  // only named under the unit.
  auto CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  cas::ObjectRef Str = storeBlock(*CAS, BlockKind::DebugString, "abc");
  cas::ObjectRef Sec = storeBlock(*CAS, BlockKind::Section, indexPayload({0}), {Str});
  cas::ObjectRef Die = storeBlock(*CAS, BlockKind::DIEData, "d");
  cas::ObjectRef Distinct = storeBlock(*CAS, BlockKind::DIEDistinct, "1");
  cas::ObjectRef Addresses = storeBlock(*CAS, BlockKind::DIEAddressData, "2");
  cas::ObjectRef Abbrevs = storeBlock(*CAS, BlockKind::DebugAbbrevSection, "");
  // The order counts: the first four references are the unit's own and are listed as children, and
  // Sec, at index 4, is the first one taken as a string section.
  cas::ObjectRef Top = storeBlock(*CAS, BlockKind::DIETopLevel, "t",
                                  {Distinct, Addresses, Abbrevs, Die, Sec});
  // Sec hangs below both the root and the unit. It is expanded with its string in the first place
  // and reduced to a "(strings)" line in the second.
  cas::ObjectRef Root = storeRoot(*CAS, Schema, "x86_64-apple-macosx", {Sec, Top});
  std::string Expected = line(0, "mc:assembler", idOf(*CAS, Root)) +
                         line(2, "mc:section", idOf(*CAS, Sec)) +
                         line(4, "mc:debug_string", idOf(*CAS, Str)) +
                         line(2, "mc:debug_DIE_top_level", idOf(*CAS, Top)) +
                         line(4, "mc:debug_DIE_distinct_data", idOf(*CAS, Distinct)) +
                         line(4, "mc:debug_DIE_address_data", idOf(*CAS, Addresses)) +
                         line(4, "mc:debug_abbrev_section", idOf(*CAS, Abbrevs)) +
                         line(4, "mc:debug_DIE_data", idOf(*CAS, Die)) + "    (strings) " +
                         idOf(*CAS, Sec) + " \n\n";
  EXPECT_EQ(listing(*CAS, Root), Expected);
}

TEST(BlockPrinter, ErrorsNameTheBlock) {
  auto CAS = std::make_unique<DamagedStore>();
  mccasformats::v1::MCSchema Schema(*CAS);
  // A reference index past the block's references.
  cas::ObjectRef Data = storeBlock(*CAS, BlockKind::Data, "d");
  // With a single reference, index 0 is valid and index 3 is not.
  cas::ObjectRef BadGroup = storeBlock(*CAS, BlockKind::Group, indexPayload({0, 3}), {Data});
  // A reference that is not a block of the schema.
  cas::ObjectRef Plain = storeOrDie(*CAS, std::string("\xf0plain", 6));
  cas::ObjectRef Holder = storeBlock(*CAS, BlockKind::Relocations, "", {Plain});
  // A block that is its own descendant, as only a damaged store can show.
  cas::ObjectRef Inner = storeBlock(*CAS, BlockKind::LoadCommand, "i");
  cas::ObjectRef Outer = storeBlock(*CAS, BlockKind::LoadCommand, "o", {Inner});
  // The cycle can be made only after both blocks exist: a block's ID depends on its references, so
  // Inner could not have named Outer when it was stored.
  CAS->rewire(Inner, {Outer});

  // Root is what gets listed and Named is the block whose ID the message must contain. They differ
  // when the fault lies in a child, as with Holder and Plain.
  struct Case {
    cas::ObjectRef Root;
    cas::ObjectRef Named;
    std::string What;
  };
  const Case Cases[] = {
      {BadGroup, BadGroup, "out of range"},
      {Holder, Plain, "is not an MC-CAS block"},
      {Outer, Outer, "is its own descendant (damaged store)"},
  };
  for (const Case &C : Cases) {
    std::string Err;
    // None of the three root kinds is longer than 15 characters, so the root's ID starts at column
    // 16 of the first line, which the last check of this loop relies on.
    std::string Out = listing(*CAS, C.Root, {}, &Err);
    EXPECT_NE(Err.find(idOf(*CAS, C.Named)), std::string::npos) << Err;
    EXPECT_NE(Err.find(C.What), std::string::npos) << Err;
    // Lines written before the error stay: the root's line comes first.
    EXPECT_EQ(Out.substr(0, Out.find('\n') + 1).find(idOf(*CAS, C.Root)), 16u) << Out;
  }

  // A root that is not a block fails before anything is listed.
  std::string Err;
  EXPECT_EQ(listing(*CAS, Plain, {}, &Err), "\n");
  EXPECT_NE(Err.find(idOf(*CAS, Plain)), std::string::npos) << Err;
}

// The chain is longer than the limit by ten blocks and the leaf, so the walk must stop with an
// error before it reaches the end.
TEST(BlockPrinter, DeepChainIsRefusedNotOverflowed) {
  auto CAS = cas::createInMemoryCAS();
  cas::ObjectRef Ref = storeBlock(*CAS, BlockKind::Data, "leaf");
  for (size_t I = 0; I < BlockPrinter::MaxDepth + 10; ++I)
    Ref = storeBlock(*CAS, BlockKind::LoadCommand, std::to_string(I), {Ref});
  std::string Err;
  std::string Out = listing(*CAS, Ref, {}, &Err);
  EXPECT_NE(Err.find("nested deeper than"), std::string::npos) << Err;
  // MaxDepth block lines were written before the refusal; the extra one is the empty closing line.
  EXPECT_EQ(splitLines(Out).size(), BlockPrinter::MaxDepth + 1);
}

} // namespace
