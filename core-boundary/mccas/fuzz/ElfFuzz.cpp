// Fuzzes the ELF reader and the ELF container codec: any input is either
// refused with an error that names it, or read as a file whose structures
// lie inside it and stored as a graph that serializes back to exactly the
// input.
#include "ElfReader.h"
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fail(const char *What, const std::string &Detail) {
  std::fprintf(stderr, "%s: %s\n", What, Detail.c_str());
  std::abort();
}

} // namespace

int vornFuzzOneInput(const uint8_t *Data, size_t Size) {
  using namespace vorn;
  using namespace vorn::mccasformats::v1;
  std::string_view Bytes(reinterpret_cast<const char *>(Data), Size);
  Expected<elf::File> F = elf::parseFile(Bytes, "input");
  if (!F) {
    std::string Msg = toString(F.takeError());
    if (Msg.rfind("input: ", 0) != 0)
      fail("error does not name the input", Msg);
    return 0;
  }
  for (const elf::FileRange &R : F->Ranges)
    if (R.Begin > R.End || R.End > Bytes.size())
      fail("a range runs outside the file", std::to_string(R.Begin) + "-" + std::to_string(R.End));
  for (const elf::Symbol &S : F->Symbols)
    if (S.Section >= F->Sections.size())
      fail("a symbol names a missing section", std::to_string(S.Section));

  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  MCSchema Schema(*CAS);
  Expected<cas::ObjectProxy> Root = ingestObjectFile(Schema, Bytes, "input");
  if (!Root)
    fail("a file the reader accepts is not stored", toString(Root.takeError()));
  std::vector<char> Out;
  raw_svector_ostream OS(Out);
  if (Error E = Schema.serializeObjectFile(*Root, OS))
    fail("stored graph does not serialize", toString(std::move(E)));
  if (std::string_view(Out.data(), Out.size()) != Bytes)
    fail("stored graph serializes to other bytes", "");
  return 0;
}
