// Pins the object-file layout: the root CAS ID and the block listing of fixed
// objects. Any change that gives a block another ID fails here; a layout change
// made on purpose updates the files under golden/ (the failing test writes the
// new listing next to the test binary and names it).
#include "TestSupport.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/support/Hex.h"
#include "vorn/support/SHA256.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace vorn;
using namespace vorn::mccasformats::v1;
using namespace vorn::mccasformats::v1::testing;

namespace {

std::string goldenDir() {
  return std::string(VORN_TEST_SOURCE_DIR) + "/core-boundary/mccas/tests/golden";
}
std::string actualDir() { return std::string(VORN_TEST_TESTS_DIR) + "/golden-actual"; }

/// "root <ID>" then "<kind> <ID>" per block, parents before children, each once.
std::string listBlocks(const MCSchema &Schema, const cas::ObjectProxy &Root) {
  std::string Out = "root " + Root.getID().toString() + "\n";
  for (const MCObjectProxy &B : collectBlocks(Schema, Root.getRef()))
    Out += std::string(B.getKindString()) + " " + B.getIDString() + "\n";
  return Out;
}

/// Writes Actual under golden-actual/ in the build; answers its path.
std::string writeActual(const std::string &Name, const std::string &Actual) {
  std::filesystem::create_directories(actualDir());
  std::string Written = actualDir() + "/" + Name;
  std::ofstream(Written, std::ios::binary) << Actual;
  return Written;
}

/// Compares Actual with golden/<Name>; on a difference writes Actual where the
/// message says, so a deliberate layout change is one copy away.
void expectGolden(const std::string &Name, const std::string &Actual) {
  std::string Golden = goldenDir() + "/" + Name;
  if (readFile(Golden) == Actual)
    return;
  std::string Written = writeActual(Name, Actual);
  ADD_FAILURE() << Golden << " differs from what ingestion now stores (block IDs changed). If the "
                << "layout changed on purpose, bump it and copy " << Written << " over it.";
}

class GoldenFormat : public ::testing::Test {
protected:
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema{*CAS};

  std::string ingestAndList(const std::string &Bytes, const std::string &Name) {
    Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, Name);
    if (!Root)
      return "error " + toString(Root.takeError()) + "\n";
    return listBlocks(Schema, *Root);
  }
};

TEST_F(GoldenFormat, TinySample) {
  expectGolden("tiny-sample.txt", ingestAndList(TinyObject::sample().build(), "tiny.o"));
}

TEST_F(GoldenFormat, EdgeObjects) {
  auto Edges = loadEdgeList("valid.txt");
  ASSERT_FALSE(Edges.empty());
  for (const auto &[File, Note] : Edges) {
    SCOPED_TRACE(File);
    std::string Path = fixtureDir() + "/edge/" + File;
    expectGolden("edge-" + File + ".txt", ingestAndList(readFile(Path), Path));
  }
}

// Small ELF objects checked in with the ELF reader's fuzz corpus (written by
// this machine's gcc, g++, aarch64-linux-gnu-gcc and as): DWARF 4 and 5, a
// COMDAT group, AArch64, compressed debug sections, no symbols, empty, NOBITS
// and note sections, common and absolute symbols, calls to local functions
// that the assembler resolved without a relocation.
TEST_F(GoldenFormat, ElfObjects) {
  const std::string Dir =
      std::string(VORN_TEST_SOURCE_DIR) + "/core-boundary/mccas/fuzz/corpus/vorn_mccas_elf_fuzz/";
  for (const char *File : {"tiny-dwarf4.o", "comdat.o", "tiny-aarch64.o", "tiny-gz.o",
                           "nosymbols.o", "sections.o", "symbols.o", "localcalls.o"}) {
    SCOPED_TRACE(File);
    std::string Bytes = readFile(Dir + File);
    ASSERT_FALSE(Bytes.empty());
    expectGolden(std::string("elf-") + File + ".txt", ingestAndList(Bytes, File));
  }
}

// The compiled fixtures depend on the compiler's output, so each is pinned
// together with the digest of its input: an input that differs (another gcc)
// is reported and not compared.
TEST_F(GoldenFormat, CompiledFixtureRoots) {
  std::vector<Fixture> Fixtures = loadFixtures();
  ASSERT_FALSE(Fixtures.empty());
  std::string Actual;
  for (const Fixture &F : Fixtures) {
    std::string Bytes = readFile(F.MachO);
    std::string Name = F.Variant + "/" + std::filesystem::path(F.MachO).filename().string();
    Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, Name);
    ASSERT_TRUE(static_cast<bool>(Root)) << toString(Root.takeError());
    Actual += Name + " " + toHex(SHA256::hash(Bytes)) + " " + Root->getID().toString() + " " +
              std::to_string(collectBlocks(Schema, Root->getRef()).size()) + "\n";
  }

  // Compare line by line, each only where the golden input digest matches.
  std::map<std::string, std::pair<std::string, std::string>> Golden; // name -> digest, rest
  std::istringstream In(readFile(goldenDir() + "/compiled-fixtures.txt"));
  std::string Name, Digest, Rest;
  while (In >> Name >> Digest && std::getline(In, Rest))
    Golden[Name] = {Digest, Rest};
  std::istringstream Now(Actual);
  size_t Compared = 0;
  bool Differs = false;
  while (Now >> Name >> Digest && std::getline(Now, Rest)) {
    auto It = Golden.find(Name);
    if (It == Golden.end() || It->second.first != Digest) {
      std::printf("note: %s is not the input the golden file pins; not compared\n", Name.c_str());
      continue;
    }
    ++Compared;
    if (It->second.second != Rest) {
      ADD_FAILURE() << Name << ": now" << Rest << ", pinned" << It->second.second;
      Differs = true;
    }
  }
  if (Differs)
    expectGolden("compiled-fixtures.txt", Actual);
  else if (Compared < Fixtures.size())
    std::printf("this build's listing: %s\n",
                writeActual("compiled-fixtures.txt", Actual).c_str());
  std::printf("%zu of %zu compiled fixtures compared\n", Compared, Fixtures.size());
}

} // namespace
