// Position-independent section contents.
//
// A relocatable object's section bytes hold, at every relocated field, a value
// that depends on where things were placed: a displacement from the field to
// a local target, the address of a target in another section, or an offset
// from a label to the field. Such fields are rewritten into values relative
// to the atom (or section) the target lies in, or to the label, so that a
// function or a table entry has the same bytes wherever it and its target
// sit in the file. The relocation entries, section addresses, atom starts and
// symbol values tell both directions exactly which fields to rewrite and by
// how much, so the rewrite is undone byte for byte.
#pragma once

#include "MachOCodec.h"
#include "MachOReader.h"

#include <string>
#include <vector>

namespace vorn::mccasformats::v1::fixups {

/// For each section, one number per relocation entry that names a section
/// rather than a symbol (r_extern clear), in entry order: 0 when the field
/// is stored relative to the target section, k + 1 when relative to the
/// section's atom k.
using TargetHints = std::vector<std::vector<uint64_t>>;

/// Whether a relocation entry carries a target hint.
inline bool hasTargetHint(uint32_t Info) { return !((Info >> 27) & 1); }

/// Rewrites the relocated fields of the section contents in Image (a file
/// with the layout F, whose relocation entries and symbols are final; Atoms
/// gives where the atoms of each section start). Normalize turns file values
/// into position-independent ones and chooses Hints; otherwise it turns them
/// back using Hints (missing hints count as 0). Answers the number of fields
/// rewritten.
size_t transformFixups(std::string &Image, const macho::File &F,
                       const machocodec::SectionAtoms &Atoms, TargetHints &Hints, bool Normalize);

/// A call or jump to a function of the same section that the assembler
/// resolved without a relocation (x86_64 `call`, `jmp` or `jcc` with a 32-bit
/// displacement): its displacement changes whenever code between it and the
/// callee grows. The field is stored as 0 and the call here, so the caller's
/// bytes stay the same.
struct LocalCall {
  uint32_t Section = 0;
  uint64_t Offset = 0;     // of the displacement field, in the section
  uint64_t TargetAtom = 0; // the callee starts atom TargetAtom of the section
};

/// Finds the local calls of the x86_64 code sections of Image (the layout F,
/// its relocated fields already rewritten): an opcode 0xe8, 0xe9 or 0x0f
/// 0x8N whose displacement lies outside every relocated field and names an
/// atom start of the same section; then clears their displacements.
std::vector<LocalCall> takeLocalCalls(std::string &Image, const macho::File &F,
                                      const machocodec::SectionAtoms &Atoms);
/// Writes the displacements back; false when a call lies outside its section
/// or names a missing atom.
bool restoreLocalCalls(std::string &Image, const macho::File &F,
                       const machocodec::SectionAtoms &Atoms, const std::vector<LocalCall> &Calls);

/// `uleb` count, then per call `uleb` section index, `uleb` distance from the
/// end of the previous field of the section (its start for the first), and
/// `delta(target atom, previous call's target atom, 8)`.
std::string encodeLocalCalls(const std::vector<LocalCall> &Calls);
Error decodeLocalCalls(std::string_view Coded, std::vector<LocalCall> &Calls);

} // namespace vorn::mccasformats::v1::fixups
