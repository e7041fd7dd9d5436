// Position-independent section contents.
//
// A relocatable object's section bytes hold, at every relocated field, a value
// that depends on where things were placed: a displacement from the field to
// a local target, the address of a target in another section, or an offset
// from a label to the field. Such fields are rewritten into values relative
// to the start of the target's section (or the label), so that a function or
// a table entry has the same bytes wherever it sits in the file. The
// relocation entries, section addresses and symbol values tell both
// directions exactly which fields to rewrite and by how much, so the rewrite
// is undone byte for byte.
#pragma once

#include "MachOReader.h"

#include <string>

namespace vorn::mccasformats::v1::fixups {

/// Rewrites the relocated fields of the section contents in Image (a file
/// with the layout F, whose relocation entries and symbols are final):
/// Normalize turns file values into position-independent ones, otherwise
/// back. Answers the number of fields rewritten.
size_t transformFixups(std::string &Image, const macho::File &F, bool Normalize);

} // namespace vorn::mccasformats::v1::fixups
