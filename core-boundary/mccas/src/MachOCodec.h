// Compact, position-independent coding of the Mach-O bookkeeping structures:
// load commands (a shared template plus per-object values), relocation
// entries and symbol entries.
#pragma once

#include "MachOReader.h"
#include "vorn/support/Error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::mccasformats::v1::machocodec {

/// Bits of the first byte of the load commands' distinct data.
enum LoadCommandFlags : uint8_t {
  /// Section contents are stored with position-independent fixups.
  NormalizedContents = 1,
  /// The local calls of the code sections (fixups::LocalCall) follow the
  /// commands' fields; their displacements are stored as 0.
  LocalCallSites = 2,
};

struct SplitLoadCommands {
  /// One per command: its bytes with the per-object fields zeroed.
  std::vector<std::string> Templates;
  /// The flags byte, then the per-object fields of every command in order,
  /// each as a delta from what the layout before it predicts.
  std::string Distinct;
};

/// Splits the load commands of F (all of them, in order); nothing when a
/// command is too short for its fields.
std::optional<SplitLoadCommands> splitLoadCommands(const macho::File &F, uint8_t Flags);

/// Rebuilds the load commands from the templates and the distinct data,
/// appending them to Out. HeaderEnd is the size of the header and commands.
/// With LocalCallSites, LocalCalls gets the bytes after the commands' fields.
Error mergeLoadCommands(std::string_view Distinct, const std::vector<std::string_view> &Templates,
                        uint64_t HeaderEnd, std::string &Out, uint8_t &Flags,
                        std::string_view &LocalCalls);

/// Relocation entries: count, the distinct flag bytes (type, extern, length,
/// PC-relative: a few a table), then per entry the address as a delta from
/// the previous one and the symbol number with the index of its flag byte;
/// then the target hint (fixups::TargetHints) of every entry that names a
/// section.
std::string encodeRelocations(std::string_view Entries, const std::vector<uint64_t> &Hints);
Error decodeRelocations(std::string_view Coded, std::string &Out, std::vector<uint64_t> &Hints);

/// Where the atoms of each section start (offsets into the section, in
/// order), by section index; empty for a section not split into atoms.
using SectionAtoms = std::vector<std::vector<uint64_t>>;

/// Symbol entries of F. A symbol defined in a section is coded as the atom
/// it starts, which does not change when code before it grows or shrinks;
/// name offsets are coded against the end of the previous symbol's name.
std::string encodeSymbols(const macho::File &F, const SectionAtoms &Atoms);
/// The inverse; F gives sections, the string table and the symbol count,
/// Out gets the raw entries.
Error decodeSymbols(std::string_view Coded, const macho::File &F, const SectionAtoms &Atoms,
                    std::string &Out);
/// The number of entries a coded symbol block holds.
Expected<uint64_t> codedSymbolCount(std::string_view Coded);

} // namespace vorn::mccasformats::v1::machocodec
