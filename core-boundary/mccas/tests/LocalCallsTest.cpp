// Calls and jumps to a function of the same section that the assembler
// resolved without a relocation: stored with a zero displacement, listed in
// the object's distinct data, refused when the list is damaged.
#include "ElfCodec.h"
#include "ElfReader.h"
#include "LocalCalls.h"
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

/// The content blocks of the first section block of an object's body.
std::vector<MCObjectProxy> firstSectionAtoms(MCSchema &Schema, const cas::ObjectProxy &Root) {
  for (const MCObjectProxy &B :
       cantFail(loadObjectBody(cantFail(MCObjectProxy::get(Schema, Root)))))
    if (B.getKind() == BlockKind::Section) {
      std::vector<MCObjectProxy> Out;
      for (const MCObjectProxy &C : cantFail(loadPayloadChildren(B))) {
        if (C.getKind() != BlockKind::Atom) {
          Out.push_back(C);
          continue;
        }
        for (const MCObjectProxy &D : cantFail(loadPayloadChildren(C)))
          Out.push_back(D);
      }
      return Out;
    }
  ADD_FAILURE() << "no section";
  return {};
}

TEST(ElfLocalCalls, CallersKeepTheirBlocksWhenCodeBetweenThemAndTheCalleeGrows) {
  // f1 calls, jumps and branches to f3 and calls g (a global: relocated);
  // g calls f1 back and loads its address. f2 between them grows by 64 bytes
  // in the second object.
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  std::vector<std::vector<MCObjectProxy>> Atoms;
  for (const char *Name : {"localcalls", "localcalls_grown"}) {
    SCOPED_TRACE(Name);
    std::string Bytes = readFile(fixtureDir() + "/elfcorpus/edge/" + Name + ".o");
    ASSERT_GT(Bytes.size(), 64u) << "no ELF corpus under " << fixtureDir();
    cas::ObjectProxy Root = cantFail(ingestObjectFile(Schema, Bytes, Name));
    EXPECT_EQ(serialize(Schema, Root), Bytes);
    Atoms.push_back(firstSectionAtoms(Schema, Root));
    ASSERT_EQ(Atoms.back().size(), 4u); // f1, f2, f3, g
  }
  EXPECT_EQ(Atoms[0][0].getRef(), Atoms[1][0].getRef());
  EXPECT_NE(Atoms[0][1].getRef(), Atoms[1][1].getRef());
  EXPECT_EQ(Atoms[0][2].getRef(), Atoms[1][2].getRef());
  EXPECT_EQ(Atoms[0][3].getRef(), Atoms[1][3].getRef());
  // The stored caller holds no displacement for the local calls.
  std::string_view F1 = Atoms[0][0].getPayload();
  ASSERT_GE(F1.size(), 16u);
  EXPECT_EQ(F1.substr(1, 4), std::string(4, '\0'));
  EXPECT_EQ(F1.substr(6, 4), std::string(4, '\0'));
  EXPECT_EQ(F1.substr(12, 4), std::string(4, '\0'));
  // Nor does g for its call and its address load (lea rax, [rip + f1]).
  std::string_view G = Atoms[0][3].getPayload();
  ASSERT_EQ(G.size(), 5u + 7 + 1);
  EXPECT_EQ(G.substr(1, 4), std::string(4, '\0'));
  EXPECT_EQ(G.substr(5, 3), "\x48\x8d\x05");
  EXPECT_EQ(G.substr(8, 4), std::string(4, '\0'));
}

TEST(LocalCalls, DamagedListsAreRefusedInEitherContainer) {
  std::vector<fixups::LocalCall> Calls = {{0, 4, 1}, {0, 20, 3}, {2, 0, 0}};
  std::string Good = fixups::encodeLocalCalls(Calls);
  std::vector<fixups::LocalCall> Back;
  cantFail(fixups::decodeLocalCalls(Good, Back));
  ASSERT_EQ(Back.size(), Calls.size());
  EXPECT_EQ(Back[1].Offset, 20u);
  EXPECT_EQ(Back[1].TargetAtom, 3u);
  // An ELF object whose section header table carries the list.
  std::string Object = readFile(fixtureDir() + "/elfcorpus/edge/localcalls.o");
  ASSERT_GT(Object.size(), 64u) << "no ELF corpus under " << fixtureDir();
  elf::File F = cantFail(elf::parseFile(Object, "localcalls.o"));
  struct Case {
    const char *What;
    std::string Coded;
    const char *Message;
  } Cases[] = {
      {"empty", "", "count missing"},
      {"count too large", "\x7f", "count missing"},
      {"cut short", Good.substr(0, Good.size() - 1), "is cut short"},
      {"trailing bytes", Good + "\x01", "bytes after the local calls"},
      {"sections out of order", fixups::encodeLocalCalls({{2, 0, 0}, {1, 0, 0}}),
       "out of section order"},
  };
  for (const Case &C : Cases) {
    Error E = fixups::decodeLocalCalls(C.Coded, Back);
    ASSERT_TRUE(bool(E)) << C.What;
    EXPECT_NE(toString(std::move(E)).find(C.Message), std::string::npos) << C.What;
    // The same list after the ELF headers comes out of them whole, and is refused.
    std::string Headers = elfcodec::encodeSectionHeaders(F, elfcodec::LocalCallSites, C.Coded),
                Out;
    uint8_t Flags = 0;
    std::string_view Listed;
    cantFail(elfcodec::decodeSectionHeaders(Headers, {}, Out, Flags, Listed));
    EXPECT_EQ(Listed, C.Coded) << C.What;
    Error Again = fixups::decodeLocalCalls(Listed, Back);
    ASSERT_TRUE(bool(Again)) << C.What;
    EXPECT_NE(toString(std::move(Again)).find(C.Message), std::string::npos) << C.What;
  }
  // A well-formed list naming what the object does not have is not written.
  uint32_t Text = 0;
  for (uint32_t I = 0; I < F.Sections.size(); ++I)
    if (F.Sections[I].Name == ".text")
      Text = I;
  ASSERT_NE(Text, 0u);
  std::vector<std::vector<uint64_t>> Starts(F.Sections.size());
  Starts[Text] = {0, 0x16, 0xdf, 0xe0};
  struct Restore {
    const char *What;
    fixups::LocalCall Call;
    bool Written;
  } Restores[] = {
      {"a call of the code", {Text, 1, 2}, true},
      {"a missing atom", {Text, 1, 4}, false},
      {"a field past the section", {Text, F.Sections[Text].Size - 3, 0}, false},
      {"a section that is not code", {F.SymbolTable, 0, 0}, false},
      {"a missing section", {static_cast<uint32_t>(F.Sections.size()), 0, 0}, false},
  };
  for (const Restore &R : Restores) {
    std::string Image(Object);
    EXPECT_EQ(fixups::restoreLocalCalls(Image, elfcodec::codeSections(Image, F, Starts), {R.Call}),
              R.Written)
        << R.What;
  }
}

} // namespace
