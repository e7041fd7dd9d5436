// Refusing what is not a 64-bit little-endian x86-64 or AArch64 ELF
// relocatable object, and damaged ones, saying what and where.
#include "ElfReader.h"
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"

#include <gtest/gtest.h>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

/// The ingest error for Bytes ("" when it was stored) and how many objects
/// were stored on the way.
std::string ingestError(std::string_view Bytes, size_t &NumStores) {
  std::unique_ptr<cas::ObjectStore> Inner = cas::createInMemoryCAS();
  // The wrapper counts what goes through it to Inner, so Inner is declared first and outlives it.
  WrappingStore CAS(*Inner);
  MCSchema Schema(CAS);
  // Taken after the schema exists, so that the difference below counts the stores of the ingest
  // alone.
  size_t Before = CAS.numStores();
  Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, "obj.o");
  NumStores = CAS.numStores() - Before;
  return Root ? "" : toString(Root.takeError());
}

// Overwrites N bytes in place, lowest byte first: V = 243 with N = 2 writes f3 00. The string does
// not grow and nothing checks the range, so Off + N must lie within S.
void putLE(std::string &S, size_t Off, uint64_t V, size_t N) {
  for (size_t I = 0; I < N; ++I)
    S[Off + I] = static_cast<char>((V >> (8 * I)) & 0xff);
}
// Goes from the highest byte down, each shift making room for the next: 34 12 gives 0x12, then
// 0x1234. The cast to uint8_t keeps bytes from 0x80 up from being sign-extended into the higher
// bits. The caller keeps Off + N within S.
uint64_t getLE(const std::string &S, size_t Off, size_t N) {
  uint64_t V = 0;
  for (size_t I = N; I > 0; --I)
    V = (V << 8) | static_cast<uint8_t>(S[Off + I - 1]);
  return V;
}

/// A real object of the corpus: C++ with COMDAT groups, DWARF and relocations.
std::string sampleObject() {
  return readFile(fixtureDir() + "/elfcorpus/x86_64-O0-dwarf4/templates.o");
}

/// Where the header of the first section of type Type starts.
size_t sectionHeader(const std::string &S, uint32_t Type, int Nth = 0) {
  // The table's offset and count come straight from the file header. A file whose header gives 0
  // as its section count, as many_sections.o does, would find nothing here.
  uint64_t Off = getLE(S, 40, 8), Num = getLE(S, 60, 2);
  // Headers are 64 bytes, with the type 4 bytes in. Nth drops only when the type matches, since &&
  // stops before it otherwise: Nth = 1 passes over the first match and returns the second.
  for (uint64_t I = 0; I < Num; ++I)
    if (getLE(S, Off + I * 64 + 4, 4) == Type && Nth-- == 0)
      return Off + I * 64;
  // The failure is recorded without ending the test; the 0 returned then makes the caller edit the
  // file header instead.
  ADD_FAILURE() << "no section of type " << Type;
  return 0;
}

TEST(ElfReader, TheSampleIsStored) {
  std::string Good = sampleObject();
  ASSERT_GT(Good.size(), 1000u) << "no ELF corpus under " << fixtureDir();
  size_t Stores;
  // An empty message means stored. The cases of the next test rest on this: if the sample itself
  // were refused, their errors would say nothing about the damage.
  EXPECT_EQ(ingestError(Good, Stores), "");
}

TEST(ElfReader, DamagedOrForeignFilesAreRefusedSayingWhatAndWhere) {
  const std::string Good = sampleObject();
  ASSERT_GT(Good.size(), 1000u) << "no ELF corpus under " << fixtureDir();
  // Read from the undamaged object and captured by reference in the cases below. Cutting the file
  // at ShOff + 100 leaves one whole section header and 36 bytes of the second.
  const size_t ShOff = getLE(Good, 40, 8);
  const size_t NumSections = getLE(Good, 60, 2);
  struct Case {
    const char *What;
    std::function<void(std::string &)> Damage;
    const char *Message;
  };
  // Each case changes one aspect of the object and gives a part of the message expected. In a
  // section header, the fields edited are the contents' offset at 24, size at 32, sh_link at 40,
  // sh_info at 44 and entry size at 56. The types looked up are 1 for program data, 2 for symbols,
  // 3 for strings, 4 for relocations and 17 for groups.
  const Case Cases[] = {
      {"ELF32", [](std::string &S) { S[4] = 1; }, "ELF32 object: only 64-bit ELF is supported"},
      {"big-endian", [](std::string &S) { S[5] = 2; S[16] = 0; S[17] = 1; },
       "big-endian ELF64 object: only little-endian ELF is supported"},
      {"other machine", [](std::string &S) { putLE(S, 18, 243, 2); },
       "ELF64 object for RISC-V (e_machine at offset 0x12): only x86-64 and AArch64"},
      {"executable", [](std::string &S) { putLE(S, 16, 2, 2); },
       "ELF executable: only relocatable objects are stored"},
      {"shared object", [](std::string &S) { putLE(S, 16, 3, 2); },
       "ELF shared object: only relocatable objects are stored"},
      {"archive", [](std::string &S) { S = "!<arch>\n" + S; },
       "archive: only object files are stored"},
      {"Mach-O executable",
       [](std::string &S) { putLE(S, 0, 0xfeedfacf, 4); putLE(S, 12, 2, 4); },
       "Mach-O executable (file type 2 at offset 0xc): only relocatable objects are stored"},
      {"unknown magic", [](std::string &S) { putLE(S, 0, 0x12345678, 4); },
       "not an ELF or Mach-O object file (magic 0x12345678 at offset 0)"},
      {"truncated header", [](std::string &S) { S.resize(40); },
       "file of 40 bytes is too small for an ELF64 header (64 bytes)"},
      {"truncated section headers", [&](std::string &S) { S.resize(ShOff + 100); },
       "section headers at offset"},
      {"section headers past the end", [&](std::string &S) { putLE(S, 40, S.size() + 8, 8); },
       "(e_shoff) starts past the end of the file"},
      {"program headers", [](std::string &S) { putLE(S, 56, 1, 2); },
       "relocatable object with program headers"},
      {"section contents past the end",
       [&](std::string &S) { putLE(S, sectionHeader(S, 3) + 32, S.size(), 8); },
       "extend past the end of the file"},
      {"overlapping sections",
       [&](std::string &S) {
         // The first program data section now starts 8 bytes into the symbol table's contents,
         // with its size unchanged.
         size_t Sym = sectionHeader(S, 2);
         putLE(S, sectionHeader(S, 1) + 24, getLE(S, Sym + 24, 8) + 8, 8);
       },
       "overlaps"},
      {"section name past the name table", [&](std::string &S) { putLE(S, ShOff + 64, 1u << 30, 4); },
       "section 1: name offset 0x40000000 is past the end of the section name table"},
      {"name table index out of range", [&](std::string &S) { putLE(S, 62, 0xfff0, 2); },
       "section name table index 65520 (e_shstrndx) is past the"},
      {"symbol table linked to a non-string table",
       [&](std::string &S) { putLE(S, sectionHeader(S, 2) + 40, 1, 4); },
       "sh_link names section 1 (.group) of type 17, not a string table"},
      {"relocations linked to a missing section",
       [&](std::string &S) { putLE(S, sectionHeader(S, 4) + 40, 5000, 4); },
       "sh_link 5000 does not name one of the"},
      {"relocations of a missing section",
       [&](std::string &S) { putLE(S, sectionHeader(S, 4) + 44, 5000, 4); },
       "relocated section 5000 (sh_info) does not name one of the"},
      {"first global symbol out of range",
       [&](std::string &S) { putLE(S, sectionHeader(S, 2) + 44, 100000, 4); },
       "first global symbol 100000 (sh_info) is past the"},
      {"relocation naming a missing symbol",
       [&](std::string &S) {
         // The upper half of an entry's second 8-byte word is the symbol index, hence 8 + 4; the
         // relocation type in the lower half stays as it was.
         size_t R = getLE(S, sectionHeader(S, 4) + 24, 8);
         putLE(S, R + 12, 100000, 4);
       },
       "relocation 0 of section"},
      {"relocation outside its section",
       [&](std::string &S) {
         // An entry begins with the offset it relocates; 1u << 30 is the 0x40000000 of the
         // message.
         size_t R = getLE(S, sectionHeader(S, 4) + 24, 8);
         putLE(S, R, 1u << 30, 8);
       },
       ": offset 0x40000000 is outside section"},
      {"symbol naming a missing section",
       [&](std::string &S) {
         // Symbols take 24 bytes, so T + 24 passes over the null symbol to symbol 1, whose section
         // index is 6 bytes in. 0xfe00 lies below the reserved indices, which start at 0xff00, so
         // it counts as an ordinary section number.
         size_t T = getLE(S, sectionHeader(S, 2) + 24, 8);
         putLE(S, T + 24 + 6, 0xfe00, 2);
       },
       "symbol 1 of section"},
      {"symbol name past the string table",
       [&](std::string &S) {
         size_t T = getLE(S, sectionHeader(S, 2) + 24, 8);
         putLE(S, T + 24, 1u << 30, 4);
       },
       "name offset 0x40000000 is past the end of the string table"},
      {"extended index without its table",
       [&](std::string &S) {
         // 0xffff is the escape value that sends the reader to a separate index table, which the
         // sample does not have.
         size_t T = getLE(S, sectionHeader(S, 2) + 24, 8);
         putLE(S, T + 24 + 6, 0xffff, 2);
       },
       "extended section index (SHN_XINDEX) without an extended section index table"},
      {"group naming a missing section",
       [&](std::string &S) {
         // A group's contents start with a 4-byte flag word, so member 0 is at G + 4.
         size_t G = getLE(S, sectionHeader(S, 17) + 24, 8);
         putLE(S, G + 4, 4000, 4);
       },
       "member 0 names section 4000, which does not exist"},
      {"group with a missing signature",
       [&](std::string &S) { putLE(S, sectionHeader(S, 17) + 44, 100000, 4); },
       "signature symbol 100000 (sh_info) is past the"},
      {"relocation entries of the wrong size",
       [&](std::string &S) { putLE(S, sectionHeader(S, 4) + 56, 16, 8); },
       "do not make whole 24-byte entries"},
      {"no null section", [&](std::string &S) { putLE(S, ShOff + 4, 1, 4); },
       "section 0 has type 1; the first section header must be the null section"},
      {"more sections than the file holds",
       [&](std::string &S) { putLE(S, 60, NumSections + 1000, 2); },
       "section headers at offset"},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.What);
    // A fresh copy for each case, so damage does not add up and sectionHeader still searches
    // intact headers.
    std::string Bad = Good;
    C.Damage(Bad);
    size_t Stores = 0;
    std::string Msg = ingestError(Bad, Stores);
    ASSERT_FALSE(Msg.empty()) << "stored";
    // rfind from position 0 can match only at the start, so the message must open with the name
    // given to the ingest.
    EXPECT_EQ(Msg.rfind("obj.o: ", 0), 0u) << Msg;
    EXPECT_NE(Msg.find(C.Message), std::string::npos) << Msg;
    // Refusal has to come before the first store, or a bad file would leave blocks that no root
    // refers to.
    EXPECT_EQ(Stores, 0u) << "a refused file stored blocks";
  }
}

TEST(ElfReader, ExtendedSectionCountsAndIndicesAreRead) {
  std::string Bytes = readFile(fixtureDir() + "/elfcorpus/edge/many_sections.o");
  ASSERT_FALSE(Bytes.empty());
  // A count too large for the 16-bit field is written as 0 there and held in the null section's
  // size field. Without this the fixture would not exercise that path.
  ASSERT_EQ(getLE(Bytes, 60, 2), 0u) << "the header counts its sections itself";
  elf::File F = cantFail(elf::parseFile(Bytes, "many_sections.o"));
  ASSERT_GT(F.Sections.size(), 65280u);
  EXPECT_EQ(F.Sections[F.SectionNameTable].Name, ".shstrtab");
  // The last function's symbol sits in a section numbered past SHN_LORESERVE.
  const elf::Symbol *Last = nullptr;
  // Section symbols and undefined ones (section 0) are passed over; the last one left wins.
  for (const elf::Symbol &S : F.Symbols)
    if (S.getType() != elf::STT_SECTION && S.Section != 0)
      Last = &S;
  ASSERT_NE(Last, nullptr);
  // Shndx keeps the raw escape value from the symbol, while Section holds the index resolved
  // through the extended table.
  EXPECT_EQ(Last->Shndx, elf::SHN_XINDEX);
  EXPECT_GE(Last->Section, 0xff00u);
  // A large index alone could still be the wrong one; the section's name shows that it was
  // resolved to the right area.
  EXPECT_EQ(F.Sections[Last->Section].Name.substr(0, 3), ".t6");
}

} // namespace
