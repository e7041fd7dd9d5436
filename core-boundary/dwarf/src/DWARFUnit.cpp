/*
 * Decodes the entries of one DWARF unit into flat arrays and answers queries about its tree,
 * strings and addresses. extractDIEs walks the unit with a cursor and fills Entries and Attributes
 * in section order; a DWARFDie is a unit plus an index into them, so moving to a parent, child or
 * sibling is an index lookup. Table bases come from the unit DIE, which is read straight from the
 * section while nothing is extracted yet. So getString and getAddress work without a prior
 * extractDIEs, whereas navigation sees just what Entries holds.
 */
#include "vorn/dwarf/DWARFUnit.h"

#include "vorn/dwarf/DWARFContext.h"
#include "vorn/support/Hex.h"


#include <algorithm>
#include <cinttypes>

namespace vorn::dwarf {

// Index is not checked, so only a handle that tests true may get here, not one made by DWARFDie().
const DWARFDebugInfoEntry &DWARFDie::entry() const { return U->entries()[Index]; }

dwarf::Tag DWARFDie::getTag() const {
  const DWARFDebugInfoEntry &E = entry();
  // An entry without an abbreviation, such as the null entry that closes a child list, reports
  // DW_TAG_null.
  return E.Abbrev ? E.Abbrev->getTag() : DW_TAG_null;
}

bool DWARFDie::hasChildren() const {
  const DWARFDebugInfoEntry &E = entry();
  return E.Abbrev && E.Abbrev->hasChildren();
}

std::span<const DWARFAttribute> DWARFDie::attributes() const {
  const DWARFDebugInfoEntry &E = entry();
  // The attributes of all entries share one array, and each entry owns a slice of it: FirstAttr 5
  // with NumAttrs 3 covers elements 5 to 7. The span is invalidated if that array grows.
  return std::span<const DWARFAttribute>(U->allAttributes()).subspan(E.FirstAttr, E.NumAttrs);
}

// Scans in stored order, so the first match wins if an attribute is repeated. The pointer refers
// into the unit's own array.
const DWARFAttribute *DWARFDie::findAttribute(dwarf::Attribute Attr) const {
  for (const DWARFAttribute &A : attributes())
    if (A.Attr == Attr)
      return &A;
  return nullptr;
}

std::optional<DWARFFormValue> DWARFDie::find(dwarf::Attribute Attr) const {
  if (const DWARFAttribute *A = findAttribute(Attr))
    return A->Value;
  return std::nullopt;
}

DWARFDie DWARFDie::getParent() const {
  uint32_t P = entry().Parent;
  // ~0u marks "no parent", as it does for siblings; index 0 cannot serve, because it is the unit
  // DIE.
  return P == ~0u ? DWARFDie() : DWARFDie(U, P);
}

DWARFDie DWARFDie::getFirstChild() const {
  if (!hasChildren() || Index + 1 >= U->getNumEntries())
    return DWARFDie();
  // Entries are stored in preorder, so the first child directly follows its parent. It may be the
  // null entry of an empty list, which callers have to filter.
  return DWARFDie(U, Index + 1);
}

DWARFDie DWARFDie::getSibling() const {
  uint32_t S = entry().Sibling;
  return S == ~0u ? DWARFDie() : DWARFDie(U, S);
}

// Follows the sibling chain, which includes the closing null entry; that one is left out of the
// result.
std::vector<DWARFDie> DWARFDie::children() const {
  std::vector<DWARFDie> Result;
  for (DWARFDie C = getFirstChild(); C; C = C.getSibling())
    if (!C.isNULL())
      Result.push_back(C);
  return Result;
}

// Relies on extractDIEs linking the closing null entry as the last sibling. Yields nothing when
// the entry has no children or its list was never closed.
std::optional<uint64_t> DWARFDie::getNullEntryOffset() const {
  for (DWARFDie C = getFirstChild(); C; C = C.getSibling())
    if (C.isNULL())
      return C.getOffset();
  return std::nullopt;
}

DWARFUnit::DWARFUnit(const DWARFContext &Ctx, const DWARFSection &Section,
                     const DWARFUnitHeader &Header, const DWARFAbbreviationDeclarationSet &Abbrevs)
    : Ctx(Ctx), Section(Section), Header(Header), Abbrevs(Abbrevs) {}

// Once the flag is set, a later call decodes nothing and repeats the first outcome, rebuilding the
// error from the saved text. After a failure, the entries decoded before it stay in Entries.
Error DWARFUnit::extractDIEs() const {
  if (isExtracted()) {
    if (ExtractError.empty())
      return Error::success();
    return createStringError(std::errc::illegal_byte_sequence, ExtractError);
  }
  // Published only when complete, so that readers never see a partial tree.
  struct Publish {
    std::atomic<bool> &Flag;
    // Runs on every return below, including the failing ones, so a failed decode also counts as
    // extracted. The release store makes the writes to Entries, Attributes and ExtractError
    // visible to a thread that sees the flag with acquire ordering.
    ~Publish() { Flag.store(true, std::memory_order_release); }
  } Done{Extracted};
  DWARFDataExtractor Data(Ctx.getDWARFObj(), Section, Ctx.isLittleEndian(),
                          Header.getAddressByteSize());
  DIECursor Cursor(Data, Header, Abbrevs);
  const FormParams Params = Header.getFormParams();
  // Open parents by depth, and the last entry seen at each depth.
  std::vector<uint32_t> Parents;
  std::vector<uint32_t> LastAtDepth;
  while (true) {
    Expected<bool> More = Cursor.next();
    if (!More) {
      Error E = More.takeError();
      ExtractError = toString(std::move(E));
      return createStringError(std::errc::illegal_byte_sequence, ExtractError);
    }
    if (!*More)
      break;
    const DIEEntry &CE = Cursor.entry();
    // Taken before the push, this is the position the entry will have in Entries.
    const auto Index = static_cast<uint32_t>(Entries.size());
    DWARFDebugInfoEntry E;
    E.Offset = CE.Offset;
    E.AbbrevCode = CE.AbbrevCode;
    E.Abbrev = CE.Abbrev;
    E.CodeSize = CE.CodeSize;
    E.Depth = CE.Depth;
    E.EndOffset = CE.EndOffset;
    // Parents[D] is the open entry at depth D, so the parent sits one level up. With entry 0 at
    // depth 0 and entry 1 at depth 1 both open, Parents is {0, 1} and an entry at depth 2 gets
    // Parents[1] = 1. Depth 0 gets ~0u.
    E.Parent = CE.Depth > 0 && CE.Depth <= Parents.size() ? Parents[CE.Depth - 1] : ~0u;
    // Must be read before the loop below appends this entry's attributes.
    E.FirstAttr = static_cast<uint32_t>(Attributes.size());
    E.NumAttrs = static_cast<uint32_t>(Cursor.attributes().size());
    for (const DIEAttributeRef &A : Cursor.attributes()) {
      // The cursor gives only the form and position of each attribute; the value is decoded here.
      // A copy of the offset is passed because extract advances it.
      uint64_t Pos = A.Offset;
      Expected<DWARFFormValue> V =
          DWARFFormValue::extract(A.Form, Data, &Pos, Params, A.ImplicitConst);
      if (!V) {
        ExtractError = "DIE at offset " + hexNumber(CE.Offset) + ": " + AttributeString(A.Attr) +
                       ": " + toString(V.takeError());
        return createStringError(std::errc::illegal_byte_sequence, ExtractError);
      }
      Attributes.push_back({A.Attr, A.Form, A.Offset, A.Size, *V});
    }
    if (LastAtDepth.size() <= CE.Depth)
      LastAtDepth.resize(CE.Depth + 1, ~0u);
    // The sibling index is known only when the next entry at the same depth turns up, so it is
    // patched into the earlier entry now. Null entries are linked too, which ends each closed
    // chain with its terminator.
    if (LastAtDepth[CE.Depth] != ~0u)
      Entries[LastAtDepth[CE.Depth]].Sibling = Index;
    LastAtDepth[CE.Depth] = Index;
    Entries.push_back(E);
    if (CE.isNull() && CE.endsChildren()) {
      // The list at this depth is closed; its parent's list goes on.
      LastAtDepth[CE.Depth] = ~0u;
      if (!Parents.empty())
        Parents.pop_back();
    } else if (CE.hasChildren()) {
      // Cut the stack back to this entry's ancestors first, so that the push puts Index at
      // Parents[CE.Depth], where its children look for it.
      Parents.resize(CE.Depth);
      Parents.push_back(Index);
      if (LastAtDepth.size() <= CE.Depth + 1)
        LastAtDepth.resize(CE.Depth + 2, ~0u);
      // Start a new list one level down; otherwise the first child would be linked as a sibling of
      // the last entry of an earlier list.
      LastAtDepth[CE.Depth + 1] = ~0u;
    }
  }
  return Error::success();
}

DWARFDie DWARFUnit::getUnitDIE() const {
  if (Entries.empty())
    return DWARFDie();
  return DWARFDie(this, 0);
}

DWARFDie DWARFUnit::getDIEAtIndex(uint32_t Index) const {
  if (Index >= Entries.size())
    return DWARFDie();
  return DWARFDie(this, Index);
}

DWARFDie DWARFUnit::getDIEForOffset(uint64_t Offset) const {
  // The binary search needs Entries sorted by offset, which holds because they are appended in the
  // order the cursor meets them.
  auto It = std::lower_bound(Entries.begin(), Entries.end(), Offset,
                             [](const DWARFDebugInfoEntry &E, uint64_t O) { return E.Offset < O; });
  // Only the exact start of an entry matches. With entries at 0xb and 0x2a, offset 0x10 lands on
  // 0x2a and is rejected.
  if (It == Entries.end() || It->Offset != Offset)
    return DWARFDie();
  return DWARFDie(this, static_cast<uint32_t>(It - Entries.begin()));
}

namespace {
/// An attribute of the unit DIE, read with a cursor when the DIEs are not
/// extracted yet.
std::optional<DWARFFormValue> unitDIEAttribute(const DWARFUnit &U, dwarf::Attribute Attr) {
  // Once extraction has finished, the stored entries answer, even when it ended in an error.
  if (U.isExtracted()) {
    if (DWARFDie D = U.getUnitDIE())
      return D.find(Attr);
    return std::nullopt;
  }
  const DWARFContext &Ctx = U.getContext();
  DWARFDataExtractor Data(Ctx.getDWARFObj(), U.getSection(), Ctx.isLittleEndian(),
                          U.getAddressByteSize());
  DIECursor Cursor(Data, U.getHeader(), U.getAbbreviations());
  // A single step is enough, since the unit DIE is the first entry. Errors are consumed and look
  // the same to callers as a missing attribute.
  Expected<bool> More = Cursor.next();
  if (!More) {
    consumeError(More.takeError());
    return std::nullopt;
  }
  if (!*More)
    return std::nullopt;
  for (const DIEAttributeRef &A : Cursor.attributes()) {
    if (A.Attr != Attr)
      continue;
    uint64_t Pos = A.Offset;
    Expected<DWARFFormValue> V =
        DWARFFormValue::extract(A.Form, Data, &Pos, U.getFormParams(), A.ImplicitConst);
    if (!V) {
      consumeError(V.takeError());
      return std::nullopt;
    }
    return *V;
  }
  return std::nullopt;
}

// Tries the section offset class first, then a plain constant, because early DWARF versions wrote
// section offsets with the data4 and data8 forms.
std::optional<uint64_t> sectionOffsetOf(const std::optional<DWARFFormValue> &V) {
  if (!V)
    return std::nullopt;
  if (std::optional<uint64_t> O = V->getAsSectionOffset())
    return O;
  return V->getAsUnsignedConstant();
}
} // namespace

std::optional<uint64_t> DWARFUnit::getStrOffsetsBase() const {
  if (std::optional<uint64_t> B =
          sectionOffsetOf(unitDIEAttribute(*this, DW_AT_str_offsets_base)))
    return B;
  // A split unit owns the whole table of its object: its entries start right
  // after the table's header (length, version, padding).
  if (Header.getUnitType() == DW_UT_split_compile || Header.getUnitType() == DW_UT_split_type)
    return Header.getFormat() == DWARF64 ? 16 : 8;
  return std::nullopt;
}

std::optional<uint64_t> DWARFUnit::getAddrBase() const {
  // The standard attribute takes precedence; the GNU one comes from the split DWARF extension that
  // preceded DWARF 5.
  if (std::optional<uint64_t> B = sectionOffsetOf(unitDIEAttribute(*this, DW_AT_addr_base)))
    return B;
  return sectionOffsetOf(unitDIEAttribute(*this, DW_AT_GNU_addr_base));
}

std::optional<uint64_t> DWARFUnit::getStmtListOffset() const {
  return sectionOffsetOf(unitDIEAttribute(*this, DW_AT_stmt_list));
}

namespace {
// Offset is a by-value copy, so advancing it does not reach the caller. The result is a view of
// the section's bytes and lives no longer than they do.
Expected<std::string_view> stringAt(std::string_view Section, const char *Name, uint64_t Offset) {
  // This also rejects every offset into an empty section, and gives a clearer message than the
  // missing terminator reported below.
  if (Offset >= Section.size())
    return createStringError(std::errc::illegal_byte_sequence,
                             "string offset 0x%" PRIx64 " is beyond the end of %s (size 0x%zx)",
                             Offset, Name, Section.size());
  DataExtractor Data(Section, true, 0);
  Error Err = Error::success();
  std::string_view S = Data.getCStrRef(&Offset, &Err);
  if (Err)
    return createStringError(std::errc::illegal_byte_sequence, "%s: %s", Name,
                             toString(std::move(Err)).c_str());
  return S;
}
} // namespace

Expected<std::string_view> DWARFUnit::getString(const DWARFFormValue &V) const {
  const DWARFObject &Obj = Ctx.getDWARFObj();
  switch (V.getForm()) {
  case DW_FORM_string:
    return V.getBytes();
  case DW_FORM_strp:
    return stringAt(Obj.getStrSection(), ".debug_str", V.getRawUValue());
  case DW_FORM_line_strp:
    return stringAt(Obj.getLineStrSection(), ".debug_line_str", V.getRawUValue());
  case DW_FORM_strx:
  case DW_FORM_strx1:
  case DW_FORM_strx2:
  case DW_FORM_strx3:
  case DW_FORM_strx4:
  case DW_FORM_GNU_str_index: {
    // An index form takes two steps: the index selects a slot in .debug_str_offsets, and that slot
    // holds the offset into .debug_str.
    std::optional<uint64_t> Base = getStrOffsetsBase();
    if (!Base)
      return createStringError(std::errc::invalid_argument,
                               "string index %" PRIu64 " in unit at offset 0x%" PRIx64
                               " without DW_AT_str_offsets_base",
                               V.getRawUValue(), getOffset());
    const DWARFSection &Sec = Obj.getStrOffsetsSection();
    DWARFDataExtractor Data(Obj, Sec, Obj.isLittleEndian(), 0);
    const uint8_t Size = Header.getFormParams().getDwarfOffsetByteSize();
    uint64_t Index = V.getRawUValue();
    // Bounds the index so that the sum below cannot wrap around to a low, seemingly valid
    // position.
    if (Index > (UINT64_MAX - *Base) / Size)
      return createStringError(std::errc::illegal_byte_sequence,
                               "string index %" PRIu64 " is out of range", Index);
    // With base 8 and 4-byte slots, index 3 is read at 8 + 3 * 4 = 20.
    uint64_t Pos = *Base + Index * Size;
    Error Err = Error::success();
    uint64_t StrOffset = Data.getRelocatedValue(Size, &Pos, nullptr, &Err);
    if (Err)
      return createStringError(std::errc::illegal_byte_sequence,
                               "string index %" PRIu64 " in .debug_str_offsets: %s", Index,
                               toString(std::move(Err)).c_str());
    return stringAt(Obj.getStrSection(), ".debug_str", StrOffset);
  }
  default:
    return createStringError(std::errc::invalid_argument, "%s is not a string form",
                             FormEncodingString(V.getForm()).c_str());
  }
}

// DW_FORM_addr carries the address itself; the other address forms hold an index into .debug_addr,
// counted from the unit's address base.
Expected<uint64_t> DWARFUnit::getAddress(const DWARFFormValue &V) const {
  if (V.getForm() == DW_FORM_addr)
    return V.getRawUValue();
  std::optional<uint64_t> Index = V.getAsIndex();
  // Having an index is not enough: the form must be of the address class, so that an index into
  // some other table is not looked up here.
  if (!Index || DWARFFormValue::getFormClass(V.getForm()) != DWARFFormValue::FC_Address)
    return createStringError(std::errc::invalid_argument, "%s is not an address form",
                             FormEncodingString(V.getForm()).c_str());
  std::optional<uint64_t> Base = getAddrBase();
  if (!Base)
    return createStringError(std::errc::invalid_argument,
                             "address index %" PRIu64 " in unit at offset 0x%" PRIx64
                             " without DW_AT_addr_base",
                             *Index, getOffset());
  const DWARFObject &Obj = Ctx.getDWARFObj();
  const uint8_t Size = Header.getAddressByteSize();
  // Same wraparound guard as for string indexes. DWARFUnitHeader::extract admits only sizes 1, 2,
  // 4 and 8, so the divisor is not zero for a header it produced.
  if (*Index > (UINT64_MAX - *Base) / Size)
    return createStringError(std::errc::illegal_byte_sequence,
                             "address index %" PRIu64 " is out of range", *Index);
  DWARFDataExtractor Data(Obj, Obj.getAddrSection(), Obj.isLittleEndian(), Size);
  uint64_t Pos = *Base + *Index * Size;
  Error Err = Error::success();
  uint64_t A = Data.getRelocatedValue(Size, &Pos, nullptr, &Err);
  if (Err)
    return createStringError(std::errc::illegal_byte_sequence,
                             "address index %" PRIu64 " in .debug_addr: %s", *Index,
                             toString(std::move(Err)).c_str());
  return A;
}

} // namespace vorn::dwarf
