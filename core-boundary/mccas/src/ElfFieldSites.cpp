/*
 * Finds the places in DWARF sections where relocated fields are expected by parsing the DWARF
 * itself, and gives each place a class for the kind of value it holds. debugFieldSites picks a
 * parser by section name; the walk over the debug info also collects the starts of location lists,
 * without which the location sections cannot be read. The two recorders gather sites piece by
 * piece instead, and hand them over only if the pieces cover the section without a gap. Input that
 * does not parse ends a walk quietly, with the sites found so far kept.
 */
#include "ElfFieldSites.h"

#include "Coding.h"
#include "DwarfCodec.h"
#include "vorn/dwarf/DIECursor.h"
#include "vorn/dwarf/DWARFAbbreviationDeclaration.h"
#include "vorn/dwarf/DWARFUnitHeader.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>

namespace vorn::mccasformats::v1::elfcodec {

using namespace vorn::dwarf;
using dwarfcodec::DW_OP_addr, dwarfcodec::DW_OP_implicit_pointer,
    dwarfcodec::DW_OP_GNU_implicit_pointer;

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
  // A base to which the attribute code is added, placed above the plain classes so that the two
  // ranges do not meet. DW_AT_location (0x02) gives 0x102 and DW_AT_stmt_list (0x10) gives 0x110.
  SectionOffsetOfAttribute = 0x100,
};


std::string_view sectionNamed(const elf::File &F, std::string_view Name, std::string_view Image) {
  // The first match wins. The view points into Image, and callers below compare its address to
  // tell whether they are looking at the same section.
  for (const elf::Section &S : F.Sections)
    if (S.Name == Name && S.hasFileBytes() && !S.isCompressed())
      return Image.substr(S.Offset, S.Size);
  return {};
}

/// Whether a section offset held by Attr is that of a location list.
bool isLocationListAttribute(dwarf::Attribute Attr) {
  switch (Attr) {
  case DW_AT_location:
  case DW_AT_string_length:
  case DW_AT_return_addr:
  case DW_AT_data_member_location:
  case DW_AT_frame_base:
  case DW_AT_segment:
  case DW_AT_static_link:
  case DW_AT_use_location:
  case DW_AT_vtable_elem_location:
    return true;
  default:
    return false;
  }
}

} // namespace

void addAttributeSites(uint16_t Attr, uint16_t Form, uint64_t Offset, std::string_view V,
                       const FormParams &P, DebugInfoFields &Out) {
  std::vector<FieldSite> &Sites = Out.Sites;
  switch (Form) {
  case DW_FORM_addr:
    Sites.push_back({Offset, Address});
    break;
  case DW_FORM_strp:
    Sites.push_back({Offset, StringOffset});
    break;
  case DW_FORM_line_strp:
    Sites.push_back({Offset, LineStringOffset});
    break;
  case DW_FORM_strp_sup:
  case DW_FORM_GNU_strp_alt:
    Sites.push_back({Offset, SupplementaryString});
    break;
  case DW_FORM_ref_addr:
  case DW_FORM_GNU_ref_alt:
    Sites.push_back({Offset, InfoReference});
    break;
  case DW_FORM_sec_offset:
    // The site is recorded for any attribute. For a location list the value itself is kept as
    // well, since it is where addLocationSites has to start reading.
    Sites.push_back({Offset, SectionOffsetOfAttribute + static_cast<uint32_t>(Attr)});
    if (isLocationListAttribute(static_cast<dwarf::Attribute>(Attr)))
      Out.LocationLists.push_back(coding::readLE(V));
    break;
  case DW_FORM_exprloc:
  case DW_FORM_block1: {
    // The first operation of a location expression: an address, or the
    // DIE an implicit pointer points at.
    uint64_t Prefix = 1; // a one-byte length in the forms GCC uses here
    // A set high bit means that the ULEB length goes on in a second byte, so expressions of 128
    // bytes or more get no site. The length of a block1 is a single byte whatever its value, hence
    // the test on the form.
    if (Form == DW_FORM_exprloc && (V.empty() || static_cast<uint8_t>(V[0]) & 0x80))
      break;
    if (V.size() < Prefix + 1)
      break;
    uint8_t Op = static_cast<uint8_t>(V[Prefix]);
    // The operand follows the length byte and the operation. For a value at offset 100, the length
    // is at 100, the operation at 101 and the address at 102.
    if (Op == DW_OP_addr && V.size() >= Prefix + 1 + P.AddrSize)
      Sites.push_back({Offset + Prefix + 1, ExpressionAddress});
    else if ((Op == DW_OP_implicit_pointer || Op == DW_OP_GNU_implicit_pointer) &&
             V.size() >= Prefix + 1 + P.getRefAddrByteSize())
      Sites.push_back({Offset + Prefix + 1, ExpressionReference});
    break;
  }
  default:
    break;
  }
}

namespace {

/// The site of a unit's abbreviation offset, the unit starting at Start.
FieldSite abbrevOffsetSite(uint64_t Start, const FormParams &P) {
  // Skips the length and the version and, from version 5 on, the unit type and address size bytes
  // too. In 32-bit DWARF that is 4 + 2 = 6 bytes into a version 4 unit and 4 + 4 = 8 into a
  // version 5 one.
  return {Start + getUnitLengthFieldByteSize(P.Format) + (P.Version >= 5 ? 4 : 2), AbbrevOffset};
}

/// The sites of one unit's DIEs, appended to Out.
void addUnitSites(const DWARFDataExtractor &Data, const DWARFUnitHeader &U,
                  const DWARFAbbreviationDeclarationSet &Abbrevs, DebugInfoFields &Out) {
  FormParams P = U.getFormParams();
  DIECursor C(Data, U, Abbrevs);
  std::string_view Bytes = Data.getData();
  for (;;) {
    Expected<bool> More = C.next();
    // A DIE that cannot be read ends this unit alone; addInfoSites goes on with the next one.
    if (!More) {
      consumeError(More.takeError());
      return;
    }
    if (!*More)
      return;
    // Null entries close a list of children and are not DIEs, so nothing can refer to them.
    if (!C.entry().isNull())
      Out.DieOffsets.push_back(C.entry().Offset);
    for (const DIEAttributeRef &A : C.attributes()) {
      // An indirect value starts with its form code: its sites are not
      // predicted.
      if (A.Form != A.ValueForm || !mayHoldSites(A.ValueForm))
        continue;
      addAttributeSites(A.Attr, A.ValueForm, A.Offset, Bytes.substr(A.Offset, A.Size), P, Out);
    }
  }
}

void addInfoSites(std::string_view Info, std::string_view AbbrevSection, DebugInfoFields &Sites) {
  DWARFDataExtractor Data(Info, true, 0);
  // Parsed abbreviation sets by offset, as units may share one. A set that failed to parse is kept
  // as null, so that it is not tried again for the next unit.
  std::map<uint64_t, std::unique_ptr<DWARFAbbreviationDeclarationSet>> Sets;
  uint64_t Pos = 0;
  while (Pos < Info.size()) {
    uint64_t Start = Pos;
    Expected<DWARFUnitHeader> U = DWARFUnitHeader::extract(Data, &Pos);
    if (!U) {
      consumeError(U.takeError());
      return;
    }
    // Needs the header alone, so it is recorded even when the abbreviations of the unit turn out
    // to be unreadable.
    Sites.Sites.push_back(abbrevOffsetSite(Start, U->getFormParams()));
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
    // Continues from the length in the unit header, not from where the DIE walk stopped, so a unit
    // read in part does not upset the next.
    Pos = U->getNextUnitOffset();
  }
}

/// The addresses of the location lists that start at Starts (offsets into
/// B): version 5 entries, or version 4 address pairs. A list that does not
/// read ends where it stops reading.
void addLocationSites(std::string_view B, bool Version5, std::vector<uint64_t> Starts,
                      std::vector<FieldSite> &Sites) {
  // Several attributes may name the same list, which would otherwise be read twice. The order also
  // allows the loop to stop at the first start beyond the section.
  std::sort(Starts.begin(), Starts.end());
  Starts.erase(std::unique(Starts.begin(), Starts.end()), Starts.end());
  for (uint64_t Start : Starts) {
    if (Start >= B.size())
      break;
    coding::Reader R(B);
    R.seek(Start);
    uint64_t V;
    // An expression whose first operation is an implicit pointer: the DIE
    // it points at (a 4-byte debug-info offset in the units GCC writes).
    auto Expr = [&](size_t LengthBytes) {
      std::string_view E;
      // Zero asks for the ULEB length of version 5 lists; version 4 lists pass 2 for their
      // two-byte length.
      if (LengthBytes ? !R.fixed(LengthBytes, V) : !R.uleb(V))
        return false;
      uint64_t At = R.pos();
      if (!R.bytes(V, E))
        return false;
      // Five bytes are the operation and its 4-byte operand. At is where the operation stands, so
      // the operand is at At + 1.
      if (E.size() >= 5 && (static_cast<uint8_t>(E[0]) == DW_OP_implicit_pointer ||
                            static_cast<uint8_t>(E[0]) == DW_OP_GNU_implicit_pointer))
        Sites.push_back({At + 1, ExpressionReference});
      return true;
    };
    if (!Version5) {
      while (R.remaining() >= 16) {
        uint64_t At = R.pos(), Begin = 0, End = 0;
        R.fixed(8, Begin);
        R.fixed(8, End);
        // A pair of zeros ends a version 4 list and gets no sites.
        if (Begin == 0 && End == 0)
          break;
        // A first word of all ones selects a new base address, which is the second word. No
        // expression follows such a pair, so reading one here would put the reader out of step.
        if (Begin == ~0ull) {
          Sites.push_back({At + 8, Address});
          continue;
        }
        Sites.push_back({At, Address});
        Sites.push_back({At + 8, Address});
        if (!Expr(2))
          break;
      }
      continue;
    }
    auto Addr = [&] {
      // The position is noted before the read moves past it.
      Sites.push_back({R.pos(), Address});
      return R.fixed(8, V);
    };
    for (bool More = true; More;) {
      uint8_t Kind;
      if (!R.byte(Kind))
        break;
      switch (Kind) {
      case 1: // base_addressx
        More = R.uleb(V);
        break;
      case 2: // startx_endx
      case 3: // startx_length
      case 4: // offset_pair
        // The operands are indices or offsets from a base, not addresses, so a site can come from
        // the expression alone. The chain keeps the reads in order and stops at the first that
        // fails.
        More = R.uleb(V) && R.uleb(V) && Expr(0);
        break;
      case 5: // default_location
        More = Expr(0);
        break;
      case 6: // base_address
        More = Addr();
        break;
      case 7: // start_end
        More = Addr() && Addr() && Expr(0);
        break;
      case 8: // start_length
        More = Addr() && R.uleb(V) && Expr(0);
        break;
      case 9: // GNU view pair
        // A view pair carries no expression; it precedes the entry it belongs to.
        More = R.uleb(V) && R.uleb(V);
        break;
      default: // end of list, or what this does not know
        More = false;
      }
    }
  }
}

void addLineSites(std::string_view Bytes, std::vector<FieldSite> &Sites) {
  uint64_t Pos = 0;
  while (Pos < Bytes.size()) {
    std::optional<uint64_t> Size = dwarfcodec::unitSize(Bytes.substr(Pos));
    if (!Size)
      return;
    // The cursor gets the table's position in the section along with its bytes, and fills Sites
    // while codeLineTable runs over it. The view ends with the table, so reading cannot run into
    // the next one.
    LineSiteCursor<dwarfcodec::SplitCursor> Cur(Pos, Sites, Bytes.substr(Pos, *Size));
    if (Error E = dwarfcodec::codeLineTable(Cur)) {
      consumeError(std::move(E));
      return;
    }
    Pos += *Size;
  }
}

/// The units of an address-range section, each with its header fields
/// read by Header (answering where its entries start, or nothing), then
/// Entries over them; DWARF32 units only.
template <typename HeaderFn, typename EntriesFn>
void forEachRangeUnit(std::string_view B, HeaderFn Header, EntriesFn Entries) {
  coding::Reader R(B);
  while (!R.atEnd()) {
    uint64_t Start = R.pos(), Len;
    // Lengths from DW_LENGTH_lo_reserved up include the mark of 64-bit DWARF. The bound by the
    // remaining bytes puts End inside the section, so the seek below is valid.
    if (!R.fixed(4, Len) || Len >= DW_LENGTH_lo_reserved || Len > R.remaining())
      return;
    uint64_t End = R.pos() + Len;
    // When Header gives no start, or one beyond the unit, just this unit is skipped: the seek to
    // End resumes at the next one.
    std::optional<uint64_t> First = Header(R, Start, End);
    if (First && *First <= End) {
      R.seek(*First);
      Entries(R, End);
    }
    R.seek(End);
  }
}

void addRangeListSites(std::string_view B, std::vector<FieldSite> &Sites) {
  forEachRangeUnit(
      B,
      [](coding::Reader &R, uint64_t, uint64_t) -> std::optional<uint64_t> {
        uint64_t Version, AddrSize, Seg, Count;
        if (!R.fixed(2, Version) || Version != 5 || !R.fixed(1, AddrSize) || AddrSize != 8 ||
            !R.fixed(1, Seg) || !R.fixed(4, Count) || Count > R.remaining() / 4)
          return std::nullopt;
        // Steps over the table of 4-byte list offsets, for instance 12 bytes when Count is 3.
        return R.pos() + 4 * Count;
      },
      [&](coding::Reader &R, uint64_t End) {
        uint64_t V;
        auto Addr = [&] {
          Sites.push_back({R.pos(), Address});
          return R.fixed(8, V);
        };
        // The lists of a unit follow one another, so the loop runs to the end of the unit and not
        // to the first end-of-list entry.
        while (R.pos() < End) {
          uint8_t Kind;
          if (!R.byte(Kind))
            return;
          bool Ok = true;
          switch (Kind) {
          case 0: // end of list
            break;
          case 1: // base_addressx
            Ok = R.uleb(V);
            break;
          case 2: // startx_endx
          case 3: // startx_length
          case 4: // offset_pair
            Ok = R.uleb(V) && R.uleb(V);
            break;
          case 5: // base_address
            Ok = Addr();
            break;
          case 6: // start_end
            Ok = Addr() && Addr();
            break;
          case 7: // start_length
            Ok = Addr() && R.uleb(V);
            break;
          // The length of an unknown entry cannot be told, so the rest of this unit is given up.
          default:
            Ok = false;
          }
          if (!Ok)
            return;
        }
      });
}

void addARangeSites(std::string_view B, std::vector<FieldSite> &Sites) {
  forEachRangeUnit(
      B,
      [&](coding::Reader &R, uint64_t Start, uint64_t) -> std::optional<uint64_t> {
        uint64_t Version, AddrSize, Seg;
        if (!R.fixed(2, Version))
          return std::nullopt;
        // Recorded ahead of the checks on the address size, so the reference stays listed even if
        // the tuples are skipped.
        Sites.push_back({R.pos(), InfoReference});
        // Version is reused to read past the debug-info offset; its value does not matter here.
        if (!R.fixed(4, Version) || !R.fixed(1, AddrSize) || AddrSize != 8 || !R.fixed(1, Seg))
          return std::nullopt;
        // The tuples start at a multiple of their size from the unit.
        return Start + 16;
      },
      [&](coding::Reader &R, uint64_t End) {
        // The header takes 12 bytes and is padded to 16. A tuple is an address and a length, and
        // the site goes to the first of the two.
        for (uint64_t At = R.pos(); At + 16 <= End; At += 16)
          Sites.push_back({At, Address});
      });
}

/// Version 4 range lists: pairs of addresses.
void addRangeSites(std::string_view B, std::vector<FieldSite> &Sites) {
  // The pairs are not told apart, so the words of base selections and of closing zero pairs are
  // listed as well.
  for (uint64_t At = 0; At + 8 <= B.size(); At += 8)
    Sites.push_back({At, Address});
}

} // namespace

void addLineValueSite(size_t N, uint64_t At, std::vector<FieldSite> &Sites) {
  // The width alone decides the class: 8 bytes make an address, 4 a line string offset, and other
  // widths give no site.
  if (N == 8)
    Sites.push_back({At, Address});
  else if (N == 4)
    Sites.push_back({At, LineStringOffset});
}

void LineSiteRecorder::table(uint64_t Start, uint64_t End, std::vector<FieldSite> Sites) {
  Tables.push_back({Start, End, std::move(Sites)});
}

std::optional<std::vector<FieldSite>> LineSiteRecorder::take(const elf::File &F,
                                                             std::string_view Image) {
  std::string_view Line = sectionNamed(F, ".debug_line", Image);
  if (Line.empty())
    return std::nullopt;
  // Tables are recorded by their position in Image, so the section's own start has to be known to
  // compare them and to make the offsets relative.
  uint64_t Start = static_cast<uint64_t>(Line.data() - Image.data()), At = Start;
  std::vector<FieldSite> Sites;
  for (Table &T : Tables) {
    if (T.Start < Start || T.End > Start + Line.size())
      continue; // a table of another section
    // Tables must join in the order they were recorded. For a section from 1000 to 1300, tables
    // 1000 to 1120 and 1120 to 1300 are accepted; if the second began at 1130, its gap would make
    // the result empty and leave the parsing to the caller.
    if (T.Start != At)
      return std::nullopt;
    for (const FieldSite &Site : T.Sites)
      Sites.push_back({Site.Offset - Start, Site.Class});
    At = T.End;
  }
  // The last table has to reach the end of the section. Tables are cleared on success alone, so
  // after a failed attempt they are still there.
  if (At != Start + Line.size())
    return std::nullopt;
  Tables.clear();
  return Sites;
}

void InfoSiteRecorder::unit(uint64_t At, const FormParams &P, uint64_t TotalSize) {
  // A unit that does not follow the previous one (bytes of the section not
  // rebuilt as units) leaves the fields incomplete.
  Complete = Complete && At == Next;
  // Where the next unit has to start. It is set after the comparison above, and once Complete is
  // false a later unit that fits does not restore it.
  Next = At + TotalSize;
  Params = P;
  // At is a position in the image; taking off Base makes the site relative to the section, like
  // those of addInfoSites.
  Fields.Sites.push_back(abbrevOffsetSite(At - Base, P));
}

std::optional<DebugInfoFields> InfoSiteRecorder::take(const elf::File &F,
                                                      std::string_view Image) {
  std::string_view Info = sectionNamed(F, ".debug_info", Image);
  // The recorded range must be exactly the .debug_info section of this very image, compared by
  // address and size.
  if (!Started || Recording || !Complete || Info.data() != Image.data() + Base ||
      Info.size() != End - Base)
    return std::nullopt;
  // Marks which bytes the fields describe, so that debugFieldSites accepts them as its memo
  // instead of parsing the section again.
  Fields.ReadFrom = Info;
  // The fields are moved out below, so a second call has to find nothing until recording starts
  // anew.
  Started = false;
  return std::move(Fields);
}

std::vector<FieldSite> debugFieldSites(const elf::File &F, uint32_t Target,
                                       std::string_view Image,
                                       std::optional<DebugInfoFields> *Memo,
                                       std::vector<uint64_t> *DieOffsets,
                                       const std::vector<FieldSite> *LineSites) {
  std::vector<FieldSite> Sites;
  if (Target == 0 || Target >= F.Sections.size())
    return Sites;
  const elf::Section &S = F.Sections[Target];
  if (!S.isDebug() || S.isCompressed() || !S.hasFileBytes())
    return Sites;
  std::string_view Bytes = Image.substr(S.Offset, S.Size);
  std::string_view Abbrevs = sectionNamed(F, ".debug_abbrev", Image);
  std::optional<DebugInfoFields> Unkept;
  // Without a memo from the caller the parse goes into a local that lives as long as this call, so
  // InfoOf can return a reference in both cases.
  std::optional<DebugInfoFields> &Kept = Memo ? *Memo : Unkept;
  auto InfoOf = [&](std::string_view Info) -> const DebugInfoFields & {
    // The memo is recognised by the address and size of the section's bytes, not by their
    // contents. Whoever changes those bytes in place must reset the memo, or the old sites are
    // returned.
    if (!Kept || Kept->ReadFrom.data() != Info.data() || Kept->ReadFrom.size() != Info.size()) {
      Kept.emplace();
      Kept->ReadFrom = Info;
      addInfoSites(Info, Abbrevs, *Kept);
    }
    return *Kept;
  };
  if (S.Name == ".debug_info")
    Sites = InfoOf(Bytes).Sites;
  else if (S.Name == ".debug_loclists" || S.Name == ".debug_loc") {
    // Location lists can be read only from known starts, so the debug info is parsed first, or
    // taken from the memo. DieOffsets is filled on this path and left as it was for other
    // sections.
    const DebugInfoFields &Info = InfoOf(sectionNamed(F, ".debug_info", Image));
    addLocationSites(Bytes, S.Name == ".debug_loclists", Info.LocationLists, Sites);
    if (DieOffsets)
      *DieOffsets = Info.DieOffsets;
  }
  else if (S.Name == ".debug_line" && LineSites &&
           Bytes.data() == sectionNamed(F, ".debug_line", Image).data())
    Sites = *LineSites;
  else if (S.Name == ".debug_line")
    addLineSites(Bytes, Sites);
  else if (S.Name == ".debug_rnglists")
    addRangeListSites(Bytes, Sites);
  else if (S.Name == ".debug_aranges")
    addARangeSites(Bytes, Sites);
  else if (S.Name == ".debug_ranges")
    addRangeSites(Bytes, Sites);
  // Sorted and unique, whatever the units held; well-formed DWARF gives
  // them in strictly increasing order, which the sort keeps as it is.
  auto ByOffset = [](const FieldSite &A, const FieldSite &B) { return A.Offset < B.Offset; };
  // Looks for a neighbour that is not strictly greater. Finding none proves the list sorted and
  // free of duplicates in one pass, and the sort is skipped.
  if (std::adjacent_find(Sites.begin(), Sites.end(), [](const FieldSite &A, const FieldSite &B) {
        return A.Offset >= B.Offset;
      }) == Sites.end())
    return Sites;
  std::sort(Sites.begin(), Sites.end(), ByOffset);
  // Leaves one site for an offset, even where two with different classes were recorded there.
  Sites.erase(std::unique(Sites.begin(), Sites.end(),
                          [](const FieldSite &A, const FieldSite &B) {
                            return A.Offset == B.Offset;
                          }),
              Sites.end());
  return Sites;
}

} // namespace vorn::mccasformats::v1::elfcodec
