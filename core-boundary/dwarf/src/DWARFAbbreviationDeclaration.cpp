/*
 * Decodes abbreviation tables, which tell a reader of debugging entries what tag, children flag
 * and attribute forms a code stands for. readBody() is the shared walk: extraction passes it a
 * sink that stores each attribute and tallies its size, skipping passes one that drops it. The
 * tallies later let getFixedAttributesByteSize() work out an entry's size for given unit
 * parameters without visiting the attributes. A set reads declarations until code 0, rejects
 * repeated codes, and notes whether the codes are consecutive so that lookup can index instead of
 * search.
 */
#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"

#include "vorn/dwarf/DWARFFormValue.h"

#include <cinttypes>
#include <unordered_set>

namespace vorn::dwarf {

std::optional<size_t> DWARFAbbreviationDeclaration::findAttributeIndex(dwarf::Attribute A) const {
  for (size_t I = 0; I < Specs.size(); ++I)
    if (Specs[I].Attr == A)
      return I;
  return std::nullopt;
}

// Adds up the tallies made at extraction: a 2-byte form, two offset-sized forms and one address
// take 2 + 2 * 4 + 8 = 18 bytes in a DWARF32 unit with 8-byte addresses. Yields nothing if a form
// has no fixed size or a needed address size is unknown; the caller must then walk the attributes.
std::optional<uint64_t>
DWARFAbbreviationDeclaration::getFixedAttributesByteSize(FormParams Params) const {
  if (!AllFixed)
    return std::nullopt;
  uint64_t Size = FixedBytes + uint64_t(NumOffsetSized) * Params.getDwarfOffsetByteSize();
  if (NumAddrSized) {
    if (!Params.AddrSize)
      return std::nullopt;
    Size += uint64_t(NumAddrSized) * Params.AddrSize;
  }
  if (NumRefAddr) {
    // The width of this form depends on the version as well, so it has a tally of its own and is
    // resolved here.
    std::optional<uint8_t> RefSize = getFixedFormByteSize(DW_FORM_ref_addr, Params);
    if (!RefSize)
      return std::nullopt;
    Size += uint64_t(NumRefAddr) * *RefSize;
  }
  return Size;
}

// The one walk over a declaration body; Sink sees each attribute spec.
template <typename SpecSink>
Error DWARFAbbreviationDeclaration::readBody(const DataExtractor &Data, uint64_t *OffsetPtr,
                                             uint64_t Code, uint64_t Offset, dwarf::Tag &Tag,
                                             bool &HasChildren, SpecSink &&Sink) {
  Error Err = Error::success();
  uint64_t TagValue = Data.getULEB128(OffsetPtr, &Err);
  uint8_t Children = Data.getU8(OffsetPtr, &Err);
  if (Err)
    return createStringError(std::errc::illegal_byte_sequence,
                             "abbreviation code %" PRIu64 " at offset 0x%" PRIx64 ": %s", Code,
                             Offset, toString(std::move(Err)).c_str());
  if (TagValue == 0 || TagValue > 0xffff)
    return createStringError(std::errc::illegal_byte_sequence,
                             "abbreviation code %" PRIu64 " at offset 0x%" PRIx64
                             ": invalid tag 0x%" PRIx64,
                             Code, Offset, TagValue);
  if (Children > DW_CHILDREN_yes)
    return createStringError(std::errc::illegal_byte_sequence,
                             "abbreviation code %" PRIu64 " at offset 0x%" PRIx64
                             ": invalid children flag 0x%x",
                             Code, Offset, unsigned(Children));
  Tag = static_cast<dwarf::Tag>(TagValue);
  HasChildren = Children == DW_CHILDREN_yes;
  while (true) {
    uint64_t SpecOffset = *OffsetPtr;
    uint64_t Attr = Data.getULEB128(OffsetPtr, &Err);
    uint64_t Form = Data.getULEB128(OffsetPtr, &Err);
    if (Err)
      return createStringError(std::errc::illegal_byte_sequence,
                               "abbreviation code %" PRIu64 " at offset 0x%" PRIx64
                               ": attribute list not terminated: %s",
                               Code, Offset, toString(std::move(Err)).c_str());
    // Only a pair of zeros ends the list; a pair with a single zero is rejected below.
    if (Attr == 0 && Form == 0)
      return Error::success();
    if (Attr == 0 || Form == 0 || Attr > 0xffff || Form > 0xffff)
      return createStringError(std::errc::illegal_byte_sequence,
                               "abbreviation code %" PRIu64 " at offset 0x%" PRIx64
                               ": invalid attribute 0x%" PRIx64 " / form 0x%" PRIx64
                               " at offset 0x%" PRIx64,
                               Code, Offset, Attr, Form, SpecOffset);
    AttributeSpec Spec{static_cast<dwarf::Attribute>(Attr), static_cast<dwarf::Form>(Form), 0};
    if (Spec.Form == DW_FORM_implicit_const) {
      // The value sits in the abbreviation itself, right after the form. It must be consumed here,
      // or the next pair would be read from the wrong place.
      Spec.ImplicitConst = Data.getSLEB128(OffsetPtr, &Err);
      if (Err)
        return createStringError(std::errc::illegal_byte_sequence,
                                 "abbreviation code %" PRIu64 " at offset 0x%" PRIx64
                                 ": implicit constant: %s",
                                 Code, Offset, toString(std::move(Err)).c_str());
    }
    Sink(Spec);
  }
}

// Reads the code, then the rest. Code 0 marks the end of a table and comes back as a declaration
// without a body, not as an error, so the caller has to test getCode().
Expected<DWARFAbbreviationDeclaration>
DWARFAbbreviationDeclaration::extract(const DataExtractor &Data, uint64_t *OffsetPtr) {
  uint64_t Offset = *OffsetPtr;
  Error Err = Error::success();
  uint64_t Code = Data.getULEB128(OffsetPtr, &Err);
  if (Err)
    return createStringError(std::errc::illegal_byte_sequence,
                             "abbreviation at offset 0x%" PRIx64 ": %s", Offset,
                             toString(std::move(Err)).c_str());
  if (Code == 0) {
    DWARFAbbreviationDeclaration D;
    D.Offset = Offset;
    D.BodyOffset = D.EndOffset = *OffsetPtr;
    return D;
  }
  return extractAfterCode(Data, OffsetPtr, Code, Offset);
}

// For a caller that has already read the code. The declaration's offset is then that of its tag,
// not that of its code as with extract().
Expected<DWARFAbbreviationDeclaration>
DWARFAbbreviationDeclaration::extractBody(const DataExtractor &Data, uint64_t *OffsetPtr,
                                          uint64_t Code) {
  return extractAfterCode(Data, OffsetPtr, Code, *OffsetPtr);
}

Expected<DWARFAbbreviationDeclaration>
DWARFAbbreviationDeclaration::extractAfterCode(const DataExtractor &Data, uint64_t *OffsetPtr,
                                               uint64_t Code, uint64_t DeclOffset) {
  DWARFAbbreviationDeclaration D;
  D.Code = Code;
  D.Offset = DeclOffset;
  D.BodyOffset = *OffsetPtr;
  // Any parameters do: the address- and offset-sized forms are counted apart.
  const FormParams Probe{4, 4, DWARF32};
  // Sorts each spec into the tally its size depends on. One form without a fixed size clears
  // AllFixed for good, though the specs are still all stored.
  auto Count = [&](const AttributeSpec &Spec) {
    switch (Spec.Form) {
    case DW_FORM_addr:
      ++D.NumAddrSized;
      break;
    case DW_FORM_ref_addr:
      ++D.NumRefAddr;
      break;
    case DW_FORM_strp:
    case DW_FORM_sec_offset:
    case DW_FORM_line_strp:
    case DW_FORM_strp_sup:
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_GNU_strp_alt:
      ++D.NumOffsetSized;
      break;
    default:
      if (std::optional<uint8_t> Size = getFixedFormByteSize(Spec.Form, Probe))
        D.FixedBytes += *Size;
      else
        D.AllFixed = false;
      break;
    }
    // The counters are 16-bit; a longer list is only ever sized slowly.
    if (D.Specs.size() >= 0xffff)
      D.AllFixed = false;
    D.Specs.push_back(Spec);
  };
  if (Error E = readBody(Data, OffsetPtr, Code, D.Offset, D.Tag, D.HasChildren, Count))
    return E;
  D.EndOffset = *OffsetPtr;
  return D;
}

// Applies the same checks as extraction, so a malformed body fails here too; the tag and children
// flag are read and dropped.
Error DWARFAbbreviationDeclaration::skipBody(const DataExtractor &Data, uint64_t *OffsetPtr,
                                             uint64_t Code) {
  dwarf::Tag Tag;
  bool HasChildren;
  return readBody(Data, OffsetPtr, Code, *OffsetPtr, Tag, HasChildren,
                  [](const AttributeSpec &) {});
}

const DWARFAbbreviationDeclaration *
DWARFAbbreviationDeclarationSet::getAbbreviationDeclaration(uint64_t Code) const {
  // With consecutive codes the index is the distance from the first: if that is 1, code 5 is at
  // index 4. Testing Code < FirstCode beforehand keeps the unsigned subtraction from wrapping.
  if (Contiguous) {
    if (Code < FirstCode || Code - FirstCode >= Decls.size())
      return nullptr;
    return &Decls[Code - FirstCode];
  }
  for (const DWARFAbbreviationDeclaration &D : Decls)
    if (D.getCode() == Code)
      return &D;
  return nullptr;
}

// The table must be closed by code 0. Running out of data before it is an error, and no partial
// set is returned.
Expected<DWARFAbbreviationDeclarationSet>
DWARFAbbreviationDeclarationSet::extract(const DataExtractor &Data, uint64_t *OffsetPtr) {
  DWARFAbbreviationDeclarationSet Set;
  Set.Offset = *OffsetPtr;
  std::unordered_set<uint64_t> Seen;
  while (true) {
    Expected<DWARFAbbreviationDeclaration> D =
        DWARFAbbreviationDeclaration::extract(Data, OffsetPtr);
    if (!D)
      return createStringError(std::errc::illegal_byte_sequence,
                               "abbreviation table at offset 0x%" PRIx64 ": %s", Set.Offset,
                               toString(D.takeError()).c_str());
    if (D->getCode() == 0)
      break;
    if (!Seen.insert(D->getCode()).second)
      return createStringError(std::errc::illegal_byte_sequence,
                               "abbreviation table at offset 0x%" PRIx64
                               ": duplicate abbreviation code %" PRIu64 " at offset 0x%" PRIx64,
                               Set.Offset, D->getCode(), D->getOffset());
    // Decls holds just the earlier declarations at this point, so FirstCode plus its size is the
    // code expected next. Codes 1, 2, 4 give 1 + 2 = 3 at the third one, which turns indexing off.
    if (Set.Decls.empty())
      Set.FirstCode = D->getCode();
    else if (D->getCode() != Set.FirstCode + Set.Decls.size())
      Set.Contiguous = false;
    Set.Decls.push_back(std::move(*D));
  }
  return Set;
}

Expected<DWARFAbbreviationDeclarationSet>
DWARFAbbreviationDeclarationSet::parse(std::string_view AbbrevSection, uint64_t Offset) {
  if (Offset >= AbbrevSection.size())
    return createStringError(std::errc::invalid_argument,
                             "abbreviation table offset 0x%" PRIx64
                             " is beyond the end of .debug_abbrev (size 0x%zx)",
                             Offset, AbbrevSection.size());
  // Abbreviations consist of single bytes and LEB128 numbers, so byte order and address size have
  // no effect here.
  DataExtractor Data(AbbrevSection, true, 0);
  return extract(Data, &Offset);
}

} // namespace vorn::dwarf
