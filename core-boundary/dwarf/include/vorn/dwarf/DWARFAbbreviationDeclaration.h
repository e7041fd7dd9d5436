// Abbreviation declarations (.debug_abbrev): for each abbreviation code, the
// tag, whether the DIE has children, and the attribute/form pairs its values
// follow in.
#pragma once

#include "vorn/dwarf/DataExtractor.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vorn::dwarf {

struct AttributeSpec {
  dwarf::Attribute Attr;
  dwarf::Form Form;
  /// The value of a DW_FORM_implicit_const attribute (kept in the
  /// declaration; the DIE holds no bytes for it). 0 for other forms.
  int64_t ImplicitConst = 0;

  bool isImplicitConst() const { return Form == DW_FORM_implicit_const; }
};

class DWARFAbbreviationDeclaration {
public:
  uint64_t getCode() const { return Code; }
  dwarf::Tag getTag() const { return Tag; }
  bool hasChildren() const { return HasChildren; }
  /// Offset of the declaration's code in .debug_abbrev.
  uint64_t getOffset() const { return Offset; }
  /// Offset of its body (tag, children flag, attribute list): just past the code.
  uint64_t getBodyOffset() const { return BodyOffset; }
  /// Offset just past its terminating attribute pair.
  uint64_t getEndOffset() const { return EndOffset; }
  const std::vector<AttributeSpec> &attributes() const { return Specs; }
  size_t getNumAttributes() const { return Specs.size(); }
  /// The index of Attr in the list, if present.
  std::optional<size_t> findAttributeIndex(dwarf::Attribute Attr) const;

  /// The total size of the attribute values when every form has a fixed size
  /// for these parameters; none otherwise.
  std::optional<uint64_t> getFixedAttributesByteSize(FormParams Params) const;

  /// Reads one declaration at *OffsetPtr. A code of 0 ends the set: the result
  /// is then a declaration with code 0 and *OffsetPtr has moved past it.
  /// Errors name the offset; on error *OffsetPtr is unspecified.
  static Expected<DWARFAbbreviationDeclaration> extract(const DataExtractor &Data,
                                                        uint64_t *OffsetPtr);
  /// Reads the body of a declaration whose code was read already (a body kept
  /// apart from its code); errors name Code.
  static Expected<DWARFAbbreviationDeclaration> extractBody(const DataExtractor &Data,
                                                            uint64_t *OffsetPtr, uint64_t Code);
  /// Checks a body as extractBody does and moves *OffsetPtr past it, keeping
  /// nothing (no allocation).
  static Error skipBody(const DataExtractor &Data, uint64_t *OffsetPtr, uint64_t Code);

private:
  static Expected<DWARFAbbreviationDeclaration>
  extractAfterCode(const DataExtractor &Data, uint64_t *OffsetPtr, uint64_t Code,
                   uint64_t DeclOffset);
  template <typename SpecSink>
  static Error readBody(const DataExtractor &Data, uint64_t *OffsetPtr, uint64_t Code,
                        uint64_t Offset, dwarf::Tag &Tag, bool &HasChildren, SpecSink &&Sink);

  uint64_t Code = 0;
  uint64_t Offset = 0;
  uint64_t BodyOffset = 0;
  uint64_t EndOffset = 0;
  dwarf::Tag Tag = DW_TAG_null;
  bool HasChildren = false;
  std::vector<AttributeSpec> Specs;
  // Sizes that do not depend on the unit (all forms of fixed size except the
  // address- and offset-sized ones); counted once when extracted.
  uint64_t FixedBytes = 0;
  uint16_t NumAddrSized = 0;
  uint16_t NumOffsetSized = 0;
  uint16_t NumRefAddr = 0;
  bool AllFixed = true;
};

/// The declarations of one abbreviation table, starting at a .debug_abbrev
/// offset and ending at its code-0 entry.
class DWARFAbbreviationDeclarationSet {
public:
  uint64_t getOffset() const { return Offset; }
  const std::vector<DWARFAbbreviationDeclaration> &declarations() const { return Decls; }
  /// The declaration with the code, or null.
  const DWARFAbbreviationDeclaration *getAbbreviationDeclaration(uint64_t Code) const;

  /// Reads the set at *OffsetPtr up to and including its terminating code 0;
  /// *OffsetPtr ends past it. Fails on a truncated table (naming the offset),
  /// a table without terminator, or a duplicated code.
  static Expected<DWARFAbbreviationDeclarationSet> extract(const DataExtractor &Data,
                                                           uint64_t *OffsetPtr);
  /// Reads the set at Offset of a .debug_abbrev section.
  static Expected<DWARFAbbreviationDeclarationSet> parse(std::string_view AbbrevSection,
                                                         uint64_t Offset);

private:
  uint64_t Offset = 0;
  // Codes are usually 1..N in order, then the look-up is an index.
  uint64_t FirstCode = 0;
  bool Contiguous = true;
  std::vector<DWARFAbbreviationDeclaration> Decls;
};

} // namespace vorn::dwarf
