// Storing a 64-bit ELF relocatable object as a block graph (the ELF
// container codec; docs/mccas-format.md, "ELF objects").
#pragma once

#include "ElfReader.h"
#include "vorn/mccas/MCSchema.h"

namespace vorn::mccasformats::v1 {

/// Splits the checked file F into blocks, stores them and answers the
/// "mc:assembler" root once the stored graph rebuilds F byte for byte.
Expected<cas::ObjectProxy> ingestElfObject(MCSchema &Schema, const elf::File &F,
                                           std::string_view Name);

} // namespace vorn::mccasformats::v1
