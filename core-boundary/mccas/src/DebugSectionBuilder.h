// Storing the DWARF sections of one object file as blocks, for every
// container codec: strings one block each, abbreviations and line tables
// split by their codecs, units as trees of DIE blocks, address tables coded.
// Containers name the sections their own way ("__debug_info", ".debug_info");
// the builder takes the name without that prefix ("debug_info").
#pragma once

#include "BlockBuilder.h"
#include "DIECodec.h"
#include "DwarfCodec.h"

#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace vorn::mccasformats::v1 {

class DebugSectionBuilder {
public:
  explicit DebugSectionBuilder(BlockBuilder &Blocks) : Blocks(Blocks) {}

  /// Starts an attempt. Salt keeps memoized abbreviation splits of differently
  /// checked attempts apart.
  void reset(uint64_t Salt);
  /// Function entries (addresses) where line-table pieces may start; sorted.
  dwarfcodec::LineCutAddresses &functionEntries() { return Entries; }
  /// Stores the abbreviation section first: units refer to it.
  Error setAbbrevSection(std::string_view Bytes);
  /// Stores a string section ("debug_str" or "debug_line_str") before the
  /// units, which code their string offsets by the strings' contents.
  Error setStringSection(std::string_view DwarfName, std::string_view Bytes);
  /// Whether the units' DW_FORM_strp fields are stored as 0 (an ELF object's
  /// relocations hold them): the distinct data then has nothing for them.
  /// A unit with one that is not 0 is split without.
  void setStringOffsetsZero(bool Zero) { StrZero = Zero; }
  /// Whether a section that is one block of its own kind (a unit list, a
  /// single line table, location lists, an address table, the abbreviations)
  /// is that block, with no "mc:section" around it (the ELF file body lists
  /// such blocks directly).
  void setSectionsUnwrapped(bool Unwrapped) { Unwrap = Unwrapped; }
  /// Location lists are cut into pieces after about one list in Mask + 1
  /// (a power of two less one; 15 unless set).
  void setLocationListCutMask(unsigned Mask) { LocCutMask = Mask; }
  /// Abbreviation declarations are chunked after about one in Mask + 1 (7
  /// unless set). Call before setAbbrevSection.
  void setAbbrevCutMask(unsigned Mask) { AbbrevCutMask = Mask; }
  /// A string section lists its strings in runs of about 2^Bits (see
  /// BlockBuilder::groupRuns).
  void setStringRunBits(unsigned Bits) { StringRunBits = Bits; }
  /// Far DIE references name their targets' blocks (true unless set).
  void setFarReferencesNamed(bool Named) { NameFar = Named; }
  /// The "mc:section" block of one DWARF section (or its one block, above); a section that does not
  /// split (or does not come back when parts are checked) is kept whole.
  Expected<cas::ObjectRef> buildSection(std::string_view DwarfName, std::string_view Bytes);

  /// "debug_info" from "__debug_info" or ".debug_info".
  static std::string_view dwarfName(std::string_view SectionName);

private:
  Expected<cas::ObjectRef> buildContent(std::string_view DwarfName, std::string_view Bytes);
  Expected<cas::ObjectRef> wrapDebugData(BlockKind K, std::string_view Bytes);
  /// The section block listing L; with Unwrap and one block in L that a file
  /// body may hold for a section (Single), that block.
  Expected<cas::ObjectRef> section(const RefList &L, bool Single);
  /// Index (if any) gets each string's offset and hash.
  Expected<cas::ObjectRef> buildStrings(BlockKind K, std::string_view Bytes,
                                        StringIndex *Index = nullptr);
  Expected<cas::ObjectRef> buildAbbrevs(std::string_view Bytes);
  Expected<cas::ObjectRef> buildAbbrevsUncached(std::string_view Bytes);
  Expected<cas::ObjectRef> buildLineTables(std::string_view Bytes);
  /// `__debug_loclists` (Version5) or `__debug_loc`: one "mc:debug_loc_section".
  Expected<cas::ObjectRef> buildLocationLists(std::string_view Bytes, bool Version5);
  Expected<cas::ObjectRef> buildLineTable(std::string_view Table);
  /// Stores what Cur split off: a block of kind DistinctKind with Distinct,
  /// then one block a piece (the first of kind FirstPieceKind, the others of
  /// PieceKind), all referred to by one block of kind SectionKind.
  Expected<cas::ObjectRef> storeSplit(const dwarfcodec::SplitCursor &Cur, BlockKind DistinctKind,
                                      std::string_view Distinct, BlockKind FirstPieceKind,
                                      BlockKind PieceKind, BlockKind SectionKind);
  Expected<cas::ObjectRef> buildInfo(std::string_view Bytes);
  Expected<cas::ObjectRef> buildUnit(std::string_view Unit, const dwarf::DWARFUnitHeader &U);
  Expected<cas::ObjectRef> buildAddressTable(std::string_view DwarfName, std::string_view Bytes);
  /// The abbreviation set at Offset of the stored abbreviation section, or
  /// nothing when it does not parse or the block does not rebuild the bytes
  /// the units were read with.
  std::shared_ptr<const diecodec::AbbrevTable> abbrevTable(uint64_t Offset);

  BlockBuilder &Blocks;
  uint64_t Salt = 0;
  dwarfcodec::LineCutAddresses Entries;
  /// What the units split so far say of the location lists.
  dwarfcodec::LocationViewStarts LocationViews;
  std::optional<std::string_view> AbbrevBytes;
  std::optional<cas::ObjectRef> AbbrevRef;
  std::map<uint64_t, std::shared_ptr<const diecodec::AbbrevTable>> AbbrevTables;
  /// A string section stored before the units, and its index.
  struct StoredStrings {
    cas::ObjectRef Ref;
    std::shared_ptr<const StringIndex> Index;
  };
  std::optional<StoredStrings> Str, LineStr;
  bool StrZero = false;
  bool Unwrap = false;
  unsigned LocCutMask = 15;
  unsigned AbbrevCutMask = 7;
  unsigned StringRunBits = BlockBuilder::DefaultRunBits;
  bool NameFar = true;
};

} // namespace vorn::mccasformats::v1
