#include "DwarfCodec.h"

namespace vorn::mccasformats::v1::dwarfcodec {

using namespace vorn::dwarf;

std::vector<std::string_view> SplitCursor::pieces(bool KeepEmpty) const {
  std::vector<std::string_view> Out;
  size_t Start = 0;
  std::string_view M(Main);
  for (size_t Cut : Cuts) {
    if (KeepEmpty || Cut > Start)
      Out.push_back(M.substr(Start, Cut - Start));
    Start = Cut;
  }
  if (KeepEmpty || Start < M.size())
    Out.push_back(M.substr(Start));
  return Out;
}

bool isDistinctLineEntryForm(uint16_t Form) {
  return Form == DW_FORM_strp || Form == DW_FORM_line_strp || Form == DW_FORM_strp_sup ||
         Form == DW_FORM_sec_offset || Form == DW_FORM_GNU_strp_alt;
}

namespace {

AbbrevDecl fromDeclaration(const DWARFAbbreviationDeclaration &D, std::string_view Section) {
  AbbrevDecl A;
  A.Tag = static_cast<uint16_t>(D.getTag());
  A.HasChildren = D.hasChildren();
  A.Specs.reserve(D.getNumAttributes());
  for (const AttributeSpec &Spec : D.attributes())
    A.Specs.push_back({static_cast<uint16_t>(Spec.Attr), static_cast<uint16_t>(Spec.Form), 0});
  A.Body = std::string(Section.substr(D.getBodyOffset(), D.getEndOffset() - D.getBodyOffset()));
  return A;
}

} // namespace

Error parseAbbrevDecl(std::string_view Section, size_t &Pos, uint64_t &Code, AbbrevDecl &Decl) {
  DataExtractor Data(Section, true, 0);
  uint64_t Offset = Pos;
  Expected<DWARFAbbreviationDeclaration> D = DWARFAbbreviationDeclaration::extract(Data, &Offset);
  if (!D)
    return D.takeError();
  Code = D->getCode();
  Pos = Offset;
  if (Code != 0)
    Decl = fromDeclaration(*D, Section);
  return Error::success();
}

Expected<AbbrevSet> parseAbbrevSet(std::string_view Section, uint64_t Offset) {
  Expected<DWARFAbbreviationDeclarationSet> Decls =
      DWARFAbbreviationDeclarationSet::parse(Section, Offset);
  if (!Decls)
    return Decls.takeError();
  AbbrevSet Set;
  for (const DWARFAbbreviationDeclaration &D : Decls->declarations())
    Set.emplace(D.getCode(), fromDeclaration(D, Section));
  return Set;
}

std::optional<uint64_t> unitSize(std::string_view Bytes) {
  DWARFDataExtractor Data(Bytes, true, 0);
  uint64_t Pos = 0;
  Error Err = Error::success();
  auto [Len, Format] = Data.getInitialLength(&Pos, &Err);
  if (Err) {
    consumeError(std::move(Err));
    return std::nullopt;
  }
  if (Len > Bytes.size() - Pos)
    return std::nullopt;
  return Pos + Len;
}

Expected<DWARFUnitHeader> parseUnitHeader(std::string_view Bytes) {
  DWARFDataExtractor Data(Bytes, true, 0);
  uint64_t Pos = 0;
  Expected<DWARFUnitHeader> U = DWARFUnitHeader::extract(Data, &Pos, false, false);
  if (!U)
    return U.takeError();
  if (U->getAddressByteSize() != 4 && U->getAddressByteSize() != 8)
    return codecError("unit header: address size is neither 4 nor 8");
  return U;
}

} // namespace vorn::mccasformats::v1::dwarfcodec
