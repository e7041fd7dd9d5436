// Input: a 16-bit little-endian length N, N bytes of .debug_abbrev, and the
// rest as .debug_info (also serving as the string and index sections).
#include "FuzzDWARFObject.h"

#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFContext.h"
#include "vorn/dwarf/DWARFUnit.h"

#include <memory>

// Drives the DIE readers over arbitrary bytes, with parse errors consumed so that a run ends
// normally on damaged input. The input is split into an abbreviation table and unit data; each
// unit found is then read by the low-level cursor and again as a tree whose string and address
// attributes are resolved.
int vornFuzzOneInput(const uint8_t *Data, size_t Size) {
  using namespace vorn;
  using namespace vorn::dwarf;
  if (Size < 2)
    return 0;
  size_t AbbrevSize = Data[0] | (size_t(Data[1]) << 8);
  // A length beyond the input is cut to what is there: with Size 10 and N 500, all 8 remaining
  // bytes become abbreviations and .debug_info is empty.
  if (AbbrevSize > Size - 2)
    AbbrevSize = Size - 2;
  const char *Bytes = reinterpret_cast<const char *>(Data) + 2;
  auto Obj = std::make_unique<fuzz::FuzzDWARFObject>();
  Obj->Abbrev = std::string_view(Bytes, AbbrevSize);
  Obj->Info.Data = std::string_view(Bytes + AbbrevSize, Size - 2 - AbbrevSize);
  Obj->Str = Obj->Info.Data;
  auto Drop = [](Error E) { consumeError(std::move(E)); };
  DWARFContext Ctx(std::move(Obj), "", Drop, Drop, false);
  for (const std::unique_ptr<DWARFUnit> &U : Ctx.normal_units()) {
    // The low-level cursor, both with and without attributes.
    DWARFDataExtractor Extractor(Ctx.getDWARFObj(), U->getSection(), true,
                                 U->getAddressByteSize());
    // Without attributes the cursor may step over fixed-size DIEs in one move, a separate path
    // from reading each value.
    for (bool Collect : {true, false}) {
      DIECursor Cursor(Extractor, U->getHeader(), U->getAbbreviations());
      Cursor.setCollectAttributes(Collect);
      while (true) {
        Expected<bool> More = Cursor.next();
        if (!More) {
          consumeError(More.takeError());
          break;
        }
        if (!*More)
          break;
      }
    }
    // The tree form, with every string and address resolved.
    if (Error E = Ctx.extractDIEs(*U)) {
      consumeError(std::move(E));
      continue;
    }
    for (uint32_t I = 0; I < U->getNumEntries(); ++I) {
      DWARFDie D = U->getDIEAtIndex(I);
      (void)D.children();
      for (const DWARFAttribute &A : D.attributes()) {
        if (A.Value.isFormClass(DWARFFormValue::FC_String)) {
          Expected<std::string_view> S = U->getString(A.Value);
          if (!S)
            consumeError(S.takeError());
        } else if (A.Value.isFormClass(DWARFFormValue::FC_Address)) {
          Expected<uint64_t> Addr = U->getAddress(A.Value);
          if (!Addr)
            consumeError(Addr.takeError());
        }
      }
    }
  }
  return 0;
}
