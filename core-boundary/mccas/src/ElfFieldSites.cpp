#include "ElfFieldSites.h"

#include "DwarfCodec.h"
#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DWARFUnitHeader.h"

#include <algorithm>
#include <map>
#include <memory>

namespace vorn::mccasformats::v1::elfcodec {

using namespace vorn::dwarf;

namespace {

/// Site classes. Section offsets are told apart by the attribute that holds
/// them (line table, location list, range list, macro information, ...).
enum SiteClass : uint32_t {
  AbbrevOffset = 1,
  Address,
  StringOffset,
  LineStringOffset,
  SupplementaryString,
  InfoReference,
  ExpressionAddress,
  ExpressionReference,
  SectionOffsetOfAttribute = 0x100,
};

constexpr uint8_t DW_OP_addr = 0x03;
constexpr uint8_t DW_OP_implicit_pointer = 0xa0;
constexpr uint8_t DW_OP_GNU_implicit_pointer = 0xf2;

std::string_view sectionNamed(const elf::File &F, std::string_view Name, std::string_view Image) {
  for (const elf::Section &S : F.Sections)
    if (S.Name == Name && S.hasFileBytes() && !S.isCompressed())
      return Image.substr(S.Offset, S.Size);
  return {};
}

/// The sites of one unit's DIEs, appended to Sites.
void addUnitSites(const DWARFDataExtractor &Data, const DWARFUnitHeader &U,
                  const DWARFAbbreviationDeclarationSet &Abbrevs, std::vector<FieldSite> &Sites) {
  FormParams P = U.getFormParams();
  DIECursor C(Data, U, Abbrevs);
  std::string_view Bytes = Data.getData();
  for (;;) {
    Expected<bool> More = C.next();
    if (!More) {
      consumeError(More.takeError());
      return;
    }
    if (!*More)
      return;
    for (const DIEAttributeRef &A : C.attributes()) {
      // An indirect value starts with its form code: its sites are not
      // predicted.
      if (A.Form != A.ValueForm)
        continue;
      switch (A.ValueForm) {
      case DW_FORM_addr:
        Sites.push_back({A.Offset, Address});
        break;
      case DW_FORM_strp:
        Sites.push_back({A.Offset, StringOffset});
        break;
      case DW_FORM_line_strp:
        Sites.push_back({A.Offset, LineStringOffset});
        break;
      case DW_FORM_strp_sup:
      case DW_FORM_GNU_strp_alt:
        Sites.push_back({A.Offset, SupplementaryString});
        break;
      case DW_FORM_ref_addr:
      case DW_FORM_GNU_ref_alt:
        Sites.push_back({A.Offset, InfoReference});
        break;
      case DW_FORM_sec_offset:
        Sites.push_back({A.Offset, SectionOffsetOfAttribute + static_cast<uint32_t>(A.Attr)});
        break;
      case DW_FORM_exprloc:
      case DW_FORM_block1: {
        // The first operation of a location expression: an address, or the
        // DIE an implicit pointer points at.
        std::string_view V = Bytes.substr(A.Offset, A.Size);
        uint64_t Prefix = 1; // a one-byte length in the forms GCC uses here
        if (A.ValueForm == DW_FORM_exprloc && (V.empty() || static_cast<uint8_t>(V[0]) & 0x80))
          break;
        if (V.size() < Prefix + 1)
          break;
        uint8_t Op = static_cast<uint8_t>(V[Prefix]);
        if (Op == DW_OP_addr && V.size() >= Prefix + 1 + P.AddrSize)
          Sites.push_back({A.Offset + Prefix + 1, ExpressionAddress});
        else if ((Op == DW_OP_implicit_pointer || Op == DW_OP_GNU_implicit_pointer) &&
                 V.size() >= Prefix + 1 + P.getRefAddrByteSize())
          Sites.push_back({A.Offset + Prefix + 1, ExpressionReference});
        break;
      }
      default:
        break;
      }
    }
  }
}

void addInfoSites(std::string_view Info, std::string_view AbbrevSection,
                  std::vector<FieldSite> &Sites) {
  DWARFDataExtractor Data(Info, true, 0);
  std::map<uint64_t, std::unique_ptr<DWARFAbbreviationDeclarationSet>> Sets;
  uint64_t Pos = 0;
  while (Pos < Info.size()) {
    uint64_t Start = Pos;
    Expected<DWARFUnitHeader> U = DWARFUnitHeader::extract(Data, &Pos);
    if (!U) {
      consumeError(U.takeError());
      return;
    }
    uint64_t LengthField = getUnitLengthFieldByteSize(U->getFormat());
    Sites.push_back({Start + LengthField + (U->getVersion() >= 5 ? 4 : 2), AbbrevOffset});
    auto It = Sets.find(U->getAbbrOffset());
    if (It == Sets.end()) {
      Expected<DWARFAbbreviationDeclarationSet> Set =
          DWARFAbbreviationDeclarationSet::parse(AbbrevSection, U->getAbbrOffset());
      std::unique_ptr<DWARFAbbreviationDeclarationSet> Kept;
      if (Set)
        Kept = std::make_unique<DWARFAbbreviationDeclarationSet>(std::move(*Set));
      else
        consumeError(Set.takeError());
      It = Sets.emplace(U->getAbbrOffset(), std::move(Kept)).first;
    }
    if (It->second)
      addUnitSites(Data, *U, *It->second, Sites);
    Pos = U->getNextUnitOffset();
  }
}

/// Reads a location-list section as the location-list codec does, taking
/// every address it reads for a site.
class LocationSiteCursor : public dwarfcodec::SplitCursor {
public:
  LocationSiteCursor(std::string_view In, std::vector<FieldSite> &Sites)
      : SplitCursor(In), Sites(Sites) {}
  bool value(size_t N, uint64_t Pred, uint64_t &V) {
    if (N == 8)
      Sites.push_back({position(), Address});
    return SplitCursor::value(N, Pred, V);
  }

private:
  std::vector<FieldSite> &Sites;
};

void addLocationSites(std::string_view Bytes, bool Version5, std::vector<FieldSite> &Sites) {
  LocationSiteCursor Cur(Bytes, Sites);
  // A section that does not read through keeps the sites read so far.
  if (Error E = dwarfcodec::codeLocationLists(Cur, Version5))
    consumeError(std::move(E));
}

} // namespace

std::vector<FieldSite> debugFieldSites(const elf::File &F, uint32_t Target,
                                       std::string_view Image) {
  std::vector<FieldSite> Sites;
  if (Target == 0 || Target >= F.Sections.size())
    return Sites;
  const elf::Section &S = F.Sections[Target];
  if (!S.isDebug() || S.isCompressed() || !S.hasFileBytes())
    return Sites;
  std::string_view Bytes = Image.substr(S.Offset, S.Size);
  if (S.Name == ".debug_info")
    addInfoSites(Bytes, sectionNamed(F, ".debug_abbrev", Image), Sites);
  else if (S.Name == ".debug_loclists" || S.Name == ".debug_loc")
    addLocationSites(Bytes, S.Name == ".debug_loclists", Sites);
  // Sorted and unique, whatever the units held.
  std::sort(Sites.begin(), Sites.end(),
            [](const FieldSite &A, const FieldSite &B) { return A.Offset < B.Offset; });
  Sites.erase(std::unique(Sites.begin(), Sites.end(),
                          [](const FieldSite &A, const FieldSite &B) {
                            return A.Offset == B.Offset;
                          }),
              Sites.end());
  return Sites;
}

} // namespace vorn::mccasformats::v1::elfcodec
