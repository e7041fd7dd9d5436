// A parsed unit: its header, abbreviations and all its entries with decoded
// attribute values, navigable as a tree through `DWARFDie` handles.
//
// Entries are kept in one flat array in section order (null entries
// included), so neither building nor destroying a deeply nested unit recurses.
#pragma once

#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DWARFFormValue.h"
#include "vorn/dwarf/DWARFObject.h"
#include "vorn/dwarf/DWARFUnitHeader.h"
#include "vorn/dwarf/Dwarf.h"
#include "vorn/support/Error.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::dwarf {

class DWARFContext;
class DWARFUnit;

/// One attribute with where its value lies and what it decodes to.
struct DWARFAttribute {
  dwarf::Attribute Attr;
  /// As declared (possibly DW_FORM_indirect); Value.getForm() is the
  /// resolved form.
  dwarf::Form Form;
  uint64_t Offset;
  uint64_t Size;
  DWARFFormValue Value;
};

/// One entry of a unit in section order.
struct DWARFDebugInfoEntry {
  uint64_t Offset = 0;
  uint64_t AbbrevCode = 0;
  const DWARFAbbreviationDeclaration *Abbrev = nullptr;
  uint32_t CodeSize = 0;
  uint32_t Depth = 0;
  /// Index of the parent entry, or ~0 for a top-level entry.
  uint32_t Parent = ~0u;
  /// Index of the next entry at the same depth under the same parent (the
  /// null entry that ends the list counts as one), or ~0.
  uint32_t Sibling = ~0u;
  uint32_t FirstAttr = 0;
  uint32_t NumAttrs = 0;
  uint64_t EndOffset = 0;

  bool isNull() const { return AbbrevCode == 0; }
};

/// A handle on one entry of a parsed unit; cheap to copy, valid while the
/// unit lives. A default handle is invalid.
class DWARFDie {
public:
  DWARFDie() = default;
  DWARFDie(const DWARFUnit *U, uint32_t Index) : U(U), Index(Index) {}

  bool isValid() const { return U != nullptr; }
  explicit operator bool() const { return isValid(); }
  const DWARFUnit *getUnit() const { return U; }
  uint32_t getIndex() const { return Index; }
  const DWARFDebugInfoEntry &entry() const;

  uint64_t getOffset() const { return entry().Offset; }
  /// First byte after the entry's own bytes (not its children).
  uint64_t getEndOffset() const { return entry().EndOffset; }
  uint64_t getAbbrevCode() const { return entry().AbbrevCode; }
  uint32_t getCodeSize() const { return entry().CodeSize; }
  uint32_t getDepth() const { return entry().Depth; }
  bool isNULL() const { return entry().isNull(); }
  dwarf::Tag getTag() const;
  bool hasChildren() const;
  std::span<const DWARFAttribute> attributes() const;
  /// The first attribute Attr, if present.
  const DWARFAttribute *findAttribute(dwarf::Attribute Attr) const;
  std::optional<DWARFFormValue> find(dwarf::Attribute Attr) const;

  DWARFDie getParent() const;
  /// The first child (a null entry when the list is empty), or invalid when
  /// the DIE has no children.
  DWARFDie getFirstChild() const;
  /// The next entry of the same list (possibly its null entry), or invalid.
  DWARFDie getSibling() const;
  /// The child DIEs, without the null entry.
  std::vector<DWARFDie> children() const;
  /// Offset of the null entry ending the children, if the DIE has children
  /// and the list was terminated.
  std::optional<uint64_t> getNullEntryOffset() const;

  friend bool operator==(const DWARFDie &A, const DWARFDie &B) {
    return A.U == B.U && A.Index == B.Index;
  }

private:
  const DWARFUnit *U = nullptr;
  uint32_t Index = 0;
};

class DWARFUnit {
public:
  /// A unit of Section (of the context's object) with its header and
  /// abbreviation set (owned by the context).
  DWARFUnit(const DWARFContext &Ctx, const DWARFSection &Section, const DWARFUnitHeader &Header,
            const DWARFAbbreviationDeclarationSet &Abbrevs);

  const DWARFContext &getContext() const { return Ctx; }
  const DWARFUnitHeader &getHeader() const { return Header; }
  const DWARFSection &getSection() const { return Section; }
  const DWARFAbbreviationDeclarationSet &getAbbreviations() const { return Abbrevs; }
  uint64_t getOffset() const { return Header.getOffset(); }
  uint16_t getVersion() const { return Header.getVersion(); }
  uint8_t getAddressByteSize() const { return Header.getAddressByteSize(); }
  FormParams getFormParams() const { return Header.getFormParams(); }
  uint64_t getNextUnitOffset() const { return Header.getNextUnitOffset(); }

  /// Reads every entry once; later calls return the first outcome again
  /// (as a new error with the same message). Not safe to call from several
  /// threads at once: DWARFContext::extractDIEs takes the context's lock.
  Error extractDIEs() const;
  /// True once extractDIEs has finished; the entries are then complete and
  /// never change again.
  bool isExtracted() const { return Extracted.load(std::memory_order_acquire); }

  size_t getNumEntries() const { return Entries.size(); }
  const std::vector<DWARFDebugInfoEntry> &entries() const { return Entries; }
  const std::vector<DWARFAttribute> &allAttributes() const { return Attributes; }
  /// The bytes of an attribute's value inside the section.
  std::string_view getBytes(const DWARFAttribute &A) const {
    return Section.Data.substr(A.Offset, A.Size);
  }
  /// The first entry (the unit DIE), or invalid when there are none.
  DWARFDie getUnitDIE() const;
  DWARFDie getDIEAtIndex(uint32_t Index) const;
  /// The entry at exactly this section offset, or invalid.
  DWARFDie getDIEForOffset(uint64_t Offset) const;

  /// DW_AT_str_offsets_base of the unit DIE; for a split unit without one,
  /// the first entry after the .debug_str_offsets header.
  std::optional<uint64_t> getStrOffsetsBase() const;
  /// DW_AT_addr_base (or DW_AT_GNU_addr_base) of the unit DIE.
  std::optional<uint64_t> getAddrBase() const;
  /// DW_AT_stmt_list of the unit DIE.
  std::optional<uint64_t> getStmtListOffset() const;

  /// The text of a string value: inline (DW_FORM_string), from .debug_str
  /// (strp), .debug_line_str (line_strp), or indexed through
  /// .debug_str_offsets (strx forms). Fails, naming the offset or index, when
  /// the string is missing or unterminated, or the form is not a string form.
  Expected<std::string_view> getString(const DWARFFormValue &V) const;
  /// The address of DW_FORM_addr or an addrx form (through .debug_addr).
  Expected<uint64_t> getAddress(const DWARFFormValue &V) const;

private:
  const DWARFContext &Ctx;
  const DWARFSection &Section;
  DWARFUnitHeader Header;
  const DWARFAbbreviationDeclarationSet &Abbrevs;
  mutable std::vector<DWARFDebugInfoEntry> Entries;
  mutable std::vector<DWARFAttribute> Attributes;
  mutable std::string ExtractError;
  mutable std::atomic<bool> Extracted{false};
};

} // namespace vorn::dwarf
