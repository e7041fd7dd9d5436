/*
 * Walks the debugging entries of one unit in section order, decoding one per call of next() and
 * stepping over attribute values by their forms. Offset holds the start of the next entry and
 * Depth its nesting level; both move on only after an entry has been read whole. Without attribute
 * collection, next() tries to jump over all values at once using the size its abbreviation gives,
 * and otherwise relies on readAttributes(). Finished ends the walk for good, at the unit's end or
 * at the first error.
 */
#include "vorn/dwarf/DIECursor.h"

#include "vorn/dwarf/DWARFFormValue.h"
#include "vorn/dwarf/DWARFUnitHeader.h"
#include "vorn/support/Hex.h"


#include <cinttypes>

namespace vorn::dwarf {

DIECursor::DIECursor(const DataExtractor &Data, uint64_t Offset, uint64_t EndOffset,
                     const DWARFAbbreviationDeclarationSet &Abbrevs, FormParams Params)
    : Data(Data), Abbrevs(Abbrevs), Params(Params), Offset(Offset), EndOffset(EndOffset) {}

DIECursor::DIECursor(const DataExtractor &Data, const DWARFUnitHeader &Header,
                     const DWARFAbbreviationDeclarationSet &Abbrevs)
    : DIECursor(Data, Header.getFirstDIEOffset(), Header.getNextUnitOffset(), Abbrevs,
                Header.getFormParams()) {}

namespace {
Error dieError(const DIEEntry &E, const std::string &What) {
  return createStringError(std::errc::illegal_byte_sequence,
                           "DIE at offset 0x%" PRIx64 " (abbreviation code %" PRIu64 ", %s): %s",
                           E.Offset, E.AbbrevCode, TagString(E.getTag()).c_str(), What.c_str());
}

Error pastEndError(const DIEEntry &E, uint64_t End, uint64_t EndOffset) {
  return createStringError(std::errc::illegal_byte_sequence,
                           "DIE at offset 0x%" PRIx64 " (abbreviation code %" PRIu64
                           ", %s): ends at 0x%" PRIx64 ", past the end of the unit at 0x%" PRIx64,
                           E.Offset, E.AbbrevCode, TagString(E.getTag()).c_str(), End, EndOffset);
}
} // namespace

// Advances Pos past the values of one entry in declaration order and records them if collection is
// on. Pos belongs to the caller, so Offset stays put when an error is returned.
Error DIECursor::readAttributes(const DWARFAbbreviationDeclaration &Decl, uint64_t &Pos) {
  for (const AttributeSpec &Spec : Decl.attributes()) {
    const uint64_t Start = Pos;
    dwarf::Form ValueForm = Spec.Form;
    // An indirect value starts with its real form as a ULEB128, which may itself be indirect. Each
    // round consumes input, so the chain ends with the data at the latest.
    while (ValueForm == DW_FORM_indirect) {
      Error Err = Error::success();
      uint64_t Code = Data.getULEB128(&Pos, &Err);
      if (Err)
        return dieError(Entry, AttributeString(Spec.Attr) + " (DW_FORM_indirect): " +
                                   toString(std::move(Err)));
      // The constant of DW_FORM_implicit_const is stored in the abbreviation, so a form named by
      // the entry's own data has none to refer to.
      if (Code > 0xffff || Code == DW_FORM_implicit_const)
        return dieError(Entry, AttributeString(Spec.Attr) + ": DW_FORM_indirect names form " +
                                   FormEncodingString(unsigned(Code & 0xffffffff)) +
                                   ", which cannot be indirect");
      ValueForm = static_cast<dwarf::Form>(Code);
    }
    if (std::optional<uint8_t> Size = getFixedFormByteSize(ValueForm, Params)) {
      if (!Data.isValidOffsetForDataOfSize(Pos, *Size))
        return dieError(Entry, AttributeString(Spec.Attr) + " (" + FormEncodingString(ValueForm) +
                                   "): value at offset " + hexNumber(Pos) +
                                   " runs past the end of the data");
      Pos += *Size;
    } else if (Error E = skipValue(ValueForm, Data, &Pos, Params)) {
      return dieError(Entry, AttributeString(Spec.Attr) + ": " + toString(std::move(E)));
    }
    if (Pos > EndOffset)
      return pastEndError(Entry, Pos, EndOffset);
    // Start lies before any indirect form code, so the recorded size covers it too: a one-byte
    // code and a 4-byte value give 5.
    if (CollectAttributes)
      Attributes.push_back({Spec.Attr, Spec.Form, ValueForm, Start, Pos - Start,
                            ValueForm == DW_FORM_implicit_const ? Spec.ImplicitConst : 0});
  }
  return Error::success();
}

Expected<bool> DIECursor::next() {
  if (Finished)
    return false;
  if (Offset >= EndOffset) {
    Finished = true;
    return false;
  }
  Attributes.clear();
  uint64_t Pos = Offset;
  Error Err = Error::success();
  uint64_t Code = Data.getULEB128(&Pos, &Err);
  Entry = DIEEntry();
  Entry.Offset = Offset;
  Entry.AbbrevCode = Code;
  if (Err) {
    Finished = true;
    return createStringError(std::errc::illegal_byte_sequence,
                             "DIE at offset 0x%" PRIx64 ": cannot read the abbreviation code: %s",
                             Offset, toString(std::move(Err)).c_str());
  }
  Entry.CodeSize = static_cast<uint32_t>(Pos - Offset);
  if (Pos > EndOffset) {
    Finished = true;
    return pastEndError(Entry, Pos, EndOffset);
  }
  if (Code == 0) {
    // A null entry closes a list of children and carries their depth: after a root at 0 and a
    // child at 1, the null has depth 1 and the next entry depth 0. At depth 0 it closes nothing
    // and is returned without EndsChildren.
    if (Depth > 0) {
      Entry.Depth = Depth;
      Entry.EndsChildren = true;
      --Depth;
    }
    Entry.EndOffset = Pos;
    Offset = Pos;
    return true;
  }
  const DWARFAbbreviationDeclaration *Decl = Abbrevs.getAbbreviationDeclaration(Code);
  if (!Decl) {
    Finished = true;
    return createStringError(std::errc::illegal_byte_sequence,
                             "DIE at offset 0x%" PRIx64 ": abbreviation code %" PRIu64
                             " is not in the abbreviation table at offset 0x%" PRIx64,
                             Offset, Code, Abbrevs.getOffset());
  }
  Entry.Abbrev = Decl;
  Entry.Depth = Depth;
  std::optional<uint64_t> Fixed;
  if (!CollectAttributes)
    Fixed = Decl->getFixedAttributesByteSize(Params);
  if (Fixed) {
    // Pos is at most EndOffset here, so the subtraction cannot wrap, while Pos + *Fixed might.
    if (*Fixed > EndOffset - Pos) {
      Finished = true;
      return pastEndError(Entry, Pos + *Fixed, EndOffset);
    }
    Pos += *Fixed;
  } else if (Error E = readAttributes(*Decl, Pos)) {
    Finished = true;
    Attributes.clear();
    return E;
  }
  Entry.EndOffset = Pos;
  Offset = Pos;
  if (Decl->hasChildren())
    ++Depth;
  return true;
}

} // namespace vorn::dwarf
