// The relocations of an ELF object's DWARF sections coded against the sites
// of the fields they relocate (ElfFieldSites.h): offsets and targets are
// predicted, addends are the resolved fields', or, for the string offsets the
// stored units keep zero (elfcodec::StoredOffset), the strings named by the
// hash of their contents. So the codes of a stretch of DWARF depend only on
// that stretch, wherever it sits.
#pragma once

#include "ElfCodec.h"
#include "ElfFieldSites.h"
#include "StringIndex.h"

#include <optional>
#include <unordered_map>
#include <vector>

namespace vorn::mccasformats::v1::elfcodec {

/// What coding the relocations of one RELA section at sites needs besides
/// the entries; both directions make it alike from the file.
struct SiteContext {
  std::vector<FieldSite> Sites;
  FieldAddend Field;
  /// By symbol index; symbols past the end are Resolved.
  std::vector<StoredOffset> SymbolKinds;
  /// The strings of the string section by the hash of their contents.
  StringIndex Strings;
  /// Values of the symbols, to turn string offsets into addends.
  std::vector<uint64_t> SymbolValues;
  /// For a location-list section: where each DIE of the debug info starts,
  /// in order, so that an implicit pointer names its DIE by its place.
  std::vector<uint64_t> DieOffsets;

  StoredOffset kindOf(uint64_t Sym) const {
    return Sym < SymbolKinds.size() ? SymbolKinds[Sym] : StoredOffset::Resolved;
  }
};

/// The context for section Rela of F whose image (the file with its DWARF
/// fields resolved as stored) is Image; nothing when Rela does not relocate
/// an uncompressed DWARF section whose structure gives sites. Memo is
/// debugFieldSites' (the calls for the RELA sections of one image share it),
/// and so are LineSites.
std::optional<SiteContext> siteContext(const elf::File &F, uint32_t Rela, std::string_view Image,
                                       std::optional<DebugInfoFields> *Memo = nullptr,
                                       const std::vector<FieldSite> *LineSites = nullptr);

/// The entries as codes, each a ULEB:
///   even: a run of (code >> 1) + 1 entries, each at the next site, against
///         the predicted target, with the predicted addend, then the payloads
///         of the run's entries that have one, in order;
///   odd:  one entry; code >> 3 is k + 1 when it is at the k-th site after
///         the next, 0 when its offset follows (delta from the previous
///         entry's); bit 1: its symbol (delta from the previous entry's) and
///         type (ULEB) follow, else the predicted target; bit 2: its addend
///         follows (delta from the base prediction), else the predicted one
///         (with its payload).
/// The predicted target is that of the last entry at a site of the same
/// class, else the previous entry's. The predicted addend of a Resolved
/// target is the base prediction: the resolved field's value less the
/// symbol's, else the previous addend of the symbol; a String target's
/// payload is the 3-byte hash of the string it points at (when the string's
/// hash is its own); an InfoOffset target's the place of the DIE it points
/// at against the previous one's (DieOffsets), else its addend against the
/// symbol's previous one. Piece ends (EntryEnds, ChosenCuts) follow the
/// contents.
CodedEntries encodeRelocationsAtSites(std::string_view Entries, const SiteContext &C);
/// Decodes Count entries into Out (Count * 24 bytes).
Error decodeRelocationsAtSites(std::string_view Stream, uint64_t Count, const SiteContext &C,
                               char *Out);

} // namespace vorn::mccasformats::v1::elfcodec
