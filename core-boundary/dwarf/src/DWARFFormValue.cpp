/*
 * Decodes DWARF attribute values, whose layout depends on a form code and, for some forms, on the
 * unit's address size, version and offset size. skipValue and extract take the same path: they
 * resolve DW_FORM_indirect first, then consume the bytes of the real form, with
 * getFixedFormByteSize answering for forms whose size needs no look at the data. extract keeps the
 * result as a number in UValue or as a run in Bytes. The getAs accessors then interpret that raw
 * value by form and return nullopt when the form does not fit the question.
 */
#include "vorn/dwarf/DWARFFormValue.h"

#include <array>
#include <cinttypes>

namespace vorn::dwarf {

// Known means only that the form has a name; it does not promise that a size or a decoder exists.
// skipValue uses this to choose between its two error messages.
bool isKnownForm(dwarf::Form F) { return !getFormName(F).empty(); }

namespace {

/// How a form's value is sized when that does not depend on the bytes: a
/// byte count, or one of these.
enum : uint8_t {
  // These markers share a uint8_t with real byte counts. The largest real count is 16, so the two
  // ranges cannot collide; a new fixed size has to stay below 0xfc.
  AddressSized = 0xfc,
  RefAddrSized = 0xfd,
  OffsetSized = 0xfe,
  NotFixed = 0xff,
};

constexpr uint8_t fixedSizeClass(dwarf::Form F) {
  switch (F) {
  case DW_FORM_addr:
    return AddressSized;
  case DW_FORM_ref_addr:
    return RefAddrSized;
  case DW_FORM_flag:
  case DW_FORM_data1:
  case DW_FORM_ref1:
  case DW_FORM_strx1:
  case DW_FORM_addrx1:
    return 1;
  case DW_FORM_data2:
  case DW_FORM_ref2:
  case DW_FORM_strx2:
  case DW_FORM_addrx2:
    return 2;
  case DW_FORM_strx3:
  case DW_FORM_addrx3:
    return 3;
  case DW_FORM_data4:
  case DW_FORM_ref4:
  case DW_FORM_ref_sup4:
  case DW_FORM_strx4:
  case DW_FORM_addrx4:
    return 4;
  case DW_FORM_data8:
  case DW_FORM_ref8:
  case DW_FORM_ref_sig8:
  case DW_FORM_ref_sup8:
    return 8;
  case DW_FORM_data16:
    return 16;
  case DW_FORM_strp:
  case DW_FORM_sec_offset:
  case DW_FORM_line_strp:
  case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt:
  case DW_FORM_GNU_strp_alt:
    return OffsetSized;
  // Neither form occupies bytes in the DIE: presence alone is the flag, and the implicit constant
  // is stored in the abbreviation.
  case DW_FORM_flag_present:
  case DW_FORM_implicit_const:
    return 0;
  default:
    return NotFixed;
  }
}

/// The classes of the DWARF 5 forms, looked up rather than switched on:
/// every attribute of every DIE read asks.
constexpr std::array<uint8_t, 0x30> CommonFormClasses = [] {
  // Built at compile time and indexed by form code, so DW_FORM_data1 (0x0b) finds 1. Codes below
  // 0x30 that name no form still get NotFixed from the switch's default, so no entry keeps its
  // initial zero, which would read as a valid empty value.
  std::array<uint8_t, 0x30> T{};
  for (size_t F = 0; F < T.size(); ++F)
    T[F] = fixedSizeClass(static_cast<dwarf::Form>(F));
  return T;
}();

} // namespace

// Returns nullopt both for forms whose length is in the data and for forms whose size needs a
// Params field that is unset. A result of 0 is a real size, so test the optional and not the
// number.
std::optional<uint8_t> getFixedFormByteSize(dwarf::Form F, FormParams Params) {
  // The bound check keeps vendor codes out of the table: DW_FORM_GNU_ref_alt is 0x1f20, far past
  // its 0x30 entries, and goes through the switch instead.
  uint8_t Class = static_cast<unsigned>(F) < CommonFormClasses.size() ? CommonFormClasses[F]
                                                                       : fixedSizeClass(F);
  switch (Class) {
  case AddressSized:
    if (Params.AddrSize)
      return Params.AddrSize;
    return std::nullopt;
  case RefAddrSized:
    // Version 2 gave DW_FORM_ref_addr the size of an address, later versions the size of an
    // offset. An unset address size therefore matters only in version 2, while an unset version
    // leaves the size undecided.
    if (Params.Version == 0 || (Params.Version == 2 && Params.AddrSize == 0))
      return std::nullopt;
    return Params.getRefAddrByteSize();
  case OffsetSized:
    return Params.getDwarfOffsetByteSize();
  case NotFixed:
    return std::nullopt;
  default:
    return Class;
  }
}

// Reads just the length prefix and leaves *Pos at the first content byte. Anything but the three
// fixed-width block forms is read as ULEB128, so callers must first establish that F is a block
// form.
uint64_t getBlockLength(dwarf::Form F, const DataExtractor &Data, uint64_t *Pos, Error *Err) {
  switch (F) {
  case DW_FORM_block1:
    return Data.getU8(Pos, Err);
  case DW_FORM_block2:
    return Data.getU16(Pos, Err);
  case DW_FORM_block4:
    return Data.getU32(Pos, Err);
  default:
    return Data.getULEB128(Pos, Err);
  }
}

bool isBlockForm(dwarf::Form F) {
  return F == DW_FORM_block1 || F == DW_FORM_block2 || F == DW_FORM_block4 ||
         F == DW_FORM_block || F == DW_FORM_exprloc;
}

namespace {

// Consumes Inner and folds its text into a message that names the form and the offset where the
// value began.
Error formError(dwarf::Form F, uint64_t Offset, Error Inner) {
  return createStringError(std::errc::illegal_byte_sequence, "%s value at offset 0x%" PRIx64 ": %s",
                           FormEncodingString(F).c_str(), Offset,
                           toString(std::move(Inner)).c_str());
}

Error unknownFormError(dwarf::Form F, uint64_t Offset) {
  return createStringError(std::errc::illegal_byte_sequence,
                           "unsupported form 0x%x at offset 0x%" PRIx64, unsigned(F), Offset);
}


// Forms whose whole value is one ULEB128 number. Block forms with a ULEB128 length are left out
// because content follows that number.
bool isULEBForm(dwarf::Form F) {
  switch (F) {
  case DW_FORM_udata:
  case DW_FORM_ref_udata:
  case DW_FORM_strx:
  case DW_FORM_addrx:
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
  case DW_FORM_GNU_addr_index:
  case DW_FORM_GNU_str_index:
    return true;
  default:
    return false;
  }
}

/// Follows DW_FORM_indirect at *Pos; every step consumes a byte, so chains end.
Error resolveIndirect(dwarf::Form &F, const DataExtractor &Data, uint64_t *Pos) {
  while (F == DW_FORM_indirect) {
    // Kept before the read moves *Pos, so that errors point at the form code itself. With F
    // indirect and the bytes 0x16 0x0b 0x2a, the first pass reads DW_FORM_indirect again, the
    // second reads DW_FORM_data1, and *Pos ends at 0x2a, the value.
    uint64_t At = *Pos;
    Error Err = Error::success();
    uint64_t Code = Data.getULEB128(Pos, &Err);
    if (Err)
      return formError(DW_FORM_indirect, At, std::move(Err));
    // The range test runs on the full 64-bit code, before the cast could lose high bits.
    // DW_FORM_implicit_const is refused because its value would have to come from an abbreviation,
    // and an indirect form has only the data to draw on.
    if (Code > 0xffff || Code == DW_FORM_implicit_const)
      return createStringError(std::errc::illegal_byte_sequence,
                               "DW_FORM_indirect at offset 0x%" PRIx64
                               " names form 0x%" PRIx64 ", which cannot be indirect",
                               At, Code);
    F = static_cast<dwarf::Form>(Code);
  }
  return Error::success();
}

} // namespace

// Advances *OffsetPtr past one value without decoding it. F is a local copy, so the caller does
// not learn which form an indirect one resolved to.
Error skipValue(dwarf::Form F, const DataExtractor &Data, uint64_t *OffsetPtr, FormParams Params) {
  if (F == DW_FORM_indirect)
    if (Error E = resolveIndirect(F, Data, OffsetPtr))
      return E;
  // Taken after indirection is resolved, so errors give the offset of the value and not of the
  // form code before it.
  uint64_t Start = *OffsetPtr;
  Error Err = Error::success();
  if (std::optional<uint8_t> Size = getFixedFormByteSize(F, Params)) {
    Data.skip(OffsetPtr, *Size, &Err);
  } else if (isBlockForm(F)) {
    // The length read and the skip report through the same Err, which is tested once after the
    // chain.
    uint64_t Len = getBlockLength(F, Data, OffsetPtr, &Err);
    Data.skip(OffsetPtr, Len, &Err);
  } else if (F == DW_FORM_string) {
    Data.getCStrRef(OffsetPtr, &Err);
  } else if (F == DW_FORM_sdata) {
    Data.getSLEB128(OffsetPtr, &Err);
  } else if (isULEBForm(F)) {
    // A named form that reaches this point has no size under these Params, for example
    // DW_FORM_addr with AddrSize 0. That is the caller's missing context, hence invalid_argument
    // and not illegal_byte_sequence.
    Data.getULEB128(OffsetPtr, &Err);
  } else if (isKnownForm(F)) {
    return createStringError(std::errc::invalid_argument,
                             "%s value at offset 0x%" PRIx64
                             " has no size without the unit's address size and version",
                             FormEncodingString(F).c_str(), Start);
  } else {
    return unknownFormError(F, Start);
  }
  if (Err)
    return formError(F, Start, std::move(Err));
  return Error::success();
}

// Finds where a value's content starts and ends. For DW_FORM_block1 at 0x10 with length byte 3,
// ContentOffset is 0x11 and End is 0x14; for other forms the content starts at Offset itself.
Expected<FormValueExtent> getFormValueExtent(dwarf::Form F, const DataExtractor &Data,
                                             uint64_t Offset, FormParams Params) {
  FormValueExtent X{Offset, Offset};
  if (isBlockForm(F)) {
    Error Err = Error::success();
    uint64_t Len = getBlockLength(F, Data, &X.End, &Err);
    X.ContentOffset = X.End;
    Data.skip(&X.End, Len, &Err);
    if (Err)
      return formError(F, Offset, std::move(Err));
    return X;
  }
  // Must come before skipValue, which would follow the indirection and return an extent that
  // counts the form code as content.
  if (F == DW_FORM_indirect)
    return createStringError(std::errc::invalid_argument,
                             "DW_FORM_indirect value at offset 0x%" PRIx64
                             " has no extent of its own",
                             Offset);
  if (Error E = skipValue(F, Data, &X.End, Params))
    return E;
  return X;
}

DWARFFormValue DWARFFormValue::createFromUValue(dwarf::Form F, uint64_t V) {
  DWARFFormValue R(F);
  R.UValue = V;
  return R;
}

// Stores the two's complement bits, so -1 becomes 0xffffffffffffffff; extract stores DW_FORM_sdata
// the same way.
DWARFFormValue DWARFFormValue::createFromSValue(dwarf::Form F, int64_t V) {
  return createFromUValue(F, static_cast<uint64_t>(V));
}

DWARFFormValue DWARFFormValue::createFromBytes(dwarf::Form F, std::string_view Bytes) {
  DWARFFormValue R(F);
  R.Bytes = Bytes;
  return R;
}

// Classifies by form alone. DW_FORM_loclistx and DW_FORM_rnglistx count as section offsets here,
// yet the number they hold is an index, which getAsIndex returns and getAsSectionOffset does not.
DWARFFormValue::FormClass DWARFFormValue::getFormClass(dwarf::Form F) {
  switch (F) {
  case DW_FORM_addr:
  case DW_FORM_addrx:
  case DW_FORM_addrx1:
  case DW_FORM_addrx2:
  case DW_FORM_addrx3:
  case DW_FORM_addrx4:
  case DW_FORM_GNU_addr_index:
    return FC_Address;
  case DW_FORM_block1:
  case DW_FORM_block2:
  case DW_FORM_block4:
  case DW_FORM_block:
    return FC_Block;
  case DW_FORM_data1:
  case DW_FORM_data2:
  case DW_FORM_data4:
  case DW_FORM_data8:
  case DW_FORM_data16:
  case DW_FORM_sdata:
  case DW_FORM_udata:
  case DW_FORM_implicit_const:
    return FC_Constant;
  case DW_FORM_string:
  case DW_FORM_strp:
  case DW_FORM_line_strp:
  case DW_FORM_strp_sup:
  case DW_FORM_strx:
  case DW_FORM_strx1:
  case DW_FORM_strx2:
  case DW_FORM_strx3:
  case DW_FORM_strx4:
  case DW_FORM_GNU_str_index:
  case DW_FORM_GNU_strp_alt:
    return FC_String;
  case DW_FORM_flag:
  case DW_FORM_flag_present:
    return FC_Flag;
  case DW_FORM_ref_addr:
  case DW_FORM_ref1:
  case DW_FORM_ref2:
  case DW_FORM_ref4:
  case DW_FORM_ref8:
  case DW_FORM_ref_udata:
  case DW_FORM_ref_sig8:
  case DW_FORM_ref_sup4:
  case DW_FORM_ref_sup8:
  case DW_FORM_GNU_ref_alt:
    return FC_Reference;
  case DW_FORM_indirect:
    return FC_Indirect;
  case DW_FORM_sec_offset:
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
    return FC_SectionOffset;
  case DW_FORM_exprloc:
    return FC_Exprloc;
  default:
    return FC_Unknown;
  }
}

// One form can match two classes: DW_FORM_data4 answers true for FC_Constant and for
// FC_SectionOffset. No version is consulted, so the caller has to decide which reading applies.
bool DWARFFormValue::isFormClass(FormClass FC) const {
  FormClass Mine = getFormClass(Form);
  if (Mine == FC)
    return true;
  // Before version 4, data4 and data8 also served as section offsets.
  return FC == FC_SectionOffset && (Form == DW_FORM_data4 || Form == DW_FORM_data8);
}

// Decodes one value and leaves *OffsetPtr after it. On failure the offset is not restored here,
// and it may already have moved past an indirect form code.
Expected<DWARFFormValue> DWARFFormValue::extract(dwarf::Form F, const DWARFDataExtractor &Data,
                                                 uint64_t *OffsetPtr, FormParams Params,
                                                 int64_t ImplicitConst) {
  if (F == DW_FORM_indirect)
    if (Error E = resolveIndirect(F, Data, OffsetPtr))
      return E;
  uint64_t Start = *OffsetPtr;
  DWARFFormValue V(F);
  Error Err = Error::success();
  switch (F) {
  case DW_FORM_addr:
    V.UValue = Data.getRelocatedValue(Params.AddrSize, OffsetPtr, &V.SectionIndex, &Err);
    break;
  case DW_FORM_ref_addr:
    if (Params.Version == 0)
      return createStringError(std::errc::invalid_argument,
                               "DW_FORM_ref_addr value at offset 0x%" PRIx64
                               " has no size without the unit's version",
                               Start);
    V.UValue = Data.getRelocatedValue(Params.getRefAddrByteSize(), OffsetPtr, &V.SectionIndex,
                                      &Err);
    break;
  // Read through the relocating call, unlike DW_FORM_data1 and DW_FORM_data2, since these two
  // widths can hold section offsets that an object file leaves to relocations.
  case DW_FORM_data4:
  case DW_FORM_data8:
    V.UValue = Data.getRelocatedValue(F == DW_FORM_data4 ? 4 : 8, OffsetPtr, &V.SectionIndex,
                                      &Err);
    break;
  case DW_FORM_strp:
  case DW_FORM_sec_offset:
  case DW_FORM_line_strp:
  case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt:
  case DW_FORM_GNU_strp_alt:
    V.UValue = Data.getRelocatedValue(Params.getDwarfOffsetByteSize(), OffsetPtr, &V.SectionIndex,
                                      &Err);
    break;
  case DW_FORM_data16:
    V.Bytes = Data.getBytes(OffsetPtr, 16, &Err);
    break;
  case DW_FORM_string:
    V.Bytes = Data.getCStrRef(OffsetPtr, &Err);
    break;
  case DW_FORM_block1:
  case DW_FORM_block2:
  case DW_FORM_block4:
  case DW_FORM_block:
  case DW_FORM_exprloc: {
    // Bytes receives the content without its length prefix, and UValue keeps the length.
    uint64_t Len = getBlockLength(F, Data, OffsetPtr, &Err);
    V.Bytes = Data.getBytes(OffsetPtr, Len, &Err);
    V.UValue = Len;
    break;
  }
  case DW_FORM_sdata:
    V.UValue = static_cast<uint64_t>(Data.getSLEB128(OffsetPtr, &Err));
    break;
  case DW_FORM_flag_present:
    // Nothing is read, so the 1 is supplied here; getAsFlag tests UValue and would otherwise
    // report false.
    V.UValue = 1;
    break;
  case DW_FORM_implicit_const:
    // The value comes from the caller, who has the abbreviation; *OffsetPtr does not move.
    V.UValue = static_cast<uint64_t>(ImplicitConst);
    break;
  default:
    // Takes the remaining fixed sizes, such as DW_FORM_strx3 with 3 bytes, then the ULEB128 forms.
    // Index forms keep the raw index; no table is consulted.
    if (std::optional<uint8_t> Size = getFixedFormByteSize(F, Params)) {
      V.UValue = Data.getUnsigned(OffsetPtr, *Size, &Err);
    } else if (isULEBForm(F)) {
      V.UValue = Data.getULEB128(OffsetPtr, &Err);
    } else {
      return unknownFormError(F, Start);
    }
    break;
  }
  if (Err)
    return formError(F, Start, std::move(Err));
  return V;
}

std::optional<uint64_t> DWARFFormValue::getAsUnsignedConstant() const {
  switch (Form) {
  case DW_FORM_data1:
  case DW_FORM_data2:
  case DW_FORM_data4:
  case DW_FORM_data8:
  case DW_FORM_udata:
    return UValue;
  case DW_FORM_sdata:
  case DW_FORM_implicit_const:
    // A negative number has no unsigned reading, so it gives nullopt and not a huge value.
    if (getRawSValue() < 0)
      return std::nullopt;
    return UValue;
  default:
    return std::nullopt;
  }
}

// Fixed-width data forms carry no sign, so the caller's choice of accessor decides it. A
// DW_FORM_data1 byte 0xff is -1 here and 255 from getAsUnsignedConstant. DW_FORM_data16 gives
// nullopt from both, as its value is held in Bytes.
std::optional<int64_t> DWARFFormValue::getAsSignedConstant() const {
  switch (Form) {
  case DW_FORM_data1:
    return static_cast<int8_t>(UValue);
  case DW_FORM_data2:
    return static_cast<int16_t>(UValue);
  case DW_FORM_data4:
    return static_cast<int32_t>(UValue);
  case DW_FORM_data8:
  case DW_FORM_sdata:
  case DW_FORM_implicit_const:
    return getRawSValue();
  case DW_FORM_udata:
    // A ULEB128 value above the int64_t maximum would turn negative in the conversion, so it is
    // refused.
    if (getRawSValue() < 0)
      return std::nullopt;
    return getRawSValue();
  default:
    return std::nullopt;
  }
}

// Returns the raw number for every reference form, though the base differs: DW_FORM_ref4 counts
// from the unit, DW_FORM_ref_addr from the section, and DW_FORM_ref_sig8 is a type signature.
// Callers must check the form before using it as an offset.
std::optional<uint64_t> DWARFFormValue::getAsReference() const {
  if (getFormClass(Form) != FC_Reference)
    return std::nullopt;
  return UValue;
}

std::optional<uint64_t> DWARFFormValue::getAsSectionOffset() const {
  switch (Form) {
  case DW_FORM_sec_offset:
  case DW_FORM_strp:
  case DW_FORM_line_strp:
  case DW_FORM_strp_sup:
  case DW_FORM_GNU_ref_alt:
  case DW_FORM_GNU_strp_alt:
    return UValue;
  default:
    return std::nullopt;
  }
}

std::optional<uint64_t> DWARFFormValue::getAsIndex() const {
  switch (Form) {
  case DW_FORM_strx:
  case DW_FORM_strx1:
  case DW_FORM_strx2:
  case DW_FORM_strx3:
  case DW_FORM_strx4:
  case DW_FORM_addrx:
  case DW_FORM_addrx1:
  case DW_FORM_addrx2:
  case DW_FORM_addrx3:
  case DW_FORM_addrx4:
  case DW_FORM_loclistx:
  case DW_FORM_rnglistx:
  case DW_FORM_GNU_addr_index:
  case DW_FORM_GNU_str_index:
    return UValue;
  default:
    return std::nullopt;
  }
}

// Indexed address forms share FC_Address but give nullopt, because their number is a table index;
// getAsIndex returns it.
std::optional<uint64_t> DWARFFormValue::getAsAddress() const {
  if (Form == DW_FORM_addr)
    return UValue;
  return std::nullopt;
}

std::optional<bool> DWARFFormValue::getAsFlag() const {
  if (Form == DW_FORM_flag || Form == DW_FORM_flag_present)
    return UValue != 0;
  return std::nullopt;
}

} // namespace vorn::dwarf
