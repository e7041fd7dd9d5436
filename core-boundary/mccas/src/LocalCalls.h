// Calls and jumps within a code section that the assembler resolved without
// a relocation.
//
// An x86-64 `call`, `jmp` or `jcc` with a 32-bit displacement to a function
// of the same section, or a RIP-relative `lea` of such a function's address,
// carries the distance to the callee, which changes whenever code between
// them grows. The field is stored as 0 and the call
// listed in the object's distinct data, so the caller's bytes stay the same.
// Both container formats describe their code sections to the same search.
#pragma once

#include "vorn/support/Error.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::mccasformats::v1::fixups {

struct LocalCall {
  uint32_t Section = 0;
  uint64_t Offset = 0;     // of the displacement field, in the section
  uint64_t TargetAtom = 0; // the callee starts atom TargetAtom of the section
};

/// A section as the search sees it, by the index calls name it with.
struct CodeSection {
  /// Whether the section is searched (x86-64 code with file bytes).
  bool Searched = false;
  /// Where its contents lie in the image.
  uint64_t Offset = 0;
  uint64_t Size = 0;
  /// Where its atoms start (offsets into the section, in order).
  const std::vector<uint64_t> *AtomStarts = nullptr;
  /// Byte ranges [begin, end) of the section that relocations rewrite.
  std::vector<std::pair<uint64_t, uint64_t>> Relocated;
};
using CodeSections = std::vector<CodeSection>;

/// Finds the local calls of the searched sections: an opcode 0xe8, 0xe9 or
/// 0x0f 0x8N, or a `lea` 0x48-0x4f 0x8d ModRM with (ModRM & 0xc7) == 0x05,
/// whose displacement lies outside every relocated range and names an atom
/// start of the same section (scanning on after each field taken); then
/// clears their displacements.
std::vector<LocalCall> takeLocalCalls(std::string &Image, const CodeSections &Sections);
/// Writes the displacements back; false when a call names a section that is
/// not searched, lies outside its section or names a missing atom.
bool restoreLocalCalls(std::string &Image, const CodeSections &Sections,
                       const std::vector<LocalCall> &Calls);

/// `uleb` count, then per call `uleb` section index, `uleb` distance from the
/// end of the previous field of the section (its start for the first), and
/// `delta(target atom, previous call's target atom, 8)`.
std::string encodeLocalCalls(const std::vector<LocalCall> &Calls);
Error decodeLocalCalls(std::string_view Coded, std::vector<LocalCall> &Calls);

} // namespace vorn::mccasformats::v1::fixups
