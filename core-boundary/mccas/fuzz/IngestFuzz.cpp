// Fuzzes the Mach-O reader and ingestion: any input is either refused with an
// error or stored as a graph that serializes back to exactly the input.
#include "vorn/cas/BuiltinCAS.h"
#include "vorn/mccas/MCSchema.h"
#include "vorn/mccas/ObjectFileIngest.h"
#include "vorn/support/raw_ostream.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

int vornFuzzOneInput(const uint8_t *Data, size_t Size) {
  using namespace vorn;
  std::unique_ptr<cas::ObjectStore> CAS = cas::createInMemoryCAS();
  mccasformats::v1::MCSchema Schema(*CAS);
  std::string_view Bytes(reinterpret_cast<const char *>(Data), Size);
  Expected<cas::ObjectProxy> Root = mccasformats::v1::ingestObjectFile(Schema, Bytes, "input");
  if (!Root) {
    std::string Msg = toString(Root.takeError());
    if (Msg.rfind("input: ", 0) != 0) {
      std::fprintf(stderr, "error does not name the input: %s\n", Msg.c_str());
      std::abort();
    }
    return 0;
  }
  std::vector<char> Out;
  raw_svector_ostream OS(Out);
  if (Error E = Schema.serializeObjectFile(*Root, OS)) {
    std::fprintf(stderr, "stored graph does not serialize: %s\n", toString(std::move(E)).c_str());
    std::abort();
  }
  if (std::string_view(Out.data(), Out.size()) != Bytes) {
    std::fprintf(stderr, "stored graph serializes to other bytes\n");
    std::abort();
  }
  return 0;
}
