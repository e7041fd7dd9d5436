// Attribute values: the byte size of each form, skipping a value, and reading
// one into a decoded `DWARFFormValue`.
#pragma once

#include "vorn/dwarf/DWARFDataExtractor.h"
#include "vorn/dwarf/DataExtractor.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::dwarf {

/// True for the forms this reader can size (DWARF 2 to 5 and the GNU forms).
bool isKnownForm(dwarf::Form F);

/// The size of a value of form F when it does not depend on the bytes: 0 for
/// DW_FORM_flag_present and DW_FORM_implicit_const, the address or offset size
/// where the form says so; none for variable-size forms (LEB128, strings,
/// blocks, exprloc, indirect), for unknown forms, and for address- or
/// offset-sized forms when Params lacks the size.
std::optional<uint8_t> getFixedFormByteSize(dwarf::Form F, FormParams Params);

/// True for the forms whose value is a length and that many bytes (block1,
/// block2, block4, block, exprloc).
bool isBlockForm(dwarf::Form F);

/// Reads the length prefix of a value of block form F at *OffsetPtr and moves
/// past it; 0 and an error in Err when it does not fit.
uint64_t getBlockLength(dwarf::Form F, const DataExtractor &Data, uint64_t *OffsetPtr,
                        Error *Err);

/// Where one value of form F (not DW_FORM_indirect) starting at Offset lies:
/// its content (past a block's length prefix; the whole value for other
/// forms) and its end.
struct FormValueExtent {
  uint64_t ContentOffset = 0;
  uint64_t End = 0;
};
/// Fails as skipValue does.
Expected<FormValueExtent> getFormValueExtent(dwarf::Form F, const DataExtractor &Data,
                                             uint64_t Offset, FormParams Params);

/// Moves *OffsetPtr past one value of form F (following DW_FORM_indirect).
/// Fails, leaving *OffsetPtr unspecified, when the value runs past the end of
/// Data, the form is unknown, or an indirect form chain is itself indirect
/// or unknown. The message names the offset and the form.
Error skipValue(dwarf::Form F, const DataExtractor &Data, uint64_t *OffsetPtr, FormParams Params);

/// A decoded attribute value. Constants, references, offsets, indices and
/// addresses are kept as the unsigned number the bytes hold (sign-extended for
/// DW_FORM_sdata and DW_FORM_implicit_const); blocks, exprlocs, data16 and
/// inline strings as the bytes inside the section.
class DWARFFormValue {
public:
  enum FormClass {
    FC_Unknown,
    FC_Address,
    FC_Block,
    FC_Constant,
    FC_String,
    FC_Flag,
    FC_Reference,
    FC_Indirect,
    FC_SectionOffset,
    FC_Exprloc
  };

  DWARFFormValue() = default;
  explicit DWARFFormValue(dwarf::Form F) : Form(F) {}
  static DWARFFormValue createFromUValue(dwarf::Form F, uint64_t V);
  static DWARFFormValue createFromSValue(dwarf::Form F, int64_t V);
  static DWARFFormValue createFromBytes(dwarf::Form F, std::string_view Bytes);

  dwarf::Form getForm() const { return Form; }
  uint64_t getRawUValue() const { return UValue; }
  int64_t getRawSValue() const { return static_cast<int64_t>(UValue); }
  /// The bytes of a block, exprloc or data16, or the text of DW_FORM_string.
  std::string_view getBytes() const { return Bytes; }
  /// For values read from a relocated extractor: the relocation's section, or ~0.
  uint64_t getSectionIndex() const { return SectionIndex; }

  static FormClass getFormClass(dwarf::Form F);
  bool isFormClass(FormClass FC) const;

  /// Reads a value of form F at *OffsetPtr and moves past it. DW_FORM_indirect
  /// is followed: the value's form is then the one named in the bytes.
  /// DW_FORM_implicit_const takes ImplicitConst and reads nothing. Errors
  /// name the offset and form; *OffsetPtr is then unspecified.
  static Expected<DWARFFormValue> extract(dwarf::Form F, const DWARFDataExtractor &Data,
                                          uint64_t *OffsetPtr, FormParams Params,
                                          int64_t ImplicitConst = 0);

  /// The numeric value of a constant (data, udata, sdata, implicit_const);
  /// data16 and blocks have none.
  std::optional<uint64_t> getAsUnsignedConstant() const;
  std::optional<int64_t> getAsSignedConstant() const;
  /// A reference as the bytes hold it: unit-relative for ref1..ref8 and
  /// ref_udata, section-relative for ref_addr, a signature for ref_sig8.
  std::optional<uint64_t> getAsReference() const;
  /// Offsets into another section (sec_offset, strp, line_strp, strp_sup,
  /// GNU_strp_alt, GNU_ref_alt).
  std::optional<uint64_t> getAsSectionOffset() const;
  /// The index of strx*, addrx*, loclistx, rnglistx and the GNU index forms.
  std::optional<uint64_t> getAsIndex() const;
  std::optional<uint64_t> getAsAddress() const;
  std::optional<bool> getAsFlag() const;

private:
  dwarf::Form Form = dwarf::Form(0);
  uint64_t UValue = 0;
  std::string_view Bytes;
  uint64_t SectionIndex = ~uint64_t(0);
};

} // namespace vorn::dwarf
