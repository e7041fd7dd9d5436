// Compact coding of the per-object ELF structures (section header table,
// relocation entries, symbol entries), and the relocated fields of the DWARF
// sections, which a relocatable object leaves zero and which are stored with
// the values the relocations give them.
#pragma once

#include "Coding.h"
#include "ElfReader.h"
#include "LocalCalls.h"
#include "vorn/support/Error.h"

#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <type_traits>

namespace vorn::mccasformats::v1::elfcodec {

/// Bits of the first byte of the coded section header table.
enum SectionHeaderFlags : uint8_t {
  /// The DWARF sections are stored with their relocated fields resolved.
  ResolvedDebugFields = 1,
  /// The local calls of the code sections (fixups::LocalCall) follow the
  /// headers; their displacements are stored as 0.
  LocalCallSites = 2,
  /// The headers' fields but their offsets and sizes (their layout) are
  /// coded apart, in a block of their own, which a rebuild that only changes
  /// section sizes keeps (offsets move with the sizes: GNU as writes the
  /// relocation sections' bytes after the others); offsets and sizes stay in
  /// the table's own block.
  LayoutApart = 4,
  /// The ELF header is stored with e_shoff 0: the table starts where the
  /// rebuild puts it (the offset moves whenever a section before it grows).
  ShoffAtTable = 8,
  /// The CIE pointers of the frame description entries of .eh_frame are
  /// stored against the distance to the last CIE before them
  /// (fixups::transformFrameEntries), so that an entry does not change when a
  /// record before it grows.
  FrameEntriesNormalized = 16,
};

/// The uncompressed .eh_frame sections of F, whose CIE pointers ingestion
/// normalizes.
std::vector<uint32_t> frameSections(const elf::File &F);

/// Where the ELF header holds e_shoff, and its width.
inline constexpr size_t ShoffField = 40, ShoffSize = 8;

/// Section header table: flags byte, ULEB count, then per header the name
/// offset (delta from the previous one), type, flags and address (ULEB),
/// offset (delta from the end of the previous section's bytes, aligned),
/// size, link, info, alignment and entry size (ULEB); then, with
/// LocalCallSites, the coded local calls (LocalCalls). With Layout, every
/// field but the offset and size goes there instead (and the flags say
/// LayoutApart).
std::string encodeSectionHeaders(const elf::File &F, uint8_t Flags,
                                 std::string_view LocalCalls = {},
                                 std::string *Layout = nullptr);
/// LocalCalls gets the bytes after the headers (with LocalCallSites only);
/// Layout is the layout coded apart (empty without LayoutApart).
Error decodeSectionHeaders(std::string_view Coded, std::string_view Layout, std::string &Out,
                           uint8_t &Flags, std::string_view &LocalCalls);

/// The sections of F, by index, as the local-call search sees them (none
/// searched but on x86-64): SHF_EXECINSTR PROGBITS sections with file bytes,
/// with the fields the relocation entries of Image (the file F describes)
/// name. Atoms gives where each section's atoms start; the result points
/// into it.
fixups::CodeSections codeSections(std::string_view Image, const elf::File &F,
                                  const std::vector<std::vector<uint64_t>> &Atoms);

/// Bits of the first byte of a coded relocation section.
enum RelocationFlags : uint8_t {
  /// The addends of absolute relocations are coded against the field they
  /// relocate (which the stored DWARF holds resolved): decoding them needs the
  /// whole file.
  FieldAddends = 1,
  /// The entries are coded against the sites of the relocated DWARF
  /// section's fields (with FieldAddends): decoding them needs the whole file.
  AtFieldSites = 2,
};

/// Width of a relocation that puts a plain absolute value into a field: 4
/// or 8 bytes, 0 for any other relocation.
inline unsigned absoluteFieldSize(uint16_t Machine, uint32_t Type) {
  if (Machine == elf::EM_X86_64)
    return Type == 1 ? 8 : (Type == 10 || Type == 11) ? 4 : 0; // R_X86_64_64, _32, _32S
  if (Machine == elf::EM_AARCH64)
    return Type == 257 ? 8 : Type == 258 ? 4 : 0; // R_AARCH64_ABS64, _ABS32
  return 0;
}

/// Predicts the addend of an absolute relocation of section Target of F from
/// the field it relocates in Image (the file with resolved DWARF fields):
/// the field's value less the symbol's; nothing for other relocations. A
/// plain class, called once per relocation entry, so that it inlines. A
/// prediction of another kind (for tests of the coders) is a plain function.
class FieldAddend {
public:
  using Prediction = std::optional<uint64_t>(uint64_t Offset, uint32_t Type, uint64_t Sym);

  FieldAddend() = default; // predicts nothing
  FieldAddend(const elf::File &F, const elf::Section &Target, std::string_view Image)
      : F(&F), Target(&Target), Image(Image) {}
  template <class Fn>
    requires std::is_convertible_v<Fn, Prediction *>
  FieldAddend(Fn Predict) : Other(Predict) {}

  std::optional<uint64_t> operator()(uint64_t Offset, uint32_t Type, uint64_t Sym) const {
    if (Other)
      return Other(Offset, Type, Sym);
    unsigned Size = F ? absoluteFieldSize(F->Machine, Type) : 0;
    if (!Size || Offset > Target->Size || Target->Size - Offset < Size)
      return std::nullopt;
    uint64_t Field = coding::readLE(Image.substr(Target->Offset + Offset, Size));
    if (Sym < F->Symbols.size() && F->Symbols[Sym].Section != 0)
      Field -= F->Symbols[Sym].Value;
    return Field;
  }

private:
  const elf::File *F = nullptr;
  const elf::Section *Target = nullptr;
  std::string_view Image;
  Prediction *Other = nullptr;
};

/// RELA entries as a stream of entry codes. Per entry one ULEB: the zig-zag
/// offset delta from the previous entry's, shifted left by 3, | 4 when the
/// addend is the predicted one, | the index (0-2) of the entry's symbol and
/// type among the last three distinct pairs, or 3 when they are new: then the
/// symbol index (delta from the previous entry's) and the type (ULEB)
/// follow. An addend that is not the predicted one follows as a delta from
/// it. The prediction is the field's value for an absolute relocation when
/// Field is given, else the previous addend of the same symbol. So the
/// entries of a stretch of code or DWARF code the same wherever it sits.
struct CodedEntries {
  std::string Stream;
  /// Where each entry's code ends in Stream.
  std::vector<size_t> EntryEnds;
  /// Whether EntryEnds are where the coder chose to end pieces (the stream
  /// is cut at each), rather than where a piece may end.
  bool ChosenCuts = false;
};
CodedEntries encodeRelocations(std::string_view Entries, const FieldAddend *Field);
/// Decodes Count entries of Stream into Out, each addend holding its coded
/// delta; predictAddends then turns the deltas into addends.
Error decodeRelocations(std::string_view Stream, uint64_t Count, std::string &Out);
/// Replaces each delta of the decoded entries (in place) by the addend.
void predictAddends(char *Entries, size_t Count, const FieldAddend *Field);
/// The field prediction for the relocations of section Rela of F, whose
/// image (the file with resolved DWARF fields) is Image; nothing when its
/// target is not an uncompressed DWARF section.
std::optional<FieldAddend> fieldAddends(const elf::File &F, uint32_t Rela, std::string_view Image);

/// Symbol entries as a stream of entry codes, per 24-byte entry: the name
/// offset (delta from the previous entry's), info and other bytes, the
/// section index (delta from the previous entry's), the value (delta from
/// the end, value + size, of the previous symbol of the same section index;
/// 0 before the first) and the size (ULEB). A function that grows changes
/// its own size, not the codes of the symbols after it.
CodedEntries encodeSymbols(std::string_view Entries);
Error decodeSymbols(std::string_view Stream, uint64_t Count, std::string &Out);
/// The symbol entries of an "mc:elf_symbol_entries_coded" block: ULEB count,
/// then per entry the name offset (delta), info, other, section index
/// (delta), value and size (ULEB). Stores of an earlier layout hold them.
Error decodeSymbolsWhole(std::string_view Coded, std::string &Out);

/// How the stored DWARF keeps a field of section Target that an absolute
/// relocation against symbol Sym relocates. GCC writes the string section in
/// hash order, so that one string added moves most string offsets of the
/// debug info: the stored units keep them zero, as the file does, and the
/// coded relocations hold them, by the strings' contents. Offsets into the
/// debug info (the DIE an implicit pointer of a location list points at, a
/// unit's offset) move whenever a DIE before them is added: they stay zero
/// too, and the relocations hold each as a delta from the previous one.
/// Every other field is stored resolved.
enum class StoredOffset : uint8_t { Resolved, String, InfoOffset };
StoredOffset storedOffsetKind(const elf::File &F, uint32_t Target, uint64_t Sym);

/// Writes into every field of a DWARF section that a plain absolute
/// relocation (32 or 64 bits) targets the value it gives: the addend plus
/// the value of a symbol defined in a section; with All false only the
/// fields stored resolved (storedOffsetKind). Compressed sections are left
/// alone. Answers whether every such field of F was zero, so that clearing
/// them gives F back.
bool resolveDebugFields(const elf::File &F, std::string &Image, bool All);
/// Zeroes those fields again (Image holds the file F describes).
void clearDebugFields(const elf::File &F, std::string &Image);

} // namespace vorn::mccasformats::v1::elfcodec
