// A forward cursor over the DIEs of one unit that reports the exact byte range
// of every piece: each entry's abbreviation code, each attribute value, each
// null entry. It allocates nothing per DIE (one reused attribute vector) and
// decodes nothing: values are located, not interpreted (see DWARFFormValue).
//
//   DIECursor C(Data, Header.getFirstDIEOffset(), Header.getNextUnitOffset(),
//               Abbrevs, Header.getFormParams());
//   while (true) {
//     Expected<bool> More = C.next();
//     if (!More) return More.takeError();
//     if (!*More) break;
//     const DIEEntry &E = C.entry();   // E.isNull() for a null entry
//     for (const DIEAttributeRef &A : C.attributes()) ...
//   }
//
// Entries come in section order. The unit DIE has depth 0, its children depth
// 1, and so on; a null entry carries the depth of the sibling list it ends.
// A null entry that ends no list (padding after the unit DIE's children, or a
// null where the unit DIE belongs) has depth 0 and `endsChildren()` false.
#pragma once

#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DataExtractor.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace vorn::dwarf {

class DWARFUnitHeader;

/// Where one attribute's value lies.
struct DIEAttributeRef {
  dwarf::Attribute Attr;
  /// The form as declared in the abbreviation (possibly DW_FORM_indirect).
  dwarf::Form Form;
  /// The form the value is in: Form, or for DW_FORM_indirect the form that
  /// the value's leading ULEB128 names.
  dwarf::Form ValueForm;
  /// First byte of the value (for DW_FORM_indirect: of the form code).
  uint64_t Offset;
  /// Bytes of the value; 0 for flag_present and implicit_const.
  uint64_t Size;
  /// The declaration's constant when ValueForm is DW_FORM_implicit_const.
  int64_t ImplicitConst;
};

/// One entry: a DIE or a null entry.
struct DIEEntry {
  /// Offset of the abbreviation code.
  uint64_t Offset = 0;
  /// Bytes of the abbreviation code (1 for a null entry).
  uint32_t CodeSize = 0;
  /// 0 for a null entry.
  uint64_t AbbrevCode = 0;
  /// Null for a null entry.
  const DWARFAbbreviationDeclaration *Abbrev = nullptr;
  uint32_t Depth = 0;
  /// First byte after the entry (its code and all its values).
  uint64_t EndOffset = 0;
  bool EndsChildren = false;

  bool isNull() const { return AbbrevCode == 0; }
  dwarf::Tag getTag() const { return Abbrev ? Abbrev->getTag() : DW_TAG_null; }
  bool hasChildren() const { return Abbrev && Abbrev->hasChildren(); }
  /// For a null entry: true when it closes a list of children.
  bool endsChildren() const { return EndsChildren; }
};

class DIECursor {
public:
  /// Walks [Offset, EndOffset) of Data. Offsets reported are offsets in Data.
  DIECursor(const DataExtractor &Data, uint64_t Offset, uint64_t EndOffset,
            const DWARFAbbreviationDeclarationSet &Abbrevs, FormParams Params);
  /// Walks the DIEs of the unit with this header (Data over its section).
  DIECursor(const DataExtractor &Data, const DWARFUnitHeader &Header,
            const DWARFAbbreviationDeclarationSet &Abbrevs);

  /// With false, attributes() stays empty and fixed-size DIEs are stepped over
  /// in one move; entry() is still exact.
  void setCollectAttributes(bool Collect) { CollectAttributes = Collect; }

  /// Reads the next entry: true with entry() and attributes() set, false at
  /// the end. Fails on an unknown abbreviation code, an unknown form, or a
  /// value running past the end, naming the DIE offset (and the attribute);
  /// after a failure or the end, next() answers false.
  Expected<bool> next();

  const DIEEntry &entry() const { return Entry; }
  const std::vector<DIEAttributeRef> &attributes() const { return Attributes; }

  /// The bytes of an attribute's value (for DW_FORM_indirect, its form code
  /// included).
  std::string_view getBytes(const DIEAttributeRef &A) const {
    return Data.getData().substr(A.Offset, A.Size);
  }

  /// Where the next entry begins.
  uint64_t getOffset() const { return Offset; }
  uint64_t getEndOffset() const { return EndOffset; }
  /// Depth of the next DIE.
  uint32_t getDepth() const { return Depth; }
  FormParams getFormParams() const { return Params; }
  const DataExtractor &getData() const { return Data; }

private:
  Error readAttributes(const DWARFAbbreviationDeclaration &Decl, uint64_t &Pos);

  const DataExtractor &Data;
  const DWARFAbbreviationDeclarationSet &Abbrevs;
  FormParams Params;
  uint64_t Offset;
  uint64_t EndOffset;
  uint32_t Depth = 0;
  bool Finished = false;
  bool CollectAttributes = true;
  DIEEntry Entry;
  std::vector<DIEAttributeRef> Attributes;
};

} // namespace vorn::dwarf
