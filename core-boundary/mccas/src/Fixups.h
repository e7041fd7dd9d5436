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

#include "Coding.h"
#include "MachOCodec.h"
#include "LocalCalls.h"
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

/// Rewrites the CIE pointer of each frame description entry of the
/// exception-frame section at Offset (Size bytes) of Image: Normalize stores
/// it against the distance to the last CIE before it, plus 2^31 (an entry of
/// the usual kind then holds the same bytes wherever it sits); otherwise it
/// turns such values back. Answers the number of fields rewritten.
size_t transformFrameEntries(std::string &Image, uint64_t Offset, uint64_t Size, bool Normalize);

/// Calls Entry(r_address, info) for each relocation entry of section S in
/// Image, scattered entries left out, in table order.
template <typename Fn>
void forEachRelocation(std::string_view Image, const macho::Section &S, Fn Entry) {
  for (uint32_t R = 0; R < S.NReloc; ++R) {
    uint64_t At = S.RelOff + static_cast<uint64_t>(R) * macho::RelocationSize;
    if (At + 8 > Image.size())
      break;
    uint32_t Address = static_cast<uint32_t>(coding::readLE(Image.substr(At, 4)));
    uint32_t Info = static_cast<uint32_t>(coding::readLE(Image.substr(At + 4, 4)));
    if (!(Address & 0x80000000u))
      Entry(Address, Info);
  }
}

/// The byte ranges [begin, end) of section S (offsets in the section) that
/// its relocation entries in Image name, scattered entries left out.
std::vector<std::pair<uint64_t, uint64_t>> relocatedFields(std::string_view Image,
                                                           const macho::Section &S);

/// The sections of F as the local-call search sees them (none searched but
/// on x86_64): code sections (S_ATTR_PURE_INSTRUCTIONS or
/// S_ATTR_SOME_INSTRUCTIONS), with the fields their relocation entries in
/// Image name. The result points into Atoms.
CodeSections codeSections(const std::string &Image, const macho::File &F,
                          const machocodec::SectionAtoms &Atoms);

} // namespace vorn::mccasformats::v1::fixups
