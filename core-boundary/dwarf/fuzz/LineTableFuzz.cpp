// Input: the bytes of a .debug_line section.
#include "FuzzDWARFObject.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFDebugLine.h"
#include "vorn/support/raw_ostream.h"

#include <memory>

// Parses arbitrary bytes as line tables, twice over, with the same bytes serving as the string
// section and errors consumed.
int vornFuzzOneInput(const uint8_t *Data, size_t Size) {
  using namespace vorn;
  using namespace vorn::dwarf;
  auto Obj = std::make_unique<fuzz::FuzzDWARFObject>();
  std::string_view Bytes(reinterpret_cast<const char *>(Data), Size);
  Obj->Line.Data = Bytes;
  Obj->Str = Bytes;
  // Taken before Obj is moved from; the context then owns the object, so the reference holds while
  // Ctx lives.
  const fuzz::FuzzDWARFObject &View = *Obj;
  auto Drop = [](Error E) { consumeError(std::move(E)); };
  DWARFContext Ctx(std::move(Obj), "", Drop, Drop, false);
  raw_null_ostream Null;
  // Once printing everything, once with an address size given.
  for (uint8_t AddrSize : {0, 8}) {
    DWARFDataExtractor Extractor(View, View.getLineSection(), true, AddrSize);
    DWARFDebugLine::SectionParser Parser(Extractor, Ctx, Ctx.normal_units());
    // Ends because parseNext moves on a table each time or marks the walk done.
    while (!Parser.done()) {
      if (AddrSize == 0)
        Parser.parseNext(Drop, Drop, &Null, true);
      else
        Parser.parseNext(Drop, Drop);
    }
  }
  return 0;
}
