// Refusing malformed objects, and the block structure of small valid ones.
#include "Fixups.h"
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

// Answers the error message, or an empty string when ingestion succeeds, so a caller tells the two
// apart by emptiness. NumStores, when given, is set on both paths.
std::string ingestError(std::string_view Bytes, size_t *NumStores = nullptr) {
  // Inner is declared before the store that wraps it and Schema comes last, so destruction in
  // reverse order leaves no reference to a destroyed object.
  std::unique_ptr<cas::ObjectStore> Inner = cas::createInMemoryCAS();
  WrappingStore CAS(*Inner);
  MCSchema Schema(CAS);
  // Counted after Schema is set up, so that stores made by its constructor are not charged to the
  // ingestion.
  size_t Before = CAS.numStores();
  Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, "obj.o");
  if (NumStores)
    *NumStores = CAS.numStores() - Before;
  if (Root)
    return "";
  // The name passed to the ingestion, "obj.o", is what the edge object test looks for at the front
  // of this text.
  return toString(Root.takeError());
}

// The list on disk drives the loop and the table below supplies the texts, so a new entry in
// malformed.txt also needs a row here.
TEST(MachOReader, EdgeObjectsAreRefusedSayingWhatAndWhere) {
  // Values are fragments that may stand anywhere in the message. They carry offsets and sizes of
  // the fixtures, so a fixture that is rebuilt with another layout changes them too.
  const std::map<std::string, std::string> Expect = {
      {"truncated_header.o", "file of 20 bytes is too small for a 64-bit Mach-O header"},
      {"load_command_past_end.o", "load command 3 (LC_DYSYMTAB) at offset 0x1d8: cmdsize 792 "
                                  "runs past the end of the load commands"},
      {"ncmds_too_large.o", "load command 4 at offset 0x228 starts past the end of the load "
                            "commands"},
      {"sizeofcmds_too_large.o", "sizeofcmds 800 at offset 0x20) extend past the end of the file"},
      {"section_past_end.o", "contents of section __DATA,__data (load command 0) (file range "},
      {"overlapping_sections.o", "contents of section __TEXT,__cstring (load command 0) (file "
                                 "range 0x230-0x23c) overlaps contents of section __TEXT,__text"},
      {"macho32.o", "32-bit Mach-O files are not supported"},
      {"big_endian.o", "big-endian Mach-O files are not supported"},
      {"universal.o", "universal (fat) files are not supported"},
      {"executable.o", "Mach-O executable (file type 2 at offset 0xc): only relocatable objects "
                       "are stored"},
      {"nreloc_too_large.o", "268435456 relocations of section __TEXT,__text"},
      {"cmdsize_zero.o", "load command 0 (LC_SEGMENT_64) at offset 0x20: cmdsize 0"},
      {"symtab_past_end.o", "1006 symbols of load command 2 (LC_SYMTAB)"},
      {"strx_out_of_range.o", "symbol 0: name offset 0x70 is past the end of the string table"},
      {"reloc_bad_symbol.o", "relocation 0 of section __TEXT,__text: symbol 11 is past the 6 "
                             "symbols"},
  };
  std::vector<std::pair<std::string, std::string>> Listed = loadEdgeList("malformed.txt");
  // Without this check a missing or empty list would let the loop run zero times and the test
  // pass.
  ASSERT_FALSE(Listed.empty()) << "no malformed edge objects in " << fixtureDir();
  for (const auto &[File, Why] : Listed) {
    SCOPED_TRACE(File + ": " + Why);
    size_t Stores = 0;
    std::string Msg = ingestError(readFile(fixtureDir() + "/edge/" + File), &Stores);
    ASSERT_FALSE(Msg.empty());
    // rfind with position 0 can match at the start only, so this requires the message to begin
    // with the object's name.
    EXPECT_EQ(Msg.rfind("obj.o: ", 0), 0u) << Msg;
    auto It = Expect.find(File);
    ASSERT_NE(It, Expect.end()) << "no expectation for " << File << ": " << Msg;
    EXPECT_NE(Msg.find(It->second), std::string::npos) << Msg;
    // The whole object has to be checked before its first block is stored; a reader that stored
    // while still checking would fail here.
    EXPECT_EQ(Stores, 0u) << "a refused file stored blocks";
  }
}

TEST(MachOReader, DamagedFieldsOfAValidObjectAreRefused) {
  TinyObject::Layout L;
  const std::string Good = TinyObject::sample().build(&L);
  // The undamaged sample has to be accepted first, or the refusals below could come from the
  // sample and not from the damage.
  ASSERT_EQ(ingestError(Good), "");
  // A 64-bit Mach-O section header takes 80 bytes, so the second section's header starts 80 bytes
  // after the first.
  size_t Text = L.FirstSectionHeader, Cstring = Text + 80;
  struct Case {
    const char *What;
    std::function<void(std::string &)> Damage;
    const char *Message;
  };
  // Offsets follow the 64-bit Mach-O structures. In a section header 48 is the file offset, 56 the
  // relocation offset and 60 the relocation count; in the segment command 64 is the section count;
  // in LC_SYMTAB 20 is the string table size. Nine sections need 72 + 9 * 80 = 792 bytes, while
  // the sample's three give a cmdsize of 72 + 3 * 80 = 312.
  const Case Cases[] = {
      {"empty file", [](std::string &S) { S.clear(); }, "file of 0 bytes is too small"},
      {"foreign magic", [](std::string &S) { put32(S, 0, 0x4d5a4d5a); },
       "not an ELF or Mach-O object file (magic 0x4d5a4d5a at offset 0)"},
      {"other CPU", [](std::string &S) { put32(S, 4, 12); }, "unsupported CPU type 0xc"},
      {"cmdsize not a multiple of 8", [&](std::string &S) { put32(S, L.SymtabCmd + 4, 20); },
       "load command 1 (LC_SYMTAB) at offset 0x"},
      {"too many sections for the command", [&](std::string &S) { put32(S, L.SegmentCmd + 64, 9); },
       "9 sections need 792 bytes but cmdsize is 312"},
      {"section at the load commands", [&](std::string &S) { put32(S, Text + 48, 40); },
       "overlaps the header and load commands"},
      {"sections overlap", [&](std::string &S) { put32(S, Cstring + 48, L.SectionOffsets[0] + 4); },
       "overlaps contents of section __TEXT,__text"},
      {"string table past the end", [&](std::string &S) { put32(S, L.SymtabCmd + 20, 4096); },
       "string table of load command 1 (LC_SYMTAB)"},
      {"symbol in no section", [&](std::string &S) { S[L.SymOff + 5] = 9; },
       "symbol 0: section number 9 does not name one of the 3 sections"},
      {"relocations past the end", [&](std::string &S) {
         // A relocation entry takes 8 bytes. The table starts 8 bytes before the end of the file,
         // so the first entry fits and the second runs past it.
         put32(S, Text + 56, static_cast<uint32_t>(S.size()) - 8);
         put32(S, Text + 60, 2);
       }, "2 relocations of section __TEXT,__text"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A fresh copy for each case keeps one damage from leaking into the next.
    std::string Bad = Good;
    C.Damage(Bad);
    size_t Stores = 0;
    std::string Msg = ingestError(Bad, &Stores);
    // An accepted object gives an empty Msg, in which no expected text is found, so this also
    // fails when the damage goes unnoticed.
    EXPECT_NE(Msg.find(C.Message), std::string::npos) << Msg;
    EXPECT_EQ(Stores, 0u);
  }
}

TEST(MachOReader, ValidEdgeObjectsRoundTrip) {
  std::vector<std::pair<std::string, std::string>> Listed = loadEdgeList("valid.txt");
  ASSERT_FALSE(Listed.empty());
  // One store serves all the files, so later objects are ingested and rebuilt while the blocks of
  // earlier ones are present.
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  for (const auto &[File, Why] : Listed) {
    SCOPED_TRACE(File + ": " + Why);
    std::string Bytes = readFile(fixtureDir() + "/edge/" + File);
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, File));
    std::vector<char> Out;
    raw_svector_ostream OS(Out);
    cantFail(Schema.serializeObjectFile(Root, OS));
    EXPECT_EQ(std::string(Out.begin(), Out.end()), Bytes);
  }
}

/// Kinds of the blocks below a section, in payload order.
std::vector<std::string> childKinds(const MCObjectProxy &Block) {
  std::vector<std::string> Kinds;
  // A block listed twice in the payload appears twice here, although it is a single reference of
  // its parent.
  for (const MCObjectProxy &C : cantFail(loadPayloadChildren(Block)))
    Kinds.emplace_back(C.getKindString());
  return Kinds;
}

TEST(MachOReader, SectionsSplitAtSymbolsStringsAndDebugStrings) {
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  std::string Bytes = TinyObject::sample().build();
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, "tiny.o"));
  MCObjectProxy RootBlock = cantFail(MCObjectProxy::get(Schema, Root));
  // The root type, the header, then the body's blocks: the root lists the
  // body after the triple, with no block between them that only lists it.
  ASSERT_GT(RootBlock.getNumReferences(), 3u);
  EXPECT_EQ(RootBlock.getReference(0), Schema.getRootNodeTypeRef());
  // The payload opens with the triple's length, 0x13 = 19, and then its 19 characters, which makes
  // the 20 bytes compared.
  EXPECT_EQ(RootBlock.getPayload().substr(0, 20), std::string("\x13") + "x86_64-apple-macosx");
  EXPECT_EQ(cantFail(rootTriple(RootBlock)), "x86_64-apple-macosx");
  for (const MCObjectProxy &B : cantFail(loadObjectBody(RootBlock)))
    EXPECT_NE(B.getKind(), BlockKind::Group);
  MCObjectProxy Header = cantFail(RootBlock.getChild(1));
  EXPECT_EQ(Header.getKindString(), "mc:header");
  // The 64-bit Mach-O header is 32 bytes long and is stored exactly as it stands in the file.
  EXPECT_EQ(Header.getPayload(), Bytes.substr(0, 32));

  std::vector<MCObjectProxy> Sections;
  for (const MCObjectProxy &B : cantFail(loadObjectBody(RootBlock)))
    if (B.getKind() == BlockKind::Section)
      Sections.push_back(B);
  ASSERT_EQ(Sections.size(), 3u);
  // Two functions: two atoms, each its content block. Two short C strings:
  // one group. Three debug strings, one of them twice: "int" is one block
  // listed twice.
  EXPECT_EQ(childKinds(Sections[0]), (std::vector<std::string>{"mc:data", "mc:data"}));
  EXPECT_EQ(childKinds(Sections[1]), (std::vector<std::string>{"mc:data"}));
  std::vector<MCObjectProxy> Strings = cantFail(loadPayloadChildren(Sections[2]));
  ASSERT_EQ(Strings.size(), 3u);
  EXPECT_EQ(Strings[0].getKindString(), "mc:debug_string");
  EXPECT_EQ(Strings[0].getPayload(), "int");
  EXPECT_EQ(Strings[1].getPayload(), "char");
  EXPECT_EQ(Strings[2].getRef(), Strings[0].getRef());
  // Three listings but two references: the order and the repetition live in the payload, the
  // references hold each distinct string once.
  EXPECT_EQ(Sections[2].getNumReferences(), 2u);

  // The same function in another object, at another address, is the same atom.
  TinyObject Other;
  // Four one-byte nops come first, so the function starts at offset 4. The symbol _copy at 4 makes
  // the section split there, which gives the function an atom of its own.
  Other.Sections.push_back({"__TEXT", "__text", std::string("\x90\x90\x90\x90\x55\x48\x89\xe5"
                                                            "\x5d\xc3", 10), 0x80000400});
  Other.Symbols.push_back({"_pad", 1, 0});
  Other.Symbols.push_back({"_copy", 1, 4});
  // Ingested through the same Schema as the first object, because block references can be compared
  // within one store only.
  cas::ObjectProxy Root2 = cantFail(ingestObjectFile(Schema, Other.build(), "other.o"));
  std::set<cas::ObjectRef> First;
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
    First.insert(B.getRef());
  bool SharedAtom = false;
  // Restricted to data blocks, so that another kind of block common to both objects does not count
  // as a shared function.
  for (const MCObjectProxy &B : collectBlocks(Schema, Root2.getRef()))
    SharedAtom |= B.getKind() == BlockKind::Data && First.count(B.getRef());
  EXPECT_TRUE(SharedAtom);
}

/// Ingests Bytes and checks that the stored object rebuilds them.
cas::ObjectProxy ingestRoundTrip(MCSchema &Schema, const std::string &Bytes, const char *Name) {
  cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Name));
  std::vector<char> Out;
  raw_svector_ostream OS(Out);
  cantFail(Schema.serializeObjectFile(Root, OS));
  // A mismatch is recorded without ending the test, so the root is returned either way and the
  // caller's own checks still run.
  EXPECT_EQ(std::string(Out.begin(), Out.end()), Bytes);
  return Root;
}

/// The blocks listed by the first section of an object's body.
std::vector<MCObjectProxy> firstSectionAtoms(MCSchema &Schema, const cas::ObjectProxy &Root) {
  // Runs are not opened: a run would come back as one mc:atom block in place of its atoms. The
  // frame test therefore asserts that it got data blocks before adding up their sizes.
  for (const MCObjectProxy &B :
       cantFail(loadObjectBody(cantFail(MCObjectProxy::get(Schema, Root)))))
    if (B.getKind() == BlockKind::Section)
      return cantFail(loadPayloadChildren(B));
  ADD_FAILURE() << "no section";
  return {};
}

TEST(MachOReader, ManyAtomsAreGroupedInRunsThatAChangeRewritesLocally) {
  // 400 C strings, each an atom: the section lists a few runs, not 400
  // atoms, and another string in the middle rewrites only its own runs.
  auto Build = [](int Changed) {
    std::string Strings;
    // Changed = -1 matches no index and gives the unchanged object. With 200, "string number 200"
    // becomes "string number 9200", one byte longer, so the strings after it move as well. The
    // appended zero byte ends each string.
    for (int I = 0; I < 400; ++I)
      Strings += "string number " + std::to_string(I == Changed ? 9000 + I : I) + '\0';
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__cstring", Strings, 2});
    return T.build();
  };
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  auto Ingest = [&](const std::string &Bytes) {
    return collectBlocks(Schema, ingestRoundTrip(Schema, Bytes, "strings.o").getRef());
  };
  std::set<cas::ObjectRef> Before;
  for (const MCObjectProxy &B : Ingest(Build(-1))) {
    Before.insert(B.getRef());
    if (B.getKind() == BlockKind::Section) {
      // With 400 atoms below it, a section can stay within 32 children only if the atoms are
      // grouped.
      EXPECT_LE(cantFail(loadPayloadChildren(B)).size(), 32u);
    }
  }
  std::map<std::string, int> New;
  // The second object goes into the same store; blocks whose references are not in Before are
  // those the change created.
  for (const MCObjectProxy &B : Ingest(Build(200))) {
    if (!Before.count(B.getRef()))
      ++New[std::string(B.getKindString())];
  }
  // The changed string is the one new content block; the other 399 are found again although those
  // after it have moved.
  EXPECT_EQ(New["mc:data"], 1);
  // A block's ID depends on what it lists, so a new run reaches up to the section and gives it a
  // new ID too.
  EXPECT_EQ(New["mc:section"], 1);
  // One run a level; where the new string moves a boundary, a neighbour too.
  EXPECT_GE(New["mc:atom"], 1);
  // The bound allows two rewritten runs, the changed one and a neighbour, on each of
  // MaxAtomRunDepth levels.
  EXPECT_LE(New["mc:atom"], 2 * static_cast<int>(MaxAtomRunDepth));
}

TEST(MachOReader, SmallFrameRecordsAreGroupedLargeOnesAndSymbolStartsAreNot) {
  // A common entry, then 40 small records (16 bytes), a large one (200
  // bytes) after the 20th, and a symbol at the 10th: the small records share
  // atoms, the common entry is one, the large record and the symbol's record
  // start atoms, and a changed small record rewrites its own group only.
  const size_t Small = 16, Large = 200, SymbolRecord = 10;
  auto Record = [](std::string &Frames, size_t Size, int Tag) {
    std::string R(Size, '\0');
    // The length field does not count its own 4 bytes: 12 for a small record, 196 for the large
    // one.
    uint32_t Len = static_cast<uint32_t>(Size - 4);
    // The pointer is the distance from its own field back to the common entry. That entry is at
    // offset 0, so the distance equals the field's offset: the record at 16 has its field at 20
    // and stores 20. Frames must not yet contain the record when this is computed.
    uint32_t CIEPointer = static_cast<uint32_t>(Frames.size() + 4); // 0: the entry itself
    for (int B = 0; B < 4; ++B) {
      R[B] = static_cast<char>(Len >> (8 * B));
      R[4 + B] = Frames.empty() ? 0 : static_cast<char>(CIEPointer >> (8 * B));
    }
    for (size_t I = 8; I < Size; ++I)
      R[I] = static_cast<char>(Tag + I);
    Frames += R;
  };
  auto Build = [&](int Changed) {
    std::string Frames;
    Record(Frames, Small, 0);
    for (int I = 1; I <= 40; ++I) {
      // The changed record keeps its size and differs in its filling only, so no later record
      // moves and no pointer changes.
      Record(Frames, Small, I == Changed ? 100 + I : I);
      if (I == 20)
        Record(Frames, Large, 7);
    }
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__eh_frame", Frames, 0});
    T.Symbols.push_back({"_frame", 1, SymbolRecord * Small});
    return T.build();
  };
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  auto AtomsOf = [&](const std::string &Bytes) {
    return firstSectionAtoms(Schema, ingestRoundTrip(Schema, Bytes, "frames.o"));
  };
  std::string Before = Build(-1);
  std::vector<MCObjectProxy> Atoms = AtomsOf(Before);
  // The section has 42 records, so fewer than 20 atoms shows that the small ones were put
  // together.
  EXPECT_LT(Atoms.size(), 20u);
  std::set<size_t> Starts;
  size_t Pos = 0;
  std::set<cas::ObjectRef> Old;
  for (const MCObjectProxy &A : Atoms) {
    ASSERT_EQ(A.getKind(), BlockKind::Data);
    Starts.insert(Pos);
    // Payload sizes are added up to find where each atom starts in the section; this works because
    // the payload of a data block is its content, as the total checked below confirms.
    Pos += A.getPayload().size();
    Old.insert(A.getRef());
  }
  EXPECT_EQ(Pos, 41 * Small + Large);
  EXPECT_EQ(Atoms[0].getPayload().size(), Small);
  EXPECT_TRUE(Starts.count(SymbolRecord * Small));
  // The common entry and 20 small records precede the large one, which spans 21 * 16 = 336 to 536.
  // Atoms starting at both ends mean it shares an atom with neither neighbour.
  EXPECT_TRUE(Starts.count(21 * Small));
  EXPECT_TRUE(Starts.count(21 * Small + Large));
  size_t New = 0;
  for (const MCObjectProxy &A : AtomsOf(Build(30)))
    New += !Old.count(A.getRef());
  // Record 30 lies among the small records after the large one; only the group holding it may be
  // new.
  EXPECT_EQ(New, 1u);
}

TEST(MachOReader, LocalCallsWithoutRelocationsKeepTheCallerTheSameWhenCodeBetweenGrows) {
  // f1 calls f3 and jumps to it (displacements the assembler resolved, no
  // relocation); f2 between them grows by Growth bytes. f1 stays one block,
  // and the file comes back byte for byte.
  auto Build = [](size_t Growth) {
    std::string F2 = std::string(8 + Growth, '\x90') + "\xc3";
    // F3 is the callee's offset in the section: 16 + 9 = 25 without growth, 16 + 33 = 49 with 24
    // more bytes.
    const size_t F1Size = 16, F3 = F1Size + F2.size();
    std::string F1(F1Size, '\x90');
    auto Branch = [&](size_t At, char Op) {
      F1[At] = Op;
      // x86 counts a branch displacement from the end of the 5-byte instruction. For the call at 2
      // it is 25 - 7 = 18 without growth and 49 - 7 = 42 with it, so the caller's bytes in the two
      // files differ.
      int32_t Disp = static_cast<int32_t>(F3 - (At + 5));
      for (int B = 0; B < 4; ++B)
        F1[At + 1 + B] = static_cast<char>(Disp >> (8 * B));
    };
    Branch(2, '\xe8');
    Branch(10, '\xe9');
    // The jump fills bytes 10 to 14, which leaves the last byte of f1 for the return.
    F1[15] = '\xc3';
    TinyObject T;
    T.Sections.push_back({"__TEXT", "__text", F1 + F2 + "\x55\xc3", 0x80000400});
    T.Symbols.push_back({"_f1", 1, 0});
    T.Symbols.push_back({"_f2", 1, F1Size});
    T.Symbols.push_back({"_f3", 1, F3});
    return T.build();
  };
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  auto Atoms = [&](const std::string &Bytes) {
    return firstSectionAtoms(Schema, ingestRoundTrip(Schema, Bytes, "calls.o"));
  };
  std::vector<MCObjectProxy> Before = Atoms(Build(0)), After = Atoms(Build(24));
  ASSERT_EQ(Before.size(), 3u);
  ASSERT_EQ(After.size(), 3u);
  EXPECT_EQ(Before[0].getRef(), After[0].getRef());
  // Confirms that the growth reached the stored code, without which the equality above would prove
  // nothing.
  EXPECT_NE(Before[1].getRef(), After[1].getRef());
  // The stored caller holds no displacement.
  EXPECT_EQ(Before[0].getPayload().substr(3, 4), std::string(4, '\0'));
}

TEST(MachOReader, IngestIsDeterministic) {
  std::string Bytes = TinyObject::sample().build();
  // Two separate stores, so equal results cannot come from blocks the other ingestion left behind.
  std::unique_ptr<cas::ObjectStore> A = cas::createInMemoryCAS(), B = cas::createInMemoryCAS();
  MCSchema SA(*A), SB(*B);
  cas::ObjectProxy RA = cantFail(ingestObjectFile(SA, Bytes, "a")),
                   RB = cantFail(ingestObjectFile(SB, Bytes, "b")),
                   RA2 = cantFail(ingestObjectFile(SA, Bytes, "a"));
  // IDs are compared across stores, where references have no common meaning. The names "a" and "b"
  // differ, so the name must not enter the stored blocks.
  EXPECT_EQ(RA.getID(), RB.getID());
  // Ingesting again into a store that already holds the object must lead to the very same root.
  EXPECT_EQ(RA.getRef(), RA2.getRef());
}

} // namespace
